// Reaches the second driver's channel, secure-messaging encoder and lock
// counts from the tests.
#pragma once

#include <cstring>
#include <vector>

#include "device_doubles.h"
#include "tokenk5kPalmoor.h"

// Opens up the secure-messaging helpers and counters of CTokenk5kKPWD so the tests can read and
// drive them.
class Tokenk5kAccess : public CTokenk5kKPWD {
public:
    using CTokenk5kKPWD::CTokenk5kKPWD;
    using CTokenk5kKPWD::im_RSAWritePrvKey_Aux;
    using CTokenk5kKPWD::im_RSAWritePrvKey_Item;
    using CTokenk5kKPWD::im_RSAWritePubKey_Aux;

    // Copies 8 key bytes and turns the channel flag on, without any exchange with the token.
    void SetChannel(const CK_BYTE key[8])
    {
        memcpy(m_channelKey, key, 8);
        m_bChannel = true;
    }
    bool ChannelOn() const { return m_bChannel; }
    // Sets the flag that ScriptedToken reads in each Transmit to record whether the driver was
    // waiting for the button.
    void SetAwaitingButton(bool on) { m_bAwaitingButton = on; }
    bool AwaitingButton() const { return m_bAwaitingButton; }
    // How often the device lock was taken and given back. The tests expect the two to be equal
    // after every call has returned.
    uint64_t Locks() const { return m_lockCount; }
    uint64_t Unlocks() const { return m_unlockCount; }
    const MechanismTable& Mechanisms() const { return m_mechanisms; }
    // Runs the channel set-up on its own.
    CK_RV SetUp() { return InitSecureChannel(); }
    const std::vector<CK_BYTE>& AuthModulus() const { return m_authPubKey.modulus; }
    using CTokenk5kKPWD::kButtonWaitMs;
    using CTokenk5kKPWD::kMaxButtonPolls;
    // Shortens the holder's time on the button, so that a test of a holder
    // who never decides does not take minutes.
    void SetButtonWait(CK_ULONG maxPolls, CK_ULONG timeoutMs)
    {
        // Sets both limits at once. The tests put back kMaxButtonPolls and kButtonWaitMs when they
        // are done.
        m_buttonWait = {maxPolls, timeoutMs};
    }
    // The button confirmation as the signature (true) or another command uses it.
    CK_RV Confirm(bool signature, uint16_t* sw)
    {
        // Picks kConfirmSignature or kConfirmCommand. The two read the same poll byte differently.
        return im_ConfirmOnButton(signature ? kConfirmSignature : kConfirmCommand, sw);
    }

    // Gives the encoder a buffer of 4160 bytes. out holds only what was produced, and is empty on
    // failure.
    bool Outgoing(const std::vector<CK_BYTE>& in, std::vector<CK_BYTE>* out)
    {
        out->assign(4160, 0);
        CK_ULONG len = out->size();
        bool ok = PadEncApdu(in.data(), in.size(), out->data(), &len);
        out->resize(ok ? len : 0);
        return ok;
    }
    // The same buffer handling as Outgoing, for decoding the token's answer.
    bool Incoming(const std::vector<CK_BYTE>& in, std::vector<CK_BYTE>* out)
    {
        out->assign(4160, 0);
        CK_ULONG len = out->size();
        bool ok = UnpadDecApdu(in.data(), in.size(), out->data(), &len);
        out->resize(ok ? len : 0);
        return ok;
    }
    // Needs no connection. out gets a buffer of 4102 bytes, trimmed to the encoded length, or
    // emptied when the CK_RV is not CKR_OK.
    static CK_RV Encode(const APDU& apdu, const std::vector<CK_BYTE>& key,
                        const std::vector<CK_BYTE>& challenge, CK_ULONG mode,
                        std::vector<CK_BYTE>* out)
    {
        out->assign(4102, 0);
        CK_ULONG len = out->size();
        CK_RV rv = im_BuildSafeAPDU(apdu, out->data(), &len, key.data(), key.size(),
                                    challenge.data(), mode);
        out->resize(rv == CKR_OK ? len : 0);
        return rv;
    }
};
