// A small SKF client of our own, written as third-party callers write theirs:
// it loads the library with dlopen and finds every function with dlsym, with
// nothing of the library linked in.
//
//   skf_client LIBRARY sequence DEVICES PIN [CERT.der [EXCH.der SOPIN KEY SM3Z]]
//       waits until DEVICES devices are listed, then runs the whole sequence on each;
//       CERT.der and EXCH.der are imported as the signature and exchange
//       certificates, SOPIN unblocks the user PIN after wrong PINs lock it, KEY
//       is the hex X || Y of an SM2 point and SM3Z the hex SM3 of "abc" with the
//       Z of that point and the identity 1234567812345678
//   skf_client LIBRARY createfile DEVICE NAME SIZE
//   skf_client LIBRARY writefile DEVICE NAME OFFSET HEX
//   skf_client LIBRARY readfile DEVICE NAME OFFSET SIZE      prints the bytes in hex
//   skf_client LIBRARY sm2sign SERIAL PIN CONTAINER DATA PUB.der SIG.der
//       connects, authenticates the device, makes the container and an SM2
//       signature pair in it, signs the file DATA on the token (the PIN typed
//       into the prompt program) and checks the signature with SKF_ECCVerify;
//       writes the public key (SubjectPublicKeyInfo) and the signature (DER)
//   skf_client LIBRARY enumdev                                 prints the names of the devices, one a line
//   skf_client LIBRARY exportpub DEVICE CONTAINER SIGN
//       prints "key " and the hex of the container's signature (SIGN 1) or
//       exchange (0) public key blob, or "no key" when the container has none
//   skf_client LIBRARY rsasign DEVICE PIN CONTAINER HEX
//       prints "sig " and the hex of the container's RSA signature of the bytes
//       (the PIN typed into the prompt program)
//   skf_client LIBRARY changepin DEVICE OLD NEW                changes the user PIN: prints "rv "
//                                                             and SKF_ChangePIN's answer in hex
//   skf_client LIBRARY list DEVICE containers|files             prints "name " and each name of
//                                                             the list, one a line
//   skf_client LIBRARY remove DEVICE container|file NAME PIN  removes it (the user logged in)
//   skf_client LIBRARY lockdev DEVICE HOLD_MS MARKER          holds the device lock that long,
//                                                             creating the file MARKER once it has
//                                                             it and removing it before letting go
//
// Each step prints "ok STEP"; the first failure prints "FAIL STEP 0x..." and
// the client ends with status 1.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "zr_skf_functions.h"

namespace {

void* g_lib = nullptr;

template <typename F>
F* Resolve(const char* name)
{
    void* sym = dlsym(g_lib, name);
    if (!sym) {
        printf("FAIL dlsym %s\n", name);
        exit(1);
    }
    return reinterpret_cast<F*>(sym);
}

#define SKF(name) static auto* const name = Resolve<decltype(::name)>(#name)

void Check(const char* step, ULONG rv, ULONG want = SAR_OK)
{
    if (rv != want) {
        printf("FAIL %s 0x%08X\n", step, static_cast<unsigned>(rv));
        exit(1);
    }
    printf("ok %s\n", step);
}

void Require(const char* step, bool ok) { Check(step, ok ? SAR_OK : SAR_FAIL); }

std::vector<std::string> Multi(const std::vector<char>& list)
{
    std::vector<std::string> names;
    for (size_t at = 0; at < list.size() && list[at];) {
        names.emplace_back(&list[at]);
        at += names.back().size() + 1;
    }
    return names;
}

bool Has(const std::vector<std::string>& names, const std::string& name)
{
    for (const std::string& n : names)
        if (n == name)
            return true;
    return false;
}

std::vector<std::string> ListDevices()
{
    SKF(SKF_EnumDev);
    ULONG size = 0;
    Check("EnumDev size", SKF_EnumDev(TRUE, nullptr, &size));
    std::vector<char> list(size);
    Check("EnumDev", SKF_EnumDev(TRUE, list.data(), &size));
    return Multi(list);
}

std::string Hex(const BYTE* p, size_t n)
{
    std::string text;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", p[i]);
        text += two;
    }
    return text;
}

std::vector<BYTE> Bytes(const std::string& hex)
{
    std::vector<BYTE> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<BYTE>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

std::vector<BYTE> ReadAll(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the sequence is given besides the device.
struct Inputs {
    std::string pin;
    std::string soPin;                     // empty: no lock and unblock
    std::vector<BYTE> signCert, exchCert;  // empty: not imported
    std::vector<BYTE> zKey;                // X || Y, 64 bytes; empty: no SM3 with Z
    std::string zDigest;                   // SM3(Z || "abc") in hex
};

// The list of devices in a room one byte short of its size: the size is
// told back and nothing is written but the empty list at the start.
void EnumDevShortRoom()
{
    SKF(SKF_EnumDev);
    ULONG size = 0;
    Check("EnumDev size query", SKF_EnumDev(TRUE, nullptr, &size));
    Require("EnumDev size of a list", size > 2);
    std::vector<char> list(size + 8, 'x');
    ULONG room = size - 1;
    Check("EnumDev one byte short", SKF_EnumDev(TRUE, list.data(), &room), SAR_BUFFER_TOO_SMALL);
    Require("EnumDev size told back", room == size);
    Require("EnumDev nothing written past the room",
            list[0] == '\0' &&
                std::string(list.begin() + 1, list.end()) == std::string(list.size() - 1, 'x'));
}

// The lock counts: locked twice, it is still held after one unlock (another
// handle of the device waits in vain) and free after the second.
void LockTwice(DEVHANDLE dev, std::string name)
{
    SKF(SKF_ConnectDev);
    SKF(SKF_DisConnectDev);
    SKF(SKF_LockDev);
    SKF(SKF_UnlockDev);
    DEVHANDLE other = nullptr;
    Check("ConnectDev second handle", SKF_ConnectDev(&name[0], &other));
    // On another thread, as another holder.
    auto otherLocks = [other](ULONG ms) {
        return std::async(std::launch::async,
                          [other, ms] {
                              ULONG rv = SKF_LockDev(other, ms);
                              if (rv == SAR_OK)
                                  SKF_UnlockDev(other);
                              return rv;
                          })
            .get();
    };
    Check("LockDev", SKF_LockDev(dev, 5000));
    Check("LockDev again", SKF_LockDev(dev, 5000));
    Check("UnlockDev", SKF_UnlockDev(dev));
    Check("still locked after one unlock", otherLocks(100), SAR_TIMEOUTERR);
    Check("UnlockDev again", SKF_UnlockDev(dev));
    Check("free after the second unlock", otherLocks(3000));
    Check("DisConnectDev second handle", SKF_DisConnectDev(other));
}

// A wrong user PIN costs a try, the right one gives them back; a change to
// another PIN and back; then, given the SO PIN, wrong PINs down to the lock
// and an unblock with the SO PIN.
void PinSteps(HAPPLICATION app, const Inputs& in)
{
    SKF(SKF_VerifyPIN);
    SKF(SKF_GetPINInfo);
    SKF(SKF_ChangePIN);
    SKF(SKF_UnblockPIN);
    std::string right = in.pin, wrong = "11112222", fresh = "24681357";
    Require("step PINs differ from the PIN", right != wrong && right != fresh);
    auto left = [app](const char* step) {
        ULONG max = 0, tries = 0;
        BOOL def = 0;
        Check(step, SKF_GetPINInfo(app, USER_TYPE, &max, &tries, &def));
        return tries;
    };
    const ULONG max = left("GetPINInfo before");
    Require("PIN tries", max > 1);
    ULONG retry = 0;
    Check("VerifyPIN wrong", SKF_VerifyPIN(app, USER_TYPE, &wrong[0], &retry), SAR_PIN_INCORRECT);
    Require("VerifyPIN wrong count", retry == max - 1);
    Require("GetPINInfo one try less", left("GetPINInfo after a wrong PIN") == max - 1);
    Check("VerifyPIN right", SKF_VerifyPIN(app, USER_TYPE, &right[0], &retry));
    Require("tries given back", retry == max && left("GetPINInfo after the right PIN") == max);

    Check("ChangePIN", SKF_ChangePIN(app, USER_TYPE, &right[0], &fresh[0], &retry));
    Require("ChangePIN count", retry == max);
    Check("old PIN refused", SKF_VerifyPIN(app, USER_TYPE, &right[0], &retry), SAR_PIN_INCORRECT);
    Check("new PIN taken", SKF_VerifyPIN(app, USER_TYPE, &fresh[0], &retry));
    Check("ChangePIN back", SKF_ChangePIN(app, USER_TYPE, &fresh[0], &right[0], &retry));
    Check("PIN back", SKF_VerifyPIN(app, USER_TYPE, &right[0], &retry));
    if (in.soPin.empty())
        return;

    char step[64];
    for (ULONG i = 1; i < max; ++i) {
        snprintf(step, sizeof step, "wrong PIN %lu of %lu", static_cast<unsigned long>(i),
                 static_cast<unsigned long>(max));
        Check(step, SKF_VerifyPIN(app, USER_TYPE, &wrong[0], &retry), SAR_PIN_INCORRECT);
        Require("tries counted down", retry == max - i);
    }
    ULONG last = SKF_VerifyPIN(app, USER_TYPE, &wrong[0], &retry);
    Require("last wrong PIN locks",
            (last == SAR_PIN_LOCKED || last == SAR_PIN_INCORRECT) && retry == 0);
    Check("right PIN refused when locked", SKF_VerifyPIN(app, USER_TYPE, &right[0], &retry),
          SAR_PIN_LOCKED);
    Require("no tries left when locked", left("GetPINInfo locked") == 0);
    std::string so = in.soPin;
    Check("UnblockPIN", SKF_UnblockPIN(app, &so[0], &right[0], &retry));
    Require("all tries back when unblocked", left("GetPINInfo unblocked") == max);
    Check("VerifyPIN unblocked", SKF_VerifyPIN(app, USER_TYPE, &right[0], &retry));
    Require("VerifyPIN unblocked count", retry == max);
}

// SHA-1 and SHA-256 of "abc" against their known values; SM3 with a public
// key and identity against the value computed apart.
void DigestSteps(DEVHANDLE dev, const Inputs& in)
{
    SKF(SKF_DigestInit);
    SKF(SKF_Digest);
    BYTE abc[3] = {'a', 'b', 'c'};
    struct Case {
        const char* step;
        ULONG alg;
        const char* want;
    } cases[] = {
        {"SHA-1 example", SGD_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA-256 example", SGD_SHA256,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const Case& c : cases) {
        HANDLE hash = nullptr;
        BYTE digest[32];
        ULONG len = sizeof digest;
        Check((std::string("DigestInit for the ") + c.step).c_str(),
              SKF_DigestInit(dev, c.alg, nullptr, nullptr, 0, &hash));
        Check((std::string("Digest for the ") + c.step).c_str(),
              SKF_Digest(hash, abc, sizeof abc, digest, &len));
        Require(c.step, len <= sizeof digest && Hex(digest, len) == c.want);
    }
    if (in.zKey.size() != 64)
        return;
    ECCPUBLICKEYBLOB key;
    memset(&key, 0, sizeof key);
    key.BitLen = 256;
    memcpy(key.XCoordinate + 32, in.zKey.data(), 32);
    memcpy(key.YCoordinate + 32, in.zKey.data() + 32, 32);
    BYTE id[] = "1234567812345678";
    HANDLE hash = nullptr;
    BYTE digest[32];
    ULONG len = sizeof digest;
    Check("DigestInit SM3 with Z", SKF_DigestInit(dev, SGD_SM3, &key, id, 16, &hash));
    Check("Digest SM3 with Z", SKF_Digest(hash, abc, sizeof abc, digest, &len));
    Require("SM3 with Z", len == 32 && Hex(digest, 32) == in.zDigest);
}

// Two random strings of 32 bytes differ.
void RandomSteps(DEVHANDLE dev)
{
    SKF(SKF_GenRandom);
    BYTE one[32], two[32];
    Check("GenRandom 32", SKF_GenRandom(dev, one, sizeof one));
    Check("GenRandom 32 again", SKF_GenRandom(dev, two, sizeof two));
    Require("random strings differ", memcmp(one, two, sizeof one) != 0);
}

// Device authentication as the standard does it (SM4 ECB of a challenge under
// the authentication key), a digest, and session keys both ways: SM4 checked
// against the GM/T 0002 example, SM3 against the GM/T 0004 example.
void SymmetricSteps(DEVHANDLE dev, HCONTAINER ctn)
{
    SKF(SKF_GetDevInfo);
    SKF(SKF_GenRandom);
    SKF(SKF_SetSymmKey);
    SKF(SKF_EncryptInit);
    SKF(SKF_Encrypt);
    SKF(SKF_EncryptUpdate);
    SKF(SKF_EncryptFinal);
    SKF(SKF_DecryptInit);
    SKF(SKF_Decrypt);
    SKF(SKF_DevAuth);
    SKF(SKF_DigestInit);
    SKF(SKF_DigestUpdate);
    SKF(SKF_DigestFinal);
    SKF(SKF_Digest);
    SKF(SKF_CloseHandle);
    SKF(SKF_ImportSessionKey);

    DEVINFO info;
    Check("GetDevInfo auth algorithm", SKF_GetDevInfo(dev, &info));
    BYTE challenge[16] = {0};
    Check("GenRandom challenge", SKF_GenRandom(dev, challenge, 8));
    BYTE authKey[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                        '1', '2', '3', '4', '5', '6', '7', '8'};
    HANDLE key = nullptr;
    Check("SetSymmKey DevAuthAlgId", SKF_SetSymmKey(dev, authKey, info.DevAuthAlgId, &key));
    BLOCKCIPHERPARAM ecb;
    memset(&ecb, 0, sizeof ecb);
    Check("EncryptInit ECB", SKF_EncryptInit(key, ecb));
    BYTE auth[16];
    ULONG len = sizeof auth;
    Check("Encrypt challenge", SKF_Encrypt(key, challenge, sizeof challenge, auth, &len));
    Check("DevAuth with SM4", SKF_DevAuth(dev, auth, len));
    Check("CloseHandle", SKF_CloseHandle(key));

    const std::string example = "0123456789abcdeffedcba9876543210";
    std::vector<BYTE> sm4Key = Bytes(example);
    Check("SetSymmKey SM4", SKF_SetSymmKey(dev, sm4Key.data(), SGD_SM4_ECB, &key));
    Check("EncryptInit SM4", SKF_EncryptInit(key, ecb));
    BYTE block[16];
    len = sizeof block;
    Check("Encrypt SM4", SKF_Encrypt(key, sm4Key.data(), 16, block, &len));
    Require("SM4 example", len == 16 && Hex(block, 16) == "681edf34d206965e86b3e94f536e4246");

    // Padded CBC in pieces, then back in one call.
    BLOCKCIPHERPARAM cbc;
    memset(&cbc, 0, sizeof cbc);
    memcpy(cbc.IV, sm4Key.data(), 16);
    cbc.IVLen = 16;
    cbc.PaddingType = 1;
    Check("SetSymmKey SM4 CBC", SKF_SetSymmKey(dev, sm4Key.data(), SGD_SM4_CBC, &key));
    BYTE clear[37];
    for (size_t i = 0; i < sizeof clear; ++i)
        clear[i] = static_cast<BYTE>(i * 3);
    BYTE enc[64];
    ULONG encLen = sizeof enc;
    Check("EncryptInit SM4 CBC", SKF_EncryptInit(key, cbc));
    Check("EncryptUpdate", SKF_EncryptUpdate(key, clear, 20, enc, &encLen));
    ULONG part = sizeof enc - encLen;
    Check("EncryptUpdate rest",
          SKF_EncryptUpdate(key, clear + 20, sizeof clear - 20, enc + encLen, &part));
    encLen += part;
    ULONG last = sizeof enc - encLen;
    Check("EncryptFinal", SKF_EncryptFinal(key, enc + encLen, &last));
    encLen += last;
    Require("padded length", encLen == 48);
    BYTE back[64];
    len = sizeof back;
    Check("DecryptInit SM4 CBC", SKF_DecryptInit(key, cbc));
    Check("Decrypt SM4 CBC", SKF_Decrypt(key, enc, encLen, back, &len));
    Require("SM4 round trip", len == sizeof clear && memcmp(back, clear, len) == 0);

    HANDLE fixed = nullptr;
    BYTE wrapped[16] = {0};
    Check("ImportSessionKey",
          SKF_ImportSessionKey(ctn, SGD_SM1_ECB, wrapped, sizeof wrapped, &fixed));
    encLen = sizeof enc;
    Check("Encrypt session key", SKF_Encrypt(fixed, clear, 16, enc, &encLen));
    len = sizeof back;
    Check("Decrypt session key", SKF_Decrypt(fixed, enc, encLen, back, &len));
    Require("session key round trip", encLen == 24 && len == 16 && memcmp(back, clear, 16) == 0);

    HANDLE hash = nullptr;
    BYTE abc[3] = {'a', 'b', 'c'};
    BYTE digest[32];
    len = sizeof digest;
    Check("DigestInit SM3", SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash));
    Check("Digest", SKF_Digest(hash, abc, sizeof abc, digest, &len));
    const std::string sm3Abc = "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0";
    Require("SM3 example", len == 32 && Hex(digest, 32) == sm3Abc);
    Check("DigestInit SM3 again", SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash));
    Check("DigestUpdate", SKF_DigestUpdate(hash, abc, 1));
    Check("DigestUpdate rest", SKF_DigestUpdate(hash, abc + 1, 2));
    len = sizeof digest;
    Check("DigestFinal", SKF_DigestFinal(hash, digest, &len));
    Require("SM3 in pieces", len == 32 && Hex(digest, 32) == sm3Abc);
}

// Writes and reads at the first and the last byte of a file of 32 bytes; a
// read or a write past the end is refused and gives nothing.
void FileEdges(HAPPLICATION app, std::string name)
{
    SKF(SKF_WriteFile);
    SKF(SKF_ReadFile);
    BYTE first = 0xA1, lastByte = 0xB2, two[2] = {0xC3, 0xC4};
    Check("WriteFile at 0", SKF_WriteFile(app, &name[0], 0, &first, 1));
    Check("WriteFile at the last byte", SKF_WriteFile(app, &name[0], 31, &lastByte, 1));
    Check("WriteFile past the end", SKF_WriteFile(app, &name[0], 31, two, 2), SAR_FILEERR);
    BYTE back[4];
    ULONG got = sizeof back;
    Check("ReadFile at 0", SKF_ReadFile(app, &name[0], 0, 1, back, &got));
    Require("byte at 0", got == 1 && back[0] == first);
    memset(back, 0xEE, sizeof back);
    got = sizeof back;
    Check("ReadFile at the last byte", SKF_ReadFile(app, &name[0], 31, 4, back, &got));
    Require("last byte", got == 1 && back[0] == lastByte && back[1] == 0xEE);
    memset(back, 0xEE, sizeof back);
    got = sizeof back;
    Check("ReadFile past the end", SKF_ReadFile(app, &name[0], 33, 1, back, &got), SAR_FILEERR);
    Require("nothing read past the end", back[0] == 0xEE);
}

void Sequence(const std::string& device, const Inputs& in)
{
    SKF(SKF_ConnectDev);
    SKF(SKF_DisConnectDev);
    SKF(SKF_GetDevState);
    SKF(SKF_GetDevInfo);
    SKF(SKF_GenRandom);
    SKF(SKF_DevAuth);
    SKF(SKF_EnumApplication);
    SKF(SKF_OpenApplication);
    SKF(SKF_CloseApplication);
    SKF(SKF_VerifyPIN);
    SKF(SKF_GetPINInfo);
    SKF(SKF_ClearSecureState);
    SKF(SKF_CreateContainer);
    SKF(SKF_EnumContainer);
    SKF(SKF_OpenContainer);
    SKF(SKF_GetContainerType);
    SKF(SKF_CloseContainer);
    SKF(SKF_DeleteContainer);
    SKF(SKF_ImportCertificate);
    SKF(SKF_ExportCertificate);
    SKF(SKF_CreateFile);
    SKF(SKF_WriteFile);
    SKF(SKF_ReadFile);
    SKF(SKF_GetFileInfo);
    SKF(SKF_EnumFiles);
    SKF(SKF_DeleteFile);

    printf("device %s\n", device.c_str());
    std::string name = device;
    ULONG state = 0;
    Check("GetDevState", SKF_GetDevState(&name[0], &state));
    Require("device present", state == DEV_PRESENT_STATE);
    DEVHANDLE dev = nullptr;
    Check("ConnectDev", SKF_ConnectDev(&name[0], &dev));
    DEVINFO info;
    Check("GetDevInfo", SKF_GetDevInfo(dev, &info));
    printf("serial %.16s label %.31s auth 0x%X\n", info.SerialNumber, info.Label,
           static_cast<unsigned>(info.DevAuthAlgId));
    BYTE random[16];
    Check("GenRandom", SKF_GenRandom(dev, random, sizeof random));
    Check("DevAuth", SKF_DevAuth(dev, random, sizeof random));
    LockTwice(dev, device);
    RandomSteps(dev);
    DigestSteps(dev, in);

    ULONG size = 0;
    Check("EnumApplication size", SKF_EnumApplication(dev, nullptr, &size));
    std::vector<char> apps(size);
    Check("EnumApplication", SKF_EnumApplication(dev, apps.data(), &size));
    Require("one application", Multi(apps).size() == 1);
    HAPPLICATION app = nullptr;
    Check("OpenApplication", SKF_OpenApplication(dev, apps.data(), &app));
    ULONG retry = 0;
    std::string userPin = in.pin;
    Check("VerifyPIN", SKF_VerifyPIN(app, USER_TYPE, &userPin[0], &retry));
    ULONG max = 0, left = 0;
    BOOL def = 0;
    Check("GetPINInfo", SKF_GetPINInfo(app, USER_TYPE, &max, &left, &def));
    Require("tries left", left == max && max > 0);
    PinSteps(app, in);

    std::string ctnName = "client-ctn";
    HCONTAINER ctn = nullptr;
    Check("CreateContainer", SKF_CreateContainer(app, &ctnName[0], &ctn));
    size = 0;
    Check("EnumContainer size", SKF_EnumContainer(app, nullptr, &size));
    std::vector<char> ctns(size);
    Check("EnumContainer", SKF_EnumContainer(app, ctns.data(), &size));
    Require("container listed", Has(Multi(ctns), ctnName));
    HCONTAINER opened = nullptr;
    Check("OpenContainer", SKF_OpenContainer(app, &ctnName[0], &opened));
    Require("same container", opened == ctn);
    ULONG type = 9;
    Check("GetContainerType", SKF_GetContainerType(opened, &type));
    Require("empty container", type == 0);
    SymmetricSteps(dev, opened);
    // The certificate of a usage, exported.
    auto exported = [opened](BOOL sign) {
        ULONG len = 0;
        Check("ExportCertificate size", SKF_ExportCertificate(opened, sign, nullptr, &len));
        std::vector<BYTE> out(len);
        Check("ExportCertificate", SKF_ExportCertificate(opened, sign, out.data(), &len));
        out.resize(len);
        return out;
    };
    if (!in.signCert.empty()) {
        std::vector<BYTE> cert(in.signCert);
        Check("ImportCertificate",
              SKF_ImportCertificate(opened, TRUE, cert.data(), static_cast<ULONG>(cert.size())));
        Require("certificate byte for byte", exported(TRUE) == in.signCert);
        ULONG len = 0;
        Check("no exchange certificate", SKF_ExportCertificate(opened, FALSE, nullptr, &len),
              SAR_OBJERR);
    }
    if (!in.exchCert.empty()) {
        std::vector<BYTE> cert(in.exchCert);
        Check("ImportCertificate exchange",
              SKF_ImportCertificate(opened, FALSE, cert.data(), static_cast<ULONG>(cert.size())));
        Require("exchange certificate byte for byte", exported(FALSE) == in.exchCert);
        Require("signature certificate kept", exported(TRUE) == in.signCert);
    }
    Check("CloseContainer", SKF_CloseContainer(opened));

    std::string fileName = "client-file";
    Check("CreateFile",
          SKF_CreateFile(app, &fileName[0], 32, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
    BYTE data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Check("WriteFile", SKF_WriteFile(app, &fileName[0], 4, data, sizeof data));
    BYTE back[32];
    ULONG got = sizeof back;
    Check("ReadFile", SKF_ReadFile(app, &fileName[0], 0, sizeof back, back, &got));
    Require("file content",
            got == 32 && memcmp(back + 4, data, sizeof data) == 0 && back[0] == 0 && back[12] == 0);
    FILEATTRIBUTE attr;
    Check("GetFileInfo", SKF_GetFileInfo(app, &fileName[0], &attr));
    Require("file attributes", attr.FileSize == 32 && attr.ReadRights == SECURE_ANYONE_ACCOUNT &&
                                   attr.WriteRights == SECURE_USER_ACCOUNT);
    size = 0;
    Check("EnumFiles size", SKF_EnumFiles(app, nullptr, &size));
    std::vector<char> files(size);
    Check("EnumFiles", SKF_EnumFiles(app, files.data(), &size));
    Require("file listed", Has(Multi(files), fileName));
    FileEdges(app, fileName);
    Check("DeleteFile", SKF_DeleteFile(app, &fileName[0]));
    size = 0;
    Check("EnumFiles after delete size", SKF_EnumFiles(app, nullptr, &size));
    files.assign(size, 0);
    Check("EnumFiles after delete", SKF_EnumFiles(app, files.data(), &size));
    Require("file no longer listed", !Has(Multi(files), fileName));
    Check("DeleteFile again", SKF_DeleteFile(app, &fileName[0]), SAR_FILE_NOT_EXIST);
    Check("DeleteContainer", SKF_DeleteContainer(app, &ctnName[0]));
    Check("ClearSecureState", SKF_ClearSecureState(app));
    Check("CloseApplication", SKF_CloseApplication(app));
    Check("DisConnectDev", SKF_DisConnectDev(dev));
}

// The application of a named device, connected.
HAPPLICATION Open(const char* device, DEVHANDLE* dev)
{
    SKF(SKF_ConnectDev);
    SKF(SKF_OpenApplication);
    std::string name = device;
    Check("ConnectDev", SKF_ConnectDev(&name[0], dev));
    HAPPLICATION app = nullptr;
    Check("OpenApplication", SKF_OpenApplication(*dev, const_cast<char*>("ZRBank_APP"), &app));
    return app;
}

// DER of a positive INTEGER from 32 big-endian bytes.
std::vector<BYTE> DerInteger(const BYTE* v)
{
    size_t skip = 0;
    while (skip < 31 && v[skip] == 0)
        ++skip;
    std::vector<BYTE> body(v + skip, v + 32);
    if (body[0] & 0x80)
        body.insert(body.begin(), 0);
    std::vector<BYTE> out = {0x02, static_cast<BYTE>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void WriteFile(const char* path, const std::vector<BYTE>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// The SKF road of an SM2 signature, as a third-party signing program takes it.
void Sm2Sign(char** arg)
{
    SKF(SKF_GenRandom);
    SKF(SKF_DevAuth);
    SKF(SKF_VerifyPIN);
    SKF(SKF_CreateContainer);
    SKF(SKF_GenECCKeyPair);
    SKF(SKF_ExportPublicKey);
    SKF(SKF_ECCSignData);
    SKF(SKF_ECCVerify);
    SKF(SKF_CloseContainer);
    SKF(SKF_ConnectDev);
    SKF(SKF_GetDevInfo);
    SKF(SKF_DisConnectDev);
    // The device of the token with that serial number.
    std::string device;
    for (std::string& name : ListDevices()) {
        DEVHANDLE probe = nullptr;
        DEVINFO info;
        if (SKF_ConnectDev(&name[0], &probe) != SAR_OK)
            continue;
        if (SKF_GetDevInfo(probe, &info) == SAR_OK &&
            strncmp(info.SerialNumber, arg[0], sizeof info.SerialNumber) == 0)
            device = name;
        SKF_DisConnectDev(probe);
    }
    Require("device of the serial", !device.empty());
    printf("device %s\n", device.c_str());
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = Open(device.c_str(), &dev);
    BYTE random[16];
    Check("GenRandom", SKF_GenRandom(dev, random, sizeof random));
    Check("DevAuth", SKF_DevAuth(dev, random, sizeof random));
    ULONG retry = 0;
    Check("VerifyPIN", SKF_VerifyPIN(app, USER_TYPE, arg[1], &retry));
    HCONTAINER ctn = nullptr;
    Check("CreateContainer", SKF_CreateContainer(app, arg[2], &ctn));
    ECCPUBLICKEYBLOB made;
    Check("GenECCKeyPair", SKF_GenECCKeyPair(ctn, SGD_SM2_1, &made));
    ECCPUBLICKEYBLOB pub;
    ULONG len = sizeof pub;
    Check("ExportPublicKey", SKF_ExportPublicKey(ctn, TRUE, reinterpret_cast<BYTE*>(&pub), &len));
    Require("exported key is the generated one",
            len == sizeof pub && memcmp(&pub, &made, sizeof pub) == 0);
    std::ifstream in(arg[3], std::ios::binary);
    std::vector<BYTE> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ECCSIGNATUREBLOB sig;
    printf("signing %zu bytes: type the PIN\n", data.size());
    // The message itself: the token side hashes it with Z.
    Check("ECCSignData", SKF_ECCSignData(ctn, data.data(), static_cast<ULONG>(data.size()), &sig));
    Check("ECCVerify",
          SKF_ECCVerify(dev, &pub, data.data(), static_cast<ULONG>(data.size()), &sig));
    Check("CloseContainer", SKF_CloseContainer(ctn));

    // SubjectPublicKeyInfo of an SM2 key: id-ecPublicKey with the SM2 curve.
    std::vector<BYTE> spki = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                              0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                              0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};
    spki.insert(spki.end(), pub.XCoordinate + 32, pub.XCoordinate + 64);
    spki.insert(spki.end(), pub.YCoordinate + 32, pub.YCoordinate + 64);
    WriteFile(arg[4], spki);
    std::vector<BYTE> r = DerInteger(sig.r + 32), s = DerInteger(sig.s + 32);
    std::vector<BYTE> der = {0x30, static_cast<BYTE>(r.size() + s.size())};
    der.insert(der.end(), r.begin(), r.end());
    der.insert(der.end(), s.begin(), s.end());
    WriteFile(arg[5], der);
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3) {
        fprintf(stderr, "usage: skf_client LIBRARY sequence|createfile|writefile|readfile ...\n");
        return 2;
    }
    g_lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!g_lib) {
        printf("FAIL dlopen %s\n", dlerror());
        return 1;
    }
    const std::string command = argv[2];
    if (command == "enumdev" && argc == 3) {
        SKF(SKF_EnumDev);
        ULONG size = 0;
        Check("EnumDev", SKF_EnumDev(TRUE, nullptr, &size));
        std::vector<char> list(size + 1, '\0');
        Check("EnumDev", SKF_EnumDev(TRUE, list.data(), &size));
        for (const char* at = list.data(); *at; at += strlen(at) + 1)
            printf("%s\n", at);
        return 0;
    }
    if (command == "sequence" && (argc == 5 || argc == 6 || argc == 10)) {
        const size_t want = strtoul(argv[3], nullptr, 10);
        Inputs in;
        in.pin = argv[4];
        if (argc >= 6) {
            in.signCert = ReadAll(argv[5]);
            Require("certificate file read", !in.signCert.empty());
        }
        if (argc == 10) {
            in.exchCert = ReadAll(argv[6]);
            Require("exchange certificate file read", !in.exchCert.empty());
            in.soPin = argv[7];
            in.zKey = Bytes(argv[8]);
            in.zDigest = argv[9];
            Require("SM2 point of 64 bytes", in.zKey.size() == 64);
        }
        std::vector<std::string> devices = ListDevices();
        for (int i = 0; i < 1000 && devices.size() < want; ++i) {
            usleep(20000);
            devices = ListDevices();
        }
        Require("devices listed", devices.size() >= want);
        EnumDevShortRoom();
        for (const std::string& d : devices)
            Sequence(d, in);
        printf("done\n");
        return 0;
    }
    SKF(SKF_CreateFile);
    SKF(SKF_WriteFile);
    SKF(SKF_ReadFile);
    SKF(SKF_DisConnectDev);
    DEVHANDLE dev = nullptr;
    if (command == "createfile" && argc == 6) {
        HAPPLICATION app = Open(argv[3], &dev);
        Check("CreateFile", SKF_CreateFile(app, argv[4], strtoul(argv[5], nullptr, 10),
                                           SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT));
    } else if (command == "writefile" && argc == 7) {
        HAPPLICATION app = Open(argv[3], &dev);
        std::vector<BYTE> data = Bytes(argv[6]);
        Check("WriteFile", SKF_WriteFile(app, argv[4], strtoul(argv[5], nullptr, 10), data.data(),
                                         static_cast<ULONG>(data.size())));
    } else if (command == "readfile" && argc == 7) {
        HAPPLICATION app = Open(argv[3], &dev);
        std::vector<BYTE> data(strtoul(argv[6], nullptr, 10));
        ULONG got = static_cast<ULONG>(data.size());
        Check("ReadFile", SKF_ReadFile(app, argv[4], strtoul(argv[5], nullptr, 10),
                                       static_cast<ULONG>(data.size()), data.data(), &got));
        printf("data %s\n", Hex(data.data(), got).c_str());
    } else if (command == "exportpub" && argc == 6) {
        SKF(SKF_OpenContainer);
        SKF(SKF_ExportPublicKey);
        SKF(SKF_CloseContainer);
        HAPPLICATION app = Open(argv[3], &dev);
        HCONTAINER ctn = nullptr;
        std::string name = argv[4];
        Check("OpenContainer", SKF_OpenContainer(app, &name[0], &ctn));
        BYTE blob[sizeof(RSAPUBLICKEYBLOB) + sizeof(ECCPUBLICKEYBLOB)];
        ULONG len = sizeof blob;
        if (SKF_ExportPublicKey(ctn, strtoul(argv[5], nullptr, 10) != 0, blob, &len) == SAR_OK)
            printf("key %s\n", Hex(blob, len).c_str());
        else
            printf("no key\n");
        SKF_CloseContainer(ctn);
    } else if (command == "rsasign" && argc == 7) {
        SKF(SKF_VerifyPIN);
        SKF(SKF_OpenContainer);
        SKF(SKF_RSASignData);
        SKF(SKF_CloseContainer);
        HAPPLICATION app = Open(argv[3], &dev);
        ULONG left = 0;
        Check("VerifyPIN", SKF_VerifyPIN(app, USER_TYPE, argv[4], &left));
        HCONTAINER ctn = nullptr;
        std::string name = argv[5];
        Check("OpenContainer", SKF_OpenContainer(app, &name[0], &ctn));
        std::vector<BYTE> data = Bytes(argv[6]);
        BYTE sig[512];
        ULONG len = sizeof sig;
        Check("RSASignData",
              SKF_RSASignData(ctn, data.data(), static_cast<ULONG>(data.size()), sig, &len));
        printf("sig %s\n", Hex(sig, len).c_str());
        SKF_CloseContainer(ctn);
    } else if (command == "changepin" && argc == 6) {
        SKF(SKF_ChangePIN);
        HAPPLICATION app = Open(argv[3], &dev);
        ULONG left = 0;
        const ULONG rv = SKF_ChangePIN(app, USER_TYPE, argv[4], argv[5], &left);
        printf("rv %lx\n", static_cast<unsigned long>(rv));
    } else if (command == "sm2sign" && argc == 9) {
        Sm2Sign(argv + 3);
    } else if (command == "list" && argc == 5) {
        SKF(SKF_EnumContainer);
        SKF(SKF_EnumFiles);
        HAPPLICATION app = Open(argv[3], &dev);
        const bool files = std::string(argv[4]) == "files";
        auto* list = files ? SKF_EnumFiles : SKF_EnumContainer;
        ULONG size = 0;
        Check("list size", list(app, nullptr, &size));
        std::vector<char> names(size);
        Check("list", list(app, names.data(), &size));
        names.resize(size);
        for (const std::string& n : Multi(names))
            printf("name %s\n", n.c_str());
    } else if (command == "remove" && argc == 7) {
        SKF(SKF_VerifyPIN);
        SKF(SKF_DeleteContainer);
        SKF(SKF_DeleteFile);
        HAPPLICATION app = Open(argv[3], &dev);
        ULONG left = 0;
        Check("VerifyPIN", SKF_VerifyPIN(app, USER_TYPE, argv[6], &left));
        if (std::string(argv[4]) == "file")
            Check("DeleteFile", SKF_DeleteFile(app, argv[5]));
        else
            Check("DeleteContainer", SKF_DeleteContainer(app, argv[5]));
    } else if (command == "lockdev" && argc == 6) {
        SKF(SKF_LockDev);
        SKF(SKF_UnlockDev);
        Open(argv[3], &dev);
        Check("LockDev", SKF_LockDev(dev, 5000));
        std::ofstream(argv[5]) << "held\n";
        usleep(static_cast<useconds_t>(strtoul(argv[4], nullptr, 10)) * 1000);
        unlink(argv[5]);  // gone before the device is: a waiter sees the order
        Check("UnlockDev", SKF_UnlockDev(dev));
    } else {
        fprintf(stderr, "skf_client: bad command\n");
        return 2;
    }
    SKF_DisConnectDev(dev);
    return 0;
}
