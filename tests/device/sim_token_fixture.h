// A fixture with one initialised first-family token plugged into a private
// simulator and the first driver connected to it, its application directory
// (2001) selected as the engine's binding leaves it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim_harness.h"
#include "token7kauto.h"

namespace devsim {

// The simulator's initialised token: PINs and object file sizes.
const char kSimUserPin[] = "12345678";
const char kSimSoPin[] = "87654321";
const CK_ULONG kSimPinTries = 10;
const CK_ULONG kSimPubFileSize = 15000;
const CK_ULONG kSimPrvFileSize = 10000;
const CK_ULONG kApplicationDir = 0x2001;

class SimTokenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { usb_init(); }

    void SetUp() override
    {
        ASSERT_TRUE(kOnStandIn) << "the stand-in libusb-0.1 is not loaded";
        daemon.reset(new Daemon());
        ASSERT_TRUE(daemon->Up());
        id = daemon->Plug();
        ASSERT_FALSE(id.empty());
        link = daemon->LinkName(id);
        ASSERT_FALSE(link.empty());
        token = Connect();
        ASSERT_TRUE(token);
    }

    void TearDown() override
    {
        token.reset();
        daemon.reset();
    }

    // Another connection to the same token, its application selected; null on failure.
    std::unique_ptr<Token7KAuto> Connect()
    {
        std::unique_ptr<Token7KAuto> t(new Token7KAuto(nullptr, link, false));
        if (t->ConnectToken_Linux() != CKR_OK || t->cmdSelectFile(kApplicationDir) != CKR_OK)
            return nullptr;
        return t;
    }

    std::unique_ptr<Daemon> daemon;
    std::string id;
    std::string link;
    std::unique_ptr<Token7KAuto> token;
};

}  // namespace devsim
