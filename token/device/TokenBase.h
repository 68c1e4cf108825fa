// The abstract token driver: the only way from the object store, the key
// objects, the engine and the SKF layer to a device. One object per connected
// token, owned by the slot the token is bound to.
#pragma once

#include <p11-kit/pkcs11.h>
#include <usb.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "device_lock.h"
#include "device_services.h"
#include "thread.h"
#include "zr_pkcs11_vendor.h"

#pragma pack(push, 1)
// PIN counters and the driver's token PIN flags; crosses the auxiliary and SKF
// interfaces, so its layout is fixed.
struct AUX_PIN_INFO {
    uint8_t bSOPinMaxRetries;
    uint8_t bSOPinCurCounter;
    uint8_t bUserPinMaxRetries;
    uint8_t bUserPinCurCounter;  // user PIN tries left
    uint64_t tokenFlags;         // flags word of m_tokenInfo, host order
};

// Low-level initialisation parameters, as the application passes them.
struct AUX_INIT_PARAM {
    uint8_t versionHigh;
    uint8_t versionLow;
    const char* label;  // NUL-terminated
    uint64_t reserved10;
    const char* soPin;    // NUL-terminated
    const char* userPin;  // NUL-terminated
    uint8_t soPinMaxTries;
    uint8_t userPinMaxTries;
    uint8_t rsaKeyPairs;
    uint8_t sm2KeyPairs;
    uint64_t pubFileSize;  // public object file, bytes
    uint64_t prvFileSize;  // private object file, bytes
    uint64_t reserved54;
    uint8_t oemCheckMode;
    uint64_t tokenTimeout;
    uint64_t storeType;
    uint8_t reserved79[17];
};
#pragma pack(pop)
static_assert(sizeof(AUX_PIN_INFO) == 12, "AUX_PIN_INFO crosses the auxiliary interface");
static_assert(offsetof(AUX_PIN_INFO, tokenFlags) == 4, "layout");
static_assert(sizeof(AUX_INIT_PARAM) == 96, "AUX_INIT_PARAM crosses the auxiliary interface");
static_assert(offsetof(AUX_INIT_PARAM, label) == 2, "layout");
static_assert(offsetof(AUX_INIT_PARAM, soPin) == 18, "layout");
static_assert(offsetof(AUX_INIT_PARAM, soPinMaxTries) == 34, "layout");
static_assert(offsetof(AUX_INIT_PARAM, pubFileSize) == 38, "layout");
static_assert(offsetof(AUX_INIT_PARAM, prvFileSize) == 46, "layout");
static_assert(offsetof(AUX_INIT_PARAM, oemCheckMode) == 62, "layout");
static_assert(offsetof(AUX_INIT_PARAM, tokenTimeout) == 63, "layout");
static_assert(offsetof(AUX_INIT_PARAM, storeType) == 71, "layout");

// The hardware-information record of the auxiliary interface: packed, 64-bit
// fields little-endian (host order). Bytes the driver does not write keep the
// caller's values.
#pragma pack(push, 1)
struct AUX_DEV_INFO {
    uint8_t reserved0[2];   // not written
    uint8_t storeKind;      // 1: the slot reports a store type, 4: it reports none
    uint8_t hardwareByte;   // 0xFF, or the first byte of the 5-byte answer to 80 EA 00 02
    uint8_t cosVersion[2];  // as GetCOSVersion leaves it
    uint8_t atr[32];
    uint64_t atrLen;           // the room (32) on input, the length received on output
    uint8_t reserved1[6];      // not written
    uint8_t serialNumber[16];  // the 8 bytes of GetSerialNumber at its start
    uint64_t serialNumberLen;  // 8
    uint64_t hardwareValue;    // 0xFFFFFFFF, or the big-endian value answered to 80 EA 00 02
};
#pragma pack(pop)
static_assert(sizeof(AUX_DEV_INFO) == 84, "AUX_DEV_INFO crosses the auxiliary interface");
static_assert(offsetof(AUX_DEV_INFO, storeKind) == 2, "layout");
static_assert(offsetof(AUX_DEV_INFO, cosVersion) == 4, "layout");
static_assert(offsetof(AUX_DEV_INFO, atr) == 6, "layout");
static_assert(offsetof(AUX_DEV_INFO, atrLen) == 38, "layout");
static_assert(offsetof(AUX_DEV_INFO, serialNumber) == 52, "layout");
static_assert(offsetof(AUX_DEV_INFO, serialNumberLen) == 68, "layout");
static_assert(offsetof(AUX_DEV_INFO, hardwareValue) == 76, "layout");

// One ISO 7816-4 command. lc is the length of the command data, le the expected
// answer length (0 when none).
struct APDU {
    CK_ULONG cla;
    CK_ULONG ins;
    CK_ULONG p1;
    CK_ULONG p2;
    CK_ULONG lc;
    CK_ULONG le;
    std::vector<CK_BYTE> data;

    APDU();
    // Copies lc bytes of data when lc and data are both non-zero; else no data.
    APDU(CK_ULONG cla, CK_ULONG ins, CK_ULONG p1, CK_ULONG p2, CK_ULONG lc, const CK_BYTE* data,
         CK_ULONG le);
    // Re-initialises all fields and the data as the constructor does.
    void Set(CK_ULONG cla, CK_ULONG ins, CK_ULONG p1, CK_ULONG p2, CK_ULONG lc, const CK_BYTE* data,
             CK_ULONG le);
    // Replaces the data with size bytes; refused (false, nothing changed) unless
    // size equals lc, so that lc always tells the data's length.
    bool SetData(const CK_BYTE* data, CK_ULONG size);
};

// Mechanism type -> (minimum and maximum key size, flags), each type once.
typedef std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> MechanismTable;

// The driver interface, its operations under headings as a card driver's
// operation table groups them. The declarations are in the order of the
// virtual table, which a family's table starts with and which the slot-order
// test (tests/device/test_token_base.cpp) pins; a group may therefore come
// back further down. What both families do alike is in CTokenDriver
// (token_driver.h).
class CTokenBase {
public:
    // The master flag is passed on by the drivers; the base does not use it.
    CTokenBase(CDeviceServices* pSlot, const std::string& linkName, bool master);

    virtual ~CTokenBase();

    // Identity
    virtual CK_ULONG GetTokenType();
    const std::string& GetLinkName() const { return m_strLinkName; }
    virtual CK_RV GetSerialNumber(CK_BYTE_PTR serial8) = 0;

    // The device lock
    virtual CK_RV CloseTokenMutex();
    virtual CK_RV LockToken();
    virtual CK_RV UnlockToken();
    // LockToken waiting at most timeoutMs milliseconds for another holder;
    // CKR_CANT_LOCK with *timedOut set when the time ran out.
    CK_RV LockTokenWithin(CK_ULONG timeoutMs, bool* timedOut);
    // The device's change stamp, shared by every user of the device (see
    // CDeviceLock::MarkChanged): the store marks each change of the token's
    // files and reads the mark to know whether its view may be old.
    bool MarkDeviceChanged() { return m_deviceLock.MarkChanged(); }
    bool ReadDeviceChangeMark(struct timespec* mark) { return m_deviceLock.ReadMark(mark); }
    // The device has left the bus since it was connected.
    bool IsDeviceGone() { return m_deviceLock.NodeGone(); }

    // Random numbers
    virtual CK_RV SeedRandom(const CK_BYTE* seed, CK_ULONG len) = 0;
    virtual CK_RV GenerateRandom(CK_BYTE_PTR buffer, CK_ULONG len) = 0;

    // Initialisation
    virtual CK_RV LowLevelPKIInit(AUX_INIT_PARAM* params, CK_BYTE_PTR header) = 0;

    // Files: the PKI application
    virtual CK_RV SelectPKIApp(const CK_BYTE* aid, CK_ULONG aidLen) = 0;

    // PIN
    virtual CK_RV VerifyPIN(CK_ULONG deriveFlag, CK_USER_TYPE userType, const CK_BYTE* pin,
                            CK_ULONG pinLen, uint16_t* statusWord) = 0;
    virtual CK_RV ReloadUserPin(CK_BYTE_PTR context, const CK_BYTE* pin, CK_ULONG pinLen) = 0;
    virtual CK_RV _ReloadUserPin(const CK_BYTE* soPin, CK_ULONG soPinLen, const CK_BYTE* newUserPin,
                                 CK_ULONG newUserPinLen) = 0;
    virtual CK_RV ChangePIN(CK_USER_TYPE userType, const CK_BYTE* oldPin, CK_ULONG oldLen,
                            const CK_BYTE* newPin, CK_ULONG newLen, uint16_t* statusWord) = 0;
    virtual CK_RV GetCachedPin(CK_BYTE_PTR pin16);
    void ForgetCachedPin();  // wipes the PIN cache (pin_encryption.cpp)
    virtual CK_RV GetPinInfo(AUX_PIN_INFO* info) = 0;

    // Keys
    virtual CK_BYTE GetMaxKeyIndex(CK_ULONG kind) = 0;
    virtual CK_BYTE ProbeKeyCapacity() = 0;
    virtual CK_RV RSAGenerateKeyPair(CK_BYTE keyIndex, CK_BYTE secondIndex, CK_ULONG modulusBits,
                                     const CK_BYTE* exponent, CK_ULONG exponentLen,
                                     CK_BYTE_PTR pubKey, CK_ULONG_PTR pubKeyLen) = 0;
    virtual CK_RV RSAWritePubKey(CK_BYTE keyIndex, const CK_BYTE* modulus, CK_ULONG modulusLen,
                                 const CK_BYTE* exponent, CK_ULONG exponentLen) = 0;
    virtual CK_RV ReservedRSAKeyOp(CK_BYTE keyIndex, CK_BYTE_PTR buf1, CK_BYTE_PTR buf2,
                                   CK_BYTE_PTR buf3, CK_BYTE_PTR buf4) = 0;
    // The five CRT values are half the modulus length each.
    virtual CK_RV RSAWritePrvKey(CK_BYTE keyIndex, const CK_BYTE* exponent, CK_ULONG exponentLen,
                                 CK_ULONG modulusBits, const CK_BYTE* modulus,
                                 const CK_BYTE* prvExponent, const CK_BYTE* p, const CK_BYTE* q,
                                 const CK_BYTE* dp, const CK_BYTE* dq, const CK_BYTE* qinv) = 0;
    virtual CK_RV RSADestroyKey(CK_BYTE keyIndex, CK_BYTE usage);
    // hashOnHost: TRUE when the data are still to be hashed, FALSE for a hash value.
    virtual CK_RV RSASign(CK_MECHANISM_PTR mechanism, CK_BYTE keyIndex, CK_ULONG modulusLen,
                          const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE_PTR signature,
                          CK_ULONG_PTR signatureLen, CK_BBOOL hashOnHost) = 0;
    virtual CK_RV RSAPrvRawCipher(CK_BYTE keyIndex, const CK_BYTE* in, CK_ULONG inLen,
                                  CK_BYTE_PTR out, CK_ULONG_PTR outLen) = 0;
    virtual CK_RV RSAReadPubKey(CK_BYTE keyIndex, CK_BYTE_PTR modulus, CK_ULONG_PTR modulusLen,
                                CK_BYTE_PTR exponent, CK_ULONG_PTR exponentLen, CK_BBOOL flag) = 0;
    virtual CK_RV SM2GenerateKeyPair(CK_BYTE keyIndex, CK_BYTE secondIndex, void* reserved,
                                     CK_BYTE_PTR pubKey, CK_ULONG_PTR pubKeyLen) = 0;
    virtual CK_RV SM2ReadPubKey(CK_BYTE keyIndex, CK_BYTE_PTR point, CK_ULONG_PTR pointLen,
                                CK_BYTE_PTR second, CK_ULONG_PTR secondLen) = 0;
    virtual CK_RV SM2Verify(CK_BYTE keyIndex, const CK_BYTE* digest, CK_ULONG digestLen,
                            const CK_BYTE* signature, CK_ULONG signatureLen) = 0;
    // The result is written over the data buffer; its length into *outLen.
    virtual CK_RV SM2Encrypt(CK_BYTE keyIndex, const void* required, CK_BYTE_PTR data,
                             CK_ULONG dataLen, CK_ULONG_PTR outLen) = 0;
    virtual CK_RV SM2Decrypt(CK_BYTE keyIndex, CK_BYTE_PTR data, CK_ULONG dataLen,
                             CK_ULONG_PTR outLen) = 0;
    virtual CK_RV SM2WritePubKey(CK_BYTE keyIndex, const CK_BYTE* point, CK_ULONG pointLen) = 0;
    virtual CK_RV SM2WritePrvKey(CK_BYTE keyIndex, const CK_BYTE* key, CK_ULONG keyLen) = 0;

    // Ciphers: the token's SM3
    virtual CK_RV SM3Init() = 0;
    virtual CK_RV SM3Update(const CK_BYTE* data, CK_ULONG len) = 0;
    virtual CK_RV SM3Final(CK_BYTE_PTR digest, CK_ULONG room) = 0;

    // Identity: mechanisms, model, COS version
    virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) = 0;
    virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) = 0;
    virtual CK_RV GetTokenModel(CK_BYTE_PTR model13) = 0;
    virtual CK_RV GetCOSVersion(CK_BYTE_PTR version2, const CK_BYTE* atr, CK_ULONG atrLen) = 0;

    // Connection
    virtual CK_RV ConnectToken_Linux() = 0;

    // Keys: the mechanism probe
    virtual CK_RV TestGuoMiMechanism() = 0;

    // Connection
    virtual CK_RV DisConnectToken_Linux() = 0;

    // Identity
    virtual CK_RV GetOEM_ID(CK_BYTE_PTR oemId4) = 0;
    virtual CK_RV GetAtr(CK_BYTE_PTR atr, CK_ULONG_PTR atrLen) = 0;
    virtual CK_FLAGS GetTokenFlags();

    // Ciphers
    virtual CK_RV cmd_SSF33_ECB_OP(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                   const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len,
                                   CK_BBOOL encrypt, CK_ULONG spare) = 0;
    virtual CK_RV cmd_SSF33_CBC_Encrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                        CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out,
                                        CK_ULONG len) = 0;
    virtual CK_RV cmd_SSF33_CBC_Decrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                        CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out,
                                        CK_ULONG len) = 0;
    virtual CK_RV cmd_SCB2_ECB_OP(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                  const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len,
                                  CK_BBOOL encrypt, CK_ULONG spare) = 0;
    virtual CK_RV cmd_SCB2_CBC_Encrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                       CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out,
                                       CK_ULONG len) = 0;
    virtual CK_RV cmd_SCB2_CBC_Decrypt(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                       CK_BYTE_PTR iv, const CK_BYTE* in, CK_BYTE_PTR out,
                                       CK_ULONG len) = 0;

    // Reserved
    virtual CK_RV ReservedTokenOp() = 0;

    // Files
    virtual CK_RV cmdReadBinary(CK_ULONG fileId, CK_BYTE_PTR buffer, CK_ULONG offset,
                                CK_ULONG size) = 0;
    virtual CK_RV cmdWriteBinary(CK_ULONG fileId, CK_ULONG offset, const CK_BYTE* data,
                                 CK_ULONG size) = 0;
    virtual CK_RV cmdGetFileSize(CK_ULONG fileId, CK_ULONG_PTR size) = 0;
    virtual CK_RV cmdSelectFile(CK_ULONG fileId) = 0;
    virtual CK_RV ReservedFileOp(CK_ULONG fileId) = 0;
    virtual CK_RV EraseFileSystem(const CK_BYTE* tokenPin, CK_ULONG len) = 0;

    // Reserved
    virtual CK_RV ReservedDeviceOp() = 0;

    // Identity: vendor records
    virtual CK_RV cmdWriteVendorRecord(const CK_BYTE* tag2, const CK_BYTE* value,
                                       CK_BYTE valueLen) = 0;

    // Files: the object files
    virtual CK_ULONG GetObjectFileId(CK_ULONG kind) = 0;

    // PIN: access rights
    virtual CK_RV CheckAccessRight(CK_ULONG right);

    // Connection: raw commands
    virtual CK_RV TransmitAPDU(const CK_BYTE* command, CK_ULONG commandLen, CK_BYTE_PTR answer,
                               CK_ULONG_PTR answerLen, CK_ULONG mode, const CK_BYTE* key,
                               CK_ULONG keyLen);

    // Identity: the hardware
    virtual CK_RV cmdGetHardwareInfo(AUX_DEV_INFO* info);

    // Initialisation: blanking
    virtual CK_RV BlankToken(const CK_BYTE* pin, CK_ULONG pinLen);

    // PIN
    virtual CK_RV GetPinRetryTime(CK_USER_TYPE userType, CK_ULONG_PTR count);

    // Keys: the holder's confirmation
    virtual CK_RV QueryConfirmStatus(CK_BYTE_PTR status);

    // Ciphers
    virtual CK_RV cmd_SSF33_CBC_OP(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                   const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len,
                                   CK_BBOOL encrypt) = 0;
    virtual CK_RV im_SSF33_CipherWithKey(CK_ULONG index, CK_MECHANISM_TYPE mechanism,
                                         const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* data,
                                         CK_BYTE_PTR out, CK_ULONG dataLen, CK_BBOOL encrypt,
                                         CK_ULONG spare) = 0;
    virtual CK_RV cmd_SCB2_CBC_OP(CK_ULONG index, const CK_BYTE* key, CK_ULONG keyLen,
                                  const CK_BYTE* in, CK_BYTE_PTR out, CK_ULONG len,
                                  CK_BBOOL encrypt) = 0;
    virtual CK_RV im_SCB2_CipherWithKey(CK_ULONG index, CK_MECHANISM_TYPE mechanism,
                                        const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* data,
                                        CK_BYTE_PTR out, CK_ULONG dataLen, CK_BBOOL encrypt,
                                        CK_ULONG spare) = 0;

    // Keys: symmetric keys
    virtual CK_RV WriteSymKey(CK_ULONG ignored, CK_ULONG kind, const CK_BYTE* key,
                              CK_ULONG keyLen) = 0;

    // Ciphers
    // keyAndData: the 16-byte key followed by the data; len counts both.
    virtual CK_RV cmdSymCipher(CK_ULONG index, CK_MECHANISM_TYPE mechanism,
                               const CK_BYTE* keyAndData, CK_BYTE_PTR out, CK_ULONG len,
                               CK_BBOOL encrypt) = 0;

    // PIN
    virtual CK_RV cmdGetPinErrCount(CK_ULONG pinIndex, CK_BYTE_PTR counter) = 0;

    // Connection: exchanges and the USB interface
    // One command, with secure messaging when key, keyLen and mode are all given.
    // Returns SW1 SW2, or kSwExchangeFailed, kSwAnswerTooLong, kSwNoSecureForm.
    virtual uint16_t Transmit(const APDU& apdu, CK_BYTE_PTR answer, CK_ULONG_PTR answerLen,
                              const CK_BYTE* key, CK_ULONG keyLen, CK_ULONG mode,
                              CK_ULONG timeoutMs) = 0;
    virtual bool CheckKernelVersion();
    virtual CK_RV ParseDeviceEndpoint(struct usb_device* device);
    virtual CK_RV ClaimInterface(usb_dev_handle* handle);
    virtual CK_RV ReleaseInterface(usb_dev_handle* handle);

    // Whether the token keeps an RSA key of that modulus size written to it:
    // the writers ask before any command, a size it would refuse is never sent.
    bool KeepsRsaKeyBits(CK_ULONG modulusBits) const
    {
        return m_keepsRsaBits == nullptr || m_keepsRsaBits(modulusBits);
    }
    // True when the type is in the mechanism table with CKF_HW.
    bool IsHWMechanism(CK_MECHANISM_TYPE type) const;
    // The 16-byte token PIN of a PIN: its MD5 digest with every 0xFF byte turned
    // into 0xFE. Empty for a NULL PIN. The caller wipes it after use.
    std::vector<CK_BYTE> GetPKIPin(const CK_BYTE* pin, CK_ULONG pinLen);

    // Whether a kernel release needs the interface claimed around every lock.
    static bool KernelClaimsPerLock(const char* release);

    // Pseudo status words of Transmit.
    static const uint16_t kSwExchangeFailed = 0xFFFF;
    static const uint16_t kSwAnswerTooLong = 0xFFFD;
    static const uint16_t kSwNoSecureForm = 0xFFFE;

    CTokenBase(const CTokenBase&) = delete;
    CTokenBase& operator=(const CTokenBase&) = delete;

protected:
    CDeviceServices* m_pSlot;   // the owning slot's services, not owned
    CK_TOKEN_INFO m_tokenInfo;  // only its flags are used: the token PIN flags
    CK_BYTE m_cachedPin[16];
    std::string m_strLinkName;  // "%s:%s": device file name, bus directory name
    MechanismTable m_mechanisms;
    Thread m_thread;        // neither driver starts it
    uint8_t m_keyCapacity;  // 0 = not probed
    uint64_t m_lockCount;
    uint64_t m_unlockCount;
    CDeviceLock m_deviceLock;   // named by the link name alone, opened at connection
    usb_dev_handle* m_hDevice;  // NULL while not connected
    bool m_bClaimInterface;
    uint64_t m_epIn;   // bulk IN endpoint address, 0 = none
    uint64_t m_epOut;  // bulk OUT endpoint address, 0 = none
    // The family's RSA key sizes, set by its driver (not a virtual slot: the
    // table's order is fixed); NULL keeps any size.
    bool (*m_keepsRsaBits)(CK_ULONG bits) = nullptr;

private:
    // The rest of LockToken after the device lock's answer rc.
    CK_RV im_TakeDeviceLock(int rc, bool* timedOut);
};

// Gives the device lock back when the scope ends; a NULL driver holds nothing.
class TokenUnlockGuard {
public:
    explicit TokenUnlockGuard(CTokenBase* token) : m_pToken(token) {}
    ~TokenUnlockGuard()
    {
        if (m_pToken)
            m_pToken->UnlockToken();
    }

    TokenUnlockGuard(const TokenUnlockGuard&) = delete;
    TokenUnlockGuard& operator=(const TokenUnlockGuard&) = delete;

private:
    CTokenBase* m_pToken;
};
