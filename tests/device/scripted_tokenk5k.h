// The second driver with a scripted token in place of the transport: every
// command is recorded and answered from a script.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <deque>
#include <memory>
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
// an empty script answers with idle (9000 and no data unless a test says
// otherwise). An answer longer than the room fails as the transport fails
// it: kSwAnswerTooLong with the length it would have needed.
class ScriptedToken : public Tokenk5kAccess {
public:
    ScriptedToken() : Tokenk5kAccess(nullptr, "001:001", false, zr_test::NewPromptDouble()) {}
    // With the screen given (none: nothing is shown).
    explicit ScriptedToken(std::unique_ptr<CButtonPrompt> prompt)
        : Tokenk5kAccess(nullptr, "001:001", false, std::move(prompt))
    {
    }

    uint16_t Transmit(const APDU& apdu, CK_BYTE_PTR answer, CK_ULONG_PTR answerLen, const CK_BYTE*,
                      CK_ULONG keyLen, CK_ULONG mode, CK_ULONG) override
    {
        sent.push_back({apdu.cla, apdu.ins, apdu.p1, apdu.p2, apdu.lc, apdu.le,
                        oracle::Bytes(apdu.data.begin(), apdu.data.end()), mode, keyLen});
        awaiting.push_back(AwaitingButton());
        std::pair<uint16_t, oracle::Bytes> next = idle;
        if (!script.empty()) {
            next = script.front();
            script.pop_front();
        }
        if (answerLen != nullptr) {
            if (next.second.size() > *answerLen) {
                *answerLen = next.second.size();
                return kSwAnswerTooLong;
            }
            if (answer != nullptr && !next.second.empty())
                memcpy(answer, next.second.data(), next.second.size());
            *answerLen = next.second.size();
        }
        return next.first;
    }

    std::vector<Sent> sent;
    std::vector<bool> awaiting;
    std::deque<std::pair<uint16_t, oracle::Bytes>> script;
    std::pair<uint16_t, oracle::Bytes> idle = {0x9000, oracle::Bytes()};
};

// The token's PIN-encryption key: OpenSSL makes it, the script hands out its
// public half as the token does (numbers least significant byte first).
class PinKey {
public:
    PinKey()
    {
        EVP_PKEY* key = EVP_RSA_gen(1024);
        n = Num(key, OSSL_PKEY_PARAM_RSA_N);
        d = Num(key, OSSL_PKEY_PARAM_RSA_D);
        EVP_PKEY_free(key);
    }
    oracle::Bytes Answer() const
    {
        oracle::Bytes a = oracle::H("45 03 01 00 01 4E 82 00 80");
        a.insert(a.end(), n.rbegin(), n.rend());
        return a;
    }
    // The PIN block inside an enciphered 128-byte block, unmasked.
    oracle::Bytes Open(const oracle::Bytes& enciphered, const oracle::Bytes& challenge,
                       size_t len) const
    {
        oracle::Bytes block = oracle::RsaPublic(n, d, enciphered);
        oracle::Bytes pin(block.end() - len, block.end());
        for (size_t i = 0; i < len; ++i)
            pin[i] ^= challenge[i % 8];
        // 00 01 FF .. FF 00 in front.
        EXPECT_EQ(block[0], 0x00);
        EXPECT_EQ(block[1], 0x01);
        EXPECT_EQ(block[128 - len - 1], 0x00);
        return pin;
    }
    oracle::Bytes n, d;

private:
    static oracle::Bytes Num(EVP_PKEY* key, const char* name)
    {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key, name, &bn);
        oracle::Bytes out(128);
        BN_bn2binpad(bn, out.data(), 128);
        BN_clear_free(bn);
        return out;
    }
};
