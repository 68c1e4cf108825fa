// USB mass-storage Bulk-Only transport as both token families speak it: a
// command wrapper with a fixed vendor command block, the bytes of one
// ISO 7816-4 command as the OUT data phase, a status wrapper, and the answer
// fetched with an IN wrapper. Each driver brings its own channel step and its
// way with a busy device.
#pragma once

#include <p11-kit/pkcs11.h>
#include <usb.h>

#include <cstdint>

class CTokenBase;

// Command block wrapper; multi-byte fields little-endian.
#pragma pack(push, 1)
struct CBW {
    uint8_t signature[4];           // "USBC"
    uint8_t tag[4];                 // 44 33 22 11 in every wrapper
    uint8_t dataTransferLength[4];  // the command length, or the IN room
    uint8_t flags;                  // 0x00 OUT, 0x80 IN
    uint8_t lun;
    uint8_t cbLength;  // 10
    uint8_t cb[16];    // OxtanCommandBlock and six zero bytes
};

// Command status wrapper.
struct CSW {
    uint8_t signature[4];  // "USBS"
    uint8_t tag[4];
    uint8_t dataResidue[4];
    uint8_t status;  // 0 = good
};
#pragma pack(pop)
static_assert(sizeof(CBW) == 31, "a command wrapper has 31 bytes");
static_assert(sizeof(CSW) == 13, "a status wrapper has 13 bytes");

extern const uint8_t OxtanCommandBlock[10];
// What the answer phase delivers when the token has no answer data.
extern const uint8_t GoodStatusWrapper[13];

// The driver's channel step: enciphers each command before it is framed and
// deciphers each answer after it arrived.
class CApduChannel {
public:
    // *outLen: the room of out on input, the bytes written on output.
    virtual bool PadEncApdu(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) = 0;
    virtual bool UnpadDecApdu(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) = 0;

protected:
    ~CApduChannel() {}
};

class CBulkOnlyTransport {
public:
    static const CK_ULONG kMaxCommand = 4096;  // bytes of one command
    static const CK_ULONG kBufferSize = 4160;  // one exchange's buffers, and the largest answer
    static const int kWriteTimeoutMs = 2000000;
    static const int kShortStatusWaitMs = 500;
    static const int kMaxBusyRetries = 10;
    // Bounds of what a misbehaving device could otherwise make us repeat for
    // ever; each one reached ends the exchange with CKR_DEVICE_ERROR.
    static const int kMaxResends = 3;        // whole command after a status time-out
    static const int kMaxHaltClears = 8;     // halt clearings of one read
    static const int kMaxStatusRereads = 8;  // status reads of the wrong size
    static const int kMaxEmptyReads = 8;     // empty answer reads before any data

    // How a driver treats a device that answers EBUSY to a command wrapper.
    struct BusyPolicy {
        int pauseMs;   // after each retried write
        bool reclaim;  // claim interface 0 again after detaching the kernel driver
    };

    // The transport works on the driver's own connection state: the handle and
    // endpoints as connection sets them, and the one-shot short status wait.
    // With a lock owner, every exchange takes that driver's device lock itself
    // (LockToken, recursive per thread) and gives it back at every exit.
    CBulkOnlyTransport(usb_dev_handle* const& hDevice, const uint64_t& epIn, const uint64_t& epOut,
                       bool& shortStatusWait, CApduChannel& channel, const BusyPolicy& busy,
                       CTokenBase* lockOwner = nullptr);

    CBulkOnlyTransport(const CBulkOnlyTransport&) = delete;
    CBulkOnlyTransport& operator=(const CBulkOnlyTransport&) = delete;

    // One exchange. *answerLen: the room of answer on input (the answer never
    // grows beyond it), the bytes delivered (data and status word, after the
    // channel step) on output, 0 on failure.
    CK_RV TxAPDU(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE* answer, CK_ULONG* answerLen,
                 CK_ULONG timeoutMs);

    // A raw pseudo-command whose answer goes out as CopyRawAnswerOut gives it;
    // the copy-out's error before the exchange's.
    CK_RV RawCommandOut(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE* out, CK_ULONG* outLen,
                        CK_ULONG timeoutMs);

    // The status probe 80 FF FF FF FF after the interface is claimed, read
    // with the short status wait: its status word, kSwExchangeFailed when the
    // exchange fails.
    uint16_t ProbeStatusWord();

    // One exchange reduced to its status word: SW1 * 256 + SW2, -1 when the
    // exchange failed or gave fewer than 2 bytes, -3 when the data do not fit
    // *dataLen (which then tells the length needed). *dataLen: room in, data
    // length out; data may be null to learn the length only.
    int TransmitForStatus(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE* data,
                          CK_ULONG* dataLen, CK_ULONG timeoutMs);

    // Fills a command wrapper for the OUT (command) or IN (answer) phase.
    static void BuildWrapper(CBW* cbw, uint32_t dataTransferLength, bool in);
    // Bytes written in the OUT data phase for a command of n bytes: n when at
    // most 63 or a multiple of 64, else n rounded up to a multiple of 64.
    static CK_ULONG OutPhaseLength(CK_ULONG n);

private:
    enum StatusRead { kStatusOk, kStatusResend, kStatusReadError, kStatusGarbled };

    CK_RV im_Exchange(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE* answer,
                      CK_ULONG* answerLen, CK_ULONG timeoutMs);
    CK_RV im_SendCommand(const CK_BYTE* data, CK_ULONG announced, CK_ULONG written,
                         int* busyRetries);
    CK_RV im_WriteWrapper(const CBW& cbw, int* busyRetries);
    StatusRead im_ReadStatus(CSW* csw, int timeoutMs, bool resendOnTimeout, int* readResult);
    bool im_ClearHalt();
    CK_RV im_RecoverHaltAfterData(int timeoutMs);
    CK_RV im_ReadAnswer(CK_BYTE* buffer, CK_ULONG* received, int timeoutMs);

    int EpIn() const { return static_cast<int>(m_epIn); }
    int EpOut() const { return static_cast<int>(m_epOut); }

    usb_dev_handle* const& m_hDevice;
    const uint64_t& m_epIn;
    const uint64_t& m_epOut;
    bool& m_bShortStatusWait;
    CApduChannel& m_channel;
    BusyPolicy m_busy;
    CTokenBase* m_pLockOwner;
};
