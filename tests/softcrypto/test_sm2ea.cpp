// SM2 encryption and decryption against OpenSSL 3's SM2. OpenSSL writes the
// ciphertext as DER SEQUENCE { x, y, C3, C2 }; the tests convert between that
// and our C1 || C2 || C3.
#include "SM2EA.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// One SM2 key pair, held both as OpenSSL's EVP_PKEY and as the EC_KEY our code takes.
struct Sm2Key {
    // Tests SM2 encryption and decryption in the C1 || C2 || C3 layout. C1 is the 65-byte point 04
    // || x || y, C2 the masked message of the plaintext's length, and C3 a 32-byte tag, for 97
    // bytes of overhead. Each fixture owns a fresh OpenSSL-generated key pair copied into two
    // EC_KEYs: encryption uses the public-only copy, decryption the full one. Helpers reorder
    // ciphertext to and from OpenSSL's DER SEQUENCE so each side can decrypt the other's output.
    // The other tests check sizing, fresh randomness per call, tampering and refused inputs, with
    // the output buffer left unchanged on refusal.
    EVP_PKEY* pkey = nullptr;
    EC_KEY* full = nullptr;     // private number and public point
    EC_KEY* pubOnly = nullptr;  // public point only

    // Generates the pair through OpenSSL, reads out the private number and the uncompressed public
    // point, and loads them into two EC_KEYs on the SM2 curve; failures use EXPECT, so the test
    // goes on.
    Sm2Key()
    {
        pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        BIGNUM* d = nullptr;
        unsigned char pub[65];
        size_t pubLen = 0;
        EXPECT_TRUE(pkey);
        EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
        EXPECT_EQ(EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub,
                                                  &pubLen),
                  1);
        full = EC_KEY_new_by_curve_name(NID_sm2);
        pubOnly = EC_KEY_new_by_curve_name(NID_sm2);
        EXPECT_EQ(EC_KEY_oct2key(full, pub, pubLen, nullptr), 1);
        EXPECT_EQ(EC_KEY_oct2key(pubOnly, pub, pubLen, nullptr), 1);
        EXPECT_EQ(EC_KEY_set_private_key(full, d), 1);
        // EC_KEY_set_private_key keeps its own copy, so this one is wiped and freed.
        BN_clear_free(d);
    }
    ~Sm2Key()
    {
        EC_KEY_free(full);
        EC_KEY_free(pubOnly);
        EVP_PKEY_free(pkey);
    }
    // A copy would free the same three objects twice.
    Sm2Key(const Sm2Key&) = delete;
    Sm2Key& operator=(const Sm2Key&) = delete;
};

Bytes bnBytes(const ASN1_INTEGER* i)
{
    // Left-pads to 32 bytes: a coordinate with a zero top byte comes out of DER shorter and must
    // return to its fixed width.
    BIGNUM* bn = ASN1_INTEGER_to_BN(i, nullptr);
    Bytes b(32);
    EXPECT_EQ(BN_bn2binpad(bn, b.data(), 32), 32);
    BN_free(bn);
    return b;
}

// OpenSSL's DER ciphertext -> C1 || C2 || C3.
Bytes derToC1C2C3(const Bytes& der)
{
    const unsigned char* p = der.data();
    STACK_OF(ASN1_TYPE)* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, der.size());
    EXPECT_TRUE(seq);
    EXPECT_EQ(sk_ASN1_TYPE_num(seq), 4);
    // OpenSSL's DER holds only x and y, so the 04 form byte is put back.
    Bytes out = {0x04};
    for (int i : {0, 1}) {
        Bytes c = bnBytes(sk_ASN1_TYPE_value(seq, i)->value.integer);
        out.insert(out.end(), c.begin(), c.end());
    }
    const ASN1_OCTET_STRING* c3 = sk_ASN1_TYPE_value(seq, 2)->value.octet_string;
    const ASN1_OCTET_STRING* c2 = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
    // DER holds C3 before C2; appending C2 and then C3 gives our order.
    out.insert(out.end(), c2->data, c2->data + c2->length);
    out.insert(out.end(), c3->data, c3->data + c3->length);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

// C1 || C2 || C3 -> OpenSSL's DER ciphertext.
Bytes c1c2c3ToDer(const Bytes& c)
{
    STACK_OF(ASN1_TYPE)* seq = sk_ASN1_TYPE_new_null();
    auto addInt = [&](const unsigned char* p) {
        BIGNUM* bn = BN_bin2bn(p, 32, nullptr);
        ASN1_TYPE* t = ASN1_TYPE_new();
        ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn, nullptr));
        sk_ASN1_TYPE_push(seq, t);
        BN_free(bn);
    };
    auto addOctets = [&](const unsigned char* p, size_t n) {
        ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(s, p, static_cast<int>(n));
        ASN1_TYPE* t = ASN1_TYPE_new();
        ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
        sk_ASN1_TYPE_push(seq, t);
    };
    // m is the message length, the total minus 65 for C1 and 32 for C3; e.g. 113 bytes gives m =
    // 16, C2 at 65..80 and C3 at 81..112.
    size_t m = c.size() - 97;
    addInt(&c[1]);
    addInt(&c[33]);
    // C3 is pushed before C2 to match OpenSSL's order.
    addOctets(&c[65 + m], 32);
    addOctets(&c[65], m);
    unsigned char* der = nullptr;
    int n = i2d_ASN1_SEQUENCE_ANY(seq, &der);
    // A failed encoding returns n <= 0 and yields an empty vector.
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

// OpenSSL's SM2 encryption or decryption of its DER form.
Bytes opensslCipher(EVP_PKEY* pkey, const Bytes& in, bool encrypt)
{
    // Both pairs share one signature, so one path serves either direction.
    auto init = encrypt ? EVP_PKEY_encrypt_init : EVP_PKEY_decrypt_init;
    auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    size_t n = 0;
    EXPECT_EQ(init(ctx), 1);
    // A first call with a null buffer only reports the needed size; the second call may shrink n
    // to what was written.
    EXPECT_EQ(run(ctx, nullptr, &n, in.data(), in.size()), 1);
    Bytes out(n);
    EXPECT_EQ(run(ctx, out.data(), &n, in.data(), in.size()), 1);
    out.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

Bytes message(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    return randomBytes(rng, n);
}

Bytes encrypt(const Bytes& msg, const EC_KEY* key)
{
    // The buffer is sized by SM2EA_ciphertext_size, and the encryption must fill it exactly.
    Bytes out(SM2EA_ciphertext_size(static_cast<int>(msg.size()), key));
    int n = SM2EA_encrypt(static_cast<int>(msg.size()), msg.data(), out.data(), key);
    EXPECT_EQ(n, static_cast<int>(out.size()));
    return out;
}

class SM2EA : public ::testing::Test {
protected:
    Sm2Key key;
};

TEST_F(SM2EA, SizesAndShape)
{
    // 97 = 65 bytes of C1 + 32 of C3, so an empty message sizes to 97 and one byte to 98; a
    // public-only key is enough for sizing.
    EXPECT_EQ(SM2EA_ciphertext_size(0, key.full), SM2Ciphertext::OVERHEAD);
    EXPECT_EQ(SM2Ciphertext::OVERHEAD, 97);
    EXPECT_EQ(SM2EA_ciphertext_size(1, key.pubOnly), 98);
    // A negative length, a null key and a key without a group each size to 0.
    EXPECT_EQ(SM2EA_ciphertext_size(-1, key.full), 0);
    EXPECT_EQ(SM2EA_ciphertext_size(5, nullptr), 0);
    EC_KEY* noGroup = EC_KEY_new();
    EXPECT_EQ(SM2EA_ciphertext_size(5, noGroup), 0);
    EC_KEY_free(noGroup);

    Bytes one = {0x5C};
    Bytes a = encrypt(one, key.pubOnly);
    ASSERT_EQ(a.size(), 98u);
    EXPECT_EQ(a[0], 0x04);

    // A fresh k each time: C1 and C2 both change.
    Bytes msg(16, 0x5C);
    Bytes c = encrypt(msg, key.pubOnly), d = encrypt(msg, key.pubOnly);
    // For 16 bytes C1 is bytes 0..64 and C2 bytes 65..80, and both differ between two encryptions
    // of one message.
    EXPECT_NE(Bytes(c.begin(), c.begin() + 65), Bytes(d.begin(), d.begin() + 65));
    EXPECT_NE(Bytes(c.begin() + 65, c.begin() + 81), Bytes(d.begin() + 65, d.begin() + 81));
}

// Ours decrypts ours, and OpenSSL decrypts ours once reordered to its form.
TEST_F(SM2EA, RoundTripsAndOpenSslDecryptsOurs)
{
    for (size_t len : {1, 31, 32, 33, 100, 1000}) {
        Bytes msg = message(len, static_cast<unsigned>(len));
        Bytes c = encrypt(msg, key.pubOnly);
        ASSERT_EQ(c.size(), len + 97);

        Bytes plain(len, 0);
        ASSERT_EQ(SM2EA_decrypt(static_cast<int>(c.size()), c.data(), plain.data(), key.full),
                  static_cast<int>(len));
        EXPECT_EQ(plain, msg);
        // OpenSSL must accept our ciphertext once it is reordered into its DER form.
        EXPECT_EQ(opensslCipher(key.pkey, c1c2c3ToDer(c), false), msg) << "len " << len;

        // In place: the message lands at the start of the ciphertext buffer.
        Bytes inPlace = c;
        // Output and ciphertext share one buffer; the plaintext ends up in the first len bytes.
        ASSERT_EQ(
            SM2EA_decrypt(static_cast<int>(c.size()), inPlace.data(), inPlace.data(), key.full),
            static_cast<int>(len));
        EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + len), msg);
    }
}

// The key stream of a 1-byte message is all zeros for one k in 256: the
// encryption then draws a new k rather than fail. 2000 encryptions meet that
// k about eight times (an encryption that gave up would miss it with odds
// below 1 in 2000).
TEST_F(SM2EA, OneByteMessagesAlwaysEncrypt)
{
    const Bytes msg = {0xA7};
    int failed = 0;
    // All 2000 must encrypt to 98 bytes; only the first 100 are also decrypted.
    for (int i = 0; i < 2000; ++i) {
        Bytes c(98);
        if (SM2EA_encrypt(1, msg.data(), c.data(), key.pubOnly) != 98) {
            ++failed;
            continue;
        }
        if (i < 100) {
            Bytes plain(1, 0);
            ASSERT_EQ(SM2EA_decrypt(98, c.data(), plain.data(), key.full), 1);
            ASSERT_EQ(plain, msg);
        }
    }
    EXPECT_EQ(failed, 0);
}

TEST_F(SM2EA, DecryptsOpenSslCiphertext)
{
    for (size_t len : {1, 32, 77, 513}) {
        Bytes msg = message(len, 100 + static_cast<unsigned>(len));
        // OpenSSL's DER output is turned into C1 || C2 || C3 before our decrypt sees it.
        Bytes c = derToC1C2C3(opensslCipher(key.pkey, msg, true));
        ASSERT_EQ(c.size(), len + 97);
        Bytes plain(len);
        ASSERT_EQ(SM2EA_decrypt(static_cast<int>(c.size()), c.data(), plain.data(), key.full),
                  static_cast<int>(len));
        EXPECT_EQ(plain, msg);
    }
}

// A changed byte anywhere is refused and the output keeps its old contents,
// also when output and ciphertext are the same buffer.
TEST_F(SM2EA, TamperedCiphertextRefusedOutputUntouched)
{
    const size_t len = 40;
    Bytes msg = message(len, 42);
    Bytes c = encrypt(msg, key.pubOnly);
    struct {
        const char* what;
        size_t pos;
        unsigned char value;
        bool replace;
    } cases[] = {
        {"C1 form byte 02 (compressed)", 0, 0x02, true},
        {"C1 form byte 03 (compressed)", 0, 0x03, true},
        {"C1 form byte 06 (hybrid)", 0, 0x06, true},
        {"C1 form byte 07 (hybrid)", 0, 0x07, true},
        {"C1 x", 1, 0x01, false},
        {"C1 x last", 32, 0x80, false},
        {"C1 y", 33, 0x01, false},
        {"C1 y last", 64, 0x01, false},
        {"C2 first", 65, 0x01, false},
        {"C2 last", 65 + len - 1, 0x40, false},
        {"C3 first", 65 + len, 0x01, false},
        {"C3 last", c.size() - 1, 0x01, false},
    };
    for (const auto& t : cases) {
        Bytes bad = c;
        // Form-byte cases overwrite byte 0; the rest XOR a nonzero value, so the byte always
        // changes.
        bad[t.pos] = t.replace ? t.value : static_cast<unsigned char>(bad[t.pos] ^ t.value);
        // Eight spare 0xEE bytes beyond the message; a refused decrypt must leave all 48
        // unchanged.
        Bytes out(len + 8, 0xEE);
        EXPECT_EQ(SM2EA_decrypt(static_cast<int>(bad.size()), bad.data(), out.data(), key.full), 0)
            << t.what;
        EXPECT_EQ(out, Bytes(len + 8, 0xEE)) << t.what;

        Bytes same = bad;
        EXPECT_EQ(SM2EA_decrypt(static_cast<int>(same.size()), same.data(), same.data(), key.full),
                  0)
            << t.what;
        // With a shared buffer, the tampered ciphertext itself must come back unchanged.
        EXPECT_EQ(same, bad) << t.what;
    }
}

TEST_F(SM2EA, Refusals)
{
    Bytes msg = message(16, 7);
    Bytes c = encrypt(msg, key.pubOnly);
    Bytes out(c.size(), 0xEE);
    const Bytes untouched = out;

    // Too short: no byte of C2.
    EXPECT_EQ(SM2EA_decrypt(97, c.data(), out.data(), key.full), 0);
    EXPECT_EQ(SM2EA_decrypt(50, c.data(), out.data(), key.full), 0);
    // Missing pieces.
    EXPECT_EQ(SM2EA_decrypt(static_cast<int>(c.size()), c.data(), out.data(), key.pubOnly), 0);
    EXPECT_EQ(SM2EA_decrypt(static_cast<int>(c.size()), c.data(), out.data(), nullptr), 0);
    EXPECT_EQ(SM2EA_decrypt(static_cast<int>(c.size()), nullptr, out.data(), key.full), 0);
    // Another key.
    Sm2Key other;
    // A full key from another pair is refused as well.
    EXPECT_EQ(SM2EA_decrypt(static_cast<int>(c.size()), c.data(), out.data(), other.full), 0);
    EXPECT_EQ(out, untouched);

    // Encryption refuses a zero or negative length, a null message, a null key, and a key with a
    // curve but no public point; out is then checked as unchanged.
    EXPECT_EQ(SM2EA_encrypt(0, msg.data(), out.data(), key.pubOnly), 0);
    EXPECT_EQ(SM2EA_encrypt(-1, msg.data(), out.data(), key.pubOnly), 0);
    EXPECT_EQ(SM2EA_encrypt(16, nullptr, out.data(), key.pubOnly), 0);
    EXPECT_EQ(SM2EA_encrypt(16, msg.data(), out.data(), nullptr), 0);
    EC_KEY* noPoint = EC_KEY_new_by_curve_name(NID_sm2);
    EXPECT_EQ(SM2EA_encrypt(16, msg.data(), out.data(), noPoint), 0);
    EC_KEY_free(noPoint);
    EXPECT_EQ(out, untouched);
}

}  // namespace
