// Key object bases: every key, the secret keys, and the DES-like ciphers
// that the drivers also use as bare engines.
#pragma once

#include "obj.h"

#include <mbedtls/rsa.h>

#include <memory>
#include <mutex>
#include <vector>

struct rsa_st;

class CSlotServices;
class CTokenBase;

class CKeyObject : public CP11ObjBase {
public:
    explicit CKeyObject(CK_SLOT_ID slotId);

    virtual CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMechanism) = 0;
    virtual CK_RV GetBlockSize(CK_MECHANISM_PTR pMechanism, CK_ULONG_PTR pulSize) = 0;

    // Where the key came from. A key generated here by the mechanism is
    // local, always sensitive when it is sensitive now and never extractable
    // when it is not extractable now; a key brought in (created or
    // unwrapped) is neither, and its generating mechanism is unknown.
    CK_RV MarkGenerated(CK_MECHANISM_TYPE mechanism);
    CK_RV MarkImported();
    // A key read from a block written before the generating mechanism was
    // kept has it unknown.
    CK_RV EnsureGenMechanism();

protected:
    // The attributes every key template starts with: class, the token (FALSE),
    // private and modifiable (TRUE) flags, label, key type, id, dates, derive
    // and local (FALSE).
    CK_RV im_AddKeyHeadAttrs(CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType, bool bPrivate, bool bDerive);
};

// How a cipher step runs over its data.
enum class CipherMode { kEcb, kCbc, kStream };

class CSecretKeyObj : public CKeyObject {
public:
    explicit CSecretKeyObj(CK_SLOT_ID slotId);

    // One cipher step, the single form every secret-key class offers the
    // session: whole blocks (any length for a stream) from in to out; a CBC
    // step starts from pIV and leaves the last cipher block there, so the
    // next step continues the chain. A key without such a mode answers
    // CKR_MECHANISM_INVALID.
    virtual CK_RV CipherStep(CipherMode mode, bool bEncrypt, CK_BYTE_PTR pIn, CK_BYTE_PTR pOut,
                             CK_ULONG ulLen, CK_BYTE_PTR pIV);

protected:
    // The stored template every secret-key class shares, with its key type
    // and whether it derives (generic secret) or ciphers (the others).
    CK_RV im_LoadSecretKeyTemplate(CK_KEY_TYPE keyType, bool bDerive);
    // The key material for a mechanism: CKR_ARGUMENTS_BAD without a
    // mechanism, CKR_TEMPLATE_INCOMPLETE when the object has no CKA_VALUE.
    CK_RV im_GetKeyValue(CK_MECHANISM_PTR pMechanism, const CP11ObjAttr** ppValue) const;
};

class CDESKeyInterface : public CSecretKeyObj {
public:
    explicit CDESKeyInterface(CK_SLOT_ID slotId);

    virtual void ecb_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen) = 0;
    virtual void ecb_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen) = 0;
    virtual CK_RV cbc_Encrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen,
                              CK_BYTE_PTR pIV) = 0;
    virtual CK_RV cbc_Decrypt(CK_BYTE_PTR pIn, CK_BYTE_PTR pOut, CK_ULONG ulLen,
                              CK_BYTE_PTR pIV) = 0;
};

// The asymmetric keys: RSA and SM2 keys alike (an SM2 key keeps its public
// point in CKA_MODULUS). A key on the token is named by its key index among
// the token's key slots; the RSA context serves the host computations.
class CP11AsymKeyObj : public CKeyObject {
public:
    static const CK_BYTE kNoKeyIndex = 0xFF;

    CP11AsymKeyObj(CK_SLOT_ID slotId, CK_BYTE keyIndex);
    ~CP11AsymKeyObj() override;

    // The modulus length in bytes, for every mechanism.
    CK_RV GetBlockSize(CK_MECHANISM_PTR pMechanism, CK_ULONG_PTR pulSize) override;

    // The key's block: without its private components, CKA_TRUSTED and, when
    // ulFlags is non-zero, CKA_MODULUS_BITS.
    bool GetObjBlock(CK_BYTE** ppBlock, CK_ULONG* pulSize, CK_ULONG ulFlags) override;
    // Loads a block read from the token and refreshes the public part from
    // the token's key slot.
    CK_RV LoadUpdateObject(bool bPublic, const CK_BYTE* pBlock, CK_ULONG ulSize) override;

    // Write an imported key to the token (CreateModify of a token key).
    /* 12 */ virtual CK_RV WriteRSAKey() = 0;
    /* 13 */ virtual CK_RV WriteSM2Key() = 0;
    // The usage code the certificate objects match keys by.
    /* 14 */ virtual CK_ULONG GetKeyUsageType() = 0;

    CK_BYTE GetKeyIndex() const { return m_ucKeyIndex; }
    // Also fills CKA_CONTAINER_KEY_INDEX while that still holds no index.
    void SetKeyIndex(CK_BYTE index);
    void SetSM2KeyIndex(CK_BYTE index);

    // Gives the key its container name when it has none: mode 0 from the
    // SHA-1 of CKA_MODULUS, mode 1 from CKA_ID.
    CK_RV BuildContainer(CK_ULONG mode);
    // Applies a creation template and writes a token key to the token.
    CK_RV CreateModify(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    // Generates an RSA key pair on the host into the RSA context; an empty
    // exponent means 65537.
    CK_BBOOL GenerateKeyPair(CK_ULONG modulusBits, const CK_BYTE* pExponent,
                             CK_ULONG ulExponentLen);

    // Load N (and the modulus length) or E from an attribute's big-endian
    // value; FALSE for a missing attribute.
    CK_BBOOL SetModulus(const CP11ObjAttr* pAttr);
    CK_BBOOL SetPublicExponent(const CP11ObjAttr* pAttr);
    // Significant bytes of N; loads N and E from the attributes first when N
    // is empty, 0 when either is missing.
    CK_ULONG GetModulusLen();
    // N and E as big-endian bytes of their significant length.
    CK_BBOOL GetModulus(std::vector<CK_BYTE>& out) const;
    CK_BBOOL GetPublicExponent(std::vector<CK_BYTE>& out) const;

    mbedtls_rsa_context* GetRsaPtr() { return &m_rsa; }

protected:
    // A number of the RSA context from big-endian bytes; drops the values
    // the context derived from the previous numbers.
    CK_BBOOL im_LoadNumber(mbedtls_mpi* pNumber, const CP11ObjAttr* pAttr);
    static CK_BBOOL im_ExportNumber(const mbedtls_mpi* pNumber, std::vector<CK_BYTE>& out);
    // The key index of an imported key: that of the token key with the same
    // modulus, else a free one.
    CK_RV im_AssignKeyIndex(CSlotServices* pSlot, const CP11ObjAttr* pModulus);
    // CKR_ATTRIBUTE_VALUE_INVALID for a loaded modulus of a size the token
    // does not keep, found before anything is sent; CKR_TOKEN_NOT_PRESENT
    // without a token.
    CK_RV im_CheckTokenRsaSize(CSlotServices* pSlot);
    void im_ResetRsa();
    void im_FillContainerKeyIndex(CK_BYTE index);
    // Whether a refresh keeps the public values of the block: a private key
    // whose public half the token does not have.
    bool im_KeepsBlockPublicPart(CK_RV readResult, const CK_BYTE* value, CK_ULONG len) const;
    // The name of the container that lists the key, when one does.
    CK_RV im_TakeContainerName(CSlotServices* slot);
    // whenTrue or whenFalse by a one-byte flag attribute, 0 without one.
    CK_ULONG im_UsageType(CK_ATTRIBUTE_TYPE type, CK_ULONG whenTrue, CK_ULONG whenFalse) const;
    // The operations on the context's numbers, computed by OpenSSL: the raw
    // public operation over one modulus-length block, and the private
    // operation (CRT) with no padding or removing PKCS#1 type-2 padding
    // (*pulOutLen in: the room at pOut). They fail where mbed TLS's would.
    bool im_HostPublic(const CK_BYTE* pIn, CK_BYTE_PTR pOut);
    bool im_HostPrivate(const CK_BYTE* pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                        CK_ULONG_PTR pulOutLen, bool bUnpad);
    // After a number of the context changed: the OpenSSL key made from the
    // old numbers goes.
    void im_DropHostKey();

    CK_BYTE m_ucKeyIndex;
    CK_BYTE m_ucSM2KeyIndex;
    mbedtls_rsa_context m_rsa;

private:
    // OpenSSL's key from the context's numbers, made at the first operation
    // and kept until a number changes; NULL when they make no usable key.
    std::shared_ptr<rsa_st> im_HostKey(bool bPrivate);

    std::mutex m_hostKeyLock;
    std::shared_ptr<rsa_st> m_hostKey;
    bool m_hostKeyPrivate = false;
};

// The public key: verification, encryption and recovery on the host.
class CP11Obj_RSAPubKey : public CP11AsymKeyObj {
public:
    CP11Obj_RSAPubKey(CK_SLOT_ID slotId, CK_BYTE keyIndex);

    CK_RV LoadDefaultTemplate() override;
    CK_RV UpdateInternalKey(CK_MECHANISM_PTR pMechanism) override;
    CK_RV WriteRSAKey() override;
    CK_RV WriteSM2Key() override;
    // 1 for CKA_ENCRYPT TRUE, 4 for FALSE, 0 without a one-byte value.
    CK_ULONG GetKeyUsageType() override;

    // The raw public operation over one modulus-length block.
    CK_BBOOL Encrypt_Pad_None(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                              CK_ULONG_PTR pulOutLen);
    CK_RV Verify_Pad_None(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, const CK_BYTE* pData,
                          CK_ULONG ulDataLen);
    CK_RV Verify_Pad_PKCS(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, const CK_BYTE* pData,
                          CK_ULONG ulDataLen);
    // A NULL output asks for the length.
    CK_RV VerifyRecover_Pad_PKCS(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen,
                                 CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
    CK_RV VerifyRecover_Pad_None(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen,
                                 CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);

private:
    // The public operation over a signature of the modulus length.
    CK_RV im_Recover(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, std::vector<CK_BYTE>& out);
};
