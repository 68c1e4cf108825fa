// The first driver with a scripted Transmit: every command is recorded as the
// command layer built it (before secure messaging and the channel) and
// answered from a queue, so the tests see the exact APDUs of a command.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "oracle.h"
#include "token7kauto.h"

namespace scripted {

using oracle::Bytes;

struct Sent {
    CK_ULONG cla, ins, p1, p2, lc, le;
    Bytes data;
    Bytes key;
    CK_ULONG mode;
    CK_ULONG room;  // the answer room offered, 0 without a buffer

    // "CLA INS P1 P2" and then Lc and data, Le, as hex.
    std::string Header() const
    {
        return oracle::Hex({static_cast<uint8_t>(cla), static_cast<uint8_t>(ins),
                            static_cast<uint8_t>(p1), static_cast<uint8_t>(p2)});
    }
};

struct Answer {
    uint16_t sw;
    Bytes data;
};

class ScriptedToken : public Token7KAuto {
public:
    ScriptedToken() : Token7KAuto(nullptr, "002:001", false) {}

    std::vector<Sent> sent;
    std::deque<Answer> answers;  // when empty: 9000 without data

    uint16_t Transmit(const APDU& apdu, CK_BYTE_PTR answer, CK_ULONG_PTR answerLen,
                      const CK_BYTE* key, CK_ULONG keyLen, CK_ULONG mode, CK_ULONG) override
    {
        Sent s{apdu.cla,  apdu.ins,
               apdu.p1,   apdu.p2,
               apdu.lc,   apdu.le,
               apdu.data, key ? Bytes(key, key + keyLen) : Bytes(),
               mode,      answer && answerLen ? *answerLen : 0};
        sent.push_back(s);
        Answer a{0x9000, {}};
        if (!answers.empty()) {
            a = answers.front();
            answers.pop_front();
        }
        if (answerLen == nullptr)
            return a.sw;
        if (answer != nullptr && a.data.size() > *answerLen) {
            *answerLen = a.data.size();
            return kSwAnswerTooLong;
        }
        if (answer != nullptr && !a.data.empty())
            memcpy(answer, a.data.data(), a.data.size());
        *answerLen = a.data.size();
        return a.sw;
    }

    void SetFlags(CK_FLAGS flags) { m_tokenInfo.flags = flags; }
    void SetAuthKey(const Bytes& answer) { m_authKey = answer; }
    Bytes CachedPin()
    {
        CK_BYTE pin[16];
        GetCachedPin(pin);
        return Bytes(pin, pin + 16);
    }

    using Token7KAuto::ChangePIN;
    using Token7KAuto::cmd_SSF33_Encrypt;
    using Token7KAuto::cmdReadAuthKey;
    using Token7KAuto::MakeAuthKey;
    using Token7KAuto::ParseAlgorithmList;
    using Token7KAuto::SetOEM_ID;
};

inline const CK_BYTE* P(const std::string& s) { return reinterpret_cast<const CK_BYTE*>(s.data()); }

}  // namespace scripted
