// Container and key handles that were never given out, or no longer are: a
// closed container's handle, a device handle passed as a container, made-up
// values. Every container and key function answers SAR_INVALIDHANDLEERR for
// them and reaches no container; a container opened again works.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "skf_sim.h"

using namespace skftest;

namespace {

typedef std::vector<BYTE> Bytes;
const bool kRegistered = RegisterSim();

// A caller's 1024-bit RSA public key: the export only enciphers under it,
// so any odd modulus of its whole length will do.
RSAPUBLICKEYBLOB CallerBlob()
{
    RSAPUBLICKEYBLOB blob;
    memset(&blob, 0, sizeof blob);
    blob.AlgID = SGD_RSA;
    blob.BitLen = 1024;
    memset(blob.Modulus + sizeof blob.Modulus - 128, 0xFF, 128);
    const BYTE e[4] = {0x00, 0x01, 0x00, 0x01};
    memcpy(blob.PublicExponent, e, sizeof e);
    return blob;
}

class SkfHandles : public ContainerTest {
protected:
    SkfHandles() : ContainerTest("handles-") {}

    // Each container function on a handle; the answer.
    std::vector<std::pair<const char*, std::function<ULONG(HCONTAINER)>>> ContainerCalls()
    {
        return {
            {"RSAExportSessionKey",
             [this](HCONTAINER h) {
                 Bytes out(256);
                 ULONG len = static_cast<ULONG>(out.size());
                 HANDLE key = nullptr;
                 return SKF_RSAExportSessionKey(h, SGD_SM4_ECB, &blob, out.data(), &len, &key);
             }},
            {"GetContainerType",
             [](HCONTAINER h) {
                 ULONG type = 0;
                 return SKF_GetContainerType(h, &type);
             }},
            {"ExportPublicKey",
             [](HCONTAINER h) {
                 ULONG len = 0;
                 return SKF_ExportPublicKey(h, FALSE, nullptr, &len);
             }},
            {"ExportCertificate",
             [](HCONTAINER h) {
                 ULONG len = 0;
                 return SKF_ExportCertificate(h, FALSE, nullptr, &len);
             }},
            {"GenECCKeyPair",
             [](HCONTAINER h) {
                 ECCPUBLICKEYBLOB pub;
                 return SKF_GenECCKeyPair(h, SGD_SM2_1, &pub);
             }},
            {"GenRSAKeyPair",
             [](HCONTAINER h) {
                 RSAPUBLICKEYBLOB pub;
                 return SKF_GenRSAKeyPair(h, 1024, &pub);
             }},
            {"RSASignData",
             [](HCONTAINER h) {
                 BYTE data[20] = {1}, sig[256];
                 ULONG len = sizeof sig;
                 return SKF_RSASignData(h, data, sizeof data, sig, &len);
             }},
        };
    }

    RSAPUBLICKEYBLOB blob = CallerBlob();
};

TEST_P(SkfHandles, HandlesNotGivenOutReachNoContainer)
{
    HCONTAINER opened = nullptr;
    ASSERT_EQ(SKF_OpenContainer(app, &name[0], &opened), SAR_OK);
    ASSERT_EQ(SKF_CloseContainer(opened), SAR_OK);
    // The test's own handle (from SKF_CreateContainer) is the same value:
    // closed once more, the container has no open handle left.
    ASSERT_EQ(SKF_CloseContainer(ctn), SAR_OK);
    const struct {
        const char* name;
        HCONTAINER handle;
    } handles[] = {
        {"a closed container", ctn},
        {"a device handle", reinterpret_cast<HCONTAINER>(dev)},
        {"0x1", reinterpret_cast<HCONTAINER>(0x1)},
        {"0x1234", reinterpret_cast<HCONTAINER>(0x1234)},
    };
    for (const auto& h : handles) {
        for (const auto& call : ContainerCalls()) {
            SCOPED_TRACE(std::string(h.name) + ", " + call.first);
            EXPECT_EQ(call.second(h.handle), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
        }
    }
    // Opened again, the container works, its pair untouched by the refused calls.
    ASSERT_EQ(SKF_OpenContainer(app, &name[0], &opened), SAR_OK);
    ULONG type = 77;
    EXPECT_EQ(SKF_GetContainerType(opened, &type), SAR_OK);
    EXPECT_EQ(type, 0u) << "a refused call made a key pair";
    Bytes out(256);
    ULONG len = static_cast<ULONG>(out.size());
    HANDLE key = nullptr;
    EXPECT_EQ(SKF_RSAExportSessionKey(opened, SGD_SM4_ECB, &blob, out.data(), &len, &key), SAR_OK);
    EXPECT_EQ(len, 128u);
}

// Key handles that were never given out.
TEST_P(SkfHandles, MadeUpKeyHandlesAreInvalid)
{
    BYTE iv[16] = {0};
    BLOCKCIPHERPARAM param;
    memset(&param, 0, sizeof param);
    memcpy(param.IV, iv, sizeof iv);
    for (HANDLE key : {reinterpret_cast<HANDLE>(0x1234), reinterpret_cast<HANDLE>(0x1)}) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(key));
        EXPECT_EQ(SKF_EncryptInit(key, param), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(SKF_DecryptInit(key, param), SAR_INVALIDHANDLEERR);
        BYTE data[16] = {0}, out[32];
        ULONG len = sizeof out;
        EXPECT_EQ(SKF_Encrypt(key, data, sizeof data, out, &len), SAR_INVALIDHANDLEERR);
        Bytes wrapped(256);
        len = static_cast<ULONG>(wrapped.size());
        EXPECT_EQ(SKF_RSAExportSessionKeyEx(key, &blob, wrapped.data(), &len),
                  SAR_INVALIDHANDLEERR);
    }
}

SKF_FAMILY_TESTS(SkfHandles);

}  // namespace
