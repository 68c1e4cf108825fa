// PKCS#11 names for log lines, and two small helpers for the fixed-width
// fields of the PKCS#11 information records.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

typedef uint8_t BYTE;

// Name of a return value; NULL for CKR_OK (callers name only failures), and
// "N/A (Unknown PKCS#11 error code)" for values outside the table.
const char* GetCKRName(CK_RV rv);
// Name of an attribute type; "CKA_VENDOR_DEFINED" for values outside the table.
const char* GetCKAName(CK_ATTRIBUTE_TYPE type);
// Name of a mechanism type; "CKM_VENDOR_DEFINED" for values outside the table.
const char* GetCKMName(CK_MECHANISM_TYPE type);

// Fills width bytes of field with blanks and copies the text to its start,
// without a NUL. A text longer than the field is refused and the field left as it was.
bool CopyBlankPadded(void* field, const char* text, CK_ULONG width);

// Compares a and b over length bytes after masking both with mask; the sign is
// that of an unsigned byte comparison (0 when equal).
int MaskedMemCmp(const BYTE* a, const BYTE* b, CK_ULONG length, const BYTE* mask);

// Attributes that hold key material: their values are never written to the log.
bool IsKeyMaterialAttribute(CK_ATTRIBUTE_TYPE type);
