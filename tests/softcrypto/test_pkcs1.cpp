// Random fill, PKCS#1 v1.5 blocks against OpenSSL's padding functions, and the
// one-object DER helpers against OpenSSL's ASN.1 header functions.
#include "myasn1.h"
#include "pkcs1.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/rsa.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Tests the random filler, PKCS#1 v1.5 type 1 and type 2 padding and unpadding, and the
// single-object DER reader and writer against OpenSSL's functions on the same inputs. Output
// buffers are made larger than needed and prefilled with 0xEE or zero, so a write past the
// reported length, or any write on a refused call, shows up. The padding cases are table driven:
// padded blocks are round-tripped through OpenSSL's checks, and our checks run on blocks built by
// hand with block or by OpenSSL's padding. The DER tests sweep tags, lengths and the constructed
// flag, compare headers byte for byte with ASN1_put_object, and list malformed encodings that must
// return -1.
TEST(FillRandomBytes, CountsAndRefusals)
{
    // Lengths around 4 and far larger; a is one byte longer, so a[n] stays 0 unless the fill
    // overruns.
    for (int n : {1, 3, 4, 5, 37, 1000, 70000}) {
        Bytes a(n + 1, 0), b(n, 0);
        ASSERT_EQ(FillRandomBytes(a.data(), n), n);
        ASSERT_EQ(FillRandomBytes(b.data(), n), n);
        EXPECT_EQ(a[n], 0) << "wrote past " << n;
        // Only from 16 bytes up: two equal fills (odds 2^-128) or one repeated byte (2^-120) are
        // then too unlikely to occur by chance.
        if (n >= 16) {
            EXPECT_NE(Bytes(a.begin(), a.begin() + n), b) << n;
            EXPECT_NE(b, Bytes(n, b[0])) << n;
        }
    }
    unsigned char buf[4] = {7, 7, 7, 7};
    // A null buffer, a zero count and a negative count each return 0 and write nothing, so buf
    // still holds four 7s.
    EXPECT_EQ(FillRandomBytes(nullptr, 4), 0);
    EXPECT_EQ(FillRandomBytes(buf, 0), 0);
    EXPECT_EQ(FillRandomBytes(buf, -3), 0);
    EXPECT_EQ(Bytes(buf, buf + 4), Bytes(4, 7));
}

// Builds 00 type PS 00 M by hand.
Bytes block(unsigned char lead, unsigned char type, size_t psLen, unsigned char psByte, size_t m)
{
    // Layout is lead, type, psLen copies of psByte, a zero separator, then m bytes 0x30, 0x31,
    // ...; e.g. block(0, 2, 8, 0x5A, 53) is 2 + 8 + 1 + 53 = 64 bytes.
    Bytes b = {lead, type};
    b.insert(b.end(), psLen, psByte);
    b.push_back(0x00);
    for (size_t i = 0; i < m; ++i)
        b.push_back(static_cast<unsigned char>(0x30 + i));
    return b;
}

TEST(PKCS1, PaddingAndCheckTable)
{
    const int k = 64;
    enum Op { Pad1, Pad2, Check1, Check2 };
    // 00 02 followed by 62 bytes of 0x5A: 64 bytes with no zero after the type byte.
    Bytes noSeparator = {0x00, 0x02};
    noSeparator.resize(k, 0x5A);
    // A well-formed 64-byte block with its first byte removed, so it is 63 bytes starting with 02.
    Bytes noLeadingZero = block(0, 2, 20, 0x5A, k - 23);
    noLeadingZero.erase(noLeadingZero.begin());
    // With k = 64 a message fits only with at least 8 padding bytes: 2 + 8 + 1 + 53 = 64, so 53
    // (k-11) pads and 54 is refused with 0. The checks mirror this, and a separator in the last
    // byte means an empty message, result 0.
    struct Case {
        const char* what;
        Op op;
        int m;      // message length to pad
        Bytes blk;  // block to check
        // room is the output capacity given to a check; result is 1 or 0 for padding, and the
        // message length or -1 for checks.
        int room;
        int result;
    } cases[] = {
        {"type 1, k-11: eight FF", Pad1, k - 11, {}, 0, 1},
        {"type 1, k-10", Pad1, k - 10, {}, 0, 0},
        {"type 1, empty message", Pad1, 0, {}, 0, 1},
        {"type 2, k-11", Pad2, k - 11, {}, 0, 1},
        {"type 2, k-10", Pad2, k - 10, {}, 0, 0},
        {"type 2, empty message", Pad2, 0, {}, 0, 1},
        {"check 2, eight padding bytes", Check2, 0, block(0, 2, 8, 0x5A, k - 11), 64, k - 11},
        {"check 2, seven padding bytes", Check2, 0, block(0, 2, 7, 0x5A, k - 10), 64, -1},
        {"check 2, separator last", Check2, 0, block(0, 2, k - 3, 0x5A, 0), 64, 0},
        {"check 2, no separator", Check2, 0, noSeparator, 64, -1},
        {"check 2, leading byte not zero", Check2, 0, block(1, 2, 20, 0x5A, k - 23), 64, -1},
        {"check 2, leading zero missing", Check2, 0, noLeadingZero, 64, -1},
        {"check 2, type 1 block", Check2, 0, block(0, 1, 20, 0xFF, k - 23), 64, -1},
        {"check 2, message just fits", Check2, 0, block(0, 2, 20, 0x5A, k - 23), k - 23, k - 23},
        {"check 2, message too long for out", Check2, 0, block(0, 2, 20, 0x5A, k - 23), k - 24, -1},
        {"check 1, FF padding", Check1, 0, block(0, 1, 20, 0xFF, k - 23), 64, k - 23},
        {"check 1, padding byte not FF", Check1, 0, block(0, 1, 20, 0xFE, k - 23), 64, -1},
        {"check 1, seven padding bytes", Check1, 0, block(0, 1, 7, 0xFF, k - 10), 64, -1},
        {"check 1, type 2 block", Check1, 0, block(0, 2, 20, 0xFF, k - 23), 64, -1},
    };
    for (auto& c : cases) {
        // Eight spare 0xEE bytes follow the 64-byte block; a refused call must leave all 72 bytes
        // as 0xEE.
        Bytes out(k + 8, 0xEE);
        int r;
        if (c.op == Pad1 || c.op == Pad2) {
            Bytes msg(c.m);
            for (int i = 0; i < c.m; ++i)
                msg[i] = static_cast<unsigned char>(i + 1);
            r = (c.op == Pad1 ? PKCS1_PadType1 : PKCS1_PadType2)(out.data(), k, msg.data(), c.m);
            EXPECT_EQ(r, c.result) << c.what;
            if (r != 1) {
                EXPECT_EQ(out, Bytes(k + 8, 0xEE)) << c.what;
                continue;
            }
            EXPECT_EQ(out[k], 0xEE) << c.what;
            // Each block must pass OpenSSL's check and give the message back.
            Bytes back(k);
            // OpenSSL's checks take the block without its leading zero, hence out + 1 and length k
            // - 1.
            int n = c.op == Pad1
                        ? RSA_padding_check_PKCS1_type_1(back.data(), k, out.data() + 1, k - 1, k)
                        : RSA_padding_check_PKCS1_type_2(back.data(), k, out.data() + 1, k - 1, k);
            EXPECT_EQ(n, c.m) << c.what;
            EXPECT_EQ(Bytes(back.begin(), back.begin() + c.m), msg) << c.what;
            // Type 1 padding is all FF and thus fixed, so it must equal OpenSSL's block byte for
            // byte; type 2 padding is random and is only round-tripped.
            if (c.op == Pad1) {
                Bytes ref(k);
                ASSERT_EQ(RSA_padding_add_PKCS1_type_1(ref.data(), k, msg.data(), c.m), 1);
                EXPECT_EQ(Bytes(out.begin(), out.begin() + k), ref) << c.what;
            }
        } else {
            // room limits what the check may write: a 41-byte message passes with room 41 and is
            // refused with room 40.
            r = (c.op == Check1 ? PKCS1_CheckType1 : PKCS1_CheckType2)(
                out.data(), c.room, c.blk.data(), static_cast<int>(c.blk.size()));
            EXPECT_EQ(r, c.result) << c.what;
            if (r < 0) {
                EXPECT_EQ(out, Bytes(k + 8, 0xEE)) << c.what;
            } else {
                // The recovered message is the last r bytes of the block, e.g. 41 bytes after the
                // 2 + 20 + 1 header bytes.
                EXPECT_EQ(Bytes(out.begin(), out.begin() + r), Bytes(c.blk.end() - r, c.blk.end()))
                    << c.what;
            }
        }
    }
}

// Many type 2 blocks: never a zero in PS; OpenSSL's blocks pass our check.
TEST(PKCS1, Type2RandomPaddingAgainstOpenSsl)
{
    // A fixed seed makes a failing round repeat. k runs from 128 to 256 and m from 0 to k - 11,
    // the largest message type 2 allows.
    std::mt19937 rng(8);
    for (int round = 0; round < 400; ++round) {
        int k = 128 + static_cast<int>(rng() % 129);
        int m = static_cast<int>(rng() % (k - 10));
        Bytes msg = randomBytes(rng, m);
        Bytes blk(k);
        ASSERT_EQ(PKCS1_PadType2(blk.data(), k, msg.data(), m), 1);
        ASSERT_EQ(blk[0], 0);
        ASSERT_EQ(blk[1], 2);
        // PS spans indices 2 to k - m - 2; a zero there would be read as the separator and cut the
        // message short.
        for (int i = 2; i < k - m - 1; ++i)
            ASSERT_NE(blk[i], 0) << "zero padding byte at " << i;
        ASSERT_EQ(blk[k - m - 1], 0);
        ASSERT_EQ(Bytes(blk.end() - m, blk.end()), msg);

        Bytes ref(k), back(k);
        ASSERT_EQ(RSA_padding_add_PKCS1_type_2(ref.data(), k, msg.data(), m), 1);
        // Our check must accept OpenSSL's random type 2 block and return the message length.
        ASSERT_EQ(PKCS1_CheckType2(back.data(), k, ref.data(), k), m);
        ASSERT_EQ(Bytes(back.begin(), back.begin() + m), msg);
    }

    // The message may already lie in the output buffer.
    Bytes buf(64, 0);
    for (int i = 0; i < 10; ++i)
        buf[i] = static_cast<unsigned char>(0xA0 + i);
    Bytes msg(buf.begin(), buf.begin() + 10);
    // The message is read from the head of the same buffer whose tail receives it, and it must
    // arrive intact.
    ASSERT_EQ(PKCS1_PadType2(buf.data(), 64, buf.data(), 10), 1);
    EXPECT_EQ(Bytes(buf.end() - 10, buf.end()), msg);
}

TEST(MyAsn1, GetObject)
{
    // Long-form SEQUENCE header: 0x81 says one length byte follows, 0x80 = 128, so content starts
    // at offset 3 and runs 128 bytes.
    Bytes der = {0x30, 0x81, 0x80};
    der.resize(3 + 128, 0x01);
    int cls = -1, cons = -1, tag = -1, clen = -1;
    const unsigned char* content = nullptr;
    // The return is the content length; cls, cons and tag are masked parts of 0x30: class 0x00,
    // constructed 0x20, tag 0x10.
    EXPECT_EQ(myasn1_get_object(der.data(), der.size(), &cls, &cons, &tag, &content, &clen), 128);
    EXPECT_EQ(content, der.data() + 3);
    EXPECT_EQ(clen, 128);
    EXPECT_EQ(cls, 0x00);
    EXPECT_EQ(cons, 0x20);
    EXPECT_EQ(tag, 0x10);

    // 0xA3 is context class 0x80, constructed, tag 3; content and clen may be null when only the
    // header is wanted.
    Bytes ctx = {0xA3, 0x02, 0x05, 0x00};
    EXPECT_EQ(myasn1_get_object(ctx.data(), ctx.size(), &cls, &cons, &tag, nullptr, nullptr), 2);
    EXPECT_EQ(cls, 0x80);
    EXPECT_EQ(tag, 3);

    struct {
        Bytes data;
        const char* what;
    } bad[] = {
        {{0x30, 0x05, 1, 2, 3}, "content cut short"},
        {{0x1F, 0x81, 0x01, 0x00}, "high tag number"},
        {{0x30, 0x80, 0x00, 0x00}, "indefinite length"},
        {{0x30, 0x85, 0, 0, 0, 0, 1, 0}, "five length bytes"},
        {{0x30, 0x84, 0x00}, "length bytes cut short"},
        {{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0}, "length beyond the data"},
        {{0x30}, "one byte"},
    };
    // With every output pointer null, each malformed input must still return -1.
    for (auto& b : bad)
        EXPECT_EQ(myasn1_get_object(b.data.data(), b.data.size(), nullptr, nullptr, nullptr,
                                    nullptr, nullptr),
                  -1)
            << b.what;
    EXPECT_EQ(myasn1_get_object(nullptr, 4, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
}

// Headers written by OpenSSL parse; objects we build carry OpenSSL's headers.
TEST(MyAsn1, HeadersMatchOpenSsl)
{
    // Tags from 31 up use OpenSSL's multi-byte tag form; lengths cross the 127/128 short-to-long
    // boundary and the 255/256 and 65535/65536 length-byte boundaries.
    for (int tag : {1, 4, 16, 30, 31, 200, 16384}) {
        for (int len : {0, 1, 127, 128, 200, 255, 256, 65535, 65536}) {
            for (int cons : {0, 1}) {
                int cls = V_ASN1_CONTEXT_SPECIFIC;
                Bytes content(len, 0x6B);
                // ASN1_object_size counts header plus content, so ref holds exactly one encoded
                // object.
                Bytes ref(ASN1_object_size(cons, len, tag));
                unsigned char* p = ref.data();
                ASN1_put_object(&p, cons, len, tag, cls);
                // head is the header length OpenSSL wrote, used below to locate the parsed
                // content.
                size_t head = p - ref.data();
                if (len > 0)
                    std::memcpy(p, content.data(), len);

                int outLen = static_cast<int>(ref.size());
                // One 0xEE byte past the exact size; outLen goes in as the capacity and must come
                // back as the bytes written.
                Bytes out(ref.size() + 1, 0xEE);
                // Our constructed flag is the identifier bit 0x20, while OpenSSL's is 0 or 1.
                ASSERT_EQ(myasn1_build_object(content.data(), len, cls, cons ? 0x20 : 0, tag,
                                              out.data(), &outLen),
                          static_cast<int>(ref.size()));
                EXPECT_EQ(outLen, static_cast<int>(ref.size()));
                EXPECT_EQ(Bytes(out.begin(), out.end() - 1), ref) << tag << "/" << len;
                EXPECT_EQ(out.back(), 0xEE);
                // With null output and length, the call only reports the size; cons 0 is passed
                // because it does not change the size.
                EXPECT_EQ(myasn1_build_object(content.data(), len, cls, 0, tag, nullptr, nullptr),
                          static_cast<int>(ref.size()));

                // Only low-tag-form objects are parsed back, since the reader refuses the
                // multi-byte tag form.
                if (tag <= 30) {
                    const unsigned char* c = nullptr;
                    EXPECT_EQ(myasn1_get_object(ref.data(), ref.size(), nullptr, nullptr, nullptr,
                                                &c, nullptr),
                              len);
                    EXPECT_EQ(c, ref.data() + head);
                }
            }
        }
    }

    Bytes content(200, 1), out(210);
    int outLen = static_cast<int>(out.size());
    // 200 needs one length byte: 30 81 C8 plus 200 content bytes gives 203.
    ASSERT_EQ(myasn1_build_object(content.data(), 200, 0, 0x20, 0x10, out.data(), &outLen), 203);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), Bytes({0x30, 0x81, 0xC8}));
    outLen = 202;
    // A capacity of 202, one short of 203, is refused, and so is a null capacity.
    EXPECT_EQ(myasn1_build_object(content.data(), 200, 0, 0x20, 0x10, out.data(), &outLen), -1);
    EXPECT_EQ(myasn1_build_object(content.data(), 200, 0, 0x20, 0x10, out.data(), nullptr), -1);
}

}  // namespace
