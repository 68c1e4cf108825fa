/*
 * Implements the layer both token families share: a family passes a DriverFamily record, and the
 * constructor wires the Bulk-Only transport to this object's device handle, endpoints and
 * status-wait flag. ConnectToken_Linux finds and opens the USB device under the bus lock, claims
 * interface 0, and then sets up the family's secure channel. Any failure in that set-up goes
 * through DisConnectToken_Linux, which also ends a normal session. Most other operations pass
 * *this and one fixed timeout to shared command helpers. The cipher entry points all go through
 * im_CheckedCipher and then JoinKeyAndCipher.
 */
#include "token_driver.h"

#include <mbedtls/platform_util.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "apdu_codec.h"
#include "device_ciphers.h"
#include "message_logger.h"
#include "secure_messaging.h"
#include "token_commands.h"
#include "token_identity.h"
#include "usb_bus_lock.h"
#include "zr_build_settings.h"

namespace {

// The timeout for every command this file sends: 100000 ms, that is 100 seconds.
const CK_ULONG kCommandTimeoutMs = 100000;

}  // namespace

// m_transport keeps references to m_hDevice, the endpoints and m_bShortStatusWait. It gets this as
// its lock owner only when family.transportTakesLock is set. With nullptr, the caller takes the
// device lock itself, as ConnectToken_Linux does.
CTokenDriver::CTokenDriver(CDeviceServices* pSlot, const std::string& linkName, bool master,
                           const DriverFamily& family)
    : CTokenBase(pSlot, linkName, master),
      m_family(family),
      m_bShortStatusWait(false),
      m_transport(m_hDevice, m_epIn, m_epOut, m_bShortStatusWait, *this, family.busy,
                  family.transportTakesLock ? this : nullptr)
{
    // m_keepsRsaBits belongs to the base class, so it is set in the body rather than in the
    // initialiser list.
    m_keepsRsaBits = family.keepsRsaBits;
}

// ---------------------------------------------------------------------------
// Connection

CK_RV CTokenDriver::ConnectToken_Linux()
{
    ZR_TRACE("ConnectToken_Linux");
    // A second call while a handle is open returns CKR_OK without searching or reopening.
    if (m_hDevice != nullptr)
        return CKR_OK;

    const bool verbose = m_family.logsDeviceSearch;
    if (verbose)
        ZR_LOG("m_strLinkName.c_str=%s ", m_strLinkName.c_str());
    // libusb's device list is walked and its device used only under the bus
    // lock: the monitor's next scan may free a device that left.
    usb_dev_handle* handle = nullptr;
    // errno is saved right after usb_open, inside the lock, because the later logging and the lock
    // release may overwrite it.
    int openError = 0;
    {
        std::lock_guard<ForkSafeMutex> busList(UsbBusLock());
        usb_find_busses();
        usb_find_devices();
        struct usb_device* device = nullptr;
        // The outer loop's device == nullptr test stops the walk over buses once a match is found.
        // The inner break only leaves the device loop.
        for (struct usb_bus* bus = usb_get_busses(); bus != nullptr && device == nullptr;
             bus = bus->next) {
            for (struct usb_device* d = bus->devices; d != nullptr; d = d->next) {
                // Names are built as "filename:dirname", so device "005" on bus "001" compares as
                // "005:001". m_strLinkName must use the same form.
                const std::string name = std::string(d->filename) + ":" + bus->dirname;
                if (verbose)
                    ZR_LOG("cTemp=%s", name.c_str());
                if (m_strLinkName == name) {
                    device = d;
                    break;
                }
            }
        }
        // Returning here leaves the lock_guard's scope, so the bus lock is released before the
        // error reaches the caller.
        if (device == nullptr) {
            ZR_LOG_ERR("device %s not found", m_strLinkName.c_str());
            return CKR_DEVICE_ERROR;
        }
        if (verbose)
            ZR_LOG("Parse  endpoint ");
        // Endpoints are parsed before the device is opened, so a parse failure leaves no handle to
        // close.
        if (ParseDeviceEndpoint(device) != CKR_OK) {
            ZR_LOG_ERR("Parse device endpoint error");
            return CKR_DEVICE_ERROR;
        }
        handle = usb_open(device);
        openError = handle ? 0 : errno;
        if (verbose) {
            if (handle != nullptr)
                ZR_LOG(" usb_open udev 1");
            // This line is logged whether or not the open succeeded.
            ZR_LOG(" usb_open udev 2");
        }
    }
    if (handle == nullptr) {
        // The node's mode is the usual cause, and the caller sees only
        // CKR_DEVICE_ERROR: the remedy goes on the same line.
        if (openError == EACCES || openError == EPERM)
            ZR_LOG_ERR("usb_open %s : %s; the token's device node does not admit user %u: the "
                       "package's udev rule admits the user at the seat (install it, then re-plug "
                       "the token)",
                       m_strLinkName.c_str(), usb_strerror(), static_cast<unsigned>(geteuid()));
        else
            ZR_LOG_ERR("usb_open %s : %s", m_strLinkName.c_str(), usb_strerror());
        return CKR_DEVICE_ERROR;
    }
    // The kernel's storage driver may or may not be bound.
    usb_detach_kernel_driver_np(handle, 0);
    // The device lock is opened before m_hDevice is set and the channel is set up, because the
    // locking branch below needs it.
    m_deviceLock.Open();
    m_hDevice = handle;
    usb_claim_interface(handle, 0);

    // The set-up is an exchange like any other: no other process may come
    // between its transfers. A transport that locks each exchange does so.
    CK_RV rv = CKR_OK;
    // A transport that locks each exchange covers InitSecureChannel's own transfers. Otherwise
    // LockToken holds the device for the whole set-up, and TokenUnlockGuard releases it when the
    // block ends, on success or failure.
    if (m_family.transportTakesLock) {
        rv = InitSecureChannel();
    } else {
        rv = LockToken();
        if (rv == CKR_OK) {
            TokenUnlockGuard unlock(this);
            rv = InitSecureChannel();
        }
    }
    // Whatever rv the set-up returned, the caller sees CKR_DEVICE_ERROR. The qualified call skips
    // virtual dispatch, so this class's teardown runs even if a family overrides it.
    if (rv != CKR_OK) {
        CTokenDriver::DisConnectToken_Linux();
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV CTokenDriver::DisConnectToken_Linux()
{
    // Every step runs even when no handle is open; only usb_close depends on m_hDevice. Clearing
    // the handle last lets the next ConnectToken_Linux open the device again.
    ZR_TRACE("DisConnectToken_Linux");
    m_deviceLock.Close();
    if (m_hDevice != nullptr)
        usb_close(m_hDevice);
    im_ChannelOff();
    m_hDevice = nullptr;
    return CKR_OK;
}

// ---------------------------------------------------------------------------
// Identity

CK_RV CTokenDriver::GetSerialNumber(CK_BYTE_PTR serial8)
{
    ZR_TRACE("GetSerialNumber");
    return IdentityReadSerial(*this, serial8, kCommandTimeoutMs);
}

CK_RV CTokenDriver::GetOEM_ID(CK_BYTE_PTR oemId4)
{
    ZR_TRACE("GetOEM_ID");
    return IdentityReadOemId(*this, oemId4, kCommandTimeoutMs);
}

CK_RV CTokenDriver::GetTokenModel(CK_BYTE_PTR model13)
{
    if (model13 == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Exactly strlen(model) bytes are copied and no terminator is written. The caller's buffer
    // must hold the 13 characters the header names.
    memcpy(model13, m_family.model, strlen(m_family.model));
    return CKR_OK;
}

CK_RV CTokenDriver::cmdWriteVendorRecord(const CK_BYTE* tag2, const CK_BYTE* value,
                                         CK_BYTE valueLen)
{
    return IdentityWriteVendorRecord(*this, tag2, value, valueLen, kCommandTimeoutMs);
}

CK_RV CTokenDriver::GetMechanismList(CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    return ListMechanisms(m_mechanisms, list, count);
}

CK_RV CTokenDriver::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    return MechanismInfo(m_mechanisms, type, info);
}

// ---------------------------------------------------------------------------
// Random numbers and the PKI application

CK_RV CTokenDriver::SeedRandom(const CK_BYTE*, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenDriver::GenerateRandom(CK_BYTE_PTR buffer, CK_ULONG len)
{
    // This goes straight to the transport rather than through *this. ChallengeRandom fills the
    // buffer in pieces of 8.
    return ChallengeRandom(m_transport, buffer, len, kCommandTimeoutMs);
}

CK_RV CTokenDriver::SelectPKIApp(const CK_BYTE* aid, CK_ULONG aidLen)
{
    return SelectApplication(*this, aid, aidLen, kCommandTimeoutMs);
}

// ---------------------------------------------------------------------------
// Files

CK_RV CTokenDriver::cmdSelectFile(CK_ULONG fileId)
{
    ZR_TRACE("cmdSelectFile");
    CK_ULONG size = 0;
    // Selecting a file is done as a size query. The size is thrown away and only the result code
    // is returned.
    return cmdGetFileSize(fileId, &size);
}

CK_RV CTokenDriver::EraseFileSystem(const CK_BYTE*, CK_ULONG)
{
    // The PIN arguments are ignored. The helper selects the master file and then erases it under
    // the installation key's MAC.
    return EraseWholeFileSystem(*this, kCommandTimeoutMs);
}

// ---------------------------------------------------------------------------
// Device ciphers

CK_RV CTokenDriver::cmd_SSF33_ECB_OP(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                     const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len,
                                     CK_BBOOL encrypt, CK_ULONG)
{
    // The trailing spare argument is dropped.
    return im_CheckedCipher(CKM_SSF33_ECB, index, key, keyLen, in, out, len, encrypt);
}

CK_RV CTokenDriver::cmd_SSF33_CBC_OP(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                     const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len,
                                     CK_BBOOL encrypt)
{
    return im_CheckedCipher(CKM_SSF33_CBC, index, key, keyLen, in, out, len, encrypt);
}

CK_RV CTokenDriver::cmd_SCB2_CBC_OP(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                    const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len,
                                    CK_BBOOL encrypt)
{
    return im_CheckedCipher(CKM_SCB2_CBC, index, key, keyLen, in, out, len, encrypt);
}

CK_RV CTokenDriver::im_CheckedCipher(CK_MECHANISM_TYPE mechanism, CK_ULONG index,
                                     const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* in,
                                     CK_BYTE_PTR out, CK_ULONG len, CK_BBOOL encrypt)
{
    // Bad arguments are returned before any exchange with the device.
    CK_RV rv = CheckCipherArgs(key, keyLen, in, out, len);
    if (rv != CKR_OK)
        return rv;
    // Only the two SSF33 mechanisms take the SSF33 path; every other mechanism, including both
    // SCB2 forms, takes the SCB2 path.
    const bool ssf33 = mechanism == CKM_SSF33_ECB || mechanism == CKM_SSF33_CBC;
    return ssf33 ? im_SSF33_CipherWithKey(index, mechanism, key, keyLen, in, out, len, encrypt, 0)
                 : im_SCB2_CipherWithKey(index, mechanism, key, keyLen, in, out, len, encrypt, 0);
}

CK_RV CTokenDriver::im_SSF33_CipherWithKey(CK_ULONG, CK_MECHANISM_TYPE mechanism,
                                           const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* data,
                                           CK_BYTE_PTR out, CK_ULONG dataLen, CK_BBOOL encrypt,
                                           CK_ULONG)
{
    // Index and spare are ignored, and the mechanism decides the cipher. The SCB2 body below does
    // the same.
    return JoinKeyAndCipher(*this, mechanism, key, keyLen, data, out, dataLen, encrypt);
}

CK_RV CTokenDriver::im_SCB2_CipherWithKey(CK_ULONG, CK_MECHANISM_TYPE mechanism, const CK_BYTE* key,
                                          CK_ULONG keyLen, const CK_BYTE* data, CK_BYTE_PTR out,
                                          CK_ULONG dataLen, CK_BBOOL encrypt, CK_ULONG)
{
    return JoinKeyAndCipher(*this, mechanism, key, keyLen, data, out, dataLen, encrypt);
}

CK_RV CTokenDriver::WriteSymKey(CK_ULONG, CK_ULONG kind, const CK_BYTE* key, CK_ULONG keyLen)
{
    CK_BYTE usage = 0;
    // SymKeyUsage checks kind, key and length and gives back the usage byte for P1. The first
    // argument is ignored.
    CK_RV rv = SymKeyUsage(kind, key, keyLen, &usage);
    if (rv != CKR_OK)
        return rv;
    // The record is two zero bytes followed by the first kDeviceCipherBlock bytes of the key.
    CK_BYTE record[2 + kDeviceCipherBlock] = {0x00, 0x00};
    memcpy(record + 2, key, kDeviceCipherBlock);
    rv = cmdWriteKeyUpdate(static_cast<CK_BYTE>(kind), usage, record, sizeof record);
    // The stack copy of the key is wiped whatever the write returned.
    mbedtls_platform_zeroize(record, sizeof record);
    return rv;
}

// ---------------------------------------------------------------------------
// Exchanges

CK_RV CTokenDriver::TransmitAPDU(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE_PTR answer,
                                 CK_ULONG_PTR answerLen, CK_ULONG mode, const CK_BYTE* key,
                                 CK_ULONG keyLen)
{
    // Plain, mode 1 or mode 2 handling is left to the shared secure-messaging helper, which uses
    // the caller's key.
    return SmTransmitCommandBytes(*this, command, commandLen, answer, answerLen, mode, key, keyLen);
}

CK_RV CTokenDriver::im_TxAPDU(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE* answer,
                              CK_ULONG* answerLen, CK_ULONG timeoutMs)
{
    return m_transport.TxAPDU(command, commandLen, answer, answerLen, timeoutMs);
}

int CTokenDriver::im_Transmit(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE* data,
                              CK_ULONG* dataLen, CK_ULONG timeoutMs)
{
    // Unlike im_TxAPDU, this returns the status word itself, or a negative value on failure.
    return m_transport.TransmitForStatus(command, commandLen, data, dataLen, timeoutMs);
}

CK_RV CTokenDriver::cmdWriteKeyUpdate(CK_BYTE keyId, CK_BYTE usage, const CK_BYTE* record,
                                      CK_ULONG len)
{
    ZR_TRACE("cmdWriteKeyUpdate");
    ZR_LOG("bKeyID = 0x%08X ,nUsage = 0x%08X,nKeyLen = 0x%08X", keyId, usage,
           static_cast<unsigned>(len));
    // The APDU is CLA 84, INS F4, P1 usage, P2 keyId, with the record as data and Le 0.
    APDU apdu(0x84, 0xF4, usage, keyId, len, record, 0);
    // For example, if maxShortKeyRecord were 18, an 18-byte record would go with SM_MODE_ENC_MAC
    // and a 34-byte record with SM_MODE_ENC_CHALLENGE.
    const CK_ULONG mode =
        len > m_family.maxShortKeyRecord ? SM_MODE_ENC_CHALLENGE : SM_MODE_ENC_MAC;
    uint16_t sw = Transmit(apdu, nullptr, nullptr, zr_settings::kKeyMgmtKey,
                           sizeof zr_settings::kKeyMgmtKey, mode, kCommandTimeoutMs);
    // The APDU keeps its own copy of the key record in apdu.data, so that copy is wiped here. The
    // caller wipes its own record.
    if (!apdu.data.empty())
        mbedtls_platform_zeroize(apdu.data.data(), apdu.data.size());
    // Status words are mapped to CK_RV only after both copies of the key are handled.
    return StatusWordToRv(sw);
}

// ---------------------------------------------------------------------------
// Reserved slots

void CTokenDriver::im_RSAPrvRawCipher_Aux(CK_BYTE, CK_BYTE_PTR, CK_BYTE_PTR, CK_BYTE_PTR,
                                          CK_BYTE_PTR)
{
    // Only traces; no command is sent.
    ZR_TRACE("im_RSAPrvRawCipher_Aux");
}

CK_RV CTokenDriver::ReservedRSAKeyOp(CK_BYTE, CK_BYTE_PTR, CK_BYTE_PTR, CK_BYTE_PTR, CK_BYTE_PTR)
{
    // Reports success without touching the device, as the other reserved slots below do.
    return CKR_OK;
}

CK_RV CTokenDriver::ReservedTokenOp() { return CKR_OK; }

CK_RV CTokenDriver::ReservedFileOp(CK_ULONG) { return CKR_OK; }

CK_RV CTokenDriver::ReservedDeviceOp() { return CKR_OK; }
