// A fixture with one second-family token plugged into a private simulator and
// the second driver connected to it through its test access. A test that
// needs another token (a blank one) says so in PlugToken.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim_harness.h"
#include "tokenk5k_access.h"

namespace devsim {

class SimTokenk5kTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { usb_init(); }

    void SetUp() override
    {
        ASSERT_TRUE(kOnStandIn) << "the stand-in libusb-0.1 is not loaded";
        zr_test::ResetDeviceDoubles();
        daemon.reset(new Daemon());
        ASSERT_TRUE(daemon->Up());
        id = PlugToken();
        ASSERT_FALSE(id.empty());
        link = daemon->LinkName(id);
        token.reset(new Tokenk5kAccess(nullptr, link, false, zr_test::NewPromptDouble()));
        ASSERT_EQ(token->ConnectToken_Linux(), CKR_OK);
    }

    void TearDown() override
    {
        token.reset();
        daemon.reset();
    }

    // The token's id in the simulator; empty on failure.
    virtual std::string PlugToken() { return daemon->Plug("35"); }

    std::unique_ptr<Daemon> daemon;
    std::string id;
    std::string link;
    std::unique_ptr<Tokenk5kAccess> token;
};

}  // namespace devsim
