// Our SKF client, which loads the built library with dlopen and finds the
// functions with dlsym only, runs the whole sequence on both families.
#include <fstream>

#include "cert_maker.h"
#include "skf_sim.h"

using namespace skftest;

namespace {

const bool kRegistered = RegisterSim();

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(SkfClient, WholeSequenceOnBothFamilies)
{
    std::vector<unsigned char> cert = MakeCert("client");
    ASSERT_FALSE(cert.empty());
    std::ofstream("/tmp/client-cert.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(cert.data()),
               static_cast<std::streamsize>(cert.size()));
    const std::string build = devsim::BuildDir();
    std::string out;
    int status = devsim::Run({build + "/tests/bin/skf_client", build + "/lib/libZRBankQN.so",
                              "sequence", "2", kUserPin, "/tmp/client-cert.der"},
                             &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("\ndone\n"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "ok certificate byte for byte"), 2) << out;
    EXPECT_EQ(Count(out, "ok DisConnectDev"), 2) << out;
    EXPECT_EQ(Count(out, "ok DevAuth with SM4"), 2) << out;
    EXPECT_EQ(Count(out, "ok SM4 round trip"), 2) << out;
    EXPECT_EQ(Count(out, "ok session key round trip"), 2) << out;
    EXPECT_EQ(Count(out, "ok SM3 in pieces"), 2) << out;
    for (const auto& t : Sim::Instance()->tokens)
        EXPECT_NE(out.find("device " + t.second.name + "\n"), std::string::npos) << out;
}
