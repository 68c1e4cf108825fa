// Test doubles of the 55 internal PKCS#11 bodies and of GenerateRandomOnToken
// (p11_imp.h) for the tests of the export layer: each body records the
// arguments it got and answers what the test programmed. A test puts their
// table in place with SetP11Bodies, and steers and reads them through zr_test.
#pragma once

#include "p11_imp.h"

#include <p11-kit/pkcs11.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace zr_test {

// One argument as a machine word: a number's value or a pointer's address.
template <class T>
uintptr_t ArgWord(T value)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uintptr_t>(value);
    else
        return static_cast<uintptr_t>(value);
}

struct ImpCall {
    std::string body;             // "_C_Login"
    std::vector<uintptr_t> args;  // in the order of the prototype
};

// Every body call since the last ResetImpDoubles, in order.
std::vector<ImpCall>& ImpCalls();

// What a body answers (CKR_OK until set), and what it does before answering
// (given its arguments: to write outputs, set errno, ...); an empty action does nothing.
void SetImpResult(const std::string& body, CK_RV rv);
void SetImpAction(const std::string& body,
                  std::function<void(const std::vector<uintptr_t>&)> action);

// Forgets the calls, results and actions.
void ResetImpDoubles();

// The recording bodies as a table; its initialisation state answers "initialised".
const P11BodyTable& RecordingBodies();

}  // namespace zr_test
