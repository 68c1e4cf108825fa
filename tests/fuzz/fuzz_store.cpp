// The object store loaded from the token's three files (index, public and
// private object file) as the input gives them, then changed, written back to
// the files, and loaded again from them. The files sit on a token double in
// memory; the store's mirrors and locks are System V objects at fixed names,
// which is why the fuzz runs go through tests/isolate.
//
// Input: flags byte, then three chunks (16-bit length each): bytes laid over
// the index file (after a valid header unless the flags say from its start),
// the public file and the private file.
#include <sys/prctl.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "cbuddy.h"
#include "slot_doubles.h"
#include "file_token.h"
#include "fuzz_input.h"
#include "obj_data.h"
#include "store_test_util.h"

namespace {

const CK_SLOT_ID kSlot = 1;

struct View {
    explicit View(const std::map<CK_ULONG, storetest::Bytes>& files, bool loggedIn) : slot(kSlot)
    {
        token.files = files;
        store.reset(new storetest::HeaderStore(&token, &slot));
        zr_test::StateOf(&slot).store = store.get();
        zr_test::StateOf(&slot).token = &token;
        zr_test::StateOf(&slot).userLoggedIn = loggedIn;
        zr_test::RegisterSlot(&slot);
    }
    ~View()
    {
        for (auto& e : zr_test::StateOf(&slot).objects)
            delete e.second;
        zr_test::StateOf(&slot).objects.clear();
        store.reset();
        zr_test::ResetSlotDoubles();
    }
    bool Load(bool loggedIn)
    {
        if (store->Initialize() != CKR_OK)
            return false;
        store->OpenPrvMirror();
        if (loggedIn)
            store->BuildInfo(CK_FALSE);
        store->CheckUpdate();
        return true;
    }

    storetest::FileToken token;
    zr_test::SlotDouble slot;
    std::unique_ptr<storetest::HeaderStore> store;
};

void Lay(storetest::Bytes& file, size_t at, const std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i < bytes.size() && at + i < file.size(); ++i)
        file[at + i] = bytes[i];
}

}  // namespace

// The store's locks pause a microsecond after each release; the default
// timer slack makes that 50 times longer, which only slows the fuzzing.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    prctl(PR_SET_TIMERSLACK, 1UL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    zrfuzz::Input in(data, size);
    const uint8_t flags = in.U8();
    std::vector<uint8_t> index = in.Bytes(in.U16() % 475);
    std::vector<uint8_t> pub = in.Bytes(in.U16());
    std::vector<uint8_t> prv = in.Bytes(in.U16());

    std::map<CK_ULONG, storetest::Bytes> files;
    files[0xA001] = storetest::Bytes(474, 0);
    files[0xA002] = storetest::Bytes(pub.size() < 0x800 ? 0x800 : pub.size(), 0);
    files[0xA003] = storetest::Bytes(prv.size() < 0x100 ? 0x100 : prv.size(), 0);
    storetest::WriteTokenHeader(files[0xA001], static_cast<uint32_t>(files[0xA002].size()),
                                static_cast<uint32_t>(files[0xA003].size()), 0);
    Lay(files[0xA001], (flags & 1) ? 0 : 114, index);
    Lay(files[0xA002], 0, pub);
    Lay(files[0xA003], 0, prv);
    const bool loggedIn = (flags & 2) != 0;

    CShareMemory mgr;
    if (CShareMemory_Create(&mgr, storetest::SlotManagerBlockName().c_str(), 4096) != 0)
        return 0;
    {
        View v(files, loggedIn);
        if (v.Load(loggedIn)) {
            // A change written back: a new data object, in the file the flags choose.
            CP11Obj_Data* d = new CP11Obj_Data(kSlot);
            d->LoadDefaultTemplate();
            CK_BBOOL t = CK_TRUE, p = (flags & 4) ? CK_TRUE : CK_FALSE;
            d->SetAttr(CKA_TOKEN, &t, 1);
            d->SetAttr(CKA_PRIVATE, &p, 1);
            d->SetAttr(CKA_LABEL, "fuzz", 4);
            if (v.store->AddObj(d) == CKR_OK && v.slot._AddObjToList(d)) {
                v.store->FlushDirtyMemToToken();
            } else {
                delete d;
            }
            files = v.token.files;
        }
    }
    mgr.Destroy();

    // The files as written load again, in a store that starts afresh.
    CShareMemory mgr2;
    if (CShareMemory_Create(&mgr2, storetest::SlotManagerBlockName().c_str(), 4096) != 0)
        return 0;
    {
        View again(files, loggedIn);
        again.Load(loggedIn);
    }
    mgr2.Destroy();
    return 0;
}
