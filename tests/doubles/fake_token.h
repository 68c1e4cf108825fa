// A token driver for tests: implements every slot of CTokenBase, answers from
// values the test sets and records what the base asked of it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TokenBase.h"

namespace zr_test {

// Public fields steer the answers of the few operations tests exercise and record what those
// operations were given. They are read at each call, so a test may change them between calls.
// Every other override answers a fixed code and ignores its arguments.
class CFakeToken : public CTokenBase {
public:
    CFakeToken(CDeviceServices* slot, const std::string& linkName)
        : CTokenBase(slot, linkName, false)
    {
    }

    // Steering.
    std::vector<CK_BYTE> atr = std::vector<CK_BYTE>(17, 0x3B);
    // Lets GetAtr report a length other than the bytes it wrote, for example 40 while only the 17
    // default bytes were copied.
    CK_ULONG atrLenReported = 0;  // when non-zero, GetAtr reports this length instead
    // Any value other than CKR_OK makes GetAtr fail before it touches out or *len.
    CK_RV atrResult = CKR_OK;
    // Copied whole, 8 bytes, by GetSerialNumber, so the caller's buffer must hold 8.
    CK_BYTE serial[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CK_RV serialResult = CKR_OK;
    CK_RV cosResult = CKR_OK;
    // Status word returned by every Transmit, whatever was sent and whether or not the answer fit.
    uint16_t transmitSw = 0x9000;
    std::vector<CK_BYTE> transmitAnswer;
    // ~0UL means unset; any other value, 0 included, replaces the copied length in *answerLen.
    CK_ULONG transmitLenReported = ~0UL;  // when set, Transmit reports this length
    CK_RV eraseResult = CKR_OK;

    // Records.
    std::vector<APDU> sent;
    // Parallel to sent: entry i holds the timeout of the i-th APDU.
    std::vector<CK_ULONG> sentTimeouts;
    // The PIN bytes of each EraseFileSystem call, in call order.
    std::vector<std::vector<CK_BYTE>> erasedWith;

    // The protected state, for the tests.
    uint64_t LockCount() const { return m_lockCount; }
    // These accessors expose CTokenBase's protected state so tests can check what base-class code
    // did with it.
    uint64_t UnlockCount() const { return m_unlockCount; }
    uint64_t EpIn() const { return m_epIn; }
    uint64_t EpOut() const { return m_epOut; }
    bool ClaimsPerLock() const { return m_bClaimInterface; }
    usb_dev_handle* Device() const { return m_hDevice; }
    // Mechanisms and CachedPin give mutable access, so a test can seed the mechanism table or the
    // cached PIN before calling base code.
    MechanismTable& Mechanisms() { return m_mechanisms; }
    CK_BYTE* CachedPin() { return m_cachedPin; }
    // Overwrites only the flags of the cached token info and leaves its other fields as they are.
    void SetTokenFlags(CK_FLAGS flags) { m_tokenInfo.flags = flags; }

    // Connection opens the device lock, as the drivers do, on a stand-in node
    // of the link name (FakeNodePath).
    CK_RV ConnectToken_Linux() override
    {
        // A result of 0 from Open counts as success; any other result becomes CKR_DEVICE_ERROR, so
        // a node that cannot be opened fails the connection.
        return m_deviceLock.Open(FakeNodePath(m_strLinkName)) == 0 ? CKR_OK : CKR_DEVICE_ERROR;
    }

    // A regular file per link name in a directory of this process, made on
    // first use (children of fork share it), open to the owner for writing.
    static std::string FakeNodePath(const std::string& linkName)
    {
        // Made once per process by the static initialiser; if mkdtemp fails, the files go straight
        // into /tmp.
        static const std::string dir = [] {
            char tmpl[] = "/tmp/zr-fake-nodes-XXXXXX";
            const char* made = mkdtemp(tmpl);
            return std::string(made ? made : "/tmp");
        }();
        std::string name = linkName;
        // Slashes become underscores so the link name stays a single file in dir, for example
        // "bus/001/004" becomes "bus_001_004".
        for (char& c : name)
            if (c == '/')
                c = '_';
        const std::string path = dir + "/" + name;
        // Creates the file if it is absent and closes the descriptor at once. A failed open is
        // ignored and the path is still returned, so the failure shows up in the later Open.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd != -1)
            close(fd);
        return path;
    }
    CK_RV DisConnectToken_Linux() override
    {
        // Close is called whether or not the connection succeeded, and the result is always
        // CKR_OK.
        m_deviceLock.Close();
        return CKR_OK;
    }

    CK_RV GetAtr(CK_BYTE_PTR out, CK_ULONG_PTR len) override
    {
        if (atrResult != CKR_OK)
            return atrResult;
        // Copies at most *len bytes: with 17 ATR bytes and *len of 10, 10 bytes are copied and
        // *len becomes 10 unless atrLenReported is set.
        size_t n = atr.size() < *len ? atr.size() : *len;
        memcpy(out, atr.data(), n);
        *len = atrLenReported ? atrLenReported : n;
        return CKR_OK;
    }
    CK_RV GetSerialNumber(CK_BYTE_PTR out) override
    {
        // out is written only on success; on failure it stays as the caller gave it.
        if (serialResult == CKR_OK)
            memcpy(out, serial, sizeof serial);
        return serialResult;
    }
    CK_RV GetCOSVersion(CK_BYTE_PTR, const CK_BYTE*, CK_ULONG) override { return cosResult; }
    uint16_t Transmit(const APDU& apdu, CK_BYTE_PTR answer, CK_ULONG_PTR answerLen, const CK_BYTE*,
                      CK_ULONG, CK_ULONG, CK_ULONG timeoutMs) override
    {
        // Every call is recorded, whatever the answer and the buffer size.
        sent.push_back(apdu);
        sentTimeouts.push_back(timeoutMs);
        // Copies the smaller of the programmed answer and the buffer: a 4-byte answer into a
        // 256-byte buffer copies 4 and sets *answerLen to 4. The n check skips memcpy when there
        // is nothing to copy.
        size_t n = transmitAnswer.size() < *answerLen ? transmitAnswer.size() : *answerLen;
        if (n)
            memcpy(answer, transmitAnswer.data(), n);
        *answerLen = transmitLenReported != ~0UL ? transmitLenReported : n;
        return transmitSw;
    }
    CK_RV EraseFileSystem(const CK_BYTE* pin, CK_ULONG len) override
    {
        // pin must point to len readable bytes; a len of 0 records an empty vector.
        erasedWith.emplace_back(pin, pin + len);
        return eraseResult;
    }

    // Everything else answers as a token without the feature would.
    CK_RV SeedRandom(const CK_BYTE*, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GenerateRandom(CK_BYTE_PTR, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV LowLevelPKIInit(AUX_INIT_PARAM*, CK_BYTE_PTR) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // Fails with CKR_DEVICE_ERROR, unlike the unsupported operations around it, so a test sees
    // application selection fail as a device error.
    CK_RV SelectPKIApp(const CK_BYTE*, CK_ULONG) override { return CKR_DEVICE_ERROR; }
    CK_RV VerifyPIN(CK_ULONG, CK_USER_TYPE, const CK_BYTE*, CK_ULONG, uint16_t*) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV ReloadUserPin(CK_BYTE_PTR, const CK_BYTE*, CK_ULONG) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV _ReloadUserPin(const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV ChangePIN(CK_USER_TYPE, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG,
                    uint16_t*) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV GetPinInfo(AUX_PIN_INFO*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    // Answers 0 for every kind, and ProbeKeyCapacity answers 0 as well.
    CK_BYTE GetMaxKeyIndex(CK_ULONG) override { return 0; }
    CK_BYTE ProbeKeyCapacity() override { return 0; }
    CK_RV RSAGenerateKeyPair(CK_BYTE, CK_BYTE, CK_ULONG, const CK_BYTE*, CK_ULONG, CK_BYTE_PTR,
                             CK_ULONG_PTR) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV RSAWritePubKey(CK_BYTE, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // Like TestGuoMiMechanism and the other reserved operations, this answers CKR_OK without doing
    // anything, so base code that calls it goes on as after a success.
    CK_RV ReservedRSAKeyOp(CK_BYTE, CK_BYTE_PTR, CK_BYTE_PTR, CK_BYTE_PTR, CK_BYTE_PTR) override
    {
        return CKR_OK;
    }
    CK_RV RSAWritePrvKey(CK_BYTE, const CK_BYTE*, CK_ULONG, CK_ULONG, const CK_BYTE*,
                         const CK_BYTE*, const CK_BYTE*, const CK_BYTE*, const CK_BYTE*,
                         const CK_BYTE*, const CK_BYTE*) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV RSASign(CK_MECHANISM_PTR, CK_BYTE, CK_ULONG, const CK_BYTE*, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR, CK_BBOOL) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV RSAPrvRawCipher(CK_BYTE, const CK_BYTE*, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV RSAReadPubKey(CK_BYTE, CK_BYTE_PTR, CK_ULONG_PTR, CK_BYTE_PTR, CK_ULONG_PTR,
                        CK_BBOOL) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SM2GenerateKeyPair(CK_BYTE, CK_BYTE, void*, CK_BYTE_PTR, CK_ULONG_PTR) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SM2ReadPubKey(CK_BYTE, CK_BYTE_PTR, CK_ULONG_PTR, CK_BYTE_PTR, CK_ULONG_PTR) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SM2Verify(CK_BYTE, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SM2Encrypt(CK_BYTE, const void*, CK_BYTE_PTR, CK_ULONG, CK_ULONG_PTR) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SM2Decrypt(CK_BYTE, CK_BYTE_PTR, CK_ULONG, CK_ULONG_PTR) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SM2WritePubKey(CK_BYTE, const CK_BYTE*, CK_ULONG) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SM2WritePrvKey(CK_BYTE, const CK_BYTE*, CK_ULONG) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV SM3Init() override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV SM3Update(const CK_BYTE*, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV SM3Final(CK_BYTE_PTR, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetMechanismList(CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV GetTokenModel(CK_BYTE_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV TestGuoMiMechanism() override { return CKR_OK; }
    CK_RV GetOEM_ID(CK_BYTE_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV cmd_SSF33_ECB_OP(CK_ULONG, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_BYTE_PTR,
                           CK_ULONG, CK_BBOOL, CK_ULONG) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV cmd_SSF33_CBC_Encrypt(CK_ULONG, const CK_BYTE*, CK_ULONG, CK_BYTE_PTR, const CK_BYTE*,
                                CK_BYTE_PTR, CK_ULONG) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV cmd_SSF33_CBC_Decrypt(CK_ULONG, const CK_BYTE*, CK_ULONG, CK_BYTE_PTR, const CK_BYTE*,
                                CK_BYTE_PTR, CK_ULONG) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV cmd_SCB2_ECB_OP(CK_ULONG, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_BYTE_PTR, CK_ULONG,
                          CK_BBOOL, CK_ULONG) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV cmd_SCB2_CBC_Encrypt(CK_ULONG, const CK_BYTE*, CK_ULONG, CK_BYTE_PTR, const CK_BYTE*,
                               CK_BYTE_PTR, CK_ULONG) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV cmd_SCB2_CBC_Decrypt(CK_ULONG, const CK_BYTE*, CK_ULONG, CK_BYTE_PTR, const CK_BYTE*,
                               CK_BYTE_PTR, CK_ULONG) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV ReservedTokenOp() override { return CKR_OK; }
    CK_RV cmdReadBinary(CK_ULONG, CK_BYTE_PTR, CK_ULONG, CK_ULONG) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV cmdWriteBinary(CK_ULONG, CK_ULONG, const CK_BYTE*, CK_ULONG) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV cmdGetFileSize(CK_ULONG, CK_ULONG_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV cmdSelectFile(CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV ReservedFileOp(CK_ULONG) override { return CKR_OK; }
    CK_RV ReservedDeviceOp() override { return CKR_OK; }
    CK_RV cmdWriteVendorRecord(const CK_BYTE*, const CK_BYTE*, CK_BYTE) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // Every object index maps to the same file id.
    CK_ULONG GetObjectFileId(CK_ULONG) override { return 0xFFFF; }
    CK_RV cmd_SSF33_CBC_OP(CK_ULONG, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_BYTE_PTR,
                           CK_ULONG, CK_BBOOL) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV im_SSF33_CipherWithKey(CK_ULONG, CK_MECHANISM_TYPE, const CK_BYTE*, CK_ULONG,
                                 const CK_BYTE*, CK_BYTE_PTR, CK_ULONG, CK_BBOOL, CK_ULONG) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV cmd_SCB2_CBC_OP(CK_ULONG, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_BYTE_PTR, CK_ULONG,
                          CK_BBOOL) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV im_SCB2_CipherWithKey(CK_ULONG, CK_MECHANISM_TYPE, const CK_BYTE*, CK_ULONG,
                                const CK_BYTE*, CK_BYTE_PTR, CK_ULONG, CK_BBOOL, CK_ULONG) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV WriteSymKey(CK_ULONG, CK_ULONG, const CK_BYTE*, CK_ULONG) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV cmdSymCipher(CK_ULONG, CK_MECHANISM_TYPE, const CK_BYTE*, CK_BYTE_PTR, CK_ULONG,
                       CK_BBOOL) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // Fails without writing the count, like the other unsupported operations.
    CK_RV cmdGetPinErrCount(CK_ULONG, CK_BYTE_PTR) override { return CKR_FUNCTION_NOT_SUPPORTED; }
};

}  // namespace zr_test
