// What each symmetric key type and each symmetric cipher mechanism is, in one
// place: the engine's create and generate paths, the store's loading, the
// session's cipher dispatch and its checks all read these rows. Adding a key
// type is one key row, its mechanism rows, its class and its tests; a
// mechanism the tokens list also needs its row in the drivers' tables
// (mechanism_rows.h), which the registry's test holds to these rows.
#pragma once

#include "obj_keybase.h"

#include <cstddef>

// Where a mechanism shows in the token's mechanism list; the information
// itself (key sizes, flags) is the drivers' tables' (mechanism_rows.h), which
// cannot read these rows: the registry's test holds each family's table to them.
enum class MechanismListing {
    kAllTokens,   // the common rows of every driver
    kSsf33Probe,  // the SSF33 rows, on a token whose SSF33 probe passes
    kScb2Probe,   // the SCB2 rows, on a token whose SCB2 probe passes and
                  // on every token of the SCB2 family (the K5K driver)
    kScb2Family,  // only the SCB2 family's own rows (the K5K driver)
    kNotListed,   // handled, but not advertised: notListedWhy says why
};

// One symmetric key type.
struct SymmetricKeyType {
    CK_KEY_TYPE keyType;
    // The class identity: the object name the class carries, by which the
    // session finds a key's class.
    const char* objName;
    CSecretKeyObj* (*make)(CK_SLOT_ID slotId);
    // The generating mechanism, and the CKA_VALUE lengths a generated key
    // takes by default and may be asked for.
    CK_MECHANISM_TYPE keyGen;
    CK_ULONG genDefaultLen;
    CK_ULONG genMinLen;
    CK_ULONG genMaxLen;
    bool (*genLenOk)(CK_ULONG len);
    // The bytes one cipher step takes at a time; 0 for a key with no cipher.
    CK_ULONG blockSize;
    // Only the token computes it: a key of it is made only on a token that
    // lists its generating mechanism in hardware.
    bool tokenCipher;
    // Where its key-generating mechanism shows in the mechanism list.
    MechanismListing keyGenListing;
    // The SKF algorithm ids name it by their high bits; 0 for none.
    unsigned long skfAlgBase;
};

// One symmetric cipher mechanism.
struct CipherMechanism {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    CipherMode mode;
    // PKCS#5 padding added on encryption and stripped on decryption.
    bool padded;
    // The exact parameter length the mechanism needs (0: not checked); the
    // key objects read the IV from it, a shorter one would be read past.
    CK_ULONG paramLen;
    // Where the IV starts in the parameter.
    CK_ULONG ivOffset;
    MechanismListing listing;
    const char* notListedWhy;
};

// The rows, for walking them.
const SymmetricKeyType* SymmetricKeyTypes(size_t* count);
const CipherMechanism* CipherMechanisms(size_t* count);

// NULL when the registry has no such row.
const SymmetricKeyType* FindKeyType(CK_KEY_TYPE keyType);
const SymmetricKeyType* FindKeyTypeByKeyGen(CK_MECHANISM_TYPE keyGen);
const CipherMechanism* FindCipherMechanism(CK_MECHANISM_TYPE mechanism);
// By the high bits of an SKF algorithm id.
const SymmetricKeyType* FindKeyTypeBySkfAlg(unsigned long algBase);
// The row of a key object's class, by its object name.
const SymmetricKeyType* KeyTypeOfObject(const CP11ObjBase* obj);

// The object name of a registered key type (the classes take theirs from here).
const char* KeyTypeObjName(CK_KEY_TYPE keyType);

// The key as a secret key of the mechanism's key type; NULL for a key of
// another class.
CSecretKeyObj* CipherKeyOf(CP11ObjBase* obj, const CipherMechanism& mechanism);
