// The library's own PKCS#11 values (vendor range and the few values below it
// that the token objects carry). Include after <p11-kit/pkcs11.h>.
#pragma once

// Object class: the key container that ties up to two key pairs and their
// certificates together under one name.
#define CKO_CONTAINER (0x8043544EUL)

// Attributes.
#define CKA_CONTAINER_NAME (0x80455053UL)       // container name, its NUL counted in the length
#define CKA_CONTAINER_KEY_INDEX (0x80455054UL)  // a key's place in its container
#define CKA_FILE_READ_RIGHTS (0x70454144UL)     // data objects holding an SKF file: 4 bytes
#define CKA_FILE_WRITE_RIGHTS (0x70524954UL)    // data objects holding an SKF file: 4 bytes

// Key types.
#define CKK_SSF33 (0x80000021UL)
#define CKK_SCB2 (0x80000028UL)
#define CKK_SM4 (0x80000032UL)  // computed on the host
#define CKK_SM2 (0x800000A2UL)  // kept in the RSA key classes

// Mechanisms.
#define CKM_SM3 (0x00010005UL)
#define CKM_SSF33_KEY_GEN (0x80000021UL)
#define CKM_SSF33_CBC (0x80000023UL)
#define CKM_SSF33_ECB (0x80000024UL)
#define CKM_SSF33_CBC_PAD (0x80000025UL)
#define CKM_SCB2_KEY_GEN (0x80000029UL)
#define CKM_SCB2_CBC (0x8000002AUL)
#define CKM_SCB2_ECB (0x8000002BUL)
#define CKM_SCB2_CBC_PAD (0x8000002CUL)
#define CKM_SCB2_ECB_PAD (0x8000002DUL)
#define CKM_SM4_KEY_GEN (0x80000033UL)  // a key made on the host
#define CKM_SM4_CBC (0x80000034UL)
#define CKM_SM4_ECB (0x80000035UL)
#define CKM_SM4_CBC_PAD (0x80000036UL)
#define CKM_SM4_ECB_PAD (0x80000037UL)
#define CKM_SM2_KEY_PAIR_GEN (0x80000080UL)
// The second SM2 key-pair number some applications use; the same generator.
#define CKM_SM2_KEY_PAIR_GEN_ALT (0x10009UL)
#define CKM_SM2_SM3_SIGN (0x80000081UL)  // SM2 signature over Z || message with SM3

// Return value: the token answered with the status word 6F87.
#define CKR_TOKEN_STATUS_6F87 (0x80466F87UL)
