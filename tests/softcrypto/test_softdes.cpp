// Host DES engine against mbed TLS's DES and published vectors.
#include "SoftDES.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <mbedtls/des.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// ISO/IEC 9797-1 padding method 2.
Bytes padM2(Bytes d)
{
    d.push_back(0x80);
    while (d.size() % 8)
        d.push_back(0);
    return d;
}

// Reference ciphers built on mbed TLS.
void refDes(const unsigned char* key, const unsigned char in[8], unsigned char out[8], bool enc)
{
    mbedtls_des_context c;
    mbedtls_des_init(&c);
    if (enc)
        mbedtls_des_setkey_enc(&c, key);
    else
        mbedtls_des_setkey_dec(&c, key);
    mbedtls_des_crypt_ecb(&c, in, out);
    mbedtls_des_free(&c);
}

void ref3Des(const unsigned char* key, const unsigned char in[8], unsigned char out[8], bool enc)
{
    mbedtls_des3_context c;
    mbedtls_des3_init(&c);
    if (enc)
        mbedtls_des3_set2key_enc(&c, key);
    else
        mbedtls_des3_set2key_dec(&c, key);
    mbedtls_des3_crypt_ecb(&c, in, out);
    mbedtls_des3_free(&c);
}

Bytes refEcb(Bytes data, const Bytes& key, bool triple, bool enc)
{
    if (data.size() % 8)
        data = padM2(data);
    Bytes out(data.size());
    for (size_t i = 0; i < data.size(); i += 8)
        (triple ? ref3Des : refDes)(key.data(), &data[i], &out[i], enc);
    return out;
}

// CBC-MAC (retail when key has 16 bytes) over the always-padded data.
Bytes refMac(const Bytes& key, const Bytes& iv, const Bytes& data)
{
    Bytes p = padM2(data);
    unsigned char s[8];
    std::memcpy(s, iv.data(), 8);
    for (size_t i = 0; i < p.size(); i += 8) {
        for (int j = 0; j < 8; ++j)
            s[j] ^= p[i + j];
        refDes(key.data(), s, s, true);
    }
    if (key.size() == 16) {
        refDes(key.data() + 8, s, s, false);
        refDes(key.data(), s, s, true);
    }
    return Bytes(s, s + 4);
}

TEST(SoftDES, PublishedVectorsBothWays)
{
    struct {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
        {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    };
    for (const auto& c : cases) {
        Bytes key = hex(c.key), plain = hex(c.plain), cipher = hex(c.cipher);
        unsigned char out[8];
        SoftDES_EncryptBlock(plain.data(), key.data(), out);
        EXPECT_EQ(Bytes(out, out + 8), cipher) << c.key;
        SoftDES_DecryptBlock(cipher.data(), key.data(), out);
        EXPECT_EQ(Bytes(out, out + 8), plain) << c.key;
    }
}

// Every length up to the limit, aligned or not, single and triple, both ways.
TEST(SoftDES, EcbMatchesMbedTls)
{
    std::mt19937 rng(11);
    for (bool triple : {false, true}) {
        int max = triple ? SOFTDES_TRIPLE_ECB_MAX : SOFTDES_ECB_MAX;
        for (int len = 0; len <= max; ++len) {
            Bytes key = randomBytes(rng, triple ? 16 : 8), data = randomBytes(rng, len);
            Bytes want = refEcb(data, key, triple, true);
            Bytes out(want.size() + 8, 0xA5);
            int n = triple ? SoftDES_TripleEncryptECB(out.data(), data.data(), len, key.data())
                           : SoftDES_EncryptECB(out.data(), data.data(), len, key.data());
            ASSERT_EQ(n, static_cast<int>(want.size())) << "triple " << triple << " len " << len;
            EXPECT_EQ(Bytes(out.begin(), out.begin() + n), want) << "len " << len;
            EXPECT_EQ(out[n], 0xA5) << "wrote past the result, len " << len;

            // Decryption of random whole blocks against mbed TLS.
            Bytes blocks = randomBytes(rng, want.size());
            Bytes plain(blocks.size());
            n = triple ? SoftDES_TripleDecryptECB(plain.data(), blocks.data(), blocks.size(),
                                                  key.data())
                       : SoftDES_DecryptECB(plain.data(), blocks.data(), blocks.size(), key.data());
            ASSERT_EQ(n, static_cast<int>(blocks.size()));
            EXPECT_EQ(plain, refEcb(blocks, key, triple, false)) << "len " << len;
        }
    }
}

TEST(SoftDES, EcbPaddingAndKeyEdges)
{
    const Bytes key = hex("0123456789ABCDEF"), key2 = hex("FEDCBA9876543210");
    Bytes nine = hex("112233445566778899");
    unsigned char out[16];

    // Eight bytes: no padding block. Nine: the ninth byte then 80 00 .. 00.
    EXPECT_EQ(SoftDES_EncryptECB(out, nine.data(), 8, key.data()), 8);
    EXPECT_EQ(SoftDES_EncryptECB(out, nine.data(), 9, key.data()), 16);
    unsigned char second[8];
    Bytes tail = hex("9980000000000000");
    refDes(key.data(), tail.data(), second, true);
    EXPECT_EQ(0, std::memcmp(out + 8, second, 8));

    // K1 = K2 degenerates to single DES.
    Bytes kk = key;
    kk.insert(kk.end(), key.begin(), key.end());
    unsigned char single[16], triple[16];
    ASSERT_EQ(SoftDES_EncryptECB(single, nine.data(), 9, key.data()), 16);
    ASSERT_EQ(SoftDES_TripleEncryptECB(triple, nine.data(), 9, kk.data()), 16);
    EXPECT_EQ(0, std::memcmp(single, triple, 16));

    // Empty input writes nothing.
    std::memset(out, 0x5A, sizeof out);
    EXPECT_EQ(SoftDES_TripleEncryptECB(out, nine.data(), 0, kk.data()), 0);
    EXPECT_EQ(out[0], 0x5A);

    // In place gives the same as separate buffers.
    Bytes k16 = key;
    k16.insert(k16.end(), key2.begin(), key2.end());
    Bytes buf(24, 0);
    std::memcpy(buf.data(), nine.data(), 9);
    unsigned char sep[16];
    SoftDES_TripleEncryptECB(sep, buf.data(), 9, k16.data());
    EXPECT_EQ(SoftDES_TripleEncryptECB(buf.data(), buf.data(), 9, k16.data()), 16);
    EXPECT_EQ(0, std::memcmp(buf.data(), sep, 16));
}

// Inputs beyond the working buffers are refused and the output stays as it was.
TEST(SoftDES, OversizedInputsRefused)
{
    const Bytes key(16, 0x3C), iv(8, 0);
    const Bytes data(512, 0x42);
    enum Fn { Ecb, DecEcb, Triple, TripleDec, Cbc, Retail };
    struct {
        Fn fn;
        int len;
        bool ok;
    } cases[] = {
        {Ecb, 128, true},        {Ecb, 121, true},     {Ecb, 127, true},     {Ecb, 129, false},
        {Ecb, -1, false},        {DecEcb, 128, true},  {DecEcb, 136, false}, {Triple, 256, true},
        {Triple, 249, true},     {Triple, 257, false}, {Triple, 300, false}, {TripleDec, 256, true},
        {TripleDec, 264, false}, {Cbc, 255, true},     {Cbc, 256, false},    {Cbc, -1, false},
        {Retail, 255, true},     {Retail, 256, false},
    };
    for (const auto& c : cases) {
        Bytes out(600, 0xEE);
        int r = 0;
        switch (c.fn) {
        case Ecb:
            r = SoftDES_EncryptECB(out.data(), data.data(), c.len, key.data());
            break;
        case DecEcb:
            r = SoftDES_DecryptECB(out.data(), data.data(), c.len, key.data());
            break;
        case Triple:
            r = SoftDES_TripleEncryptECB(out.data(), data.data(), c.len, key.data());
            break;
        case TripleDec:
            r = SoftDES_TripleDecryptECB(out.data(), data.data(), c.len, key.data());
            break;
        case Cbc:
            r = SoftDES_CBCMAC(key.data(), iv.data(), data.data(), out.data(), c.len);
            break;
        case Retail:
            r = SoftDES_RetailMAC(key.data(), iv.data(), data.data(), out.data(), c.len);
            break;
        }
        bool isMac = c.fn == Cbc || c.fn == Retail;
        if (c.ok) {
            EXPECT_GT(r, 0) << "fn " << c.fn << " len " << c.len;
        } else {
            EXPECT_EQ(r, isMac ? 0 : -1) << "fn " << c.fn << " len " << c.len;
            EXPECT_EQ(out, Bytes(600, 0xEE)) << "fn " << c.fn << " len " << c.len;
        }
    }
}

// Both MACs against an mbed TLS reference around every padding boundary.
// The engine's permutation and key tables bit by bit: every single-bit key
// (parity bits included, which must not matter) and every single-bit block,
// single and triple DES, both ways.
TEST(SoftDES, EveryKeyAndBlockBitMatchesMbedTls)
{
    for (int keyBit = 0; keyBit < 128; ++keyBit) {
        Bytes key(16, 0);
        key[keyBit / 8] = static_cast<unsigned char>(0x80 >> (keyBit % 8));
        Bytes blocks(64 * 8, 0);
        for (int bit = 0; bit < 64; ++bit)
            blocks[bit * 8 + bit / 8] = static_cast<unsigned char>(0x80 >> (bit % 8));
        for (bool triple : {false, true}) {
            if (!triple && keyBit >= 64)
                continue;
            Bytes out(blocks.size());
            for (size_t off = 0; off < blocks.size(); off += 128) {
                int n = triple ? SoftDES_TripleEncryptECB(&out[off], &blocks[off], 128, key.data())
                               : SoftDES_EncryptECB(&out[off], &blocks[off], 128, key.data());
                ASSERT_EQ(n, 128);
            }
            ASSERT_EQ(out, refEcb(blocks, key, triple, true))
                << "key bit " << keyBit << " triple " << triple;
            Bytes back(blocks.size());
            for (size_t off = 0; off < out.size(); off += 128)
                triple ? SoftDES_TripleDecryptECB(&back[off], &out[off], 128, key.data())
                       : SoftDES_DecryptECB(&back[off], &out[off], 128, key.data());
            ASSERT_EQ(back, blocks) << "key bit " << keyBit << " triple " << triple;
        }
    }
}

// A three-key schedule made once, against mbed TLS's three-key triple DES:
// odd and even block counts (blocks go two at a time), a trailing partial
// block left alone, in place, and a cleared key.
TEST(SoftDES, TripleKeyMatchesMbedTls)
{
    std::mt19937 rng(31);
    for (size_t len : {0u, 8u, 16u, 24u, 100u, 4096u}) {
        SCOPED_TRACE(len);
        Bytes key = randomBytes(rng, 24), data = randomBytes(rng, len);
        mbedtls_des3_context enc, dec;
        mbedtls_des3_init(&enc);
        mbedtls_des3_init(&dec);
        mbedtls_des3_set3key_enc(&enc, key.data());
        mbedtls_des3_set3key_dec(&dec, key.data());
        Bytes want = data, back = data;
        for (size_t off = 0; off + 8 <= len; off += 8)
            mbedtls_des3_crypt_ecb(&enc, &data[off], &want[off]);

        SoftDES_TripleKey k;
        SoftDES_TripleKeySet(&k, key.data());
        Bytes out = data;
        SoftDES_TripleKeyECB(&k, 0, out.data(), out.data(), len);
        EXPECT_EQ(out, want);
        SoftDES_TripleKeyECB(&k, 1, out.data(), back.data(), len);
        EXPECT_EQ(back, data);
        SoftDES_TripleKeyClear(&k);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&k);
        EXPECT_EQ(Bytes(p, p + sizeof k), Bytes(sizeof k, 0));
        mbedtls_des3_free(&enc);
        mbedtls_des3_free(&dec);
    }
    SoftDES_TripleKeyClear(nullptr);
}

TEST(SoftDES, MacsMatchReference)
{
    std::mt19937 rng(7);
    for (int len : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 247, 248, 249, 254, 255}) {
        Bytes k8 = randomBytes(rng, 8), k16 = randomBytes(rng, 16), iv = randomBytes(rng, 8);
        Bytes data = randomBytes(rng, len);
        unsigned char mac[8];
        std::memset(mac, 0xCC, sizeof mac);
        ASSERT_EQ(SoftDES_CBCMAC(k8.data(), iv.data(), data.data(), mac, len), 1);
        EXPECT_EQ(Bytes(mac, mac + 4), refMac(k8, iv, data)) << "CBC-MAC len " << len;
        EXPECT_EQ(mac[4], 0xCC) << "MAC is 4 bytes";
        ASSERT_EQ(SoftDES_RetailMAC(k16.data(), iv.data(), data.data(), mac, len), 1);
        EXPECT_EQ(Bytes(mac, mac + 4), refMac(k16, iv, data)) << "retail MAC len " << len;

        // Retail MAC with K1 = K2 is the CBC-MAC under K1.
        Bytes same = k8;
        same.insert(same.end(), k8.begin(), k8.end());
        unsigned char a[4], b[4];
        SoftDES_RetailMAC(same.data(), iv.data(), data.data(), a, len);
        SoftDES_CBCMAC(k8.data(), iv.data(), data.data(), b, len);
        EXPECT_EQ(0, std::memcmp(a, b, 4)) << "len " << len;
    }

    // No data: the single block 80 00 .. 00 XOR iv.
    Bytes key = hex("0123456789ABCDEF"), iv = hex("0011223344556677");
    unsigned char blk[8], want[8], mac[4];
    Bytes pad = hex("8000000000000000");
    for (int i = 0; i < 8; ++i)
        blk[i] = pad[i] ^ iv[i];
    refDes(key.data(), blk, want, true);
    ASSERT_EQ(SoftDES_CBCMAC(key.data(), iv.data(), nullptr, mac, 0), 1);
    EXPECT_EQ(0, std::memcmp(mac, want, 4));
}

// CBC chaining of whole blocks with one schedule, against mbed TLS block by block.
TEST(SoftDES, ChainBlocksMatchesMbedTls)
{
    std::mt19937 rng(23);
    for (int len : {0, 8, 16, 256, 1024}) {
        Bytes key = randomBytes(rng, 8), iv = randomBytes(rng, 8), data = randomBytes(rng, len);
        unsigned char want[8];
        std::memcpy(want, iv.data(), 8);
        for (int off = 0; off < len; off += 8) {
            for (int j = 0; j < 8; ++j)
                want[j] ^= data[off + j];
            refDes(key.data(), want, want, true);
        }
        Bytes state = iv;
        ASSERT_EQ(SoftDES_ChainBlocks(key.data(), state.data(), data.data(), len), 1) << len;
        EXPECT_EQ(state, Bytes(want, want + 8)) << len;
    }
    Bytes key(8, 1), state(8, 2), data(16, 3);
    EXPECT_EQ(SoftDES_ChainBlocks(key.data(), state.data(), data.data(), 12), 0);
    EXPECT_EQ(SoftDES_ChainBlocks(key.data(), state.data(), data.data(), -8), 0);
    EXPECT_EQ(SoftDES_ChainBlocks(nullptr, state.data(), data.data(), 8), 0);
    EXPECT_EQ(SoftDES_ChainBlocks(key.data(), state.data(), nullptr, 8), 0);
    EXPECT_EQ(state, Bytes(8, 2)) << "a refused call leaves the state alone";
}

TEST(SoftDES, DiversifyAndChainedKeys)
{
    std::mt19937 rng(3);
    Bytes key = randomBytes(rng, 16);
    for (Bytes data : {Bytes(8, 0x00), randomBytes(rng, 8)}) {
        Bytes keep = data, out(16);
        ASSERT_EQ(SoftDES_DiversifyKey(key.data(), data.data(), out.data()), 1);
        unsigned char a[8], b[8], inv[8];
        for (int i = 0; i < 8; ++i)
            inv[i] = static_cast<unsigned char>(~data[i]);
        ref3Des(key.data(), data.data(), a, true);
        ref3Des(key.data(), inv, b, true);
        EXPECT_EQ(0, std::memcmp(out.data(), a, 8));
        EXPECT_EQ(0, std::memcmp(out.data() + 8, b, 8));
        EXPECT_EQ(data, keep);
    }

    // Chained keys: block i under start (first) or previous out/in block XOR start.
    Bytes start = randomBytes(rng, 8);
    for (int len : {8, 24, 21}) {
        Bytes in = randomBytes(rng, len);
        for (bool byOutput : {true, false}) {
            Bytes padded = in;
            padded.resize((len + 7) / 8 * 8, 0);
            Bytes want(padded.size());
            unsigned char k[8];
            std::memcpy(k, start.data(), 8);
            for (size_t i = 0; i < padded.size(); i += 8) {
                refDes(k, &padded[i], &want[i], true);
                for (int j = 0; j < 8; ++j)
                    k[j] = (byOutput ? want[i + j] : padded[i + j]) ^ start[j];
            }
            Bytes out(padded.size() + 4, 0x77);
            if (byOutput)
                SoftDES_ChainEncryptByOutput(in.data(), out.data(), start.data(), len);
            else
                SoftDES_ChainEncryptByInput(in.data(), out.data(), start.data(), len);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + padded.size()), want) << len << byOutput;
            EXPECT_EQ(out[padded.size()], 0x77);
        }
    }
}

TEST(SoftDES, Pkcs5PadAndUnpad)
{
    struct {
        int block, dataLen, bufSize, result, padLen;
    } pads[] = {
        {8, 0, 8, 1, 8},    {8, 5, 8, 1, 3},  {8, 8, 16, 1, 8}, {8, 8, 15, 0, 0},
        {16, 3, 16, 1, 13}, {8, 10, 9, 0, 0}, {8, 2, 4, 0, 0},  {0, 2, 8, 0, 0},
    };
    for (const auto& p : pads) {
        Bytes buf(32, 0xEE);
        EXPECT_EQ(PKCS5_Pad(buf.data() + p.dataLen, p.block, p.dataLen, p.bufSize), p.result)
            << p.block << "/" << p.dataLen << "/" << p.bufSize;
        for (int i = 0; i < p.padLen; ++i)
            EXPECT_EQ(buf[p.dataLen + i], p.padLen);
        EXPECT_EQ(buf[p.dataLen + p.padLen], 0xEE);
    }
    EXPECT_EQ(PKCS5_Pad(nullptr, 8, 0, 8), 0);

    struct {
        Bytes data;
        int block, result, outLen;
    } unpads[] = {
        {hex("0102030405060708"), 8, 1, 0}, {hex("4142434445460202"), 8, 1, 6},
        {hex("4142434445466301"), 8, 1, 7},  // only the last byte is looked at
        {hex("4142434445464700"), 8, 0, 0}, {hex("4142434445464709"), 8, 0, 0},
        {hex("41424301"), 8, 0, 0},  // shorter than a block
    };
    for (const auto& u : unpads) {
        int outLen = -5;
        EXPECT_EQ(PKCS5_Unpad(u.data.data(), u.block, u.data.size(), &outLen), u.result);
        if (u.result) {
            EXPECT_EQ(outLen, u.outLen);
        }
    }
}

TEST(SoftDES, ByteAndTextHelpers)
{
    Bytes b = hex("00A1FF7C");
    char text[9];
    EXPECT_EQ(BytesToHexText(b.data(), text, 4), 8);
    EXPECT_STREQ(text, "00A1FF7C");

    unsigned char out[4] = {0};
    EXPECT_EQ(HexTextToBytes("c3a1ff7", out, 7), 0xC3);  // trailing digit ignored
    EXPECT_EQ(Bytes(out, out + 3), hex("C3A1FF"));
    EXPECT_EQ(HexTextToBytes("12zz", out, 4), 0);

    EXPECT_EQ(BytesToULong(b.data(), 4), 0x00A1FF7CUL);
    unsigned char ul[3];
    ULongToBytes(0x12345678UL, ul, 3);
    EXPECT_EQ(Bytes(ul, ul + 3), hex("345678"));
    EXPECT_EQ(BytesEqual(b.data(), hex("00A1FF7C").data(), 4), 1);
    EXPECT_EQ(BytesEqual(b.data(), hex("00A1FF7D").data(), 4), 0);

    Bytes x = hex("0F0F0F0F");
    XorBytes(x.data(), b.data(), 4);
    EXPECT_EQ(x, hex("0FAEF073"));
    Bytes k = hex("0123456789ABCDEFFEDCBA9876543210"), halves(8);
    XorKeyHalves(k.data(), halves.data());
    EXPECT_EQ(halves, hex("FFFFFFFFFFFFFFFF"));

    Bytes blocks = hex("010203040506AA");
    ReverseBlocks(blocks.data(), 7, 2);  // three whole blocks, the odd byte stays
    EXPECT_EQ(blocks, hex("050603040102AA"));

    unsigned char digits[5];
    IntToDigits(1234, digits, 5, 10, 0);
    EXPECT_EQ(Bytes(digits, digits + 5), Bytes({4, 3, 2, 1, 0}));
    EXPECT_EQ(DigitsToInt(digits, 5, 10, 0), 1234UL);
    IntToDigits(0xBEEF, digits, 4, 16, 1);
    EXPECT_EQ(Bytes(digits, digits + 4), Bytes({0xB, 0xE, 0xE, 0xF}));
    EXPECT_EQ(DigitsToInt(digits, 4, 16, 1), 0xBEEFUL);
}

}  // namespace
