// A token whose store was torn by clients killed while they changed a data
// object's value loads again through the library: the torn blocks are set
// aside and stay on the token, every other object is found with its value,
// and the user logs in, creates and destroys objects in both object files.
//
// fixtures/torn_blocks.token is the saved state of the simulated first-family
// token DA3A6ED000000015 (user PIN 12345678, SO PIN 87654321), made once with
// the library as it stood before loading set malformed blocks aside. A client
// logged in and created the data objects pub-one, pub-churn, pub-two (public),
// prv-one, prv-churn, prv-two (private) and the certificate "fixture
// certificate". Then, each run in a process of its own with its own IPC
// namespace, a client changing prv-churn's CKA_VALUE in a loop (1 to 700
// bytes) was SIGKILLed 0 to 200 ms into the loop and the token plugged again,
// until a fresh process got CKR_GENERAL_ERROR from C_FindObjectsInit after
// C_Login; then the same with pub-churn (no login) until C_OpenSession got it.
// Both kills fell inside a flush: the changed block had been placed where the
// old one lay and its first 232-byte pieces written, while the index still
// listed the old, shorter block. Entry 1 of each table now points at the head
// of the newer block, whose value record runs past the entry's end:
//   public entry 1:  offset 1023, size 338; the value record claims 545 bytes
//                    (two of the new block's three pieces were written)
//   private entry 1: offset 336, size 133; the value record claims 552 bytes
//                    (one of three pieces written, the rest an older block's)
// The state is the simulator's state-file format: it is plugged by putting
// it in a fresh simulator's state directory under the token's id.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cbuddy.h"
#include "sim_harness.h"
#include "sim_token_fixture.h"
#include "token7kauto.h"

namespace {

typedef std::vector<CK_BYTE> Bytes;
typedef std::map<std::string, Bytes> ByLabel;

const char kSerial[] = "DA3A6ED000000015";

// The torn blocks: entry 1 of each table.
struct Torn {
    const char* file;
    CK_ULONG kind;   // the object file
    CK_ULONG table;  // where its entry table starts in the index file
    uint16_t offset;
    uint16_t size;
};
const Torn kTorn[] = {
    {"public", PKI_FILE_PUB_STORAGE, kStorePubTableOffset, 1023, 338},
    {"private", PKI_FILE_PRV_STORAGE, kStorePrvTableOffset, 336, 133},
};

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The objects the kills left whole, by label, with their values (the
// certificate is checked on its own).
ByLabel PublicObjects()
{
    return {{"pub-one", B("public value one")},
            {"pub-two", B(std::string(200, 'P') + " public value two")}};
}

ByLabel AllObjects()
{
    ByLabel all = PublicObjects();
    all["prv-one"] = B("private value one");
    all["prv-two"] = B(std::string(150, 'Q') + " private value two");
    return all;
}

// Entry i of the entry table at `table` in the index file.
void EntryAt(const Bytes& index, CK_ULONG table, CK_ULONG i, uint16_t* offset, uint16_t* size)
{
    const CK_BYTE* p = index.data() + table + 4 * i;
    *offset = static_cast<uint16_t>(p[0] | p[1] << 8);
    *size = static_cast<uint16_t>(p[2] | p[3] << 8);
}

// The token's store files by kind: index, public and private object file.
typedef std::vector<Bytes> StoreFiles;

class StoreDamagedSim : public ::testing::Test {
protected:
    static void SetUpTestSuite() { usb_init(); }

    void SetUp() override
    {
        ASSERT_TRUE(devsim::kOnStandIn) << "the stand-in libusb-0.1 is not loaded";
        daemon.reset(new devsim::Daemon());
        ASSERT_TRUE(daemon->Up());
        // devsim::Daemon keeps its state directory beside its socket.
        ASSERT_NE(getenv("TOKENSIM_SOCKET"), nullptr);
        std::string socket = getenv("TOKENSIM_SOCKET");
        std::string state = socket.substr(0, socket.rfind('/')) + "/state";
        ASSERT_TRUE(CopyOwnerOnly(std::string(ZR_OBJECTS_FIXTURES) + "/torn_blocks.token",
                                  state + "/" + kSerial + ".token"));
        ASSERT_EQ(daemon->Ctl({"plug", "--family", "15", "--serial", kSerial}), 0);
        link = daemon->LinkName(kSerial);
        ASSERT_FALSE(link.empty());
    }

    void TearDown() override
    {
        if (initialised)
            p11->C_Finalize(nullptr);
        daemon.reset();
    }

    static bool CopyOwnerOnly(const std::string& from, const std::string& to)
    {
        std::ifstream in(from, std::ios::binary);
        Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (data.empty())
            return false;
        int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        bool ok = write(fd, data.data(), data.size()) == ssize_t(data.size());
        return close(fd) == 0 && ok;
    }

    // The store's files as the token holds them, read with the first driver
    // over a connection of its own while the library is not running.
    bool ReadStore(StoreFiles* files)
    {
        Token7KAuto t(nullptr, link, false);
        uint16_t sw = 0;
        if (t.ConnectToken_Linux() != CKR_OK ||
            t.cmdSelectFile(devsim::kApplicationDir) != CKR_OK ||
            t.VerifyPIN(1, CKU_USER, reinterpret_cast<const CK_BYTE*>(devsim::kSimUserPin),
                        strlen(devsim::kSimUserPin), &sw) != CKR_OK)
            return false;
        files->clear();
        for (CK_ULONG kind : {PKI_FILE_INDEX, PKI_FILE_PUB_STORAGE, PKI_FILE_PRV_STORAGE}) {
            CK_ULONG fileId = t.GetObjectFileId(kind);
            CK_ULONG size = 0;
            if (t.cmdGetFileSize(fileId, &size) != CKR_OK || t.cmdSelectFile(fileId) != CKR_OK)
                return false;
            Bytes b(size);
            if (t.cmdReadBinary(fileId, b.data(), 0, size) != CKR_OK)
                return false;
            files->push_back(b);
        }
        return files->size() == 3 && files->at(0).size() == kStoreIndexFileSize;
    }

    // The library itself, as a client loads it.
    void Load()
    {
        void* lib =
            dlopen((devsim::BuildDir() + "/lib/libZRBankQN.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto getList =
            reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(lib, "C_GetFunctionList"));
        ASSERT_NE(getList, nullptr);
        ASSERT_EQ(getList(&p11), CKR_OK);
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        initialised = true;
    }

    // The slot of the one plugged token, found without asking for its token
    // information: the first call that loads the store is C_OpenSession, as
    // in a client that opens the first slot with a token.
    CK_SLOT_ID WaitForSlot()
    {
        for (int i = 0; i < 500; ++i) {
            CK_SLOT_ID slot = 0;
            CK_ULONG n = 1;
            if (p11->C_GetSlotList(CK_TRUE, &slot, &n) == CKR_OK && n == 1)
                return slot;
            usleep(20000);
        }
        ADD_FAILURE() << "the token's slot did not come";
        return ~CK_SLOT_ID(0);
    }

    CK_RV Attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, Bytes* value)
    {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        CK_RV rv = p11->C_GetAttributeValue(s, h, &a, 1);
        if (rv != CKR_OK)
            return rv;
        value->assign(a.ulValueLen, 0);
        a.pValue = value->data();
        return p11->C_GetAttributeValue(s, h, &a, 1);
    }

    // Every object a search with an empty template finds, by label, with its
    // value.
    CK_RV FindAll(CK_SESSION_HANDLE s, ByLabel* found)
    {
        found->clear();
        CK_RV rv = p11->C_FindObjectsInit(s, nullptr, 0);
        if (rv != CKR_OK)
            return rv;
        std::vector<CK_OBJECT_HANDLE> handles;
        for (;;) {
            CK_OBJECT_HANDLE got[4];
            CK_ULONG n = 0;
            rv = p11->C_FindObjects(s, got, 4, &n);
            if (rv != CKR_OK || n == 0)
                break;
            handles.insert(handles.end(), got, got + n);
        }
        CK_RV ended = p11->C_FindObjectsFinal(s);
        if (rv != CKR_OK || ended != CKR_OK)
            return rv != CKR_OK ? rv : ended;
        for (CK_OBJECT_HANDLE h : handles) {
            Bytes label, value;
            if ((rv = Attribute(s, h, CKA_LABEL, &label)) != CKR_OK ||
                (rv = Attribute(s, h, CKA_VALUE, &value)) != CKR_OK)
                return rv;
            EXPECT_TRUE(found->emplace(std::string(label.begin(), label.end()), value).second)
                << "two objects labelled " << std::string(label.begin(), label.end());
        }
        return CKR_OK;
    }

    // The certificate is found whole: it parses, its signature verifies with
    // its own key, and it is the one the fixture was made with.
    static void ExpectCertificate(ByLabel* found)
    {
        auto it = found->find("fixture certificate");
        ASSERT_NE(it, found->end()) << "the certificate is not found";
        const unsigned char* p = it->second.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(it->second.size()));
        ASSERT_NE(x, nullptr) << "the certificate does not parse";
        EXPECT_EQ(p, it->second.data() + it->second.size());
        EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
        char cn[64] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
        EXPECT_STREQ(cn, "fixture certificate");
        X509_free(x);
        found->erase(it);
    }

    CK_RV CreateData(CK_SESSION_HANDLE s, bool isPrivate, const std::string& label,
                     const Bytes& value, CK_OBJECT_HANDLE* h)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, priv = isPrivate ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE t[] = {
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_PRIVATE, &priv, sizeof priv},
            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
            {CKA_VALUE, const_cast<CK_BYTE*>(value.data()), value.size()},
        };
        return p11->C_CreateObject(s, t, sizeof t / sizeof t[0], h);
    }

    std::unique_ptr<devsim::Daemon> daemon;
    std::string link;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    bool initialised = false;
};

TEST_F(StoreDamagedSim, TornBlocksAreSetAsideAndTheRestOfTheTokenWorks)
{
    StoreFiles before;
    ASSERT_TRUE(ReadStore(&before));
    for (const Torn& t : kTorn) {
        uint16_t offset = 0, size = 0;
        EntryAt(before[PKI_FILE_INDEX], t.table, 1, &offset, &size);
        ASSERT_EQ(offset, t.offset) << t.file << ": the fixture is not the token's state";
        ASSERT_EQ(size, t.size) << t.file << ": the fixture is not the token's state";
    }

    ASSERT_NO_FATAL_FAILURE(Load());
    const CK_SLOT_ID slot = WaitForSlot();
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
              CKR_OK);
    CK_TOKEN_INFO info;
    ASSERT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), kSerial);

    ByLabel found;
    ASSERT_EQ(FindAll(s, &found), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(ExpectCertificate(&found));
    EXPECT_EQ(found, PublicObjects()) << "the public objects before login";

    CK_UTF8CHAR_PTR pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(devsim::kSimUserPin));
    ASSERT_EQ(p11->C_Login(s, CKU_USER, pin, strlen(devsim::kSimUserPin)), CKR_OK);
    ASSERT_EQ(FindAll(s, &found), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(ExpectCertificate(&found));
    EXPECT_EQ(found, AllObjects()) << "the torn objects are not handed out, the others are whole";

    // New blocks larger than the gaps before the torn ones: they would land
    // on the torn bytes if those counted as free.
    const struct {
        bool isPrivate;
        const char* label;
        Bytes value;
    } made[] = {
        {false, "made public", Bytes(300, 'm')},
        {true, "made private", Bytes(250, 'n')},
    };
    for (const auto& m : made) {
        SCOPED_TRACE(m.label);
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(CreateData(s, m.isPrivate, m.label, m.value, &h), CKR_OK);
        ByLabel expected = AllObjects();
        expected[m.label] = m.value;
        ASSERT_EQ(FindAll(s, &found), CKR_OK);
        ASSERT_NO_FATAL_FAILURE(ExpectCertificate(&found));
        EXPECT_EQ(found, expected);
        ASSERT_EQ(p11->C_DestroyObject(s, h), CKR_OK);
        ASSERT_EQ(FindAll(s, &found), CKR_OK);
        ASSERT_NO_FATAL_FAILURE(ExpectCertificate(&found));
        EXPECT_EQ(found, AllObjects());
    }
    EXPECT_EQ(p11->C_Logout(s), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(s), CKR_OK);
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    initialised = false;

    // The torn blocks were left on the token as they were.
    StoreFiles after;
    ASSERT_TRUE(ReadStore(&after));
    for (const Torn& t : kTorn) {
        uint16_t offset = 0, size = 0;
        EntryAt(after[PKI_FILE_INDEX], t.table, 1, &offset, &size);
        EXPECT_EQ(offset, t.offset) << t.file;
        EXPECT_EQ(size, t.size) << t.file;
        const Bytes& was = before[t.kind];
        const Bytes& is = after[t.kind];
        ASSERT_GE(is.size(), size_t(t.offset) + t.size);
        EXPECT_EQ(Bytes(is.begin() + t.offset, is.begin() + t.offset + t.size),
                  Bytes(was.begin() + t.offset, was.begin() + t.offset + t.size))
            << t.file << ": the torn block's bytes";
    }
}

}  // namespace
