// An object block as the token's object files keep it, loaded into an object
// of each class: the first byte chooses the class and the file (public or
// private), the rest is the block. A block that loads is written out again
// and loads into a fresh object of the class, whose block then stays as it is;
// every attribute reads back through the caller's template path.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "slot_doubles.h"
#include "fuzz_input.h"
#include "obj.h"
#include "obj_3des.h"
#include "obj_aes.h"
#include "obj_cert.h"
#include "obj_container.h"
#include "obj_data.h"
#include "obj_des.h"
#include "obj_generalKey.h"
#include "obj_keybase.h"
#include "obj_mech.h"
#include "obj_rc2.h"
#include "obj_rc4.h"
#include "obj_rsaprvkey.h"
#include "obj_scb2.h"
#include "obj_ssf33.h"

namespace {

const CK_SLOT_ID kSlot = 1;

std::unique_ptr<CP11ObjBase> NewObject(unsigned kind)
{
    switch (kind % 14) {
    case 0:
        return std::make_unique<CP11Obj_Container>(kSlot);
    case 1:
        return std::make_unique<CP11Obj_Data>(kSlot);
    case 2:
        return std::make_unique<CP11Obj_Cert>(kSlot);
    case 3:
        return std::make_unique<CP11Obj_RSAPubKey>(kSlot, 0);
    case 4:
        return std::make_unique<CP11Obj_RSAPrvKey>(kSlot, 0);
    case 5:
        return std::make_unique<CRC2KeyObj>(kSlot);
    case 6:
        return std::make_unique<CRC4KeyObj>(kSlot);
    case 7:
        return std::make_unique<CDESKeyObj>(kSlot);
    case 8:
        return std::make_unique<C3DESKeyObj>(kSlot);
    case 9:
        return std::make_unique<CAESKeyObj>(kSlot);
    case 10:
        return std::make_unique<CSSF33KeyObj>(kSlot);
    case 11:
        return std::make_unique<CSCB2KeyObj>(kSlot);
    case 12:
        return std::make_unique<CP11Obj_Mech>(kSlot);
    default:
        return std::make_unique<CGenericSKObj>(kSlot);
    }
}

// Reads every attribute the block named, as a caller would: size, then value.
void ReadBack(CP11ObjBase& obj, const std::vector<CK_ATTRIBUTE_TYPE>& types)
{
    for (CK_ATTRIBUTE_TYPE t : types) {
        CK_ATTRIBUTE a = {t, nullptr, 0};
        if (obj.GetAttrVal(&a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
            a.ulValueLen > 1 << 16)
            continue;
        std::vector<CK_BYTE> value(a.ulValueLen + 1);
        a.pValue = value.data();
        obj.GetAttrVal(&a, 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 16)
        return 0;
    zrfuzz::Input in(data, size);
    const uint8_t choice = in.U8();
    const bool pub = (choice & 0x80) != 0;
    std::vector<uint8_t> block = in.Rest();

    std::unique_ptr<CP11ObjBase> obj = NewObject(choice & 0x7F);
    obj->LoadDefaultTemplate();
    const bool loaded =
        !block.empty() && obj->LoadUpdateObject(pub, block.data(), block.size()) == CKR_OK;

    // The attribute types the block may name (records: type, length, value).
    std::vector<CK_ATTRIBUTE_TYPE> types = {CKA_CLASS,   CKA_LABEL,    CKA_ID,       CKA_VALUE,
                                            CKA_MODULUS, CKA_KEY_TYPE, CKA_VALUE_LEN};
    if (loaded) {
        // A block we wrote must load, and from the second writing on the
        // block stays the same (the first may still drop what the input
        // held empty, as the writer leaves empty values out).
        std::vector<CK_BYTE> previous;
        CP11ObjBase* current = obj.get();
        std::unique_ptr<CP11ObjBase> copies[2];
        for (int round = 0; round < 3; ++round) {
            CK_BYTE* out = nullptr;
            CK_ULONG outSize = 0;
            if (!current->GetObjBlock(&out, &outSize, 0) || outSize == 0)
                break;
            std::vector<CK_BYTE> written(out, out + outSize);
            if (round == 2 && written != previous) {
                zrfuzz::DumpHex("written", previous.data(), previous.size());
                zrfuzz::DumpHex("written again", written.data(), written.size());
                __builtin_trap();
            }
            if (round == 2)
                break;
            copies[round] = NewObject(choice & 0x7F);
            copies[round]->LoadDefaultTemplate();
            if (copies[round]->LoadUpdateObject(pub, written.data(), written.size()) != CKR_OK) {
                zrfuzz::DumpHex("written", written.data(), written.size());
                __builtin_trap();
            }
            current = copies[round].get();
            previous = written;
        }
        CK_ULONG offset = 0, len = 0;
        obj->GetObjBlock_ext(&offset, &len);
    }
    ReadBack(*obj, types);

    // The same bytes as a template record list (the engine's TLV form).
    std::unique_ptr<CP11ObjBase> fromTlv = NewObject(choice & 0x7F);
    fromTlv->LoadDefaultTemplate();
    if (!block.empty())
        fromTlv->TlvToAttr(block.data(), block.size());
    ReadBack(*fromTlv, types);
    zr_test::ResetSlotDoubles();
    return 0;
}
