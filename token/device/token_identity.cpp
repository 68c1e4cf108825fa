/*
 * Identity and PIN-state helpers shared by both token families. The serial number, OEM identifier
 * and vendor-record commands go out through one plain sender with the caller's time-out, and
 * PinInfoFromCounters turns the two PIN counter bytes into a PIN record and token flags. A
 * per-user shared-memory board keeps one 32-bit word per slot id, attached at most once per
 * process by Board(). PinBoardPublish and PinBoardInvalidate raise a word's upper 16-bit sequence,
 * so a process that compares a word it read earlier through PinBoardRead can tell its PIN state is
 * old. ListMechanisms and MechanismInfo answer the mechanism queries from a driver's table.
 */
#include "token_identity.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "apdu_codec.h"
#include "product_profile.h"
#include "secure_messaging.h"
#include "share_memory.h"
#include "status_words.h"
#include "thread_mutex.h"

namespace {

// Room for the whole vendor record: two tag bytes, one length byte and the value.
const CK_ULONG kVendorRecordRoom = 80;
// 80 - 3 = 77, the longest value that still fits with its tag and length byte.
const CK_ULONG kVendorValueMax = kVendorRecordRoom - 3;

// Every command here is given the caller's time-out.
const PlainSender<0> PlainTransmit;

// The three bits of one PIN from its tries left and maximum.
void UpdatePinFlags(CK_FLAGS& flags, CK_BYTE cur, CK_BYTE max, CK_FLAGS countLow, CK_FLAGS finalTry,
                    CK_FLAGS locked)
{
    // Zero tries left is tested first, so a PIN with maximum 0 and 0 left counts as locked.
    // Because cur == max is tested before cur == 1, a PIN with maximum 1 and 1 left clears all
    // three bits instead of setting final try. The count-low and final-try branches only set their
    // bit and leave the others as they were.
    if (cur == 0) {
        flags |= locked;
        flags &= ~(countLow | finalTry);
    } else if (cur == max) {
        flags &= ~(countLow | finalTry | locked);
    } else if (cur == 1) {
        flags |= finalTry;
    } else {
        flags |= countLow;
    }
}

// One word per slot id; a slot id picks its word modulo this count.
const uint32_t kBoardWords = 256;
// The low 16 bits hold the two counters; the upper 16 bits are the sequence, which wraps silently
// by unsigned overflow when kSequenceStep is added to a top value.
const uint32_t kCountersMask = 0xFFFF;
const uint32_t kSequenceStep = 0x10000;

// The words of this user's segment; NULL when it can be neither opened nor
// made. Attached once and kept: forked children share it, exit handlers may
// still ask.
ForkSafeOnce g_boardAttached;
CShareMem* g_boardSegment = nullptr;
uint32_t* g_boardWords = nullptr;

uint32_t* Board()
{
    // The once-guard makes every later call return the same pointer, or NULL when the first
    // attempt failed; a failed attach is not retried.
    g_boardAttached.Run([] {
        const std::string name = IpcObjectName("_pin_counters");
        const size_t size = kBoardWords * sizeof(uint32_t);
        CShareMem* segment = new CShareMem;
        int rc = segment->Open(name.c_str());
        if (rc != 0) {
            // Create is tried only when Open fails; a return of 1 means the name now exists, so it
            // is opened instead.
            rc = segment->Create(name.c_str(), size);
            if (rc == 1)  // another process made it first
                rc = segment->Open(name.c_str());
        }
        // A segment smaller than 256 words would let BoardWord index past its end, so it is
        // rejected.
        if (rc != 0 || segment->GetSegmentSize() < size) {
            delete segment;
            return;
        }
        g_boardSegment = segment;  // never detached
        g_boardWords = static_cast<uint32_t*>(segment->GetAddress());
    });
    return g_boardWords;
}

uint32_t* BoardWord(CK_SLOT_ID slotId)
{
    // Slot 0 never reaches Board(), so it always reports no word. Slots 3 and 259 both land on
    // word 3.
    uint32_t* words = slotId != 0 ? Board() : nullptr;
    // Slot ids that share a word only cost the other slot a read.
    return words ? words + (slotId % kBoardWords) : nullptr;
}

}  // namespace

bool PinBoardRead(CK_SLOT_ID slotId, uint32_t* word)
{
    uint32_t* w = BoardWord(slotId);
    if (!w)
        return false;
    *word = __atomic_load_n(w, __ATOMIC_ACQUIRE);
    return true;
}

void PinBoardPublish(CK_SLOT_ID slotId, CK_BYTE user, CK_BYTE so)
{
    uint32_t* w = BoardWord(slotId);
    if (!w)
        return;
    // Example: user 0x55 and SO 0xAA give counters 0x55AA in the low half.
    const uint32_t counters = (static_cast<uint32_t>(user) << 8) | so;
    uint32_t old = __atomic_load_n(w, __ATOMIC_ACQUIRE);
    // When the word already holds these counters, whether this process or another stored them,
    // nothing is written and the sequence stays. A failed compare-exchange reloads old, so the
    // test is made again against the current word.
    while ((old & kCountersMask) != counters) {
        const uint32_t next = ((old & ~kCountersMask) + kSequenceStep) | counters;
        if (__atomic_compare_exchange_n(w, &old, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            break;
    }
}

void PinBoardInvalidate(CK_SLOT_ID slotId)
{
    if (uint32_t* w = BoardWord(slotId))
        __atomic_fetch_add(w, kSequenceStep, __ATOMIC_ACQ_REL);
}

CK_SLOT_ID PinBoardSlotOf(CDeviceServices* slot) { return slot ? slot->GetSlotId() : 0; }

CK_RV IdentityReadSerial(CTokenBase& token, CK_BYTE_PTR serial8, CK_ULONG timeoutMs)
{
    if (serial8 == nullptr)
        return CKR_ARGUMENTS_BAD;
    APDU apdu(0x80, 0xEA, 0x00, 0x00, 0, nullptr, 8);
    // len is in and out: the room given, then the bytes received.
    CK_ULONG len = 8;
    uint16_t sw = PlainTransmit(token, apdu, serial8, &len, timeoutMs);
    // A short serial number would leave bytes of the caller's buffer unset.
    if (sw == kSwOk && len != 8)
        return CKR_DEVICE_ERROR;
    return StatusWordToRv(sw);
}

CK_RV IdentityReadOemId(CTokenBase& token, CK_BYTE_PTR oemId4, CK_ULONG timeoutMs)
{
    if (oemId4 == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The buffer reads FF FF FF FF unless the token's answer overwrites it.
    memset(oemId4, 0xFF, 4);
    APDU apdu(0x80, 0xFC, 0x02, 0x00, 0, nullptr, 4);
    CK_ULONG len = 4;
    return PassThroughResultToRv(PlainTransmit(token, apdu, oemId4, &len, timeoutMs));
}

CK_RV IdentityWriteVendorRecord(CTokenBase& token, const CK_BYTE* tag2, const CK_BYTE* value,
                                CK_BYTE valueLen, CK_ULONG timeoutMs)
{
    // The command data hold the tag, the length and at most 77 value bytes.
    if (tag2 == nullptr || (value == nullptr && valueLen != 0) || valueLen > kVendorValueMax)
        return CKR_ARGUMENTS_BAD;
    CK_BYTE data[kVendorRecordRoom] = {0};
    data[0] = tag2[0];
    data[1] = tag2[1];
    data[2] = valueLen;
    if (valueLen != 0)
        memcpy(data + 3, value, valueLen);
    // Lc covers only what is used: a 77-byte value gives 80 bytes, an empty value gives 3.
    APDU apdu(0x80, 0x52, 0x4D, 0x6B, valueLen + 3u, data, 0);
    return StatusWordToRv(PlainTransmit(token, apdu, nullptr, nullptr, timeoutMs));
}

CK_RV PinInfoFromCounters(CK_BYTE user, CK_BYTE so, CK_FLAGS* flags, AUX_PIN_INFO* info)
{
    // Each byte holds the maximum in its high nibble and the tries left in its low one: SO byte
    // 0xA3 gives maximum 10 with 3 left.
    info->bSOPinMaxRetries = so >> 4;
    info->bSOPinCurCounter = so & 0x0F;
    info->bUserPinMaxRetries = user >> 4;
    info->bUserPinCurCounter = user & 0x0F;
    // tokenFlags is filled before the range check, so on CKR_DEVICE_ERROR info still shows the
    // flags passed in.
    info->tokenFlags = *flags;
    // More tries left than allowed: the counter cannot be trusted.
    if (info->bUserPinCurCounter > info->bUserPinMaxRetries ||
        info->bSOPinCurCounter > info->bSOPinMaxRetries)
        return CKR_DEVICE_ERROR;
    // The bits are worked on a copy, and *flags is only written once both counters are in range.
    CK_FLAGS updated = *flags;
    UpdatePinFlags(updated, info->bUserPinCurCounter, info->bUserPinMaxRetries,
                   CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED);
    UpdatePinFlags(updated, info->bSOPinCurCounter, info->bSOPinMaxRetries, CKF_SO_PIN_COUNT_LOW,
                   CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED);
    *flags = updated;
    info->tokenFlags = updated;
    return CKR_OK;
}

CK_RV ListMechanisms(const MechanismTable& table, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    const CK_ULONG entries = table.size();
    // The two-call form: a NULL list asks only for the count.
    if (list == nullptr) {
        *count = entries;
        return CKR_OK;
    }
    // Too small a list gets the needed count and no entries written.
    if (*count < entries) {
        *count = entries;
        return CKR_BUFFER_TOO_SMALL;
    }
    *count = entries;
    // Entries come out in the table's own iteration order.
    for (const auto& entry : table)
        *list++ = entry.first;
    return CKR_OK;
}

CK_RV MechanismInfo(const MechanismTable& table, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    auto entry = table.find(type);
    if (entry == table.end())
        return CKR_MECHANISM_INVALID;
    *info = entry->second;
    return CKR_OK;
}
