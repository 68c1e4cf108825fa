/*
 * Holds the driver base's shared bodies: the APDU holder, the device lock with the USB interface
 * claimed around it, the hardware-information record and blanking. Several bodies call pure
 * virtual operations of the concrete driver (GetAtr, GetSerialNumber, GetCOSVersion, Transmit,
 * EraseFileSystem), so they work only through a derived driver. LockToken and LockTokenWithin both
 * end in im_TakeDeviceLock, which counts the lock and claims interface 0; UnlockToken releases the
 * interface before it gives the lock back. m_bClaimInterface is decided once, at construction,
 * from the running kernel's release, and makes ClaimInterface and ReleaseInterface act or do
 * nothing.
 */
#include "TokenBase.h"

#include <mbedtls/md5.h>
#include <mbedtls/platform_util.h>
#include <sys/utsname.h>

#include <cstring>

#include "message_logger.h"
#include "status_words.h"

// ---------------------------------------------------------------------------
// APDU

APDU::APDU() : cla(0), ins(0), p1(0), p2(0), lc(0), le(0) {}

APDU::APDU(CK_ULONG cla_, CK_ULONG ins_, CK_ULONG p1_, CK_ULONG p2_, CK_ULONG lc_,
           const CK_BYTE* data_, CK_ULONG le_)
{
    Set(cla_, ins_, p1_, p2_, lc_, data_, le_);
}

void APDU::Set(CK_ULONG cla_, CK_ULONG ins_, CK_ULONG p1_, CK_ULONG p2_, CK_ULONG lc_,
               const CK_BYTE* data_, CK_ULONG le_)
{
    cla = cla_;
    ins = ins_;
    p1 = p1_;
    p2 = p2_;
    lc = lc_;
    le = le_;
    // With lc 3 and a NULL pointer, lc stays 3 but the data stay empty; SetData can fill them
    // later.
    if (lc_ != 0 && data_ != nullptr)
        data.assign(data_, data_ + lc_);
    else
        data.clear();
}

bool APDU::SetData(const CK_BYTE* data_, CK_ULONG size)
{
    // With lc 4, SetData(p, 4) copies; SetData(p, 5) and SetData(nullptr, 4) return false; with lc
    // 0, SetData(nullptr, 0) empties the data.
    if (size != lc || (size != 0 && data_ == nullptr))
        return false;
    data.assign(data_, data_ + size);
    return true;
}

// ---------------------------------------------------------------------------
// Construction

CTokenBase::CTokenBase(CDeviceServices* pSlot, const std::string& linkName, bool /*master*/)
    : m_pSlot(pSlot),
      m_strLinkName(linkName),
      m_keyCapacity(0),
      m_lockCount(0),
      m_unlockCount(0),
      m_deviceLock(linkName),
      m_hDevice(nullptr),
      m_bClaimInterface(false),
      m_epIn(0),
      m_epOut(0)
{
    // Until a driver fills them, GetTokenFlags reads 0 and GetCachedPin gives 16 zero bytes.
    memset(&m_tokenInfo, 0, sizeof m_tokenInfo);
    memset(m_cachedPin, 0, sizeof m_cachedPin);
    // Decided once: claims around each lock happen only on the releases KernelClaimsPerLock lists,
    // or never when uname fails.
    m_bClaimInterface = CheckKernelVersion();
}

CTokenBase::~CTokenBase()
{
    m_deviceLock.Close();
    // The PIN cache is wiped so it does not stay in freed memory.
    mbedtls_platform_zeroize(m_cachedPin, sizeof m_cachedPin);
}

// ---------------------------------------------------------------------------
// Bodies the drivers may keep

CK_ULONG CTokenBase::GetTokenType() { return 0; }

CK_RV CTokenBase::CloseTokenMutex() { return static_cast<CK_RV>(m_deviceLock.Close()); }

CK_RV CTokenBase::LockToken()
{
    // A device another holder keeps past the bound is a busy device, as one
    // that answers busy to every try: CKR_DEVICE_ERROR.
    bool timedOut = false;
    const CK_RV rv = im_TakeDeviceLock(m_deviceLock.Lock(), &timedOut);
    return timedOut ? CKR_DEVICE_ERROR : rv;
}

CK_RV CTokenBase::LockTokenWithin(CK_ULONG timeoutMs, bool* timedOut)
{
    return im_TakeDeviceLock(m_deviceLock.LockWithin(timeoutMs), timedOut);
}

CK_RV CTokenBase::im_TakeDeviceLock(int rc, bool* timedOut)
{
    *timedOut = rc == CDeviceLock::kTimedOut;
    // Any non-zero rc, a timeout included, returns before counting or claiming, so both happen
    // only once the lock is held.
    if (rc != 0) {
        ZR_LOG_ERR("LockToken return rv [%08x]", rc);
        return CKR_CANT_LOCK;
    }
    ++m_lockCount;
    ZR_LOG_WARN("LockToken : %d", static_cast<int>(m_lockCount));
    // Its result is not read: CKR_OK is returned once the lock is held, whatever the claim
    // answers.
    ClaimInterface(m_hDevice);
    return CKR_OK;
}

CK_RV CTokenBase::UnlockToken()
{
    ++m_unlockCount;
    ZR_LOG_WARN("UnlockToken : %d", static_cast<int>(m_unlockCount));
    // Released before the lock is given back, the reverse of the taking order, so the interface is
    // claimed only while the lock is held.
    ReleaseInterface(m_hDevice);
    if (m_deviceLock.Unlock() != 0) {
        ZR_LOG_ERR("UnlockToken return");
        return CKR_CANT_LOCK;
    }
    return CKR_OK;
}

CK_RV CTokenBase::GetCachedPin(CK_BYTE_PTR pin16)
{
    if (pin16 == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Always 16 bytes: pin16 needs room for all of them.
    memcpy(pin16, m_cachedPin, sizeof m_cachedPin);
    return CKR_OK;
}

CK_RV CTokenBase::RSADestroyKey(CK_BYTE /*keyIndex*/, CK_BYTE /*usage*/) { return CKR_OK; }

CK_FLAGS CTokenBase::GetTokenFlags() { return m_tokenInfo.flags; }

CK_RV CTokenBase::CheckAccessRight(CK_ULONG /*right*/) { return CKR_OK; }

CK_RV CTokenBase::TransmitAPDU(const CK_BYTE* /*command*/, CK_ULONG /*commandLen*/,
                               CK_BYTE_PTR /*answer*/, CK_ULONG_PTR /*answerLen*/,
                               CK_ULONG /*mode*/, const CK_BYTE* /*key*/, CK_ULONG /*keyLen*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenBase::GetPinRetryTime(CK_USER_TYPE /*userType*/, CK_ULONG_PTR count)
{
    if (count != nullptr)
        *count = 0;
    return CKR_OK;
}

CK_RV CTokenBase::QueryConfirmStatus(CK_BYTE_PTR /*status*/) { return CKR_OK; }

// ---------------------------------------------------------------------------
// Hardware information and blanking

CK_RV CTokenBase::cmdGetHardwareInfo(AUX_DEV_INFO* info)
{
    ZR_TRACE("cmdGetHardwareInfo");
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;

    // No slot, or a slot answering 0, gives 4, which BlankToken takes as nothing to erase.
    info->storeKind = (m_pSlot != nullptr && m_pSlot->GetStoreType(5) != 0) ? 1 : 4;

    // The record is packed: its 64-bit fields go through locals.
    const CK_ULONG atrRoom = sizeof info->atr;
    // On an early return below, the record's atrLen keeps the room, 32.
    info->atrLen = atrRoom;
    CK_ULONG atrLen = atrRoom;
    CK_RV rv = GetAtr(info->atr, &atrLen);
    if (rv != CKR_OK)
        return rv;
    // A longer length would make GetCOSVersion read past the 32-byte array.
    if (atrLen > atrRoom) {
        ZR_LOG_ERR("ATR length %lu exceeds its room", atrLen);
        return CKR_DEVICE_ERROR;
    }
    info->atrLen = atrLen;

    rv = GetSerialNumber(info->serialNumber);
    if (rv != CKR_OK)
        return rv;
    // Set to 8 whatever the driver wrote; the upper 8 bytes of serialNumber are left as the caller
    // gave them.
    info->serialNumberLen = 8;

    rv = GetCOSVersion(info->cosVersion, info->atr, atrLen);
    if (rv != CKR_OK)
        return rv;

    info->hardwareByte = 0xFF;
    info->hardwareValue = 0xFFFFFFFF;

    // A failed or unknown answer is not an error: the record keeps 0xFF and 0xFFFFFFFF and the
    // method still returns CKR_OK.
    APDU apdu(0x80, 0xEA, 0x00, 0x02, 0, nullptr, 0);
    CK_BYTE answer[5] = {0};
    CK_ULONG answerLen = sizeof answer;
    uint16_t sw = Transmit(apdu, answer, &answerLen, nullptr, 0, 0, 10000);
    // Only the two answer forms the token gives are read; any other length is ignored.
    if (sw == kSwOk && answerLen == 5) {
        info->hardwareByte = answer[0];
        // Answer 01 12 34 56 78 gives hardwareByte 0x01 and hardwareValue 0x12345678; the 4-byte
        // answer 12 34 56 78 gives the same value with hardwareByte left 0xFF.
        info->hardwareValue = (uint64_t(answer[1]) << 24) | (uint64_t(answer[2]) << 16) |
                              (uint64_t(answer[3]) << 8) | answer[4];
    } else if (sw == kSwOk && answerLen == 4) {
        info->hardwareValue = (uint64_t(answer[0]) << 24) | (uint64_t(answer[1]) << 16) |
                              (uint64_t(answer[2]) << 8) | answer[3];
    }
    return CKR_OK;
}

CK_RV CTokenBase::BlankToken(const CK_BYTE* pin, CK_ULONG pinLen)
{
    AUX_DEV_INFO info;
    memset(&info, 0, sizeof info);
    CK_RV rv = cmdGetHardwareInfo(&info);
    if (rv != CKR_OK)
        return rv;
    if (info.storeKind == 4)
        return CKR_OK;  // no known application: nothing to erase

    // A NULL PIN gives an empty vector, so EraseFileSystem then gets length 0.
    std::vector<CK_BYTE> tokenPin = GetPKIPin(pin, pinLen);
    rv = EraseFileSystem(tokenPin.data(), tokenPin.size());
    // Wiped before rv is returned, whether the erase succeeded or not.
    mbedtls_platform_zeroize(tokenPin.data(), tokenPin.size());
    return rv;
}

// ---------------------------------------------------------------------------
// Mechanisms and the token PIN

bool CTokenBase::IsHWMechanism(CK_MECHANISM_TYPE type) const
{
    auto it = m_mechanisms.find(type);
    return it != m_mechanisms.end() && (it->second.flags & CKF_HW) != 0;
}

std::vector<CK_BYTE> CTokenBase::GetPKIPin(const CK_BYTE* pin, CK_ULONG pinLen)
{
    ZR_TRACE("CTokenBase_GetPKIPin");
    std::vector<CK_BYTE> tokenPin;
    if (pin == nullptr)
        return tokenPin;
    // 16 is the MD5 digest size; a failing digest returns an empty vector, as a NULL PIN does.
    tokenPin.resize(16);
    if (mbedtls_md5_ret(pin, pinLen, tokenPin.data()) != 0) {
        tokenPin.clear();
        return tokenPin;
    }
    // A token PIN never holds the byte 0xFF.
    for (CK_BYTE& b : tokenPin) {
        // A digest byte 0xFF becomes 0xFE, so digests differing only there give the same token
        // PIN.
        if (b == 0xFF)
            b = 0xFE;
    }
    return tokenPin;
}

// ---------------------------------------------------------------------------
// USB binding

bool CTokenBase::KernelClaimsPerLock(const char* release)
{
    if (release == nullptr)
        return false;
    // "2.4" and "2.6.26-2-686" are prefixes, so any release starting with them matches; "2.6.0-1"
    // must match whole.
    return strncmp(release, "2.4", 3) == 0 || strcmp(release, "2.6.0-1") == 0 ||
           strncmp(release, "2.6.26-2-686", 12) == 0;
}

bool CTokenBase::CheckKernelVersion()
{
    struct utsname names;
    if (uname(&names) != 0)
        return false;
    return KernelClaimsPerLock(names.release);
}

CK_RV CTokenBase::ParseDeviceEndpoint(struct usb_device* device)
{
    // Cleared first so that any failure below leaves both endpoints 0.
    m_epIn = 0;
    m_epOut = 0;
    // The descriptor comes from the device: every count is checked against what
    // libusb can have stored before an array is read.
    if (device == nullptr || device->descriptor.bNumConfigurations == 0 ||
        device->config == nullptr)
        return CKR_GENERAL_ERROR;
    // Only the first configuration, and below, only the first alternate setting of each interface,
    // are read.
    const struct usb_config_descriptor& config = device->config[0];
    if (config.bNumInterfaces > USB_MAXINTERFACES || config.interface == nullptr)
        return CKR_GENERAL_ERROR;

    for (unsigned i = 0; i < config.bNumInterfaces; ++i) {
        const struct usb_interface& itf = config.interface[i];
        if (itf.num_altsetting <= 0 || itf.num_altsetting > USB_MAXALTSETTING ||
            itf.altsetting == nullptr)
            continue;
        const struct usb_interface_descriptor& alt = itf.altsetting[0];
        if (alt.bNumEndpoints > USB_MAXENDPOINTS || alt.endpoint == nullptr)
            continue;
        for (unsigned j = 0; j < alt.bNumEndpoints; ++j) {
            uint8_t address = alt.endpoint[j].bEndpointAddress;
            // 0x81 goes to m_epIn and 0x02 to m_epOut; 0x80 itself counts as OUT. A later endpoint
            // overwrites an earlier one of the same direction.
            if (address > 0x80)
                m_epIn = address;
            else
                m_epOut = address;
        }
    }
    // Success needs only an IN endpoint; m_epOut may stay 0.
    return m_epIn != 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CTokenBase::ClaimInterface(usb_dev_handle* handle)
{
    // Returns CKR_OK without any USB call when claims per lock are off or the device is not
    // connected; only interface 0 is claimed.
    if (!m_bClaimInterface || handle == nullptr)
        return CKR_OK;
    return usb_claim_interface(handle, 0) == 0 ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CTokenBase::ReleaseInterface(usb_dev_handle* handle)
{
    if (!m_bClaimInterface || handle == nullptr)
        return CKR_OK;
    return usb_release_interface(handle, 0) == 0 ? CKR_OK : CKR_DEVICE_ERROR;
}
