// Types, structures, result codes and algorithm identifiers of the GM/T 0016
// smart-token interface (the SKF_ functions). Structures are byte-packed;
// ULONG, DWORD and BOOL are 32 bits wide, handles are pointer-wide.
#ifndef ZR_SKF_TYPES_H
#define ZR_SKF_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fixed-width aliases from stdint.h keep each field the same size on 32- and 64-bit builds, which
// the packed layouts and the size checks at the end rely on.
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
// BOOL is a four-byte integer, not the C++ bool, so it keeps its width inside the structures and
// in calls.
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t FLAGS;
typedef CHAR* LPSTR;
// DEVHANDLE, HAPPLICATION and HCONTAINER are plain aliases of one pointer type, so the compiler
// does not catch a handle of one kind passed where another is wanted.
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
// Defined only when no header included earlier has defined them already.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Byte widths: 256 bytes hold a 2048-bit modulus; the private key's primes, their exponents and
// the coefficient each take half of it, 128 bytes.
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
// Given in bits: each coordinate and the ECC private key take 512 / 8 = 64 bytes in the blobs
// below.
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
#define MAX_IV_LEN 32

// The two PIN kinds, the values of a PIN call's user type.
#define ADMIN_TYPE 0
#define USER_TYPE 1
// The retry count of SKF_VerifyPIN, SKF_ChangePIN and SKF_UnblockPIN when the
// token did not give it (its read failed): unknown, never a number of tries.
#define ZR_RETRY_COUNT_UNKNOWN 0xFFFFFFFFu

// Access-right values; SECURE_ANYONE_ACCOUNT, 0xFF, has both the administrator bit 0x01 and the
// user bit 0x10 set.
#define SECURE_NEVER_ACCOUNT 0x00000000
#define SECURE_ADM_ACCOUNT 0x00000001
#define SECURE_USER_ACCOUNT 0x00000010
#define SECURE_ANYONE_ACCOUNT 0x000000FF

#define DEV_ABSENT_STATE 0x00000000
#define DEV_PRESENT_STATE 0x00000001
#define DEV_UNKNOW_STATE 0x00000002

// Container key pairs.
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2

// Algorithm identifiers.
#define SGD_SM1_ECB 0x00000101
// The low byte picks the mode (ECB 0x01, CBC 0x02, CFB 0x04, OFB 0x08, MAC 0x10) and the next the
// cipher (SM1 0x01, SSF33 0x02, SM4 0x04): SGD_SM4_CBC is 0x400 | 0x02 = 0x402.
#define SGD_SM1_CBC 0x00000102
#define SGD_SM1_CFB 0x00000104
#define SGD_SM1_OFB 0x00000108
#define SGD_SM1_MAC 0x00000110
#define SGD_SSF33_ECB 0x00000201
#define SGD_SSF33_CBC 0x00000202
#define SGD_SSF33_CFB 0x00000204
#define SGD_SSF33_OFB 0x00000208
#define SGD_SSF33_MAC 0x00000210
#define SGD_SM4_ECB 0x00000401
#define SGD_SM4_CBC 0x00000402
#define SGD_SM4_CFB 0x00000404
#define SGD_SM4_OFB 0x00000408
#define SGD_SM4_MAC 0x00000410
// The asymmetric ids sit above the symmetric ones; the three SM2 ids share 0x00020000 and differ
// by 0x100, 0x200 and 0x400.
#define SGD_RSA 0x00010000
#define SGD_SM2_1 0x00020100
#define SGD_SM2_2 0x00020200
#define SGD_SM2_3 0x00020400
// Hash ids are single low bits, 1, 2 and 4, below the smallest cipher id, 0x101.
#define SGD_SM3 0x00000001
#define SGD_SHA1 0x00000002
#define SGD_SHA256 0x00000004

// Result codes.
#define SAR_OK 0x00000000
// Every error code is 0x0A000000 plus a count from 1; only SAR_OK is zero, so a comparison with
// SAR_OK alone tells success from failure.
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
#define SAR_KEYUSAGEERR 0x0A00000A
#define SAR_MODULUSLENERR 0x0A00000B
#define SAR_NOTINITIALIZEERR 0x0A00000C
#define SAR_OBJERR 0x0A00000D
#define SAR_MEMORYERR 0x0A00000E
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATALENERR 0x0A000010
#define SAR_INDATAERR 0x0A000011
#define SAR_GENRANDERR 0x0A000012
#define SAR_HASHOBJERR 0x0A000013
#define SAR_HASHERR 0x0A000014
#define SAR_GENRSAKEYERR 0x0A000015
#define SAR_RSAMODULUSLENERR 0x0A000016
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017
#define SAR_RSAENCERR 0x0A000018
#define SAR_RSADECERR 0x0A000019
#define SAR_HASHNOTEQUALERR 0x0A00001A
#define SAR_KEYNOTFOUNTERR 0x0A00001B
#define SAR_CERTNOTFOUNTERR 0x0A00001C
#define SAR_NOTEXPORTERR 0x0A00001D
#define SAR_DECRYPTPADERR 0x0A00001E
#define SAR_MACLENERR 0x0A00001F
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029
#define SAR_USER_TYPE_INVALID 0x0A00002A
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B
#define SAR_APPLICATION_EXISTS 0x0A00002C
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
#define SAR_FILE_NOT_EXIST 0x0A000031
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032
// The user refused on the token (vendor code).
#define SAR_USER_CANCEL 0x0A000033

#pragma pack(push, 1)

// Two bytes, major then minor, with no padding between them.
typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

// 294 bytes: the version and the four text fields end at 2 + 64 + 64 + 32 + 32 = 194, where
// HWVersion starts; the eight ULONGs run from 198 to 230.
typedef struct Struct_DEVINFO {
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

// 4 + 4 + 256 + 4 = 268 bytes.
typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

// 8 + 256 + 4 + 256 + 5 × 128 = 1164 bytes.
typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

// BitLen then two 64-byte coordinates: 4 + 64 + 64 = 132 bytes.
typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

// Cipher holds CipherLen bytes; the structure is allocated with room for them.
typedef struct Struct_ECCCIPHERBLOB {
    // With X and Y at 64 bytes each, HASH starts at 128, CipherLen at 160 and Cipher at 164, so
    // room for n cipher bytes is 164 + n bytes, one fewer than sizeof plus n.
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    ULONG CipherLen;
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

// r and s take 64 bytes each, 128 in all.
typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

typedef struct SKF_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    // Last, as its cipher runs on past the declared structure: CipherLen lies at 208 + 160 = 368
    // and the cipher bytes start at 208 + 164 = 372.
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

// 32 + 4 + 4 + 4 = 44 bytes.
typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

// A 32-byte name and three ULONGs: 44 bytes.
typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
// Checked in C++ builds only: a type of another width or a compiler that pads the structures stops
// the build instead of misreading the token's bytes.
static_assert(sizeof(ULONG) == 4 && sizeof(DWORD) == 4 && sizeof(BOOL) == 4,
              "32-bit ULONG, DWORD, BOOL");
static_assert(sizeof(HANDLE) == sizeof(void*), "pointer-wide handles");
static_assert(sizeof(VERSION) == 2, "VERSION");
static_assert(sizeof(DEVINFO) == 294, "DEVINFO");
// Offsets as well as the size, so that a field moved within DEVINFO is caught too.
static_assert(offsetof(DEVINFO, HWVersion) == 194 && offsetof(DEVINFO, AlgSymCap) == 198 &&
                  offsetof(DEVINFO, MaxBufferSize) == 226 && offsetof(DEVINFO, Reserved) == 230,
              "DEVINFO offsets");
static_assert(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB");
static_assert(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB");
static_assert(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB");
static_assert(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB");
static_assert(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB");
static_assert(offsetof(ECCCIPHERBLOB, HASH) == 128 && offsetof(ECCCIPHERBLOB, CipherLen) == 160 &&
                  offsetof(ECCCIPHERBLOB, Cipher) == 164,
              "ECCCIPHERBLOB");
static_assert(offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12 &&
                  offsetof(ENVELOPEDKEYBLOB, PubKey) == 76 &&
                  offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208,
              "ENVELOPEDKEYBLOB offsets");
// Offsets from the start of the envelope, where the cipher length and bytes of the embedded blob
// lie.
static_assert(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, CipherLen) ==
                      368 &&
                  offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher) ==
                      372,
              "ENVELOPEDKEYBLOB cipher offsets");
static_assert(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM");
static_assert(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE");
#endif

#endif
