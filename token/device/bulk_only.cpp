/*
 * Carries command APDUs to a USB token over the bulk-only transport. Each exchange sends a command
 * wrapper and the channel-processed command, reads a status wrapper, then sends an IN wrapper and
 * reads the answer, which the channel step deciphers. TxAPDU is the entry point and turns any
 * exception into CKR_GENERAL_ERROR. im_Exchange holds the token lock through the whole exchange
 * and wipes its stack buffers on every way out. TransmitForStatus and ProbeStatusWord build on
 * TxAPDU to split off or read the trailing status word.
 */
#include "bulk_only.h"

#include <mbedtls/platform_util.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "TokenBase.h"
#include "apdu_codec.h"
#include "message_logger.h"

// Copied into the command block of every wrapper BuildWrapper makes.
const uint8_t OxtanCommandBlock[10] = {0xFF, 'O', 'X', 'T', 'A', 'N', 0x00, 0x00, 0x00, 'U'};
// im_ReadAnswer compares reads against these bytes to recognise a status wrapper that arrives
// where answer data was expected.
const uint8_t GoodStatusWrapper[13] = {0x55, 0x53, 0x42, 0x53, 0x44, 0x33, 0x22,
                                       0x11, 0x00, 0x00, 0x00, 0x00, 0x00};

namespace {

// Written into the tag field of every wrapper.
const uint8_t kTag[4] = {0x44, 0x33, 0x22, 0x11};
// Used by ProbeStatusWord as the exchange timeout.
const CK_ULONG kShortStatusTimeoutMs = 500;
const CK_ULONG kRawAnswerRoom = 32;  // answers of the raw pseudo-commands

// The exchange's buffers may hold plain commands and answers: they are wiped
// on every way out. Whole, unless a step that filled them said how much it
// wrote (Used): an exchange then wipes the bytes it used, not 4 KB a buffer.
class WipeOnExit {
public:
    WipeOnExit(void* data, size_t len) : m_data(data), m_room(len), m_len(len) {}
    ~WipeOnExit() { mbedtls_platform_zeroize(m_data, m_len); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    // Clamps to the buffer size, so the wipe never runs past the buffer. Example: Used(5000) on a
    // 4096-byte buffer still wipes 4096.
    void Used(size_t len) { m_len = len < m_room ? len : m_room; }

private:
    void* m_data;
    size_t m_room;
    size_t m_len;
};

// 1500 ms becomes {1 s, 500000000 ns}. When a signal interrupts nanosleep, it is restarted with
// the time still remaining.
void PauseMs(int ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// The libusb calls take an int timeout, so larger values are clamped to INT_MAX.
int ClampTimeout(CK_ULONG timeoutMs)
{
    return timeoutMs > static_cast<CK_ULONG>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
}

}  // namespace

CBulkOnlyTransport::CBulkOnlyTransport(usb_dev_handle* const& hDevice, const uint64_t& epIn,
                                       const uint64_t& epOut, bool& shortStatusWait,
                                       CApduChannel& channel, const BusyPolicy& busy,
                                       CTokenBase* lockOwner)
    : m_hDevice(hDevice),
      m_epIn(epIn),
      m_epOut(epOut),
      m_bShortStatusWait(shortStatusWait),
      m_channel(channel),
      m_busy(busy),
      m_pLockOwner(lockOwner)
{
}

// The length is stored least significant byte first: 0x1234 becomes 34 12 00 00. Flag bit 0x80
// marks a device-to-host data phase.
void CBulkOnlyTransport::BuildWrapper(CBW* cbw, uint32_t dataTransferLength, bool in)
{
    memset(cbw, 0, sizeof *cbw);
    memcpy(cbw->signature, "USBC", 4);
    memcpy(cbw->tag, kTag, sizeof kTag);
    for (int i = 0; i < 4; ++i)
        cbw->dataTransferLength[i] = static_cast<uint8_t>(dataTransferLength >> (8 * i));
    cbw->flags = in ? 0x80 : 0x00;
    cbw->lun = 0;
    cbw->cbLength = sizeof OxtanCommandBlock;
    memcpy(cbw->cb, OxtanCommandBlock, sizeof OxtanCommandBlock);
}

// Examples: 63 stays 63, 128 stays 128, and 100 becomes 128.
CK_ULONG CBulkOnlyTransport::OutPhaseLength(CK_ULONG n)
{
    // A data phase never ends in a short packet the device would wait for.
    return (n <= 63 || n % 64 == 0) ? n : (n + 63) / 64 * 64;
}

// The exchange clears len on failure, so a failed exchange copies out zero bytes. A copy error
// takes precedence over the exchange's result.
CK_RV CBulkOnlyTransport::RawCommandOut(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE* out,
                                        CK_ULONG* outLen, CK_ULONG timeoutMs)
{
    CK_BYTE answer[kRawAnswerRoom];
    CK_ULONG len = sizeof answer;
    CK_RV rv = TxAPDU(command, commandLen, answer, &len, timeoutMs);
    CK_RV copied = CopyRawAnswerOut(answer, len, out, outLen);
    return copied != CKR_OK ? copied : rv;
}

// Setting the flag makes the next status read wait only kShortStatusWaitMs; the exchange clears
// the flag after that one read.
uint16_t CBulkOnlyTransport::ProbeStatusWord()
{
    static const CK_BYTE probe[5] = {0x80, 0xFF, 0xFF, 0xFF, 0xFF};
    m_bShortStatusWait = true;
    CK_BYTE answer[kRawAnswerRoom];
    CK_ULONG len = sizeof answer;
    if (TxAPDU(probe, sizeof probe, answer, &len, kShortStatusTimeoutMs) != CKR_OK)
        return CTokenBase::kSwExchangeFailed;
    return TrailingStatusWord(answer, len);
}

// The catch also zeroes *answerLen, so callers never see a stale length after an exception.
CK_RV CBulkOnlyTransport::TxAPDU(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE* answer,
                                 CK_ULONG* answerLen, CK_ULONG timeoutMs)
{
    try {
        return im_Exchange(command, commandLen, answer, answerLen, timeoutMs);
    } catch (...) {
        ZR_LOG_ERR("im_TxAPDU catch error : %d", errno);
        if (answerLen != nullptr)
            *answerLen = 0;
        return CKR_GENERAL_ERROR;
    }
}

CK_RV CBulkOnlyTransport::im_Exchange(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE* answer,
                                      CK_ULONG* answerLen, CK_ULONG timeoutMs)
{
    // The room is read before *answerLen is zeroed, so every failure below leaves it 0.
    const CK_ULONG room = answerLen != nullptr ? *answerLen : 0;
    if (answerLen != nullptr)
        *answerLen = 0;
    if (command == nullptr || commandLen > kMaxCommand || m_hDevice == nullptr) {
        ZR_LOG_ERR("send APDU : no device or command of %lu bytes", commandLen);
        return CKR_GENERAL_ERROR;
    }
    if (answer == nullptr || answerLen == nullptr)
        return CKR_GENERAL_ERROR;
    // A refused lock ends the exchange with the lock's own result before anything is sent.
    if (m_pLockOwner != nullptr) {
        CK_RV rv = m_pLockOwner->LockToken();
        if (rv != CKR_OK)
            return rv;
    }
    TokenUnlockGuard unlock(m_pLockOwner);

    CK_BYTE out[kBufferSize];
    WipeOnExit wipeOut(out, sizeof out);
    CK_ULONG n = sizeof out;
    // n goes in as the room of out and comes out as the length the channel step produced.
    if (!m_channel.PadEncApdu(command, commandLen, out, &n))
        return CKR_GENERAL_ERROR;
    // Cutting what the channel step made would leave the token a command it
    // cannot decipher: such a command is refused instead.
    if (n > kMaxCommand) {
        ZR_LOG_ERR("send APDU : %lu bytes after the channel step, at most %lu", n, kMaxCommand);
        return CKR_GENERAL_ERROR;
    }
    // If the channel step produced nothing, the exchange succeeds with an empty answer and nothing
    // goes on the bus.
    if (n == 0)
        return CKR_OK;
    // The wrapper announces n bytes but the data phase writes the rounded length with zeroed
    // padding. For n = 100, 28 zero bytes follow, and the wipe covers all 128.
    const CK_ULONG written = OutPhaseLength(n);
    memset(out + n, 0, written - n);
    wipeOut.Used(written);
    const int timeout = ClampTimeout(timeoutMs);

    // The retry count is shared across resends, so kMaxBusyRetries caps the EBUSY retries of the
    // whole exchange.
    int busyRetries = 0;  // for the whole exchange, resends included
    CSW csw;
    // When the status read asks for it, the whole command, wrapper and data, is sent again, up to
    // kMaxResends times.
    for (int resends = 0;; ++resends) {
        CK_RV rv = im_SendCommand(out, n, written, &busyRetries);
        if (rv != CKR_OK)
            return rv;
        // The short wait applies to one status read only and is cleared even when that read fails.
        const int statusTimeout = m_bShortStatusWait ? kShortStatusWaitMs : timeout;
        m_bShortStatusWait = false;
        int readResult = 0;
        StatusRead status = im_ReadStatus(&csw, statusTimeout, true, &readResult);
        if (status == kStatusOk)
            break;
        if (status == kStatusResend && resends < kMaxResends) {
            ZR_LOG_WARN("receive CSW : no status, command sent again");
            continue;
        }
        if (status == kStatusReadError)
            ZR_LOG_ERR("receive CSW : %s; errno : %d LenDone : %d", usb_strerror(), errno,
                       readResult);
        else if (status == kStatusResend)
            ZR_LOG_ERR("receive CSW : no status after %d resends", kMaxResends);
        else
            ZR_LOG_ERR("receive CSW : data error or device status not ok");
        return CKR_DEVICE_ERROR;
    }
    if (csw.status != 0) {
        ZR_LOG_ERR("receive CSW : data error or device status not ok");
        return CKR_DEVICE_ERROR;
    }

    // The second wrapper asks for up to kBufferSize answer bytes; im_ReadAnswer reads its data
    // phase.
    CBW cbw;
    BuildWrapper(&cbw, kBufferSize, true);
    int r = usb_bulk_write(m_hDevice, EpOut(), reinterpret_cast<char*>(&cbw), sizeof cbw,
                           kWriteTimeoutMs);
    if (r != static_cast<int>(sizeof cbw)) {
        ZR_LOG_ERR("BLUK_OUT is %p", reinterpret_cast<void*>(static_cast<uintptr_t>(m_epOut)));
        ZR_LOG_ERR("send APDU : %s; errno : %d LenDone : %d", usb_strerror(), errno, r);
        return CKR_DEVICE_ERROR;
    }

    CK_BYTE in[kBufferSize];
    WipeOnExit wipeIn(in, sizeof in);
    CK_ULONG received = 0;
    CK_RV rv = im_ReadAnswer(in, &received, timeout);
    if (rv != CKR_OK)
        return rv;
    wipeIn.Used(received);

    CK_BYTE plain[kBufferSize];
    WipeOnExit wipePlain(plain, sizeof plain);
    CK_ULONG plainLen = sizeof plain;
    if (!m_channel.UnpadDecApdu(in, received, plain, &plainLen)) {
        ZR_LOG_ERR("receive data: %lu bytes do not decipher", received);
        return CKR_GENERAL_ERROR;
    }
    wipePlain.Used(received);  // the deciphering wrote the whole answer
    // room is the caller's *answerLen from entry, which was captured before it was zeroed.
    if (plainLen > room) {
        ZR_LOG_ERR("receive data: buffer too small ret:%d recvLen:%d", static_cast<int>(plainLen),
                   static_cast<int>(room));
        return CKR_BUFFER_TOO_SMALL;
    }
    memcpy(answer, plain, plainLen);
    *answerLen = plainLen;
    ZR_LOG("receive data: txSize: %d", static_cast<int>(plainLen));
    return CKR_OK;
}

CK_RV CBulkOnlyTransport::im_SendCommand(const CK_BYTE* data, CK_ULONG announced, CK_ULONG written,
                                         int* busyRetries)
{
    CBW cbw;
    // The wrapper announces the real length, while written may include zero padding up to a
    // 64-byte multiple.
    BuildWrapper(&cbw, static_cast<uint32_t>(announced), false);
    CK_RV rv = im_WriteWrapper(cbw, busyRetries);
    if (rv != CKR_OK)
        return rv;
    int r = usb_bulk_write(m_hDevice, EpOut(), reinterpret_cast<const char*>(data),
                           static_cast<int>(written), kWriteTimeoutMs);
    if (r < static_cast<int>(written)) {
        ZR_LOG_ERR("BLUK_OUT is %p", reinterpret_cast<void*>(static_cast<uintptr_t>(m_epOut)));
        ZR_LOG_ERR("send DATA : %s; errno : %d LenDone : %d", usb_strerror(), errno, r);
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

// On EBUSY it detaches the kernel driver, optionally reclaims the interface, writes again, and
// then pauses m_busy.pauseMs.
CK_RV CBulkOnlyTransport::im_WriteWrapper(const CBW& cbw, int* busyRetries)
{
    const char* bytes = reinterpret_cast<const char*>(&cbw);
    int r = usb_bulk_write(m_hDevice, EpOut(), bytes, sizeof cbw, kWriteTimeoutMs);
    while (r == -EBUSY && *busyRetries < kMaxBusyRetries) {
        ++*busyRetries;
        ZR_LOG_ERR("send APDU : %s; errno : %d LenDone : %d", usb_strerror(), errno, r);
        ZR_LOG_ERR("try agin");
        usb_detach_kernel_driver_np(m_hDevice, 0);
        if (m_busy.reclaim)
            usb_claim_interface(m_hDevice, 0);
        r = usb_bulk_write(m_hDevice, EpOut(), bytes, sizeof cbw, kWriteTimeoutMs);
        if (m_busy.reclaim)
            ZR_LOG_ERR("ret return  %x", r);
        PauseMs(m_busy.pauseMs);
    }
    if (r != static_cast<int>(sizeof cbw)) {
        ZR_LOG_ERR("BLUK_OUT is %p", reinterpret_cast<void*>(static_cast<uintptr_t>(m_epOut)));
        ZR_LOG_ERR("send APDU : %s; errno : %d LenDone : %d", usb_strerror(), errno, r);
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

// A full-size read counts as a status. The read's signature and status are not checked here;
// im_Exchange checks csw.status. Short reads are retried up to kMaxStatusRereads times, and a
// halted endpoint is cleared up to kMaxHaltClears times before the result is garbled.
CBulkOnlyTransport::StatusRead CBulkOnlyTransport::im_ReadStatus(CSW* csw, int timeoutMs,
                                                                 bool resendOnTimeout,
                                                                 int* readResult)
{
    int halts = 0;
    int rereads = 0;
    bool haltJustCleared = false;
    for (;;) {
        int r =
            usb_bulk_read(m_hDevice, EpIn(), reinterpret_cast<char*>(csw), sizeof *csw, timeoutMs);
        *readResult = r;
        const bool afterClear = haltJustCleared;
        haltJustCleared = false;
        if (r == static_cast<int>(sizeof *csw))
            return kStatusOk;
        // An empty read right after a halt was cleared means the device dropped the command, so a
        // resend is asked for when allowed.
        if (r == 0 && afterClear && resendOnTimeout)
            return kStatusResend;
        if (r >= 0) {
            if (++rereads > kMaxStatusRereads)
                return kStatusGarbled;
            continue;
        }
        if (r == -EPIPE) {
            if (++halts > kMaxHaltClears || !im_ClearHalt())
                return kStatusGarbled;
            haltJustCleared = true;
            continue;
        }
        // A timeout becomes a resend request only for the command's status read; im_ReadAnswer
        // passes false.
        if (r == -ETIMEDOUT && resendOnTimeout)
            return kStatusResend;
        return kStatusReadError;
    }
}

bool CBulkOnlyTransport::im_ClearHalt()
{
    for (int i = 0; i < kMaxHaltClears; ++i) {
        // Any result other than -EPIPE, including other errors, counts as cleared.
        if (usb_clear_halt(m_hDevice, static_cast<unsigned>(m_epIn)) != -EPIPE)
            return true;
    }
    ZR_LOG_ERR("clear halt : the endpoint stays halted");
    return false;
}

// A halt after some answer data is cleared, and then a status wrapper is read. It stops with
// success at the first "USBS" wrapper with status 0, or at once on -ENODEV.
CK_RV CBulkOnlyTransport::im_RecoverHaltAfterData(int timeoutMs)
{
    for (int i = 0; i < kMaxHaltClears; ++i) {
        if (usb_clear_halt(m_hDevice, static_cast<unsigned>(m_epIn)) == -ENODEV)
            return CKR_GENERAL_ERROR;
        CSW csw;
        int r =
            usb_bulk_read(m_hDevice, EpIn(), reinterpret_cast<char*>(&csw), sizeof csw, timeoutMs);
        if (r == -ENODEV)
            return CKR_GENERAL_ERROR;
        if (r == static_cast<int>(sizeof csw) && memcmp(csw.signature, "USBS", 4) == 0 &&
            csw.status == 0)
            return CKR_OK;
    }
    ZR_LOG_ERR("receive data: no good status after clearing the halt");
    return CKR_DEVICE_ERROR;
}

CK_RV CBulkOnlyTransport::im_ReadAnswer(CK_BYTE* buffer, CK_ULONG* received, int timeoutMs)
{
    CK_ULONG got = 0;
    // Up to two status wrappers arriving before any data are skipped. A third, or one after data,
    // ends the answer.
    int spareReads = 2;  // an empty answer may come as good status wrappers
    int emptyReads = 0;
    CSW csw;
    int readResult = 0;
    for (;;) {
        const CK_ULONG room = kBufferSize - got;
        int r = usb_bulk_read(m_hDevice, EpIn(), reinterpret_cast<char*>(buffer + got),
                              static_cast<int>(room), timeoutMs);
        // A failed or empty read after data has arrived ends the data phase, and the bytes
        // gathered so far are kept.
        if (got > 0 && r <= 0) {
            if (r == -EPIPE) {
                CK_RV rv = im_RecoverHaltAfterData(timeoutMs);
                if (rv != CKR_OK)
                    return rv;
            }
            break;
        }
        if (r == static_cast<int>(sizeof GoodStatusWrapper) &&
            memcmp(buffer + got, GoodStatusWrapper, sizeof GoodStatusWrapper) == 0) {
            if (got == 0 && spareReads > 0) {
                --spareReads;
                continue;
            }
            break;
        }
        if (r > static_cast<int>(room)) {
            ZR_LOG_ERR("receive data: buffer too small ret:%d recvLen:%d", r,
                       static_cast<int>(room));
            return CKR_BUFFER_TOO_SMALL;
        }
        // When the first read fails, or the buffer fills exactly, the status wrapper is read
        // separately. Only a garbled status is an error, so a failed first read still ends with an
        // empty answer.
        if (r < 0 || got + static_cast<CK_ULONG>(r) == kBufferSize) {
            // A full buffer, or nothing at all: the status wrapper closes the phase.
            if (r > 0)
                got = kBufferSize;
            if (im_ReadStatus(&csw, timeoutMs, false, &readResult) == kStatusGarbled) {
                ZR_LOG_ERR("receive CSW : data error or device status not ok");
                return CKR_DEVICE_ERROR;
            }
            break;
        }
        // Empty reads are retried, up to kMaxEmptyReads times.
        if (r == 0) {
            if (++emptyReads > kMaxEmptyReads) {
                ZR_LOG_ERR("receive data: %d empty reads", emptyReads);
                return CKR_DEVICE_ERROR;
            }
            continue;
        }
        got += static_cast<CK_ULONG>(r);
    }
    *received = got;
    ZR_LOG("receive data: rxSize: %d", static_cast<int>(got));
    return CKR_OK;
}

// Returns the status word (0 to 0xFFFF) on success. It returns -1 when the exchange fails or the
// answer is under 2 bytes, and -3 when data is too small, with *dataLen set to the needed length.
// Example: an 18-byte answer has need 16. With a null data pointer it only reports the length.
int CBulkOnlyTransport::TransmitForStatus(const CK_BYTE* command, CK_ULONG commandLen,
                                          CK_BYTE* data, CK_ULONG* dataLen, CK_ULONG timeoutMs)
{
    CK_BYTE answer[kBufferSize];
    WipeOnExit wipe(answer, sizeof answer);
    CK_ULONG n = sizeof answer;
    if (TxAPDU(command, commandLen, answer, &n, timeoutMs) != CKR_OK || n < 2)
        return -1;
    wipe.Used(n);
    const CK_ULONG need = n - 2;
    // Without a length there is no room to copy into.
    const CK_ULONG dataRoom = dataLen != nullptr ? *dataLen : 0;
    if (data != nullptr && dataRoom < need) {
        ZR_LOG_ERR("ulRetLen is %d", static_cast<int>(n));
        if (dataLen != nullptr)
            *dataLen = need;
        return -3;
    }
    if (dataLen != nullptr)
        *dataLen = need;
    if (data != nullptr)
        memcpy(data, answer, need);
    return (answer[n - 2] << 8) | answer[n - 1];
}
