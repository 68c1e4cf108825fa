// Random numbers from the token, and digests on the host by the digest of the
// device handle's session: the hash handle is the device handle.
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>

#include "TokenBase.h"
#include "gm_export.h"
#include "gm_frame.h"
#include "gm_imp.h"
#include "p11_imp.h"
#include "p11_session.h"
#include "session.h"
#include "slot.h"
#include "zr_pkcs11_vendor.h"

ULONG _SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen)
{
    if (!hDev)
        return SAR_INVALIDHANDLEERR;
    // Bounded as C_GenerateRandom is: the token is held for the whole request.
    if (ulRandomLen == 0 || ulRandomLen > kMaxRandomRequest || !pbRandom)
        return SAR_INVALIDPARAMERR;
    SkfSessionCall call;
    ULONG rv = call.Open(hDev, {SAR_DEVICE_REMOVED, SAR_INVALIDPARAMERR, true, SAR_UNKNOWNERR});
    if (rv != SAR_OK)
        return rv;
    CTokenBase* token = call.slot->GetToken();
    if (!token)
        return SAR_DEVICE_REMOVED;
    return token->GenerateRandom(pbRandom, ulRandomLen) == CKR_OK ? SAR_OK : SAR_FAIL;
}

SKF_SHELL(GenRandom)

// ---------------------------------------------------------------- digests

namespace {

const ULONG kDigestRoom = 32;
const ULONG kMaxIdLen = 64;
const SkfRoad kDigestRoad = {SAR_DEVICE_REMOVED, SAR_INVALIDPARAMERR, false, SAR_UNKNOWNERR, true};
const SkfRoad kDigestEndRoad = {SAR_DEVICE_REMOVED, SAR_INVALIDPARAMERR, true, SAR_UNKNOWNERR,
                                true};

bool DigestMechanism(ULONG ulAlgID, CK_MECHANISM_TYPE* mech)
{
    switch (ulAlgID) {
    case SGD_SM3:
        *mech = CKM_SM3;
        return true;
    case SGD_SHA1:
        *mech = CKM_SHA_1;
        return true;
    case SGD_SHA256:
        *mech = CKM_SHA256;
        return true;
    default:
        return false;
    }
}

// The session of a hash handle with its slot locked; the token present (and
// recognised when whole is set).
ULONG OpenDigest(SkfSessionCall& call, HANDLE h, bool whole)
{
    ULONG rv = call.Open(h, whole ? kDigestEndRoad : kDigestRoad);
    if (rv == SAR_OK && !call.slot->IsTokenPresent())
        return SAR_DEVICE_REMOVED;
    return rv;
}

// An uncompressed point (04 X Y) that lies on the SM2 curve.
bool OnSm2Curve(const BYTE point[65])
{
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2),
                                                              EC_GROUP_free);
    if (!group)
        return false;
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group.get()), EC_POINT_free);
    return p && EC_POINT_oct2point(group.get(), p.get(), point, 65, nullptr) == 1 &&
           EC_POINT_is_on_curve(group.get(), p.get(), nullptr) == 1 &&
           EC_POINT_is_at_infinity(group.get(), p.get()) == 0;
}

// The room check of the digest outputs: a NULL output asks the size and a
// short room gets it, both with the 32 bytes any digest fits in.
bool SizeAnswered(BYTE* out, ULONG* pulLen, ULONG* rv)
{
    if (out && *pulLen >= kDigestRoom)
        return false;
    *rv = out ? SAR_BUFFER_TOO_SMALL : SAR_OK;
    *pulLen = kDigestRoom;
    return true;
}

}  // namespace

ULONG _SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID,
                      ULONG ulIDLen, HANDLE* phHash)
{
    if (!hDev)
        return SAR_INVALIDHANDLEERR;
    if (!phHash)
        return SAR_INVALIDPARAMERR;
    SkfSessionCall call;
    ULONG rv = OpenDigest(call, hDev, false);
    if (rv != SAR_OK)
        return rv;
    CK_MECHANISM_TYPE type = 0;
    if (!DigestMechanism(ulAlgID, &type))
        return SAR_INVALIDPARAMERR;
    // The signer's Z: the key's coordinates, right-aligned in their fields.
    CK_BYTE point[65] = {0x04};
    const bool withZ = ulAlgID == SGD_SM3 && (pPubKey || pucID);
    if (ulAlgID == SGD_SM3) {
        ZR_LOG("%s---%s---%d--- phHash", zr_log_detail::BaseName(__FILE__), "_SKF_DigestInit",
               __LINE__);
        if (withZ) {
            // The identity must fit the parameter area behind the key.
            if (!pPubKey || !pucID || ulIDLen == 0 || ulIDLen > kMaxIdLen)
                return SAR_INVALIDPARAMERR;
            ZR_LOG("%s---%s---%d--- getz", zr_log_detail::BaseName(__FILE__), "_SKF_DigestInit",
                   __LINE__);
            // A key of another size or off the curve has no Z to hash.
            if (!SKF_BlobToPoint(*pPubKey, point) || !OnSm2Curve(point))
                return SAR_INVALIDPARAMERR;
        }
    }
    // A digest left unfinished on the handle is replaced, not in the way.
    CK_BYTE ended[kDigestRoom];
    CK_ULONG endedLen = sizeof ended;
    call.session->DigestFinal(ended, &endedLen);
    CK_MECHANISM mech = {type, nullptr, 0};
    if (call.session->DigestInit(&mech) != CKR_OK)
        return SAR_FAIL;
    if (withZ) {
        CK_BYTE z[32];
        CK_ULONG zLen = sizeof z;
        if (ComputeSM2ZValue(point, sizeof point, pucID, ulIDLen, z, &zLen) != CKR_OK ||
            call.session->DigestUpdate(z, zLen) != CKR_OK)
            return SAR_FAIL;
    }
    *phHash = hDev;
    return SAR_OK;
}

ULONG _SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen)
{
    if (!hHash)
        return SAR_HASHOBJERR;
    SkfSessionCall call;
    ULONG rv = OpenDigest(call, hHash, false);
    if (rv != SAR_OK)
        return rv;
    return call.session->DigestUpdate(pbData, ulDataLen) == CKR_OK ? SAR_OK : SAR_FAIL;
}

ULONG _SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen)
{
    if (!hHash)
        return SAR_HASHOBJERR;
    if (!pulHashLen)
        return SAR_INVALIDPARAMERR;
    SkfSessionCall call;
    ULONG rv = OpenDigest(call, hHash, true);
    if (rv != SAR_OK)
        return rv;
    if (SizeAnswered(pHashData, pulHashLen, &rv))
        return rv;
    CK_BYTE digest[kDigestRoom];
    CK_ULONG len = sizeof digest;
    if (call.session->DigestFinal(digest, &len) != CKR_OK)
        return SAR_FAIL;
    memcpy(pHashData, digest, len);
    *pulHashLen = static_cast<ULONG>(len);
    return SAR_OK;
}

ULONG _SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen)
{
    if (!hHash)
        return SAR_HASHOBJERR;
    if (!pbData || !pulHashLen)
        return SAR_INVALIDPARAMERR;
    SkfSessionCall call;
    ULONG rv = OpenDigest(call, hHash, true);
    if (rv != SAR_OK)
        return rv;
    if (SizeAnswered(pbHashData, pulHashLen, &rv))
        return rv;
    CK_BYTE digest[kDigestRoom];
    CK_ULONG len = sizeof digest;
    if (call.session->Digest(pbData, ulDataLen, digest, &len) != CKR_OK) {
        ZR_LOG("%s---%s---%d---return SAR_FAIL", zr_log_detail::BaseName(__FILE__), "_SKF_Digest",
               __LINE__);
        return SAR_FAIL;
    }
    memcpy(pbHashData, digest, len);
    *pulHashLen = static_cast<ULONG>(len);
    return SAR_OK;
}

// Nothing is released: a digest stays on its session until it ends or a new
// one replaces it, and keys stay until their session or token goes.
// A key handle's cipher ends with it; the key itself stays (see gmenc).
ULONG _SKF_CloseHandle(HANDLE hHandle)
{
    if (!hHandle)
        return SAR_INVALIDPARAMERR;
    SKF_EndKeyCipher(hHandle);
    return SAR_OK;
}

SKF_SHELL(DigestInit)
SKF_SHELL(DigestUpdate)
SKF_SHELL(DigestFinal)
SKF_SHELL(Digest)
SKF_TRACED(CloseHandle)
