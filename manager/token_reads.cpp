/*
 * Reads a token into plain structs through an SkfApi table. readDevice confirms the exact name
 * among the listed devices, opens its own connection, and reads the device information and the
 * first application's user PIN state. When asked, it also reads every container, then disconnects.
 * readNameList serves each list with a size call and a read that retries when the list grew.
 * readContainer takes each key pair's certificate and public key, and treats the answers named by
 * answersAbsent as an empty slot rather than a failure.
 */
#include "token_reads.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kContainerRsa = 1;
constexpr uint8_t kContainerEcc = 2;
// A certificate or list longer than this is no answer a token gives.
constexpr ULONG kMaxAnswer = 1u << 20;
// A list that keeps growing between the size and the read is asked again this often.
constexpr int kListTries = 4;

// Hands the string's buffer to the library's non-const parameter; the string must outlive the
// call.
LPSTR text(const std::string& s) { return const_cast<LPSTR>(s.c_str()); }

// A certificate: its length first, then its bytes; none when the token says so.
ULONG readCertificate(const SkfApi& skf, HCONTAINER ctn, bool sign, std::vector<BYTE>* der)
{
    // Cleared first, so every early return leaves no certificate.
    der->clear();
    ULONG length = 0;
    ULONG rv = skf.ExportCertificate(ctn, sign, nullptr, &length);
    if (rv != SAR_OK)
        return answersAbsent(rv) ? SAR_OK : rv;
    if (length == 0)
        return SAR_OK;
    // 1u << 20 is 1048576 bytes; a larger announced length is refused before any allocation.
    if (length > kMaxAnswer)
        return SAR_FAIL;
    std::vector<BYTE> bytes(length, 0);
    rv = skf.ExportCertificate(ctn, sign, bytes.data(), &length);
    if (rv != SAR_OK)
        return rv;
    // A second answer longer than the buffer fails, while a shorter one shrinks the buffer.
    if (length > bytes.size())
        return SAR_FAIL;
    bytes.resize(length);
    der->swap(bytes);
    return SAR_OK;
}

// A public key's blob and its size in bits; no key pair when the token says so.
ULONG readPublicKey(const SkfApi& skf, HCONTAINER ctn, uint8_t type, bool sign, KeyPairRead* pair)
{
    // The union is sized for the larger of the two blobs, but length starts at the size of the one
    // blob the container type calls for.
    union {
        RSAPUBLICKEYBLOB rsa;
        ECCPUBLICKEYBLOB ecc;
    } blob;
    memset(&blob, 0, sizeof blob);
    ULONG length = type == kContainerRsa ? sizeof blob.rsa : sizeof blob.ecc;
    const ULONG rv = skf.ExportPublicKey(ctn, sign, reinterpret_cast<BYTE*>(&blob), &length);
    if (rv != SAR_OK)
        return answersAbsent(rv) ? SAR_OK : rv;
    if (length > sizeof blob)
        return SAR_FAIL;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&blob);
    pair->publicKey.assign(bytes, bytes + length);
    pair->bits = type == kContainerRsa ? blob.rsa.BitLen : blob.ecc.BitLen;
    return SAR_OK;
}

}  // namespace

bool answersAbsent(ULONG rv)
{
    switch (rv) {
    case SAR_OBJERR:
    case SAR_KEYNOTFOUNTERR:
    case SAR_CERTNOTFOUNTERR:
    case SAR_FILE_NOT_EXIST:
        return true;
    default:
        return false;
    }
}

ULONG readNameList(const std::function<ULONG(LPSTR, ULONG*)>& call,
                   std::vector<std::string>* names)
{
    names->clear();
    ULONG size = 0;
    ULONG rv = call(nullptr, &size);
    if (rv != SAR_OK)
        return rv;
    for (int i = 0; i < kListTries; ++i) {
        if (size > kMaxAnswer)
            return SAR_FAIL;
        // A size of 0 or 1 holds no name, at most the closing NUL, so the result is an empty list
        // and SAR_OK.
        if (size <= 1)
            return SAR_OK;
        // Room for a closing NUL even when the list comes back unterminated.
        std::vector<char> list(size + 2, '\0');
        ULONG room = size;
        rv = call(list.data(), &room);
        // Example: size 10 is asked, and the read answers SAR_BUFFER_TOO_SMALL with room 14, so
        // the next try uses 14. After four tries the loop gives up with SAR_BUFFER_TOO_SMALL. A
        // too-small answer whose room does not grow is returned as it is.
        if (rv == SAR_BUFFER_TOO_SMALL && room > size) {
            size = room;  // it grew since the size was asked
            continue;
        }
        if (rv != SAR_OK)
            return rv;
        const char* end = list.data() + std::min<size_t>(room, size);
        // Each name ends at a NUL, and the list ends at an empty name or at the answered length:
        // A, NUL, B, NUL, NUL gives A and B.
        for (const char* p = list.data(); p < end && *p; p += strlen(p) + 1)
            names->emplace_back(p);
        return SAR_OK;
    }
    return SAR_BUFFER_TOO_SMALL;
}

bool ContainerRead::sameAs(const ContainerRead& other) const
{
    if (name != other.name || type != other.type)
        return false;
    for (int i = 0; i < 2; ++i)
        if (pairs[i].bits != other.pairs[i].bits ||
            pairs[i].publicKey != other.pairs[i].publicKey || pairs[i].cert != other.pairs[i].cert)
            return false;
    return true;
}

ULONG readContainer(const SkfApi& skf, HAPPLICATION app, const std::string& name,
                    ContainerRead* out)
{
    *out = ContainerRead();
    out->name = name;
    HCONTAINER ctn = nullptr;
    ULONG rv = skf.OpenContainer(app, text(name), &ctn);
    ULONG type = 0;
    if (rv == SAR_OK)
        rv = skf.GetContainerType(ctn, &type);
    if (rv != SAR_OK)
        return out->rv = rv;
    out->type = static_cast<uint8_t>(type);
    // Any other type is no failure: the container comes back with its name and type and no key
    // pairs.
    if (out->type != kContainerRsa && out->type != kContainerEcc)
        return SAR_OK;
    // The signature pair first: its certificate, then its public key.
    for (int sign : {1, 0}) {
        KeyPairRead& pair = out->pairs[sign];
        rv = readCertificate(skf, ctn, sign != 0, &pair.cert);
        if (rv == SAR_OK)
            rv = readPublicKey(skf, ctn, out->type, sign != 0, &pair);
        // A failure stops the reading, and a signature pair read before it stays in out.
        if (rv != SAR_OK)
            return out->rv = rv;
    }
    return SAR_OK;
}

ULONG readContainers(const SkfApi& skf, HAPPLICATION app, std::vector<ContainerRead>* out)
{
    out->clear();
    std::vector<std::string> names;
    const ULONG rv = readNameList(
        [&skf, app](LPSTR list, ULONG* size) { return skf.EnumContainer(app, list, size); },
        &names);
    if (rv != SAR_OK)
        return rv;
    out->resize(names.size());
    // Each container's failure stays in its own rv, and the list itself still answers SAR_OK.
    for (size_t i = 0; i < names.size(); ++i)
        readContainer(skf, app, names[i], &(*out)[i]);
    return SAR_OK;
}

DeviceRead readDevice(const SkfApi& skf, const std::string& name, bool withContainers)
{
    DeviceRead out;
    // The whole name: "HV SLOT 1" must not stand for "HV SLOT 10".
    std::vector<std::string> devices;
    out.rv = readNameList([&skf](LPSTR list, ULONG* size) { return skf.EnumDev(TRUE, list, size); },
                          &devices);
    if (out.rv != SAR_OK)
        return out;
    bool listed = false;
    for (const std::string& d : devices)
        listed = listed || d == name;
    // An empty name is refused even when the list holds one.
    if (!listed || name.empty()) {
        out.rv = SAR_DEVICE_REMOVED;
        return out;
    }
    DEVHANDLE dev = nullptr;
    out.rv = skf.ConnectDev(text(name), &dev);
    if (out.rv != SAR_OK)
        return out;
    out.infoRv = skf.GetDevInfo(dev, &out.info);
    std::vector<std::string> apps;
    out.appsRv = readNameList(
        [&skf, dev](LPSTR list, ULONG* size) { return skf.EnumApplication(dev, list, size); },
        &apps);
    if (out.appsRv == SAR_OK && !apps.empty())
        out.app = apps.front();
    HAPPLICATION app = nullptr;
    // The PIN state and the containers are read only when the first application opens; otherwise
    // their results keep SAR_FAIL.
    if (!out.app.empty() && skf.OpenApplication(dev, text(out.app), &app) == SAR_OK) {
        out.pinRv = skf.GetPINInfo(app, USER_TYPE, &out.maxRetries, &out.remaining,
                                   &out.defaultPin);
        if (withContainers)
            out.listRv = readContainers(skf, app, &out.containers);
    }
    // Reached after every successful connection, whatever failed since.
    skf.DisConnectDev(dev);
    return out;
}
