// A token double with the store's three files in memory, as the store's tests
// use it: every select, read and write reaches these files, and the writes are
// recorded in order.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fake_token.h"

namespace storetest {

typedef std::vector<CK_BYTE> Bytes;

struct Write {
    CK_ULONG fileId;
    CK_ULONG offset;
    CK_ULONG size;
};

// A token with a file system in memory and the store's three files.
class FileToken : public zr_test::CFakeToken {
public:
    FileToken() : CFakeToken(nullptr, "dev:001")
    {
        files[0xA001] = Bytes(474, 0);
        files[0xA002] = Bytes(0x300, 0);
        files[0xA003] = Bytes(0x100, 0);
    }

    std::map<CK_ULONG, Bytes> files;
    CK_ULONG selected = 0;
    std::vector<Write> writes;
    std::vector<CK_ULONG> selects;
    int failWriteAt = -1;  // index in writes of a write that fails
    int reads = 0;         // reads asked so far
    int failReadAt = -1;   // index (counted in reads) of a read that fails
    CK_FLAGS pinFlags = 0;
    CK_RV pinInfoResult = CKR_OK;
    CK_RV accessResult = CKR_OK;
    std::vector<CK_ULONG> accessAsked;
    std::vector<std::string> keyCalls;

    CK_ULONG GetObjectFileId(CK_ULONG kind) override { return kind <= 2 ? 0xA001 + kind : 0xFFFF; }
    CK_RV cmdSelectFile(CK_ULONG fileId) override
    {
        selects.push_back(fileId);
        if (!files.count(fileId))
            return CKR_DEVICE_ERROR;
        selected = fileId;
        return CKR_OK;
    }
    CK_RV cmdGetFileSize(CK_ULONG fileId, CK_ULONG_PTR size) override
    {
        CK_RV rv = cmdSelectFile(fileId);
        if (rv == CKR_OK)
            *size = files[fileId].size();
        return rv;
    }
    CK_RV cmdReadBinary(CK_ULONG, CK_BYTE_PTR buffer, CK_ULONG offset, CK_ULONG size) override
    {
        if (reads++ == failReadAt)
            return CKR_DEVICE_ERROR;
        Bytes& f = files[selected];
        if (offset + size > f.size())
            return CKR_DEVICE_ERROR;
        memcpy(buffer, f.data() + offset, size);
        return CKR_OK;
    }
    CK_RV cmdWriteBinary(CK_ULONG, CK_ULONG offset, const CK_BYTE* data, CK_ULONG size) override
    {
        writes.push_back({selected, offset, size});
        if (failWriteAt == static_cast<int>(writes.size()) - 1)
            return CKR_DEVICE_ERROR;
        Bytes& f = files[selected];
        if (offset + size > f.size())
            return CKR_DEVICE_ERROR;
        memcpy(f.data() + offset, data, size);
        return CKR_OK;
    }
    CK_RV GetPinInfo(AUX_PIN_INFO* info) override
    {
        info->tokenFlags = pinFlags;
        return pinInfoResult;
    }
    CK_RV CheckAccessRight(CK_ULONG right) override
    {
        accessAsked.push_back(right);
        return accessResult;
    }
    CK_RV RSAReadPubKey(CK_BYTE index, CK_BYTE_PTR, CK_ULONG_PTR modulusLen, CK_BYTE_PTR,
                        CK_ULONG_PTR exponentLen, CK_BBOOL flag) override
    {
        keyCalls.push_back("read " + std::to_string(index) + " " + std::to_string(*modulusLen) +
                           " " + std::to_string(*exponentLen) + " " + std::to_string(flag));
        return 0x1234;
    }
    CK_RV RSAWritePubKey(CK_BYTE index, const CK_BYTE* modulus, CK_ULONG modulusLen,
                         const CK_BYTE* exponent, CK_ULONG exponentLen) override
    {
        keyCalls.push_back("write " + std::to_string(index) + " " +
                           std::string(reinterpret_cast<const char*>(modulus), modulusLen) + " " +
                           std::string(reinterpret_cast<const char*>(exponent), exponentLen));
        return 0x4321;
    }

    uint32_t U32(CK_ULONG fileId, size_t offset)
    {
        uint32_t v;
        memcpy(&v, files[fileId].data() + offset, 4);
        return v;
    }
    std::string Text(CK_ULONG fileId, size_t offset, size_t n)
    {
        return std::string(reinterpret_cast<const char*>(files[fileId].data() + offset), n);
    }
};

inline void PutU32(Bytes& b, size_t offset, uint32_t v) { memcpy(b.data() + offset, &v, 4); }

// A header as a token initialised by the library carries it.
inline void WriteTokenHeader(Bytes& index, uint32_t pubSize, uint32_t prvSize, uint32_t flags)
{
    memcpy(index.data(), "VIVO", 4);
    memcpy(index.data() + 10, "My token                        ", 32);
    memcpy(index.data() + 42, "Oxtan7100Auto   ", 16);
    memcpy(index.data() + 58, "0102030405060708", 16);
    PutU32(index, 74, flags);
    PutU32(index, 78, 16);
    PutU32(index, 82, 6);
    PutU32(index, 86, pubSize);
    PutU32(index, 90, prvSize);
    index[94] = 60;
    index[95] = 30;
    index[96] = 8;
    index[97] = 4;
    PutU32(index, 98, 600);
    index[102] = 2;
    index[103] = 5;
    index[104] = 3;
    index[105] = 7;
    index[106] = 0x5A;
}

}  // namespace storetest
