// The first driver with its exchanges scripted: every APDU that reaches
// Transmit is recorded in clear (before secure messaging and the channel) and
// answered from a queue, so the tests read the key commands byte for byte.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "oracle.h"
#include "secure_messaging.h"
#include "token7kauto.h"

namespace keytest {

using oracle::Bytes;

struct SentApdu {
    APDU apdu;
    Bytes key;
    CK_ULONG mode;
    CK_ULONG timeoutMs;

    Bytes Header() const
    {
        return Bytes{static_cast<uint8_t>(apdu.cla), static_cast<uint8_t>(apdu.ins),
                     static_cast<uint8_t>(apdu.p1), static_cast<uint8_t>(apdu.p2)};
    }
    Bytes Data() const { return Bytes(apdu.data.begin(), apdu.data.end()); }
};

struct ScriptedAnswer {
    uint16_t sw;
    Bytes data;
};

class ScriptedKeyToken : public Token7KAuto {
public:
    explicit ScriptedKeyToken(zr_test::SlotDouble* slot) : Token7KAuto(slot, "002:001", false) {}

    using Token7KAuto::im_SM2Decrypt;
    using Token7KAuto::im_SM2Encrypt;

    MechanismTable& Mechanisms() { return m_mechanisms; }

    uint16_t Transmit(const APDU& apdu, CK_BYTE_PTR answer, CK_ULONG_PTR answerLen,
                      const CK_BYTE* key, CK_ULONG keyLen, CK_ULONG mode,
                      CK_ULONG timeoutMs) override
    {
        sent.push_back(
            {apdu, key == nullptr ? Bytes() : Bytes(key, key + keyLen), mode, timeoutMs});
        ScriptedAnswer a = {0x9000, {}};
        if (!answers.empty()) {
            a = answers.front();
            answers.pop_front();
        }
        if (answerLen == nullptr)
            return a.data.empty() ? a.sw : kSwAnswerTooLong;
        if (a.data.size() > *answerLen)
            return kSwAnswerTooLong;
        if (!a.data.empty())
            memcpy(answer, a.data.data(), a.data.size());
        *answerLen = a.data.size();
        return a.sw;
    }

    // The store asks for the PIN state with the token information: not from
    // the script.
    CK_RV GetPinInfo(AUX_PIN_INFO*) override { return CKR_FUNCTION_NOT_SUPPORTED; }

    // The mechanism probe's parts, steered.
    CK_RV TestSSF33() override { return ssf33; }
    CK_RV TestSCB2() override { return scb2; }
    CK_RV GetCOSVersion(CK_BYTE_PTR, const CK_BYTE*, CK_ULONG) override { return cos; }

    void Answer(uint16_t sw, const Bytes& data = {}) { answers.push_back({sw, data}); }

    std::vector<SentApdu> sent;
    std::deque<ScriptedAnswer> answers;
    CK_RV ssf33 = CKR_FUNCTION_NOT_SUPPORTED;
    CK_RV scb2 = CKR_FUNCTION_NOT_SUPPORTED;
    CK_RV cos = CKR_OK;
};

}  // namespace keytest
