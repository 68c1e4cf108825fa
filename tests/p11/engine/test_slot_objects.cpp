// The slot's objects and containers on simulated tokens of both families,
// called as the bodies call them: on the slot itself with its lock held.
// A forked peer process, started before this process loads the engine, plays
// another application that must see the changes after its refresh.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cbuddy.h"
#include "engine_worker.h"
#include "obj.h"
#include "obj_container.h"
#include "obj_keybase.h"
#include "obj_rsaprvkey.h"
#include "p11_env.h"
#include "p11_imp.h"
#include "slot.h"
#include "sim_harness.h"
#include "slot_mgr.h"
#include "zr_pkcs11_vendor.h"

namespace {

typedef std::vector<CK_BYTE> Bytes;

Bytes B(const std::string& s, bool nul = false)
{
    Bytes b(s.begin(), s.end());
    if (nul)
        b.push_back(0);
    return b;
}

// A template built from owned values.
class Tmpl {
private:
    Tmpl& Add(CK_ATTRIBUTE_TYPE /*type*/, const Bytes& value)
    {
        m_values.push_back(value);
        return *this;
    }

public:
    Tmpl& ULong(CK_ATTRIBUTE_TYPE type, CK_ULONG v)
    {
        Bytes b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        m_types.push_back(type);
        return Add(type, b);
    }
    Tmpl& Bool(CK_ATTRIBUTE_TYPE type, bool v)
    {
        m_types.push_back(type);
        return Add(type, Bytes{static_cast<CK_BYTE>(v ? 1 : 0)});
    }
    Tmpl& Raw(CK_ATTRIBUTE_TYPE type, const Bytes& v)
    {
        m_types.push_back(type);
        return Add(type, v);
    }
    CK_ATTRIBUTE* Get()
    {
        m_attrs.clear();
        for (size_t i = 0; i < m_types.size(); ++i)
            m_attrs.push_back(
                {m_types[i], m_values[i].data(), static_cast<CK_ULONG>(m_values[i].size())});
        return m_attrs.data();
    }
    CK_ULONG Count() const { return static_cast<CK_ULONG>(m_types.size()); }

private:
    std::vector<CK_ATTRIBUTE_TYPE> m_types;
    std::vector<Bytes> m_values;
    std::vector<CK_ATTRIBUTE> m_attrs;
};

Tmpl DataTemplate(bool token, const std::string& label, const Bytes& value)
{
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_DATA)
        .Bool(CKA_TOKEN, token)
        .Bool(CKA_PRIVATE, false)
        .Raw(CKA_LABEL, B(label))
        .Raw(CKA_VALUE, value);
    return t;
}

// A self-signed certificate made by OpenSSL: RSA-2048, or SM2 signed with
// SM3, or (p256) an ECDSA P-256 one.
Bytes MakeCert(bool sm2, const std::string& cn, bool p256 = false)
{
    EVP_PKEY* key = p256  ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                    : sm2 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")
                          : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    Bytes der;
    if (X509_sign(x, key, sm2 ? EVP_sm3() : EVP_sha256()) > 0) {
        int n = i2d_X509(x, nullptr);
        der.resize(static_cast<size_t>(n));
        unsigned char* p = der.data();
        i2d_X509(x, &p);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

// The certificate's CKA_ID starts with its container's name and its place
// (1 exchange, 2 signature), as the store files certificates.
Tmpl CertTemplate(const Bytes& der, const std::string& id, const std::string& container)
{
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_CERTIFICATE)
        .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Raw(CKA_ID, B(container + id))
        .Raw(CKA_LABEL, B("cert " + container))
        .Raw(CKA_VALUE, der)
        .Raw(CKA_CONTAINER_NAME, B(container, true));
    return t;
}

// An attribute's value as the object answers it.
Bytes ValueOf(CP11ObjBase* obj, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (obj == nullptr || obj->GetAttrVal(&a, 1) != CKR_OK ||
        a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return Bytes();
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    return obj->GetAttrVal(&a, 1) == CKR_OK ? v : Bytes();
}

// The slot of the token with that serial number, once this process has
// bound it; NULL when it does not come within ten seconds.
CSlot* WaitForSlot(const std::string& serial)
{
    for (int i = 0; i < 500; ++i) {
        std::vector<CK_SLOT_ID> ids(16);
        CK_ULONG count = ids.size();
        if (_C_GetSlotList(CK_TRUE, ids.data(), &count) == CKR_OK) {
            for (CK_ULONG k = 0; k < count; ++k) {
                CK_TOKEN_INFO info;
                if (_C_GetTokenInfo(ids[k], &info) == CKR_OK &&
                    enginetest::Field(info.serialNumber, 16) == serial)
                    return EngineSlot(ids[k]);
            }
        }
        usleep(20000);
    }
    return nullptr;
}

// Another application: a forked process that loads the engine on command
// and answers, after its slot's refresh, what it sees.
//   init                 load the engine
//   see H                "1 <label>" when object H exists, else "0"
//   ctn NAME             the handle of that container, 0 when none
//   destroy H            the result of destroying H
class Peer {
public:
    // The test program itself, run again as a clean process: this one has
    // loaded the engine and its threads already.
    explicit Peer(const std::string& serial)
    {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(toChild[0], kPeerIn);
            dup2(fromChild[1], kPeerOut);
            setenv(kPeerVariable, serial.c_str(), 1);
            alarm(240);
            execl("/proc/self/exe", "p11_slot_objects", "--gtest_filter=SlotObjectsPeer.Serve",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        m_out = toChild[1];
        m_in = fromChild[0];
    }
    // The peer ends as an application does; killed only when it hangs.
    ~Peer()
    {
        if (m_pid > 0) {
            if (write(m_out, "quit\n", 5) == 5) {
                for (int i = 0; i < 500 && waitpid(m_pid, nullptr, WNOHANG) == 0; ++i)
                    usleep(10000);
            }
            if (kill(m_pid, 0) == 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
        close(m_out);
        close(m_in);
    }

    std::string Ask(const std::string& command)
    {
        std::string line = command + "\n";
        if (write(m_out, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "WRITE";
        std::string answer;
        for (;;) {
            struct pollfd p = {m_in, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0)
                return "TIMEOUT";
            char c;
            if (read(m_in, &c, 1) != 1)
                return "EOF";
            if (c == '\n')
                return answer;
            answer += c;
        }
    }

    static const int kPeerIn = 3;
    static const int kPeerOut = 4;
    static constexpr const char* kPeerVariable = "ZR_SLOT_OBJECTS_PEER";

    static void Serve(int in, int out)
    {
        FILE* commands = fdopen(in, "r");
        char line[512];
        while (fgets(line, sizeof line, commands)) {
            std::istringstream words(line);
            std::string cmd, arg;
            words >> cmd >> arg;
            std::string answer;
            if (cmd == "quit")
                exit(0);
            if (cmd == "init") {
                answer = enginetest::Hex(_C_Initialize(nullptr));
            } else {
                CSlot* slot = WaitForSlot(getenv(kPeerVariable));
                if (slot == nullptr || slot->Lock() != CKR_OK) {
                    answer = "NOSLOT";
                } else {
                    slot->CheckUpdate();
                    if (cmd == "see") {
                        CP11ObjBase* o = slot->FindObject(std::stoul(arg, nullptr, 0));
                        if (o == nullptr) {
                            answer = "0";
                        } else {
                            Bytes l = ValueOf(o, CKA_LABEL);
                            answer = "1 " + std::string(l.begin(), l.end());
                        }
                    } else if (cmd == "ctn") {
                        CP11Obj_Container* c = slot->GetContainer(arg);
                        answer = std::to_string(c ? c->GetHandle() : 0);
                    } else if (cmd == "destroy") {
                        answer = enginetest::Hex(
                            slot->DestroyObject(std::stoul(arg, nullptr, 0), nullptr));
                    }
                    slot->Unlock();
                }
            }
            answer += "\n";
            if (write(out, answer.data(), answer.size()) < 0)
                break;
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
};

// One simulator and one engine for the whole program, as an application
// keeps them; each test plugs a token of its own and unplugs it at the end.
class SlotObjects : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() { s_sim.reset(new devsim::Daemon()); }
    static void TearDownTestSuite()
    {
        if (s_started)
            _C_Finalize(nullptr);
        s_started = false;
        s_sim.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(devsim::kOnStandIn) << "the stand-in libusb-0.1 is not loaded";
        ASSERT_TRUE(s_sim && s_sim->Up());
        // One token per family for the whole program (a process makes a
        // slot for each token it meets, and slots are few), with a serial
        // number of its own.
        static std::map<std::string, std::string> serials;
        std::string& own = serials[GetParam()];
        if (own.empty()) {
            char text[17];
            snprintf(text, sizeof text, "%08X%08X", static_cast<unsigned>(getpid()),
                     static_cast<unsigned>(serials.size()));
            ASSERT_EQ(s_sim->Ctl({"plug", "--family", GetParam(), "--serial", text}), 0);
            own = text;
        }
        serial = own;
    }

    // Loads the engine (once), waits for this test's token and locks its
    // slot, as a body would.
    void Start()
    {
        if (!s_started) {
            ASSERT_EQ(_C_Initialize(nullptr), static_cast<CK_RV>(CKR_OK));
            s_started = true;
        }
        slot = WaitForSlot(serial);
        ASSERT_NE(slot, nullptr) << "the token's slot";
        ASSERT_EQ(slot->Lock(), static_cast<CK_RV>(CKR_OK));
        locked = true;
    }

    void TearDown() override
    {
        if (locked)
            slot->Unlock();
    }

    // The peer takes the slot lock for each question: this process lets go
    // of it meanwhile, as a body ends.
    std::string AskPeer(Peer& peer, const std::string& command)
    {
        EXPECT_EQ(slot->Unlock(), static_cast<CK_RV>(CKR_OK));
        std::string answer = peer.Ask(command);
        EXPECT_EQ(slot->Lock(), static_cast<CK_RV>(CKR_OK));
        return answer;
    }

    CK_RV Create(Tmpl t, CK_OBJECT_HANDLE* h)
    {
        return slot->CreateObject(t.Get(), t.Count(), h, nullptr);
    }

    // A token key put into the store as key generation leaves it.
    CK_OBJECT_HANDLE AddTokenKey(bool pub, CK_ULONG keyType, const Bytes& id,
                                 const std::string& container)
    {
        return AddTokenKey(pub, keyType, id, B(container, true), "key " + container);
    }

    CK_OBJECT_HANDLE AddTokenKey(bool pub, CK_ULONG keyType, const Bytes& id,
                                 const Bytes& container, const std::string& label)
    {
        std::unique_ptr<CP11AsymKeyObj> key;
        if (pub)
            key.reset(new CP11Obj_RSAPubKey(slot->GetSlotId(), 0xFF));
        else
            key.reset(new CP11Obj_RSAPrvKey(slot->GetSlotId(), 0xFF));
        Tmpl t;
        t.Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, false)
            .ULong(CKA_KEY_TYPE, keyType)
            .Raw(CKA_ID, id)
            .Raw(CKA_CONTAINER_NAME, container)
            .Raw(CKA_LABEL, B(label));
        EXPECT_EQ(key->LoadDefaultTemplate(), static_cast<CK_RV>(CKR_OK));
        EXPECT_EQ(key->CP11ObjBase::ModifyObject(t.Get(), t.Count()), static_cast<CK_RV>(CKR_OK));
        if (!slot->_AddObjToList(key.get())) {
            ADD_FAILURE() << "no handle for the key";
            return 0;
        }
        CK_OBJECT_HANDLE h = key->GetHandle();
        CK_RV rv = static_cast<CBuddyStore*>(slot->GetStore())->AddObj(key.get());
        EXPECT_EQ(rv, static_cast<CK_RV>(CKR_OK)) << "storing the key";
        if (rv != CKR_OK) {
            slot->GetObjectMap().erase(h);
            return 0;
        }
        key.release();
        return h;
    }

    // Takes a token object out of the store and the map as the import policy
    // does: no key is destroyed on the token (the test keys have no index).
    void Drop(CK_OBJECT_HANDLE h)
    {
        CP11ObjBase* o = slot->FindObject(h);
        if (o == nullptr)
            return;
        EXPECT_EQ(static_cast<CBuddyStore*>(slot->GetStore())->DestroyObject(o),
                  static_cast<CK_RV>(CKR_OK));
        auto it = slot->GetObjectMap().find(h);
        if (it != slot->GetObjectMap().end()) {
            delete it->second;
            slot->GetObjectMap().erase(it);
        }
    }

    static std::unique_ptr<devsim::Daemon> s_sim;
    static bool s_started;
    std::string serial;
    CSlot* slot = nullptr;
    bool locked = false;
};

std::unique_ptr<devsim::Daemon> SlotObjects::s_sim;
bool SlotObjects::s_started = false;

// The peer's side of Peer: runs only when the test program is started as a peer.
TEST(SlotObjectsPeer, Serve)
{
    if (getenv(Peer::kPeerVariable) == nullptr)
        GTEST_SKIP() << "the peer process of the object tests";
    Peer::Serve(Peer::kPeerIn, Peer::kPeerOut);
    _exit(0);
}

TEST_P(SlotObjects, SessionObjectsTakeTheSessionRangeInOrderAndNeverAgain)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::vector<CK_OBJECT_HANDLE> handles;
    for (int i = 0; i < 3; ++i) {
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(
            Create(DataTemplate(false, "s" + std::to_string(i), B("value " + std::to_string(i))),
                   &h),
            static_cast<CK_RV>(CKR_OK));
        handles.push_back(h);
    }
    // The counter starts at the first session handle with the slot; objects the
    // slot made for itself may have taken the first ones.
    CK_OBJECT_HANDLE highest = kFirstSessionObjectId - 1;
    for (const auto& e : slot->GetObjectMap())
        if (e.first >= kFirstSessionObjectId && e.first < handles[0])
            highest = std::max(highest, e.first);
    EXPECT_EQ(handles[0], highest + 1) << "the next value after every existing session object";
    EXPECT_EQ(handles, (std::vector<CK_OBJECT_HANDLE>{handles[0], handles[0] + 1, handles[0] + 2}));
    EXPECT_EQ(ValueOf(slot->FindObject(handles[1]), CKA_VALUE), B("value 1"));
    EXPECT_EQ(ValueOf(slot->FindObject(handles[2]), CKA_LABEL), B("s2"));
    // Made without a session (as the SKF layer does): no session owns it.
    EXPECT_EQ(slot->FindObject(handles[0])->GetSessionHandle(), static_cast<CK_SESSION_HANDLE>(0));

    EXPECT_EQ(slot->DestroyObject(handles[1], nullptr), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(slot->FindObject(handles[1]), nullptr);
    EXPECT_EQ(slot->DestroyObject(handles[1], nullptr),
              static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
    CK_OBJECT_HANDLE next = 0;
    ASSERT_EQ(Create(DataTemplate(false, "s3", B("v")), &next), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(next, handles[0] + 3) << "handles never repeat";
}

// Refused templates: each leaves nothing behind. Number attributes of the
// wrong size are refused rather than read as 8 bytes.
TEST_P(SlotObjects, RefusedTemplatesLeaveNoObject)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char* what;
        Tmpl tmpl;
        CK_RV rv;
    };
    Bytes shortClass(4, 0);  // CKO_DATA in 4 bytes
    Case cases[] = {
        {"no class", Tmpl().Bool(CKA_TOKEN, false).Raw(CKA_VALUE, B("x")), CKR_TEMPLATE_INCOMPLETE},
        {"class of 4 bytes", Tmpl().Raw(CKA_CLASS, shortClass).Bool(CKA_TOKEN, false),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"class of 1 byte", Tmpl().Raw(CKA_CLASS, Bytes{0}), CKR_ATTRIBUTE_VALUE_INVALID},
        {"empty CKA_TOKEN", Tmpl().ULong(CKA_CLASS, CKO_DATA).Raw(CKA_TOKEN, Bytes()),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"unknown class", Tmpl().ULong(CKA_CLASS, 0x99), CKR_ATTRIBUTE_VALUE_INVALID},
        {"private object before login",
         Tmpl().ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, true),
         CKR_USER_NOT_LOGGED_IN},
        {"certificate without type", Tmpl().ULong(CKA_CLASS, CKO_CERTIFICATE),
         CKR_TEMPLATE_INCOMPLETE},
        {"certificate type not X.509",
         Tmpl().ULong(CKA_CLASS, CKO_CERTIFICATE).ULong(CKA_CERTIFICATE_TYPE, 1),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"certificate type of 2 bytes",
         Tmpl().ULong(CKA_CLASS, CKO_CERTIFICATE).Raw(CKA_CERTIFICATE_TYPE, Bytes(2, 0)),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"secret key without type", Tmpl().ULong(CKA_CLASS, CKO_SECRET_KEY),
         CKR_TEMPLATE_INCOMPLETE},
        {"secret key of unknown type",
         Tmpl().ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, 0x77),
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"secret key type of 1 byte",
         Tmpl().ULong(CKA_CLASS, CKO_SECRET_KEY).Raw(CKA_KEY_TYPE, Bytes{0x1F}),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"token object beyond the free memory", DataTemplate(true, "big", Bytes(1 << 20, 0x42)),
         CKR_DEVICE_MEMORY},
    };
    const size_t before = slot->GetObjectMap().size();
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        CK_OBJECT_HANDLE h = 0xDEAD;
        EXPECT_EQ(Create(c.tmpl, &h), c.rv);
        EXPECT_EQ(slot->GetObjectMap().size(), before);
    }
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(Create(DataTemplate(false, "guest", B("v")), &h), static_cast<CK_RV>(CKR_OK))
        << "a public session object is allowed for a guest";
    EXPECT_EQ(slot->CreateObject(nullptr, 2, &h, nullptr), static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
}

TEST_P(SlotObjects, SecretKeysByTypeAndHardwareMechanism)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        CK_ULONG type;
        const char* name;
        size_t len;
    };
    const Case cases[] = {
        {CKK_GENERIC_SECRET, "General Secret Object", 20},
        {CKK_RC2, "RC2 Object", 16},
        {CKK_RC4, "RC4 Object", 16},
        {CKK_DES, "DES Object", 8},
        {CKK_DES3, "3DES Object", 24},
        {CKK_AES, "AES Object", 16},
        {CKK_SSF33, "SSF33 Obj", 16},
        {CKK_SCB2, "SCB2 Obj", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_SECRET_KEY)
            .ULong(CKA_KEY_TYPE, c.type)
            .Bool(CKA_TOKEN, false)
            .Bool(CKA_PRIVATE, false)
            .Raw(CKA_VALUE, Bytes(c.len, 0x3C));
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = Create(t, &h);
        const CK_MECHANISM_TYPE hw = c.type == CKK_SSF33 ? CKM_SSF33_KEY_GEN : CKM_SCB2_KEY_GEN;
        if ((c.type == CKK_SSF33 || c.type == CKK_SCB2) && !slot->GetToken()->IsHWMechanism(hw)) {
            EXPECT_EQ(rv, static_cast<CK_RV>(CKR_DEVICE_ERROR));
            continue;
        }
        ASSERT_EQ(rv, static_cast<CK_RV>(CKR_OK));
        ASSERT_NE(slot->FindObject(h), nullptr);
        EXPECT_EQ(slot->FindObject(h)->GetObjName(), c.name);
        EXPECT_EQ(slot->DestroyObject(h, nullptr), static_cast<CK_RV>(CKR_OK));
    }
}

// Token objects: data objects and certificates of both kinds take token
// handles, read back, reach another process and leave it again.
TEST_P(SlotObjects, TokenObjectsReachAnotherProcessAndLeaveIt)
{
    Peer peer(serial);
    ASSERT_EQ(peer.Ask("init"), "0");
    ASSERT_NO_FATAL_FAILURE(Start());
    const Bytes rsa = MakeCert(false, "rsa holder");
    const Bytes sm2 = MakeCert(true, "sm2 holder");
    ASSERT_FALSE(rsa.empty());
    ASSERT_FALSE(sm2.empty());

    struct Made {
        std::string label;
        CK_OBJECT_HANDLE handle;
        Bytes value;
    };
    std::vector<Made> made;
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(Create(DataTemplate(true, "shared data", B("for every process")), &h),
              static_cast<CK_RV>(CKR_OK));
    made.push_back({"shared data", h, B("for every process")});
    ASSERT_EQ(Create(CertTemplate(rsa, "1-rsa", "RSACTN"), &h), static_cast<CK_RV>(CKR_OK));
    made.push_back({"cert RSACTN", h, rsa});
    ASSERT_EQ(Create(CertTemplate(sm2, "1-sm2", "SM2CTN"), &h), static_cast<CK_RV>(CKR_OK));
    made.push_back({"cert SM2CTN", h, sm2});

    for (const Made& m : made) {
        SCOPED_TRACE(m.label);
        EXPECT_GE(m.handle, 1u);
        EXPECT_LE(m.handle, 0x8000u) << "public token objects take the public range";
        CP11ObjBase* o = slot->FindObject(m.handle);
        ASSERT_NE(o, nullptr);
        EXPECT_TRUE(o->IsOnToken());
        EXPECT_EQ(ValueOf(o, CKA_VALUE), m.value);
        EXPECT_EQ(AskPeer(peer, "see " + std::to_string(m.handle)), "1 " + m.label);
    }
    // Both certificates stay: they are of different key types.
    EXPECT_NE(slot->FindObject(made[1].handle), nullptr);

    for (const Made& m : made)
        EXPECT_EQ(slot->DestroyObject(m.handle, nullptr), static_cast<CK_RV>(CKR_OK)) << m.label;
    for (const Made& m : made) {
        EXPECT_EQ(slot->FindObject(m.handle), nullptr);
        EXPECT_EQ(AskPeer(peer, "see " + std::to_string(m.handle)), "0") << m.label;
    }
}

// A handle kept across another process's destruction finds nothing after the
// refresh rather than a freed object.
TEST_P(SlotObjects, ObjectDestroyedElsewhereIsGoneAfterTheRefresh)
{
    Peer peer(serial);
    ASSERT_EQ(peer.Ask("init"), "0");
    ASSERT_NO_FATAL_FAILURE(Start());
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(Create(DataTemplate(true, "doomed", B("v")), &h), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(AskPeer(peer, "destroy " + std::to_string(h)), "0");
    EXPECT_EQ(slot->CheckUpdate(), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(slot->FindObject(h), nullptr);
    EXPECT_EQ(slot->DestroyObject(h, nullptr), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
}

// The import policy: a certificate removes, in other containers, the keys and
// certificates of its own key type whose CKA_ID differs; an SM2 certificate
// leaves RSA keys alone, and identifiers too short to compare keep their keys.
TEST_P(SlotObjects, CertificateImportRemovesOnlySupersededObjectsOfItsKeyType)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const CK_OBJECT_HANDLE rsaPub = AddTokenKey(true, CKK_RSA, B("A1-old-rsa"), "A");
    const CK_OBJECT_HANDLE rsaPrv = AddTokenKey(false, CKK_RSA, B("A1-old-rsa"), "A");
    const CK_OBJECT_HANDLE sm2Pub = AddTokenKey(true, CKK_SM2, B("A1-old-sm2"), "A");
    const CK_OBJECT_HANDLE rsaShort = AddTokenKey(true, CKK_RSA, B("s"), "D");
    const CK_OBJECT_HANDLE rsaSameId = AddTokenKey(true, CKK_RSA, B("C1-new-rsaXX"), "E");
    for (CK_OBJECT_HANDLE k : {rsaPub, rsaPrv, sm2Pub, rsaShort, rsaSameId})
        ASSERT_NE(k, 0u);

    CK_OBJECT_HANDLE sm2Cert = 0;
    ASSERT_EQ(Create(CertTemplate(MakeCert(true, "sm2 new"), "1-new-sm2", "B"), &sm2Cert),
              static_cast<CK_RV>(CKR_OK));
    EXPECT_NE(slot->FindObject(rsaPub), nullptr) << "an SM2 certificate keeps RSA keys";
    EXPECT_NE(slot->FindObject(rsaPrv), nullptr) << "an SM2 certificate keeps RSA keys";
    EXPECT_EQ(slot->FindObject(sm2Pub), nullptr) << "the other container's SM2 key is superseded";

    CK_OBJECT_HANDLE rsaCert = 0;
    ASSERT_EQ(Create(CertTemplate(MakeCert(false, "rsa new"), "1-new-rsa", "C"), &rsaCert),
              static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(slot->FindObject(rsaPub), nullptr);
    EXPECT_EQ(slot->FindObject(rsaPrv), nullptr);
    EXPECT_NE(slot->FindObject(rsaShort), nullptr) << "a 1-byte CKA_ID cannot be compared: kept";
    EXPECT_NE(slot->FindObject(rsaSameId), nullptr) << "same CKA_ID over its length minus 2";
    EXPECT_NE(slot->FindObject(sm2Cert), nullptr) << "the SM2 certificate is of another type";
    EXPECT_NE(slot->FindObject(rsaCert), nullptr);

    // A certificate whose key is neither RSA nor SM2 supersedes nothing, and
    // neither does a value that is no certificate.
    const CK_OBJECT_HANDLE rsaLater = AddTokenKey(true, CKK_RSA, B("G1-later-rsa"), "G");
    const CK_OBJECT_HANDLE sm2Later = AddTokenKey(true, CKK_SM2, B("G1-later-sm2"), "G");
    ASSERT_NE(rsaLater, 0u);
    ASSERT_NE(sm2Later, 0u);
    CK_OBJECT_HANDLE other = 0;
    ASSERT_EQ(Create(CertTemplate(MakeCert(false, "p256", true), "1-p256", "F"), &other),
              static_cast<CK_RV>(CKR_OK));
    CK_OBJECT_HANDLE garbage = 0;
    EXPECT_EQ(Create(CertTemplate(B("no certificate at all"), "1-junk", "H"), &garbage),
              static_cast<CK_RV>(CKR_OK));
    EXPECT_NE(slot->FindObject(rsaLater), nullptr);
    EXPECT_NE(slot->FindObject(sm2Later), nullptr);

    // The store agrees: a fresh refresh does not bring the removed keys back.
    EXPECT_EQ(slot->CheckUpdate(), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(slot->FindObject(rsaPub), nullptr);
    EXPECT_EQ(slot->FindObject(sm2Pub), nullptr);
}

// The import policy object by object: what an imported certificate removes
// (keys and certificates of its own key type, in another container, whose
// CKA_ID differs from the certificate's before their own last two bytes) and
// what it keeps. Container names are compared over the older object's name
// length, the certificate's reading as zeros past its end.
TEST_P(SlotObjects, CertificateImportPolicyObjectByObject)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    enum Kind { rsaKey, sm2Key, rsaCert, sm2Cert, p256Cert };
    const Bytes newName = B("NEW", true), newId = B("NEW1", true);
    const Bytes none;
    struct Case {
        const char* what;
        Kind old;
        Bytes oldName, oldId;  // an empty name: the key has none
        Kind cert;
        Bytes certName, certId;
        bool kept;
    };
    const Case cases[] = {
        {"RSA key of another container", rsaKey, B("OLD", true), B("OLD1", true), rsaCert, newName,
         newId, false},
        {"SM2 key of another container", sm2Key, B("OLD", true), B("OLD1", true), sm2Cert, newName,
         newId, false},
        {"RSA certificate of another container", rsaCert, B("OLD", true), B("OLD1", true), rsaCert,
         newName, newId, false},
        {"SM2 certificate of another container", sm2Cert, B("OLD", true), B("OLD1", true), sm2Cert,
         newName, newId, false},
        {"container name that only begins as the certificate's", rsaKey, B("NEWER", true),
         B("OLD1", true), rsaCert, newName, newId, false},
        {"key of the certificate's container", rsaKey, newName, B("OLD1", true), rsaCert, newName,
         newId, true},
        {"certificate of the certificate's container", rsaCert, newName, B("OLD2", true), rsaCert,
         newName, newId, true},
        {"the certificate's name without its NUL", rsaKey, newName, B("OLD1", true), rsaCert,
         B("NEW"), newId, true},
        {"name that the certificate's begins", rsaKey, B("NE"), B("OLD1", true), rsaCert, newName,
         newId, true},
        {"key without a container name", rsaKey, none, B("OLD1", true), rsaCert, newName, newId,
         true},
        {"CKA_ID of the certificate but for its last two bytes", rsaKey, B("OLD", true),
         B("NEW9", true), rsaCert, newName, newId, true},
        {"certificate CKA_ID of one family", rsaCert, B("OLD", true), B("NEW2", true), rsaCert,
         newName, newId, true},
        {"CKA_ID of 1 byte", rsaKey, B("OLD", true), Bytes{0x07}, rsaCert, newName, newId, true},
        {"certificate CKA_ID too short to compare", rsaKey, B("OLD", true), B("OLDER-KEY1", true),
         rsaCert, newName, B("N1"), true},
        {"SM2 key, RSA certificate", sm2Key, B("OLD", true), B("OLD1", true), rsaCert, newName,
         newId, true},
        {"RSA key, SM2 certificate", rsaKey, B("OLD", true), B("OLD1", true), sm2Cert, newName,
         newId, true},
        {"SM2 certificate, RSA certificate", sm2Cert, B("OLD", true), B("OLD1", true), rsaCert,
         newName, newId, true},
        {"P-256 certificate, RSA certificate", p256Cert, B("OLD", true), B("OLD1", true), rsaCert,
         newName, newId, true},
        {"RSA key, P-256 certificate", rsaKey, B("OLD", true), B("OLD1", true), p256Cert, newName,
         newId, true},
    };
    // One value of each kind for the older certificates and one for the new.
    std::map<std::pair<Kind, bool>, Bytes> values;
    auto certValue = [&](Kind k, bool isNew) {
        Bytes& v = values[{k, isNew}];
        if (v.empty())
            v = MakeCert(k == sm2Cert, isNew ? "policy new" : "policy old", k == p256Cert);
        return v;
    };
    auto certTemplate = [](const Bytes& der, const Bytes& name, const Bytes& id) {
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_CERTIFICATE)
            .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, false)
            .Raw(CKA_ID, id)
            .Raw(CKA_VALUE, der)
            .Raw(CKA_CONTAINER_NAME, name);
        return t;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CK_OBJECT_HANDLE old = 0;
        if (c.old == rsaKey || c.old == sm2Key) {
            const CK_ULONG type = c.old == rsaKey ? CKK_RSA : CKK_SM2;
            old = AddTokenKey(true, type, c.oldId, c.oldName.empty() ? B("NONE", true) : c.oldName,
                              "policy key");
            ASSERT_NE(old, 0u);
            // A key that no container lists has no name.
            if (c.oldName.empty()) {
                ASSERT_EQ(slot->FindObject(old)->SetAttr(CKA_CONTAINER_NAME, nullptr, 0),
                          static_cast<CK_RV>(CKR_OK));
            }
        } else {
            ASSERT_EQ(Create(certTemplate(certValue(c.old, false), c.oldName, c.oldId), &old),
                      static_cast<CK_RV>(CKR_OK));
        }
        CK_OBJECT_HANDLE cert = 0;
        ASSERT_EQ(Create(certTemplate(certValue(c.cert, true), c.certName, c.certId), &cert),
                  static_cast<CK_RV>(CKR_OK));
        // A removed object's handle may be another object's already.
        const bool kept = ValueOf(slot->FindObject(old), CKA_ID) == c.oldId;
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(ValueOf(slot->FindObject(cert), CKA_ID), c.certId);
        Drop(cert);
        if (kept)
            Drop(old);
    }
}

// Destroying a certificate drops its records from the bookkeeping objects,
// walking only whole records of values of any length.
TEST_P(SlotObjects, CertificateDestructionDropsItsBookkeepingRecords)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    CK_OBJECT_HANDLE cert = 0;
    ASSERT_EQ(Create(CertTemplate(MakeCert(false, "booked"), "1-book", "BOOK"), &cert),
              static_cast<CK_RV>(CKR_OK));
    CP11ObjBase* o = slot->FindObject(cert);
    ASSERT_NE(o, nullptr);
    CK_ULONG off = 0, len = 0;
    ASSERT_TRUE(o->GetObjBlock_ext(&off, &len));
    CBuddyPath* path = dynamic_cast<CBuddyPath*>(o->GetPath());
    ASSERT_NE(path, nullptr);
    const uint16_t pos = static_cast<uint16_t>(off + path->GetOffset());
    const uint16_t size = static_cast<uint16_t>(len);
    ASSERT_EQ(ValueOf(o, CKA_VALUE).size(), size);

    auto put16 = [](Bytes& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); };
    // Index: 12 records of 80 bytes (longer than the ten the token keeps);
    // the cert's at record 3, a look-alike past the tenth stays.
    Bytes index(12 * 80, 0);
    for (size_t r = 0; r < 12; ++r) {
        index[r * 80] = static_cast<CK_BYTE>(r + 1);
        put16(index, r * 80 + 4, static_cast<uint16_t>(r == 3 || r == 11 ? pos : pos + 100 + r));
        put16(index, r * 80 + 6, size);
    }
    // Information: a record of 30 + 3 + 0 + 2, the cert's of 30 + 1 + 1 + 1,
    // then a record whose parts run past the end.
    auto infoRecord = [&](uint16_t p, uint16_t l1, uint16_t l2, uint16_t l3, CK_BYTE fill) {
        Bytes r(30 + l1 + l2 + l3, fill);
        put16(r, 20, p);
        put16(r, 22, size);
        put16(r, 24, l1);
        put16(r, 26, l2);
        put16(r, 28, l3);
        return r;
    };
    Bytes first = infoRecord(static_cast<uint16_t>(pos + 1), 3, 0, 2, 0xA1);
    Bytes mine = infoRecord(pos, 1, 1, 1, 0xB2);
    Bytes cut = infoRecord(pos, 200, 0, 0, 0xC3);
    cut.resize(40);
    Bytes info = first;
    info.insert(info.end(), mine.begin(), mine.end());
    info.insert(info.end(), cut.begin(), cut.end());

    CK_OBJECT_HANDLE hIndex = 0, hInfo = 0;
    ASSERT_EQ(Create(DataTemplate(true, std::string("3AEBAB25", 9), index), &hIndex),
              static_cast<CK_RV>(CKR_OK));
    ASSERT_EQ(Create(DataTemplate(true, std::string("3AEBAB26", 9), info), &hInfo),
              static_cast<CK_RV>(CKR_OK));

    ASSERT_EQ(slot->DestroyObject(cert, nullptr), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(slot->FindObject(cert), nullptr);

    Bytes expectIndex = index;
    std::fill(expectIndex.begin() + 3 * 80, expectIndex.begin() + 4 * 80, 0);
    Bytes expectInfo = first;
    expectInfo.insert(expectInfo.end(), cut.begin(), cut.end());
    EXPECT_EQ(ValueOf(slot->FindObject(hIndex), CKA_VALUE), expectIndex);
    EXPECT_EQ(ValueOf(slot->FindObject(hInfo), CKA_VALUE), expectInfo);

    // A value of only a cut-short record is left as it is.
    CK_OBJECT_HANDLE cert2 = 0;
    ASSERT_EQ(Create(CertTemplate(MakeCert(false, "booked 2"), "1-book", "BOOK"), &cert2),
              static_cast<CK_RV>(CKR_OK));
    Bytes shortInfo(10, 0x5A);
    CP11ObjBase* infoObj = slot->FindObject(hInfo);
    ASSERT_NE(infoObj, nullptr);
    CK_ATTRIBUTE a = {CKA_VALUE, shortInfo.data(), static_cast<CK_ULONG>(shortInfo.size())};
    ASSERT_EQ(infoObj->SetAttributeValue(&a, 1), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(slot->DestroyObject(cert2, nullptr), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(ValueOf(slot->FindObject(hInfo), CKA_VALUE), shortInfo);
}

TEST_P(SlotObjects, ContainersByNameAndHandle)
{
    Peer peer(serial);
    ASSERT_EQ(peer.Ask("init"), "0");
    ASSERT_NO_FATAL_FAILURE(Start());
    CP11Obj_Container* c = nullptr;
    ASSERT_EQ(slot->CreateContainer("Alpha", &c), static_cast<CK_RV>(CKR_OK));
    ASSERT_NE(c, nullptr);
    const CK_OBJECT_HANDLE alpha = c->GetHandle();
    EXPECT_GE(alpha, 1u);
    EXPECT_LE(alpha, 0x8000u);
    for (const char* name : {"Alpha", "ALPHA", "alpha"})
        EXPECT_EQ(slot->GetContainer(std::string(name)), c) << name;
    for (const char* name : {"Alph", "Alphaa", ""})
        EXPECT_EQ(slot->GetContainer(std::string(name)), nullptr) << name;
    EXPECT_EQ(ValueOf(c, CKA_VALUE), Bytes(24, 0));
    EXPECT_EQ(ValueOf(c, CKA_CONTAINER_NAME), B("Alpha", true));

    struct Case {
        std::string name;
        CK_RV rv;
    };
    const Case cases[] = {
        {std::string(269, 'n'), CKR_OK},
        {std::string(270, 'n'), CKR_DATA_LEN_RANGE},
        {"back\\slash", CKR_ARGUMENTS_BAD},
    };
    for (const Case& k : cases) {
        CP11Obj_Container* made = reinterpret_cast<CP11Obj_Container*>(1);
        EXPECT_EQ(slot->CreateContainer(k.name, &made), k.rv) << k.name.size();
        EXPECT_EQ(made == nullptr, k.rv != CKR_OK);
    }
    std::map<std::string, CP11Obj_Container*> list = slot->GetContainerList();
    size_t containers = 0;
    for (const auto& e : slot->GetObjectMap()) {
        const CP11ObjAttr* cls = e.second->FindAttr(CKA_CLASS);
        containers += cls != nullptr && cls->ULONGValue() == CKO_CONTAINER;
    }
    EXPECT_EQ(list.size(), containers) << "every container, each under its name";
    EXPECT_EQ(list["Alpha"], c);
    EXPECT_EQ(list.count(std::string(269, 'n')), 1u);

    // Found by a handle it lists, and only then.
    CK_OBJECT_HANDLE data = 0;
    ASSERT_EQ(Create(DataTemplate(false, "listed", B("v")), &data), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(slot->GetContainer(static_cast<CK_ULONG>(data)), nullptr);
    ASSERT_EQ(c->SetCtnObjID(RSA_SIGN_CERT_INCTN, data), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(slot->GetContainer(static_cast<CK_ULONG>(data)), c);
    ASSERT_EQ(c->SetCtnObjID(RSA_SIGN_CERT_INCTN, 0), static_cast<CK_RV>(CKR_OK));

    EXPECT_EQ(AskPeer(peer, "ctn ALPHA"), std::to_string(alpha)) << "another process sees it";
    EXPECT_EQ(slot->DeleteContainer("alpha"), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(slot->GetContainer(std::string("Alpha")), nullptr);
    EXPECT_EQ(slot->FindObject(alpha), nullptr);
    EXPECT_EQ(AskPeer(peer, "ctn Alpha"), "0");
}

// A slot without a token, or with a token but no store, refuses before it
// makes anything.
TEST(SlotObjectsWithoutToken, RefuseOrFindNothing)
{
    CSlot slot(5, "HV SLOT 5", true);
    Tmpl t = DataTemplate(false, "x", B("v"));
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(slot.CreateObject(t.Get(), t.Count(), &h, nullptr),
              static_cast<CK_RV>(CKR_TOKEN_NOT_PRESENT));
    EXPECT_EQ(slot.DestroyObject(kFirstSessionObjectId, nullptr),
              static_cast<CK_RV>(CKR_TOKEN_NOT_PRESENT));
    CP11Obj_Container* c = reinterpret_cast<CP11Obj_Container*>(1);
    EXPECT_EQ(slot.CreateContainer("Alpha", &c), static_cast<CK_RV>(CKR_TOKEN_NOT_PRESENT));
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(slot.DeleteContainer("Alpha"), static_cast<CK_RV>(CKR_GENERAL_ERROR));
    EXPECT_EQ(slot.GetContainer(std::string("Alpha")), nullptr);
    EXPECT_EQ(slot.GetContainer(CK_ULONG{1}), nullptr);
    EXPECT_TRUE(slot.GetContainerList().empty());
    EXPECT_EQ(slot.CheckUpdate(), static_cast<CK_RV>(CKR_TOKEN_NOT_PRESENT));
}

INSTANTIATE_TEST_SUITE_P(Families, SlotObjects, ::testing::Values("15", "35"));

}  // namespace
