// The Bulk-Only transport and the GET RESPONSE collection against a device
// that answers whatever the input says: each bulk write and read of the
// transport takes its outcome (and a read its bytes) from the input, in the
// order the transport asks. The libusb-0.1 calls are defined here, so the
// transport's own code runs unchanged against them.
#include <errno.h>
#include <usb.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "TokenBase.h"
#include "apdu_codec.h"
#include "bulk_only.h"
#include "fuzz_input.h"

namespace {

zrfuzz::Input* g_in = nullptr;

// Passes the command through; a failing channel when the input says so.
class PlainChannel : public CApduChannel {
public:
    bool failUnpad = false;
    bool PadEncApdu(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) override
    {
        if (len > *outLen)
            return false;
        memcpy(out, in, len);
        *outLen = len;
        return true;
    }
    bool UnpadDecApdu(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) override
    {
        if (failUnpad || len > *outLen)
            return false;
        memcpy(out, in, len);
        *outLen = len;
        return true;
    }
};

}  // namespace

extern "C" {

int usb_bulk_write(usb_dev_handle*, int, const char*, int size, int)
{
    if (g_in->Empty())
        return size;
    switch (g_in->U8() % 8) {
    case 6:
        return -EBUSY;
    case 7:
        return size > 0 ? size - 1 : -EIO;
    default:
        return size;
    }
}

int usb_bulk_read(usb_dev_handle*, int, char* bytes, int size, int)
{
    if (g_in->Empty())
        return -ENODEV;
    switch (g_in->U8() % 8) {
    case 5:
        return -EPIPE;
    case 6:
        return -ETIMEDOUT;
    case 7:
        return 0;
    case 4: {  // a status wrapper, good or as the input has it
        std::vector<uint8_t> csw(GoodStatusWrapper, GoodStatusWrapper + sizeof GoodStatusWrapper);
        csw[12] = g_in->U8() & 1;
        const int n = size < 13 ? size : 13;
        memcpy(bytes, csw.data(), n);
        return n;
    }
    default: {
        std::vector<uint8_t> chunk = g_in->Bytes(g_in->U16() % 4200);
        const int n = static_cast<int>(chunk.size()) < size ? static_cast<int>(chunk.size()) : size;
        if (n > 0)
            memcpy(bytes, chunk.data(), n);
        return n;
    }
    }
}

int usb_clear_halt(usb_dev_handle*, unsigned int)
{
    switch (g_in->U8() % 4) {
    case 1:
        return -EPIPE;
    case 2:
        return -ENODEV;
    default:
        return 0;
    }
}

int usb_claim_interface(usb_dev_handle*, int) { return 0; }
int usb_detach_kernel_driver_np(usb_dev_handle*, int) { return 0; }
char* usb_strerror(void)
{
    static char text[] = "fuzzed device";
    return text;
}

}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zrfuzz::Input in(data, size);
    g_in = &in;
    usb_dev_handle* device = reinterpret_cast<usb_dev_handle*>(&in);
    const uint64_t epIn = 0x81, epOut = 0x02;
    bool shortWait = false;
    PlainChannel channel;
    const uint8_t setup = in.U8();
    channel.failUnpad = (setup & 0x80) != 0;
    CBulkOnlyTransport transport(device, epIn, epOut, shortWait, channel,
                                 CBulkOnlyTransport::BusyPolicy{0, (setup & 0x40) != 0});

    for (int round = 0; round < 4 && !in.Empty(); ++round) {
        const uint8_t op = in.U8();
        std::vector<uint8_t> command = in.Chunk();
        if (command.size() < 4)
            command.resize(4);
        CK_BYTE answer[CBulkOnlyTransport::kBufferSize];
        CK_ULONG room = (op & 0x10) ? in.U16() % (sizeof answer + 1) : sizeof answer;
        switch (op % 5) {
        case 0:
            transport.TxAPDU(command.data(), command.size(), answer, &room, 1000);
            break;
        case 1: {
            CK_ULONG outLen = room;
            transport.RawCommandOut(command.data(), command.size(), (op & 0x20) ? answer : nullptr,
                                    &outLen, 1000);
            break;
        }
        case 2:
            transport.ProbeStatusWord();
            break;
        case 3: {
            CK_ULONG dataLen = room;
            transport.TransmitForStatus(command.data(), command.size(),
                                        (op & 0x20) ? answer : nullptr, &dataLen, 1000);
            break;
        }
        case 4: {
            // Part of an answer already in, and a 61xx status to collect the rest.
            CK_ULONG len = in.U8();
            if (len > room)
                len = room;
            const uint16_t sw = static_cast<uint16_t>(0x6100 | in.U8());
            CollectGetResponses(transport, sw, answer, room, &len, 1000);
            if (len > room)
                __builtin_trap();
            break;
        }
        }
    }
    g_in = nullptr;
    return 0;
}
