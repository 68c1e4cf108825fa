// A token driver whose commands are answered by the fuzz input: Transmit, the
// one door of every command to the device, takes each answer (status word and
// data) from the input in the order the driver asks, as a token could answer
// anything. The runner then calls the driver's commands the input chooses, with
// the buffers the interface documents, so every parse of an answer runs
// against hostile answers.
#pragma once

#include <cstring>
#include <vector>

#include "TokenBase.h"
#include "slot_doubles.h"
#include "fuzz_input.h"
#include "store_test_util.h"

namespace zrfuzz {

// Most exchanges one input may script: enough for the longest command
// (initialisation), few enough that a loop on the answers always ends.
const int kMaxExchanges = 96;

// The answer Transmit gives a command: a status word and up to 4 KiB of
// data, refused as a real transport would when it does not fit the room.
inline uint16_t ScriptedAnswer(Input& in, int& exchanges, CK_BYTE_PTR answer,
                               CK_ULONG_PTR answerLen)
{
    if (++exchanges > kMaxExchanges || in.Empty())
        return CTokenBase::kSwExchangeFailed;
    const uint8_t form = in.U8();
    uint16_t sw;
    switch (form & 3) {
    case 0:
        sw = 0x9000;
        break;
    case 1:
        sw = static_cast<uint16_t>(0x6100 | in.U8());
        break;
    default:
        sw = in.U16();
        break;
    }
    std::vector<uint8_t> data = (form & 4) ? in.Bytes(in.U16() % 4097) : in.Chunk();
    if (answerLen == nullptr)
        return data.empty() ? sw : CTokenBase::kSwAnswerTooLong;
    if (data.size() > *answerLen)
        return CTokenBase::kSwAnswerTooLong;
    if (answer != nullptr && !data.empty())
        memcpy(answer, data.data(), data.size());
    *answerLen = data.size();
    return sw;
}

// Runs the commands the input chooses on the driver.
void RunDriverCommands(CTokenBase& token, Input& in);

}  // namespace zrfuzz

// The driver class with its Transmit scripted by the input.
template <class Driver>
class FuzzDriver : public Driver {
public:
    FuzzDriver(zr_test::SlotDouble* slot, zrfuzz::Input& in)
        : Driver(slot, "002:001", false), m_in(in)
    {
    }

    uint16_t Transmit(const APDU&, CK_BYTE_PTR answer, CK_ULONG_PTR answerLen, const CK_BYTE*,
                      CK_ULONG, CK_ULONG, CK_ULONG) override
    {
        return zrfuzz::ScriptedAnswer(m_in, m_exchanges, answer, answerLen);
    }

    // The driver's channel step under a key from the input: an answer of the
    // input deciphered, and a command of the input enciphered.
    void ChannelStep()
    {
        this->m_bChannel = true;
        std::vector<uint8_t> key = m_in.Bytes(sizeof this->m_channelKey);
        key.resize(sizeof this->m_channelKey);
        memcpy(this->m_channelKey, key.data(), key.size());
        // The transport hands its own buffers (never null, maybe empty).
        std::vector<uint8_t> bytes = m_in.Bytes(m_in.U16() % 4200);
        const CK_ULONG len = bytes.size();
        bytes.resize(len + 1);
        const CK_ULONG room = m_in.U16() % 4300;
        std::vector<CK_BYTE> out(room + 1);
        CK_ULONG outLen = room;
        this->UnpadDecApdu(bytes.data(), len, out.data(), &outLen);
        outLen = room;
        this->PadEncApdu(bytes.data(), len, out.data(), &outLen);
        this->m_bChannel = false;
    }

private:
    zrfuzz::Input& m_in;
    int m_exchanges = 0;
};

namespace zrfuzz {

// One input against a fresh driver of the class, bound to a slot whose store
// header gives the key-index limit and the hardware version (its major
// number from the input's first byte, whose top bit asks for the channel step).
template <class Driver>
int RunDriver(const uint8_t* data, size_t size)
{
    Input in(data, size);
    zr_test::SlotDouble slot(1);
    FuzzDriver<Driver> token(&slot, in);
    storetest::HeaderStore store(&token, &slot);
    StoreTokenInfo& h = store.Header();
    h.pubFileSize = 15000;
    h.prvFileSize = 10000;
    h.rsaKeyCount = 8;
    h.sm2KeyCount = 4;
    const uint8_t setup = in.U8();
    h.hardwareVersion[0] = setup % 6;
    zr_test::StateOf(&slot).store = &store;
    if (setup & 0x80)
        token.ChannelStep();
    RunDriverCommands(token, in);
    zr_test::ResetSlotDoubles();
    return 0;
}

}  // namespace zrfuzz
