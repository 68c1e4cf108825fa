// The private key object of RSA and SM2 keys. A key on the token never leaves
// it: signatures and decryptions go to the token by the key's index. A session
// key computes on the host with its RSA context.
#pragma once

#include "obj_keybase.h"
#include "wiped_bytes.h"

class CP11Obj_RSAPrvKey : public CP11AsymKeyObj {
public:
    CP11Obj_RSAPrvKey(CK_SLOT_ID slotId, CK_BYTE keyIndex);

    CK_RV LoadDefaultTemplate() override;
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMechanism) override;
    // Writes an imported RSA key into the token and empties its private parts.
    CK_RV WriteRSAKey() override;
    CK_RV WriteSM2Key() override { return CreateWriteSM2Key(); }
    // 2 for CKA_DECRYPT TRUE, 5 for FALSE, 0 without a one-byte value.
    CK_ULONG GetKeyUsageType() override;

    // The operations below answer what happened: a token key's failure is the
    // driver's answer as it stands (a device error stays a device error).
    //
    // PKCS#1 v1.5 signature. A token key recognises the DigestInfo of
    // CKM_RSA_PKCS data; a session key signs a whole modulus-length block.
    // bHashOnHost goes to the driver with any other mechanism.
    CK_RV Sign_Pad_PKCS(CK_MECHANISM& mechanism, const CK_BYTE* pData, CK_ULONG ulDataLen,
                        CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen, CK_BBOOL bHashOnHost);
    // The raw private operation over the data, zero-extended to the modulus
    // length on the left.
    CK_RV Sign_Pad_None(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                        CK_ULONG_PTR pulSignatureLen);
    CK_RV Decrypt_Pad_None(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                           CK_ULONG_PTR pulOutLen);
    // *pulOutLen: the room of pOut in, the plaintext length out.
    CK_RV Decrypt_Pad_PKCS(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                           CK_ULONG_PTR pulOutLen);
    // SM2 decryption on the token, in place (the driver's form).
    CK_RV SM2Decrypt(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_ULONG_PTR pulOutLen);
    CK_RV CreateWriteSM2Key();

    CK_BBOOL SetPrivateExponent(const CP11ObjAttr* pAttr);
    CK_BBOOL SetPrime1(const CP11ObjAttr* pAttr);
    CK_BBOOL SetPrime2(const CP11ObjAttr* pAttr);
    CK_BBOOL SetExponent1(const CP11ObjAttr* pAttr);
    CK_BBOOL SetExponent2(const CP11ObjAttr* pAttr);
    CK_BBOOL SetCoefficient(const CP11ObjAttr* pAttr);
    // The private parts as big-endian bytes of their significant length, in
    // buffers that are wiped when they go.
    CK_BBOOL GetPrivateExponent(WipedBytes& out) const;
    CK_BBOOL GetPrime1(WipedBytes& out) const;
    CK_BBOOL GetPrime2(WipedBytes& out) const;
    CK_BBOOL GetExponent1(WipedBytes& out) const;
    CK_BBOOL GetExponent2(WipedBytes& out) const;
    CK_BBOOL GetCoefficient(WipedBytes& out) const;

private:
    // The slot's driver, NULL without slot or token.
    CTokenBase* im_GetToken() const;
    // The RSA private operation of a session key over one modulus-length block.
    CK_RV im_HostPrivateOp(const CK_BYTE* pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                           CK_ULONG_PTR pulOutLen);
    // Drops D, P, Q, DP, DQ and QINV from the attributes and the context.
    void im_ForgetPrivateParts();
};
