// The first driver with its inner steps opened to the tests.
#pragma once

#include <cstring>
#include <string>

#include "token7kauto.h"

class Token7KAutoAccess : public Token7KAuto {
public:
    explicit Token7KAutoAccess(const std::string& linkName) : Token7KAuto(nullptr, linkName, false)
    {
    }

    using Token7KAuto::After_claim_interface;
    using Token7KAuto::cmdWriteKeyUpdate;
    using Token7KAuto::im_BuildSafeAPDU;
    using Token7KAuto::im_Transmit;
    using Token7KAuto::im_TxAPDU;
    using Token7KAuto::PadEncApdu;
    using Token7KAuto::UnpadDecApdu;

    bool ChannelOn() const { return m_bChannel; }
    const CK_BYTE* ChannelKey() const { return m_channelKey; }
    bool Connected() const { return m_hDevice != nullptr; }
    CBulkOnlyTransport& Transport() { return m_transport; }
    // Test-only: turns the channel on with a key of the test's choosing.
    void SetChannel(const CK_BYTE key[24])
    {
        memcpy(m_channelKey, key, sizeof m_channelKey);
        m_bChannel = true;
    }
};
