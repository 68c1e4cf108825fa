// Our SKF client, which loads the built library with dlopen and finds the
// functions with dlsym only, runs the whole sequence on both families. The
// certificates and the SM3 value with Z are made here with OpenSSL.
#include <fstream>

#include "cert_maker.h"
#include "skf_sim.h"
#include "sm3_z.h"

using namespace skftest;

namespace {

// The call runs during static initialisation, so it is done before any test body starts; the flag
// itself is never read in this file.
const bool kRegistered = RegisterSim();

// Each search restarts one character past the last match, so overlapping matches all count: "aaa"
// holds "aa" twice.
int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Lowercase hex, two digits per byte, high nibble first: {0x0A, 0xFF} gives "0aff", and an empty
// vector gives an empty string.
std::string Hex(const std::vector<unsigned char>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Returns the path it was given so the call can sit directly in the client's argument list; an
// empty certificate is recorded as a test failure, but the file is still opened and written with
// zero bytes.
std::string WriteCert(const std::string& path, const std::string& cn)
{
    std::vector<unsigned char> cert = MakeCert(cn);
    EXPECT_FALSE(cert.empty()) << cn;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(cert.data()),
               static_cast<std::streamsize>(cert.size()));
    return path;
}

}  // namespace

// The client is handed the library, "sequence", "2", the user PIN, both certificate paths, the SO
// PIN, the public key as hex and the expected SM3 value with Z, and everything after that is
// judged only from its printed output.
TEST(SkfClient, WholeSequenceOnBothFamilies)
{
    const std::string sign = WriteCert("/tmp/client-cert.der", "client");
    const std::string exch = WriteCert("/tmp/client-exch.der", "client exchange");
    const Sm2ZKey key = FixedZKey();
    // The key goes to the client as X followed directly by Y, hex-encoded.
    std::vector<unsigned char> xy(key.x);
    xy.insert(xy.end(), key.y.begin(), key.y.end());
    const std::string id = "1234567812345678", abc = "abc";
    // The expected value is computed here, apart from the client, from the fixed key, the ID
    // string and the message "abc"; the client must reach the same hex text.
    const std::string zDigest = Hex(Sm3WithZ(key, std::vector<unsigned char>(id.begin(), id.end()),
                                             std::vector<unsigned char>(abc.begin(), abc.end())));
    const std::string build = devsim::BuildDir();
    std::string out;
    int status = devsim::Run({build + "/tests/bin/skf_client", build + "/lib/libZRBankQN.so",
                              "sequence", "2", kUserPin, sign, exch, kSOPin, Hex(xy), zDigest},
                             &out);
    // The output is attached to every expectation so a failure shows the whole run.
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("\ndone\n"), std::string::npos) << out;
    // No step may print FAIL, and the two EnumDev room checks must show once each, not once per
    // device.
    EXPECT_EQ(Count(out, "FAIL"), 0) << out;
    EXPECT_EQ(Count(out, "ok EnumDev one byte short"), 1) << out;
    EXPECT_EQ(Count(out, "ok EnumDev nothing written past the room"), 1) << out;
    // Each step of every device, once a device.
    for (const char* step : {"certificate byte for byte",
                             "exchange certificate byte for byte",
                             "signature certificate kept",
                             "DisConnectDev\n",
                             "DevAuth with SM4",
                             "SM4 round trip",
                             "session key round trip",
                             "SM3 example",
                             "SM3 in pieces",
                             "SHA-1 example\n",
                             "SHA-256 example\n",
                             "SM3 with Z\n",
                             "random strings differ",
                             "LockDev again",
                             "still locked after one unlock",
                             "free after the second unlock",
                             "VerifyPIN wrong count",
                             "GetPINInfo one try less",
                             "tries given back",
                             "old PIN refused",
                             "PIN back",
                             "last wrong PIN locks",
                             "right PIN refused when locked",
                             "no tries left when locked",
                             "UnblockPIN\n",
                             "all tries back when unblocked",
                             "VerifyPIN unblocked count",
                             "last byte",
                             "nothing read past the end",
                             "WriteFile past the end",
                             "file no longer listed",
                             "DeleteFile again"})
        EXPECT_EQ(Count(out, std::string("ok ") + step), 2) << step << "\n" << out;
    // Beside the counts of 2 above, every token the simulator lists must appear by name on its own
    // "device" line.
    for (const auto& t : Sim::Instance()->tokens)
        EXPECT_NE(out.find("device " + t.second.name + "\n"), std::string::npos) << out;
}

// The sequence as it ran before the later inputs: the PIN and one
// certificate, with no exchange certificate, lock or SM3 with Z.
TEST(SkfClient, ShortFormKeepsItsSteps)
{
    const std::string sign = WriteCert("/tmp/client-cert-short.der", "client short");
    const std::string build = devsim::BuildDir();
    std::string out;
    // Only the PIN and one certificate follow "sequence" and "2".
    int status = devsim::Run({build + "/tests/bin/skf_client", build + "/lib/libZRBankQN.so",
                              "sequence", "2", kUserPin, sign},
                             &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("\ndone\n"), std::string::npos) << out;
    // Steps that need only these inputs still run once per device.
    EXPECT_EQ(Count(out, "ok certificate byte for byte"), 2) << out;
    EXPECT_EQ(Count(out, "ok VerifyPIN wrong count"), 2) << out;
    // UnblockPIN and SM3 with Z both need inputs this form leaves out, so neither may report ok.
    EXPECT_EQ(Count(out, "ok UnblockPIN"), 0) << out;
    EXPECT_EQ(Count(out, "ok SM3 with Z"), 0) << out;
}

// A check that fails ends the client with a message naming the step: here
// an SM3 value with Z that is not the right one.
TEST(SkfClient, FailedCheckNamesTheStep)
{
    const std::string sign = WriteCert("/tmp/client-cert-fail.der", "client fail");
    const std::string exch = WriteCert("/tmp/client-exch-fail.der", "client fail exchange");
    const Sm2ZKey key = FixedZKey();
    std::vector<unsigned char> xy(key.x);
    xy.insert(xy.end(), key.y.begin(), key.y.end());
    const std::string build = devsim::BuildDir();
    std::string out;
    // The last argument, 64 zero characters, has the length of a 32-byte SM3 value in hex but not
    // its value, so the client gets as far as the SM3 with Z check and stops there.
    int status =
        devsim::Run({build + "/tests/bin/skf_client", build + "/lib/libZRBankQN.so", "sequence",
                     "2", kUserPin, sign, exch, kSOPin, Hex(xy), std::string(64, '0')},
                    &out);
    // A non-zero exit status and the missing "done" line together show the client ended at the
    // failed step instead of carrying on.
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("FAIL SM3 with Z"), std::string::npos) << out;
    EXPECT_EQ(out.find("\ndone\n"), std::string::npos) << out;
}
