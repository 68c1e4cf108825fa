// The second driver with a scripted token in place of the transport: every
// command is recorded and answered from a script.
#pragma once

#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "oracle.h"
#include "tokenk5k_access.h"

struct Sent {
    CK_ULONG cla, ins, p1, p2, lc, le;
    oracle::Bytes data;
    CK_ULONG mode;
    CK_ULONG keyLen;
};

// Records every command and answers from a script (status word and data);
// an empty script answers 9000.
class ScriptedToken : public Tokenk5kAccess {
public:
    ScriptedToken() : Tokenk5kAccess(nullptr, "001:001", false) {}

    uint16_t Transmit(const APDU& apdu, CK_BYTE_PTR answer, CK_ULONG_PTR answerLen,
                      const CK_BYTE*, CK_ULONG keyLen, CK_ULONG mode, CK_ULONG) override
    {
        sent.push_back({apdu.cla, apdu.ins, apdu.p1, apdu.p2, apdu.lc, apdu.le,
                        oracle::Bytes(apdu.data.begin(), apdu.data.end()), mode, keyLen});
        awaiting.push_back(AwaitingButton());
        std::pair<uint16_t, oracle::Bytes> next = {0x9000, oracle::Bytes()};
        if (!script.empty()) {
            next = script.front();
            script.pop_front();
        }
        if (answerLen != nullptr) {
            if (next.second.size() > *answerLen)
                return kSwAnswerTooLong;
            if (answer != nullptr && !next.second.empty())
                memcpy(answer, next.second.data(), next.second.size());
            *answerLen = next.second.size();
        }
        return next.first;
    }

    std::vector<Sent> sent;
    std::vector<bool> awaiting;
    std::deque<std::pair<uint16_t, oracle::Bytes>> script;
};

