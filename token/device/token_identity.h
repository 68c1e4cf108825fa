// Identity and PIN-state commands both token families take in the same form.
#pragma once

#include <cstdint>

#include "TokenBase.h"

// 80 EA 00 00 Le 8, plain; a short answer is a device error.
CK_RV IdentityReadSerial(CTokenBase& token, CK_BYTE_PTR serial8, CK_ULONG timeoutMs);

// 80 FC 02 00 Le 4, plain; the buffer holds FF FF FF FF until the token answers.
CK_RV IdentityReadOemId(CTokenBase& token, CK_BYTE_PTR oemId4, CK_ULONG timeoutMs);

// 80 52 4D 6B with tag, length and at most 77 value bytes, plain.
CK_RV IdentityWriteVendorRecord(CTokenBase& token, const CK_BYTE* tag2, const CK_BYTE* value,
                                CK_BYTE valueLen, CK_ULONG timeoutMs);

// The record from the two counter bytes (maximum tries high nibble, tries
// left low) and the six PIN bits of flags updated from them. A counter with
// more tries left than its maximum gives CKR_DEVICE_ERROR, flags unchanged.
CK_RV PinInfoFromCounters(CK_BYTE user, CK_BYTE so, CK_FLAGS* flags, AUX_PIN_INFO* info);

// The PIN counters last read from the token of each slot, one word per slot id
// shared by every process of this user: sequence << 16 | user counter << 8 |
// SO counter. Whoever reads counters other than the word holds raises the
// sequence, and whoever may have changed them without reading raises it too,
// so that a process whose word moved knows its PIN state is old. Without the
// shared words (slot 0, no segment) there is nothing to compare: read always.
bool PinBoardRead(CK_SLOT_ID slotId, uint32_t* word);
void PinBoardPublish(CK_SLOT_ID slotId, CK_BYTE user, CK_BYTE so);
void PinBoardInvalidate(CK_SLOT_ID slotId);
// The slot id of a driver's slot, 0 without one.
CK_SLOT_ID PinBoardSlotOf(CDeviceServices* slot);

// C_GetMechanismList and C_GetMechanismInfo over a driver's table.
CK_RV ListMechanisms(const MechanismTable& table, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
CK_RV MechanismInfo(const MechanismTable& table, CK_MECHANISM_TYPE type,
                    CK_MECHANISM_INFO_PTR info);
