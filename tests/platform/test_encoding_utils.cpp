// Encoding and text helpers, against OpenSSL's Base64, PEM and DER output.
#include "EncodingUtils.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

typedef std::vector<unsigned char> Bytes;

namespace {

// The buffer holds 4 characters per started 3-byte group plus one for the terminating NUL: 4 bytes
// give 4*2+1 = 9. The checks require that the returned length fills all but that last slot and
// that a NUL is written right after the text.
std::string Encode(const Bytes& data)
{
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = Base64Encode(&out[0], data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(out.size() - 1, static_cast<size_t>(n));
    EXPECT_EQ('\0', out[n]);
    out.resize(n);
    return out;
}

struct Cert {
    Bytes der;
    std::string pem;
    // The serial is the full DER of the INTEGER, tag and length included, as GetCertSerialNumber
    // is expected to return it.
    Bytes serial;  // DER of the serialNumber INTEGER
};

// A self-signed certificate with the given serial (big-endian magnitude).
Cert MakeCert(const Bytes& serial, bool negative, bool v3)
{
    Cert c;
    // Any allocation failure returns a Cert with empty der, which each test then catches with
    // ASSERT_FALSE(c.der.empty()).
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, void (*)(X509*)> x(X509_new(), X509_free);
    std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> bn(
        BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr), BN_free);
    if (!key || !x || !bn)
        return c;
    BN_set_negative(bn.get(), negative);
    ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn.get(), nullptr);
    X509_set_serialNumber(x.get(), sn);
    ASN1_INTEGER_free(sn);
    // Without this call the certificate stays version 1 and its DER has no [0] version element
    // before the serial.
    if (v3)
        X509_set_version(x.get(), X509_VERSION_3);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Test Holder"), -1, -1, 0);
    // Issuer and subject are the same name, and the certificate is signed with its own key, so it
    // is self-signed.
    X509_set_issuer_name(x.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_set_pubkey(x.get(), key.get());
    if (!X509_sign(x.get(), key.get(), EVP_sha256()))
        return c;

    unsigned char* p = nullptr;
    int n = i2d_X509(x.get(), &p);
    c.der.assign(p, p + n);
    OPENSSL_free(p);
    p = nullptr;
    // The serial is read back from the certificate rather than rebuilt, so the expected bytes are
    // exactly OpenSSL's encoding, padding and sign included.
    n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x.get()), &p);
    c.serial.assign(p, p + n);
    OPENSSL_free(p);

    // The PEM text is produced through a memory BIO and copied out before the BIO is freed.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x.get());
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    c.pem.assign(data, len);
    BIO_free(bio);
    return c;
}

std::vector<Cert> TestCerts()
{
    Bytes random20(20);
    RAND_bytes(random20.data(), 20);
    // Setting the top bit matters because an INTEGER's top bit is its sign, so a positive value
    // with that bit set needs an extra byte.
    random20[0] |= 0x80;  // a leading zero byte in the encoding
    // Four serials are covered: a one-byte serial, 0x80 in a version-1 certificate (needing
    // padding), a 20-byte random serial, and a negative three-byte serial.
    return {
        MakeCert({0x01}, false, true),
        MakeCert({0x80}, false, false),  // version 1: no [0] element
        MakeCert(random20, false, true),
        MakeCert({0x12, 0x34, 0x56}, true, true),
    };
}

// The capacity passed is always out.size(), so a write past the vector's end would overrun it.
int Pem(const std::string& text, Bytes& out)
{
    return PemToDer(text.data(), static_cast<int>(text.size()), out.data(),
                    static_cast<int>(out.size()));
}

}  // namespace

TEST(Base64, Rfc4648Vectors)
{
    const struct {
        const char* plain;
        const char* encoded;
    } vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"M", "TQ=="},
        {"Ma", "TWE="},
    };
    for (const auto& v : vectors) {
        const std::string plain = v.plain;
        EXPECT_EQ(v.encoded, Encode(Bytes(plain.begin(), plain.end()))) << plain;

        const std::string enc = v.encoded;
        // Decoding into exactly the decoded size catches an implementation that writes padding
        // bytes past the end.
        Bytes out(plain.size());  // exactly the decoded size: nothing may be written past it
        ASSERT_EQ(static_cast<int>(plain.size()),
                  Base64Decode(out.data(), enc.data(), static_cast<int>(enc.size())));
        EXPECT_EQ(plain, std::string(out.begin(), out.end()));
    }
    unsigned char sink[8];
    // Data after the padding, and a length that is not a multiple of 4, are both rejected with -1.
    EXPECT_EQ(-1, Base64Decode(sink, "TWE=T", 5));
    EXPECT_EQ(-1, Base64Decode(sink, "TWE", 3));
}

TEST(Base64, AgreesWithOpenSsl)
{
    // Lengths 0 through 79 cover every remainder modulo 3, so each padding form is compared with
    // EVP_EncodeBlock and decoded back.
    for (int n = 0; n < 80; ++n) {
        Bytes data(n);
        RAND_bytes(data.data(), n);
        std::string ref(4 * ((n + 2) / 3) + 1, '\0');
        const int refLen =
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&ref[0]), data.data(), n);
        ref.resize(refLen);
        const std::string mine = Encode(data);
        ASSERT_EQ(ref, mine) << n;
        Bytes back(n);
        ASSERT_EQ(n, Base64Decode(back.data(), mine.data(), static_cast<int>(mine.size())));
        EXPECT_EQ(data, back);
    }
}

TEST(Base64, CharValues)
{
    const struct {
        char c;
        int value;
    } cases[] = {
        {'A', 0}, {'Z', 25},  {'a', 26},  {'z', 51}, {'0', 52}, {'9', 61},  {'+', 62},    {'/', 63},
        {'=', 0}, {'\n', -1}, {'\r', -1}, {' ', -2}, {'-', -2}, {'\0', -2}, {'\xC3', -2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, Base64CharValue(c.c)) << static_cast<int>(c.c);
}

TEST(PemToDer, MatchesOpenSslDer)
{
    for (const Cert& c : TestCerts()) {
        ASSERT_FALSE(c.der.empty());
        // A PEM text is always longer than the DER it encodes, so its size is a sufficient
        // capacity.
        Bytes out(c.pem.size());
        ASSERT_EQ(static_cast<int>(c.der.size()), Pem(c.pem, out));
        out.resize(c.der.size());
        EXPECT_EQ(c.der, out);

        // The body alone, and with CRLF line ends, give the same bytes.
        const size_t bodyStart = c.pem.find('\n') + 1;
        // The body runs from after the header line to the footer. It still ends in a newline, so a
        // bare body with line breaks must decode too.
        const std::string body = c.pem.substr(bodyStart, c.pem.find("-----END") - bodyStart);
        Bytes fromBody(body.size());
        ASSERT_EQ(static_cast<int>(c.der.size()), Pem(body, fromBody));
        fromBody.resize(c.der.size());
        EXPECT_EQ(c.der, fromBody);

        std::string crlf;
        for (char ch : c.pem)
            crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        Bytes fromCrlf(crlf.size());
        EXPECT_EQ(static_cast<int>(c.der.size()), Pem(crlf, fromCrlf));
    }
}

TEST(PemToDer, MalformedTruncatedAndShortCapacity)
{
    const Cert c = TestCerts()[0];
    Bytes out(c.pem.size());
    const struct {
        const char* what;
        std::string text;
    } malformed[] = {
        {"header without its closing dashes", "-----BEGIN CERTIFICATE\nTWFu\n"},
        {"header only", "-----BEGIN CERTIFICATE-----\n"},
        {"header only, no line end", "-----BEGIN CERTIFICATE-----"},
        {"blank before the body",
         "-----BEGIN CERTIFICATE-----\n TWFu\n-----END CERTIFICATE-----\n"},
        {"body length not a multiple of 4", "TWFuT"},
    };
    // Each text has either no complete body or a body that breaks the encoding. The last is five
    // characters, which is not a multiple of 4.
    for (const auto& m : malformed)
        EXPECT_EQ(-1, Pem(m.text, out)) << m.what;
    // A null input gives -1 even with a nonzero length.
    EXPECT_EQ(-1, PemToDer(nullptr, 5, out.data(), 10));

    // Every prefix of the text: a failure or a prefix of the DER, never more
    // than the buffer holds (the buffer is exactly the capacity given).
    for (size_t cut = 1; cut < c.pem.size(); ++cut) {
        // Each prefix is decoded into a buffer exactly as large as the prefix, so a result above
        // buf.size() would mean a write past the capacity.
        const std::string part = c.pem.substr(0, cut);
        Bytes buf(part.size());
        const int n = Pem(part, buf);
        ASSERT_LE(n, static_cast<int>(buf.size()));
        if (n > 0) {
            ASSERT_LE(static_cast<size_t>(n), c.der.size());
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, c.der.begin())) << cut;
        }
    }

    // Capacity: below three quarters of the body's length gives 0.
    const std::string body = "TWFuIGlz";  // 8 characters, 6 bytes
    Bytes six(6), five(5);
    // Eight characters give 8 / 4 * 3 = 6 bytes. A capacity of 5, or a null buffer with capacity
    // 0, returns 0 rather than a partial result.
    EXPECT_EQ(6, Pem(body, six));
    EXPECT_EQ(0, Pem(body, five));
    EXPECT_EQ(0, PemToDer(body.data(), 8, nullptr, 0));
}

TEST(CertSerialNumber, MatchesOpenSslOnGeneratedCertificates)
{
    for (const Cert& c : TestCerts()) {
        ASSERT_FALSE(c.der.empty());
        const int len = static_cast<int>(c.der.size());
        // A null output with zero capacity returns the size needed. That exact size then succeeds,
        // while one byte less returns 0 and writes nothing that is checked.
        const int size = GetCertSerialNumber(c.der.data(), len, nullptr, 0);
        ASSERT_EQ(static_cast<int>(c.serial.size()), size);
        Bytes out(size);
        ASSERT_EQ(size, GetCertSerialNumber(c.der.data(), len, out.data(), size));
        EXPECT_EQ(c.serial, out);
        Bytes small(size - 1);
        EXPECT_EQ(0, GetCertSerialNumber(c.der.data(), len, small.data(), size - 1));

        // A truncated certificate is refused, whatever the cut.
        for (int cut = 1; cut < len; ++cut) {
            Bytes part(c.der.begin(), c.der.begin() + cut);
            // Every cut returns -3. An answer read from outside the given length would show up as
            // a success or as a different code.
            ASSERT_EQ(-3, GetCertSerialNumber(part.data(), cut, out.data(), size)) << cut;
        }
    }
}

TEST(CertSerialNumber, HandMadeEncodings)
{
    const struct {
        const char* what;
        Bytes der;
        int result;
        Bytes serial;
    } cases[] = {
        {"long-form lengths",
         {0x30, 0x81, 0x0A, 0x30, 0x81, 0x07, 0x02, 0x81, 0x02, 0x01, 0x02, 0x05, 0x00},
         5,
         {0x02, 0x81, 0x02, 0x01, 0x02}},
        {"version element skipped",
         {0x30, 0x0A, 0x30, 0x08, 0xA0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x01, 0x07},
         3,
         {0x02, 0x01, 0x07}},
        {"no INTEGER after the version",
         {0x30, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x02, 0x01, 0x02},
         -3,
         {}},
        {"tbs is not a SEQUENCE", {0x30, 0x03, 0x31, 0x01, 0x00}, -3, {}},
        {"indefinite length", {0x30, 0x80, 0x30, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00}, -3, {}},
        {"length of five octets",
         {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x05, 0x30, 0x03, 0x02, 0x01, 0x01},
         -3,
         {}},
        {"inner length past the outer one",
         {0x30, 0x04, 0x30, 0x05, 0x02, 0x01, 0x01, 0x00, 0x00},
         -3,
         {}},
        {"not a SEQUENCE", {0x31, 0x03, 0x02, 0x01, 0x01}, -2, {}},
    };
    for (const auto& c : cases) {
        // Filling with 0xEE makes any unwritten or miswritten byte visible in the comparison.
        Bytes out(16, 0xEE);
        const int n =
            GetCertSerialNumber(c.der.data(), static_cast<int>(c.der.size()), out.data(), 16);
        EXPECT_EQ(c.result, n) << c.what;
        if (n > 0) {
            out.resize(n);
            EXPECT_EQ(c.serial, out) << c.what;
        }
    }
    EXPECT_EQ(-1, GetCertSerialNumber(nullptr, 10, nullptr, 0));
    const unsigned char sequence = 0x30;
    // A valid pointer with length 0 gives -2, as if the SEQUENCE tag were missing.
    EXPECT_EQ(-2, GetCertSerialNumber(&sequence, 0, nullptr, 0));
}

TEST(SplitCommandLine, Table)
{
    const struct {
        const char* text;
        int result;
        std::vector<std::string> args;
    } cases[] = {
        {"", 0, {}},
        {" \t ", 1, {}},
        {"a b\tc", 1, {"a", "b", "c"}},
        {"  lead   trail  ", 1, {"lead", "trail"}},
        {"prog \"two words\" x", 1, {"prog", "two words", "x"}},
        {"\"\" \" \t\" y", 1, {"y"}},
        {"ab\"c d\"", 1, {"ab\"c", "d\""}},
        {"\"a\"b", 1, {"a", "b"}},
        {"x \"open to the end", 1, {"x", "open to the end"}},
        {"\" keep  inner \"", 1, {" keep  inner "}},
    };
    for (const auto& c : cases) {
        // Starting from a non-empty vector checks that earlier contents are cleared, not appended
        // to.
        std::vector<std::string> args = {"stale"};
        EXPECT_EQ(c.result, SplitCommandLine(c.text, args)) << c.text;
        EXPECT_EQ(c.args, args) << c.text;
    }
}

TEST(ReverseBuffer, OddEvenAndEmpty)
{
    Bytes odd = {1, 2, 3, 4, 5}, even = {1, 2, 3, 4}, one = {9};
    ReverseBuffer(odd.data(), 5);
    ReverseBuffer(even.data(), 4);
    ReverseBuffer(one.data(), 1);
    // A null buffer with length 0 must be a harmless no-op.
    ReverseBuffer(nullptr, 0);
    EXPECT_EQ((Bytes{5, 4, 3, 2, 1}), odd);
    EXPECT_EQ((Bytes{4, 3, 2, 1}), even);
    EXPECT_EQ(Bytes{9}, one);
}

TEST(ClassifyPassword, Table)
{
    const struct {
        const char* password;
        int result;
    } cases[] = {
        {"", -1},
        {"aB3", -1},               // three characters or fewer
        {"!!!!", 0},               // only symbols, short
        {"!!!!!!!!!!!!!!!!!", 1},  // only symbols, 17
        {"abcdefgh", -1},          // only lower-case
        {"abcdefghijklmnopq", 0},  // only lower-case, 17
        {"12345678901234567", 0},  // only digits, 17
        {"ABCDEFGHIJKLMNOP", -1},  // only upper-case, 16
        {"abcdefgh12", 0},         // lower and digits
        {"abcdefgh12!", 1},        // + symbol: three classes with digits
        {"abcdefghABCDEFGHI", 1},  // upper and lower, 17
        {"abcdefghABCDEFGH", 0},   // upper and lower, 16
        {"abcdefg!", 0},           // symbol and lower, 8
        {"abcdefg!x", 1},          // symbol and lower, 9
        {"1234 678", 0},           // blank counts as a symbol
        {"1234 6789", 1},
        {"aB!c", 0},  // symbols, upper, lower: 4
        {"aB!cd", 1},
        {"aB1c", 1},  // three classes with digits
        {"a1!", -1},
        {"aB1!", 1},                       // all four
        {"\x01\x02\x7f\xc3\xa9\x05", -1},  // no class at all
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, ClassifyPassword(c.password, static_cast<int>(strlen(c.password))))
            << '"' << c.password << '"';
    // A null password gives -1 whatever length is passed.
    EXPECT_EQ(-1, ClassifyPassword(nullptr, 10));
}
