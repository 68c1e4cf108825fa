// One client of the fault test: an application that keeps creating, changing
// and destroying its own token objects (PKCS#11) or files (SKF) until it is
// killed, journalling each call before it is made and its answer after.
// It loads the library with dlopen, as third-party applications do.
//
//   fault_client --lib LIBRARY --journal FILE --id N --seed S --api p11|skf
//                [--reap ID,ID...] [--max-seconds N]
//
// --reap: the ids of dead clients whose leftovers this one destroys first
// (an application started again cleaning up after its killed predecessor).
// Exit status: 3 the token stayed unusable for a minute, 4 no login in
// kLoginTries tries in a row, 2 usage or set-up error; normally the client is
// killed.
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/core_names.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fault_common.h"
#include "zr_pkcs11_vendor.h"

using namespace fault;

namespace {

// The command line as ParseArgs fills it; id 0 is refused there, while seed 0 and an empty reap
// set are accepted.
struct Args {
    std::string lib, journal, api;
    unsigned id = 0;
    uint64_t seed = 0;
    // Client ids from --reap whose leftovers Reap destroys before the main loop; empty means no
    // reaping.
    std::set<unsigned> reap;
    // Wall-clock budget of the main loop in seconds; Run returns once it has passed and main then
    // exits 0.
    uint64_t maxSeconds = 900;
};

// ------------------------------------------------------------ certificates

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Owning pointer that frees the key with EVP_PKEY_free when it goes out of scope; a null Pkey
// means the key could not be built.
typedef std::unique_ptr<EVP_PKEY, PkeyFree> Pkey;

// An X.509 certificate of subjectKey, CN=cn, signed by signer (itself when
// null), as DER.
Bytes MakeCert(EVP_PKEY* subjectKey, EVP_PKEY* signer, const std::string& cn, Rng& rng)
{
    X509* x = X509_new();
    // Version field 2 is X.509 v3, since the field counts from zero.
    X509_set_version(x, 2);
    // Shifting right by one clears the top bit, so the serial stays below 2^63.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), rng.Next() >> 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // Valid from now for 30 days: 86400 seconds a day times 30.
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fault test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // The issuer name is the subject's own name whichever key signs, so a self-signed and a
    // CA-signed result differ only in the signature.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, subjectKey);
    Bytes der;
    // On a failed signature or encoding the returned vector stays empty, and callers treat empty
    // as no certificate.
    if (X509_sign(x, signer ? signer : subjectKey, EVP_sha256()) > 0) {
        // The first call with a null buffer only measures the DER length; the second writes into
        // der and advances p past it.
        int len = i2d_X509(x, nullptr);
        if (len > 0) {
            der.resize(static_cast<size_t>(len));
            unsigned char* p = der.data();
            i2d_X509(x, &p);
        }
    }
    X509_free(x);
    return der;
}

// Builds an RSA public key from big-endian modulus and exponent bytes, as read from CKA_MODULUS
// and CKA_PUBLIC_EXPONENT; a null Pkey on failure. The BIGNUMs, builder and parameters are freed
// on every path, success or failure.
Pkey RsaPublicKey(const Bytes& modulus, const Bytes& exponent)
{
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return Pkey(key);
}

// SHA-1 of the name, 20 bytes, used as CKA_ID; the same name always yields the same id, so a pair
// and its certificate share one id.
Bytes Sha1(const std::string& s)
{
    Bytes d(SHA_DIGEST_LENGTH);
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
    return d;
}

// ------------------------------------------------------------ journal side

class Journal {
public:
    Journal(JournalWriter& w) : m_w(w) {}

    // Numbers each intent with the next op, starting at 1, and returns it so the matching Answer
    // can cite it: 'I <ns> 1 create data ...' pairs with 'A <ns> 1 0'. It is written before the
    // call, so a client killed mid-call leaves an intent with no answer.
    uint64_t Intent(const std::string& what)
    {
        ++m_op;
        m_w.Put("I " + std::to_string(NowNs()) + " " + std::to_string(m_op) + " " + what);
        return m_op;
    }
    void Answer(uint64_t op, unsigned long rv, const std::string& extra = std::string())
    {
        char text[24];
        // rv is written in hex without prefix; 24 bytes hold the 16 hex digits of any 64-bit value
        // plus the terminator.
        snprintf(text, sizeof text, "%lx", rv);
        m_w.Put("A " + std::to_string(NowNs()) + " " + std::to_string(op) + " " + text +
                (extra.empty() ? "" : " " + extra));
    }
    // Records what the library reports for one object: class and name, then 'absent', 'count N' or
    // 'value <hex>'.
    void Observe(const std::string& cls, const std::string& name, const std::string& what)
    {
        m_w.Put("O " + std::to_string(NowNs()) + " " + cls + " " + name + " " + what);
    }
    void Note(const std::string& text) { m_w.Put("N " + std::to_string(NowNs()) + " " + text); }

private:
    JournalWriter& m_w;
    // Last op number handed out; shared by every Intent of this client, so op numbers rise across
    // all kinds of calls.
    uint64_t m_op = 0;
};

// A weighted choice among the listed weights; -1 when all are zero.
int Pick(Rng& rng, const std::vector<unsigned>& weights)
{
    // Example: weights {20, 0, 5} give total 25; a draw of 22 passes index 0 (22 is not below 20,
    // leaving 2), passes index 1 (2 is not below 0) and lands on index 2 since 2 is below 5. A
    // zero weight can never be chosen.
    unsigned total = 0;
    for (unsigned w : weights)
        total += w;
    if (total == 0)
        return -1;
    uint64_t at = rng.Below(total);
    for (size_t i = 0; i < weights.size(); ++i) {
        if (at < weights[i])
            return static_cast<int>(i);
        at -= weights[i];
    }
    return -1;
}

// Writes the reason to the journal and stderr, then ends the process with status; _exit runs no
// destructors or atexit handlers, so stderr is flushed by hand first.
[[noreturn]] void GiveUp(Journal& j, int status, const std::string& why)
{
    j.Note("giving up: " + why);
    fprintf(stderr, "fault_client: %s\n", why.c_str());
    fflush(stderr);
    _exit(status);
}

// One minute in nanoseconds, compared against NowNs differences in EnsureSession and EnsureApp.
const uint64_t kUnusableNs = 60ULL * 1000000000ULL;

// A PIN verification whose exchange failed (token pulled, spoiled transfer)
// answers a wrong PIN by design, so while faults land a failed login tells
// nothing: it is tried again a little later, a bounded number of times.
const unsigned kLoginTries = 12;

// Counts a failed login in *inARow, which the caller resets on success. The pause grows linearly:
// 50 ms after the first failure, 550 ms after the eleventh; the twelfth in a row exits with status
// 4 before sleeping.
void LoginFailed(Journal& j, unsigned* inARow, const std::string& call, unsigned long rv)
{
    j.Note(call + " answered " + RvName(rv));
    if (++*inARow >= kLoginTries)
        GiveUp(j, 4,
               call + " failed " + std::to_string(*inARow) + " times in a row, last answer " +
                   RvName(rv));
    SleepMs(50 * *inARow);
}

// ------------------------------------------------------------ PKCS#11 client

class P11Client {
public:
    // Seeds its Rng from --seed and generates the P-256 key that signs the certificates of
    // generated RSA pairs.
    P11Client(const Args& a, CK_FUNCTION_LIST_PTR p, Journal& j)
        : m_args(a), m_p(p), m_j(j), m_rng(a.seed), m_ca(EVP_EC_gen("P-256"))
    {
    }

    void Run();

private:
    // What an owned record stands for: a data object, a standalone EC certificate, or an RSA key
    // pair with an optional certificate, all sharing the record's label.
    enum Kind { kData, kEcCert, kPair };
    // One object or group this client believes it made; name is its CKA_LABEL and the key for
    // lookups and Drop.
    struct Own {
        std::string name;
        Kind kind;
        bool priv = false;       // data: a private object
        bool certified = false;  // pair: its RSA certificate was answered CKR_OK
        bool sure = true;        // creation answered CKR_OK; else to be looked up first
    };

    void EnsureSession();
    CK_RV TryOpen();
    // After an answer: a lost session or login is opened again at the next call.
    void After(CK_RV rv);
    CK_RV Locate(CK_OBJECT_CLASS cls, const std::string& name, std::vector<CK_OBJECT_HANDLE>* found,
                 const CK_ATTRIBUTE* extra = nullptr);
    CK_RV ReadAttr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, Bytes* out);
    // The object's presence and value as the library tells it, journalled:
    // 1 present (its handle in *h), 0 absent, -1 unknown (the search failed).
    int Look(CK_OBJECT_CLASS cls, const char* clsName, const std::string& name,
             CK_ATTRIBUTE_TYPE valueType, CK_OBJECT_HANDLE* h);
    // Labels carry the client id and a counter shared by all kinds: client 2's fifth object, a
    // data object, is 'flt-c2-d5'. Reap in a later client passes such labels to OwnerOf to pick
    // out leftovers.
    std::string NewName(char kind)
    {
        return "flt-c" + std::to_string(m_args.id) + "-" + kind + std::to_string(++m_seq);
    }
    size_t Count(Kind k) const
    {
        return static_cast<size_t>(
            std::count_if(m_own.begin(), m_own.end(), [k](const Own& o) { return o.kind == k; }));
    }
    // Picks uniformly among owned records of kind k, or nullptr when there are none.
    Own* Random(Kind k);
    // Removes every record with that name; the lambda compares against name on each step, so name
    // must not refer into m_own itself.
    void Drop(const std::string& name)
    {
        m_own.erase(std::remove_if(m_own.begin(), m_own.end(),
                                   [&](const Own& o) { return o.name == name; }),
                    m_own.end());
    }

    void Reap();
    void CreateData();
    void SetData(Own& o);
    bool DestroyOne(CK_OBJECT_CLASS cls, const char* clsName, const std::string& name,
                    CK_ATTRIBUTE_TYPE valueType);
    void DestroyOwn(Own o);
    void CreateEcCert();
    void Enrol();
    void Verify(Own o);

    const Args& m_args;
    CK_FUNCTION_LIST_PTR m_p;
    Journal& m_j;
    Rng m_rng;
    Pkey m_ca;  // issuer of the certificates of generated pairs
    // Current session, or CK_INVALID_HANDLE when none is open; EnsureSession opens one before each
    // action.
    CK_SESSION_HANDLE m_s = CK_INVALID_HANDLE;
    // Whether this process believes the session is logged in; cleared by After and Look on answers
    // that show the login lost.
    bool m_loggedIn = false;
    unsigned m_loginFailures = 0;  // in a row
    unsigned m_seq = 0;
    // Set by After on CKR_DEVICE_MEMORY; the next Run iteration then destroys a random owned
    // object instead of making a weighted pick.
    bool m_full = false;
    // Everything this client believes it owns on the token, in creation order; records with sure
    // false are verified before anything else.
    std::vector<Own> m_own;
};

// Finds the slots with a token present and opens a read-write session on the first one, leaving
// m_s invalid on failure.
CK_RV P11Client::TryOpen()
{
    CK_ULONG n = 0;
    // Two-call pattern, count first and then fill; emptiness is checked again after the second
    // call because it may report fewer tokens than the first, for instance when the token is
    // pulled in between.
    CK_RV rv = m_p->C_GetSlotList(CK_TRUE, nullptr, &n);
    if (rv != CKR_OK)
        return rv;
    if (n == 0)
        return CKR_TOKEN_NOT_PRESENT;
    std::vector<CK_SLOT_ID> slots(n);
    rv = m_p->C_GetSlotList(CK_TRUE, slots.data(), &n);
    if (rv != CKR_OK)
        return rv;
    if (n == 0)
        return CKR_TOKEN_NOT_PRESENT;
    rv = m_p->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_s);
    if (rv != CKR_OK) {
        m_s = CK_INVALID_HANDLE;
        return rv;
    }
    return CKR_OK;
}

// Loops until a logged-in session exists: opens a session when none is held, logs in when not
// logged in, and retries every 50 ms. It returns only on success; otherwise it exits with status 3
// after a minute, or with 4 through LoginFailed.
void P11Client::EnsureSession()
{
    const uint64_t start = NowNs();
    for (int tries = 1;; ++tries) {
        CK_RV rv = m_s == CK_INVALID_HANDLE ? TryOpen() : CKR_OK;
        if (rv == CKR_OK && !m_loggedIn) {
            std::string pin = kUserPin;
            rv = m_p->C_Login(m_s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), pin.size());
            // A login the library already holds counts as success.
            if (rv == CKR_USER_ALREADY_LOGGED_IN)
                rv = CKR_OK;
            if (rv == CKR_OK) {
                m_loginFailures = 0;
                m_loggedIn = true;
                m_j.Note("session open and logged in");
            } else {
                // A failed login also closes the session, so the next try starts again from
                // TryOpen.
                LoginFailed(m_j, &m_loginFailures, "C_Login", rv);
                m_p->C_CloseSession(m_s);
                m_s = CK_INVALID_HANDLE;
            }
        }
        if (rv == CKR_OK)
            return;
        // Time is measured from the first try, so slow failing calls count toward the minute as
        // well as the sleeps.
        if (NowNs() - start > kUnusableNs)
            GiveUp(m_j, 3, "no session for a minute, last answer " + RvName(rv));
        // A library that lost track of the token may need a fresh start.
        if (tries % 40 == 0) {
            // Every 40th try, after at least two seconds of 50 ms sleeps, the library is finalized
            // and initialized again.
            m_p->C_Finalize(nullptr);
            m_p->C_Initialize(nullptr);
        }
        SleepMs(50);
    }
}

// Classifies an answer: a lost session, token or slot drops both session and login so that
// EnsureSession opens them again; a lost login keeps the session; an uninitialized library is
// initialized again.
void P11Client::After(CK_RV rv)
{
    switch (rv) {
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SLOT_ID_INVALID:
        if (m_s != CK_INVALID_HANDLE)
            m_p->C_CloseSession(m_s);
        m_s = CK_INVALID_HANDLE;
        m_loggedIn = false;
        break;
    case CKR_USER_NOT_LOGGED_IN:
        m_loggedIn = false;
        break;
    case CKR_CRYPTOKI_NOT_INITIALIZED:
        m_p->C_Initialize(nullptr);
        m_s = CK_INVALID_HANDLE;
        m_loggedIn = false;
        break;
    // A full token is flagged for Run, and the method returns at once without the retry pause.
    case CKR_DEVICE_MEMORY:
        m_full = true;
        return;
    default:
        break;
    }
    // An application waits a moment before it tries a failing token again.
    if (rv != CKR_OK && rv != CKR_OBJECT_HANDLE_INVALID)
        SleepMs(m_rng.Range(10, 60));
}

// Finds token objects by class and exact label, plus one optional extra attribute in the spare
// fourth template slot. Only one C_FindObjects call is made, so at most 8 handles come back even
// when more match; found is cleared first and filled only when every step answered CKR_OK.
CK_RV P11Client::Locate(CK_OBJECT_CLASS cls, const std::string& name,
                        std::vector<CK_OBJECT_HANDLE>* found, const CK_ATTRIBUTE* extra)
{
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_LABEL, const_cast<char*>(name.data()), name.size()},
        {0, nullptr, 0},
    };
    CK_ULONG count = 3;
    if (extra != nullptr)
        tmpl[count++] = *extra;
    found->clear();
    CK_RV rv = m_p->C_FindObjectsInit(m_s, tmpl, count);
    if (rv != CKR_OK)
        return rv;
    CK_OBJECT_HANDLE h[8];
    CK_ULONG n = 0;
    rv = m_p->C_FindObjects(m_s, h, 8, &n);
    // Final is called whenever Init succeeded, so no search stays active on the session; an error
    // from C_FindObjects takes precedence over one from Final.
    CK_RV end = m_p->C_FindObjectsFinal(m_s);
    if (rv == CKR_OK)
        rv = end;
    if (rv == CKR_OK)
        found->assign(h, h + n);
    return rv;
}

CK_RV P11Client::ReadAttr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, Bytes* out)
{
    // Asks for the length with a null buffer first, then reads into a buffer of that size.
    CK_ATTRIBUTE a = {type, nullptr, 0};
    CK_RV rv = m_p->C_GetAttributeValue(m_s, h, &a, 1);
    if (rv != CKR_OK)
        return rv;
    // CK_UNAVAILABLE_INFORMATION as the length becomes CKR_ATTRIBUTE_TYPE_INVALID rather than
    // being used as a buffer size.
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    out->assign(a.ulValueLen, 0);
    a.pValue = out->data();
    return m_p->C_GetAttributeValue(m_s, h, &a, 1);
}

int P11Client::Look(CK_OBJECT_CLASS cls, const char* clsName, const std::string& name,
                    CK_ATTRIBUTE_TYPE valueType, CK_OBJECT_HANDLE* h)
{
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = Locate(cls, name, &found);
    After(rv);
    if (rv != CKR_OK)
        return -1;
    // An empty result counts as absent only while the session is still in CKS_RW_USER_FUNCTIONS;
    // the check is made for public objects too.
    if (found.empty()) {
        // Private objects are hidden from a session the library no longer
        // counts as logged in: then the search tells nothing.
        CK_SESSION_INFO info = {};
        rv = m_p->C_GetSessionInfo(m_s, &info);
        if (rv != CKR_OK || info.state != CKS_RW_USER_FUNCTIONS) {
            m_j.Note("not logged in any more (" + RvName(rv) + ", state " +
                     std::to_string(info.state) + ")");
            m_loggedIn = false;
            After(rv);
            return -1;
        }
        m_j.Observe(clsName, name, "absent");
        return 0;
    }
    // Duplicates are journalled as a count with no value read; the first handle is returned and
    // the object still counts as present.
    if (found.size() > 1) {
        m_j.Observe(clsName, name, "count " + std::to_string(found.size()));
        *h = found[0];
        return 1;
    }
    // A failure while reading the value makes the result unknown (-1), even though the object was
    // found.
    Bytes value;
    rv = ReadAttr(found[0], valueType, &value);
    After(rv);
    if (rv != CKR_OK)
        return -1;
    m_j.Observe(clsName, name, "value " + Hex(value));
    *h = found[0];
    return 1;
}

P11Client::Own* P11Client::Random(Kind k)
{
    std::vector<Own*> of;
    for (Own& o : m_own)
        if (o.kind == k)
            of.push_back(&o);
    return of.empty() ? nullptr : of[m_rng.Below(of.size())];
}

// The leftovers of dead clients: certificates first, then keys, then data,
// as an application cleaning up its own objects would go.
void P11Client::Reap()
{
    // Lists every object the session can see, 64 handles per call, until a call returns none or
    // fails; the search is finalized in either case.
    CK_RV rv = m_p->C_FindObjectsInit(m_s, nullptr, 0);
    std::vector<CK_OBJECT_HANDLE> all;
    if (rv == CKR_OK) {
        CK_OBJECT_HANDLE h[64];
        CK_ULONG n = 0;
        while ((rv = m_p->C_FindObjects(m_s, h, 64, &n)) == CKR_OK && n > 0)
            all.insert(all.end(), h, h + n);
        m_p->C_FindObjectsFinal(m_s);
    }
    After(rv);
    if (rv != CKR_OK) {
        m_j.Note("reap: the search answered " + RvName(rv));
        return;
    }
    struct Leftover {
        int order;
        CK_OBJECT_CLASS cls;
        const char* clsName;
        std::string name;
    };
    std::vector<Leftover> leftovers;
    for (CK_OBJECT_HANDLE h : all) {
        Bytes label, cls;
        // Objects without a readable label or class, or with a class of unexpected size, are
        // skipped.
        if (ReadAttr(h, CKA_LABEL, &label) != CKR_OK || ReadAttr(h, CKA_CLASS, &cls) != CKR_OK ||
            cls.size() != sizeof(CK_OBJECT_CLASS))
            continue;
        std::string name(label.begin(), label.end());
        // Only objects whose label OwnerOf maps to a client named in --reap are taken.
        if (!m_args.reap.count(OwnerOf(name)))
            continue;
        CK_OBJECT_CLASS c;
        memcpy(&c, cls.data(), sizeof c);
        if (c == CKO_CERTIFICATE)
            leftovers.push_back({0, c, "cert", name});
        else if (c == CKO_PUBLIC_KEY)
            leftovers.push_back({1, c, "pub", name});
        else if (c == CKO_PRIVATE_KEY)
            leftovers.push_back({2, c, "prv", name});
        else if (c == CKO_DATA)
            leftovers.push_back({3, c, "data", name});
    }
    // stable_sort keeps the search order within each class while putting certificates before
    // public keys, private keys and data.
    std::stable_sort(leftovers.begin(), leftovers.end(),
                     [](const Leftover& a, const Leftover& b) { return a.order < b.order; });
    for (const Leftover& l : leftovers) {
        // A failed destroy may have dropped the session and EnsureSession reopens it, so each
        // object is found again by class and label rather than by the handle from the first
        // listing.
        EnsureSession();
        std::vector<CK_OBJECT_HANDLE> found;
        if (Locate(l.cls, l.name, &found) != CKR_OK || found.empty())
            continue;
        uint64_t op = m_j.Intent(std::string("destroy ") + l.clsName + " " + l.name);
        rv = m_p->C_DestroyObject(m_s, found[0]);
        m_j.Answer(op, rv);
        After(rv);
    }
    // The count is of leftovers found, whether or not each destroy succeeded.
    m_j.Note("reaped " + std::to_string(leftovers.size()) + " leftovers");
}

void P11Client::CreateData()
{
    Own o;
    o.name = NewName('d');
    o.kind = kData;
    // Chance(0.4) decides privacy; private values are drawn with Range(1, 300), public ones with
    // Range(1, 700).
    o.priv = m_rng.Chance(0.4);
    Bytes value = m_rng.Fill(m_rng.Range(1, o.priv ? 300 : 700));
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, priv = o.priv ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof cls},           {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &priv, sizeof priv},       {CKA_LABEL, &o.name[0], o.name.size()},
        {CKA_VALUE, value.data(), value.size()},
    };
    CK_OBJECT_HANDLE h = 0;
    uint64_t op = m_j.Intent("create data " + o.name + (o.priv ? " prv " : " pub ") + Hex(value));
    CK_RV rv = m_p->C_CreateObject(m_s, tmpl, 5, &h);
    m_j.Answer(op, rv);
    After(rv);
    // A refused creation is not on the token; one that may have happened is
    // looked up before anything else is done with it.
    if (rv == CKR_OK || rv == CKR_DEVICE_REMOVED) {
        // CKR_DEVICE_REMOVED leaves it unknown whether the object was stored, so the record is
        // kept with sure false and Run's next iteration verifies it; any other failure records
        // nothing.
        o.sure = rv == CKR_OK;
        m_own.push_back(o);
    }
}

void P11Client::SetData(Own& o)
{
    CK_OBJECT_HANDLE h = 0;
    // Looks first to get the handle and journal the value before the change; absent drops the
    // record, and unknown keeps it for a later attempt.
    int seen = Look(CKO_DATA, "data", o.name, CKA_VALUE, &h);
    if (seen <= 0) {
        if (seen == 0)
            Drop(o.name);
        return;
    }
    const std::string name = o.name;
    Bytes value = m_rng.Fill(m_rng.Range(1, o.priv ? 300 : 700));
    CK_ATTRIBUTE a = {CKA_VALUE, value.data(), value.size()};
    uint64_t op = m_j.Intent("set data " + name + " " + Hex(value));
    CK_RV rv = m_p->C_SetAttributeValue(m_s, h, &a, 1);
    m_j.Answer(op, rv);
    After(rv);
    // A refused change must leave the object as it was, in this process too.
    if (rv != CKR_OK) {
        // After a failed change EnsureSession reopens what was lost and the object is observed
        // again, so the journal shows whether the old or the new value is stored.
        EnsureSession();
        Look(CKO_DATA, "data", name, CKA_VALUE, &h);
    }
}

// Destroys the object when it is there: true when it is gone.
bool P11Client::DestroyOne(CK_OBJECT_CLASS cls, const char* clsName, const std::string& name,
                           CK_ATTRIBUTE_TYPE valueType)
{
    CK_OBJECT_HANDLE h = 0;
    int seen = Look(cls, clsName, name, valueType, &h);
    // Absent counts as gone (true); unknown returns false so the record stays for a later attempt.
    if (seen <= 0)
        return seen == 0;
    uint64_t op = m_j.Intent(std::string("destroy ") + clsName + " " + name);
    CK_RV rv = m_p->C_DestroyObject(m_s, h);
    m_j.Answer(op, rv);
    After(rv);
    // A failed destroy is followed by a fresh observation, so the journal shows whether the object
    // survived.
    if (rv != CKR_OK) {
        EnsureSession();
        Look(cls, clsName, name, valueType, &h);
    }
    return rv == CKR_OK;
}

// Takes the record by value: callers pass a reference into m_own, and Drop's remove_if moves
// elements, which would change a referenced name in the middle of the erase.
void P11Client::DestroyOwn(Own o)
{
    bool gone = true;
    switch (o.kind) {
    case kData:
        gone = DestroyOne(CKO_DATA, "data", o.name, CKA_VALUE);
        break;
    case kEcCert:
        gone = DestroyOne(CKO_CERTIFICATE, "cert", o.name, CKA_VALUE);
        break;
    // The && short-circuits: while the certificate is still there the keys are left alone, and the
    // record is dropped only once all three are gone.
    case kPair:
        // Certificate, then the public key, then the private key.
        gone = DestroyOne(CKO_CERTIFICATE, "cert", o.name, CKA_VALUE) &&
               DestroyOne(CKO_PUBLIC_KEY, "pub", o.name, CKA_MODULUS) &&
               DestroyOne(CKO_PRIVATE_KEY, "prv", o.name, CKA_MODULUS);
        break;
    }
    if (gone)
        Drop(o.name);
}

// A certificate of its own P-256 key with its own container and CKA_ID. A
// certificate whose key is neither RSA nor SM2 supersedes nothing on import,
// so these are checked exactly.
void P11Client::CreateEcCert()
{
    Own o;
    o.name = NewName('e');
    o.kind = kEcCert;
    Pkey key(EVP_EC_gen("P-256"));
    Bytes der = MakeCert(key.get(), nullptr, o.name, m_rng);
    // CKA_ID is the SHA-1 of the label; the container name is the label with its terminating NUL
    // counted in the length.
    Bytes id = Sha1(o.name);
    std::string container = o.name + '\0';
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_LABEL, &o.name[0], o.name.size()},
        {CKA_ID, id.data(), id.size()},
        {CKA_CONTAINER_NAME, &container[0], container.size()},
        {CKA_VALUE, der.data(), der.size()},
    };
    CK_OBJECT_HANDLE h = 0;
    uint64_t op = m_j.Intent("create cert " + o.name + " ec " + Hex(der));
    // As in CreateData, only CKR_OK or CKR_DEVICE_REMOVED records the certificate, the latter as
    // unsure.
    CK_RV rv = m_p->C_CreateObject(m_s, tmpl, 8, &h);
    m_j.Answer(op, rv);
    After(rv);
    if (rv == CKR_OK || rv == CKR_DEVICE_REMOVED) {
        o.sure = rv == CKR_OK;
        m_own.push_back(o);
    }
}

// An RSA-1024 pair generated on the token in its own container, and, half
// of the time, its certificate imported into that container.
void P11Client::Enrol()
{
    Own o;
    o.name = NewName('k');
    o.kind = kPair;
    Bytes id = Sha1(o.name);
    std::string container = o.name + '\0';
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub[] = {
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_LABEL, &o.name[0], o.name.size()},
        {CKA_ID, id.data(), id.size()},
        {CKA_CONTAINER_NAME, &container[0], container.size()},
        {CKA_MODULUS_BITS, &bits, sizeof bits},
        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
        {CKA_VERIFY, &yes, sizeof yes},
    };
    CK_ATTRIBUTE prv[] = {
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_LABEL, &o.name[0], o.name.size()},
        {CKA_ID, id.data(), id.size()},
        {CKA_CONTAINER_NAME, &container[0], container.size()},
        {CKA_SIGN, &yes, sizeof yes},
    };
    CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
    uint64_t op = m_j.Intent("keygen keys " + o.name);
    // 7 and 6 are the lengths of the public and private templates.
    CK_RV rv = m_p->C_GenerateKeyPair(m_s, &mech, pub, 7, prv, 6, &hPub, &hPrv);
    Bytes modulus, e;
    // The modulus and exponent are read before the answer is journalled, so the answer line
    // carries the modulus; '?' marks a pair whose key material could not be read, and a failed
    // generation gets no extra text.
    if (rv == CKR_OK && (ReadAttr(hPub, CKA_MODULUS, &modulus) != CKR_OK ||
                         ReadAttr(hPub, CKA_PUBLIC_EXPONENT, &e) != CKR_OK))
        modulus.clear();
    m_j.Answer(op, rv, rv == CKR_OK ? (modulus.empty() ? "?" : Hex(modulus)) : "");
    After(rv);
    // As with creation, CKR_DEVICE_REMOVED keeps an unsure record and any other failure keeps
    // nothing.
    if (rv != CKR_OK && rv != CKR_DEVICE_REMOVED)
        return;
    o.sure = rv == CKR_OK;
    m_own.push_back(o);
    // A certificate is attempted only for a confirmed pair whose modulus was read, and then only
    // on Chance(0.5).
    if (!o.sure || modulus.empty() || !m_rng.Chance(0.5))
        return;

    // The certificate binds the pair's public key, rebuilt from the token's modulus and exponent,
    // and is signed by m_ca; if the build or signature fails, the import is skipped without a
    // journal line.
    Pkey key = RsaPublicKey(modulus, e);
    Bytes der = key ? MakeCert(key.get(), m_ca.get(), o.name, m_rng) : Bytes();
    if (der.empty())
        return;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_LABEL, &o.name[0], o.name.size()},
        {CKA_ID, id.data(), id.size()},
        {CKA_CONTAINER_NAME, &container[0], container.size()},
        {CKA_VALUE, der.data(), der.size()},
    };
    // Makes sure a logged-in session is held before the import.
    EnsureSession();
    CK_OBJECT_HANDLE h = 0;
    op = m_j.Intent("create cert " + o.name + " rsa " + Hex(der));
    rv = m_p->C_CreateObject(m_s, tmpl, 8, &h);
    m_j.Answer(op, rv);
    After(rv);
    // o is a copy that was already pushed, so the flag is set on m_own.back(), the record just
    // added.
    if (rv == CKR_OK)
        m_own.back().certified = true;
}

// Takes the record by value for the same reason as DestroyOwn. For a pair, an unknown public key
// skips the other two lookups, and a present private key or certificate marks the pair present
// even when the public key is absent.
void P11Client::Verify(Own o)
{
    CK_OBJECT_HANDLE h = 0;
    int seen = -1;
    switch (o.kind) {
    case kData:
        seen = Look(CKO_DATA, "data", o.name, CKA_VALUE, &h);
        break;
    case kEcCert:
        seen = Look(CKO_CERTIFICATE, "cert", o.name, CKA_VALUE, &h);
        break;
    case kPair:
        seen = Look(CKO_PUBLIC_KEY, "pub", o.name, CKA_MODULUS, &h);
        if (seen >= 0 && Look(CKO_PRIVATE_KEY, "prv", o.name, CKA_MODULUS, &h) == 1)
            seen = 1;
        if (seen >= 0 && Look(CKO_CERTIFICATE, "cert", o.name, CKA_VALUE, &h) == 1)
            seen = 1;
        break;
    }
    // Absent drops the record and present marks every record of that name sure; unknown leaves it
    // unsure, so Run verifies it again on the next iteration.
    if (seen == 0) {
        Drop(o.name);
        return;
    }
    if (seen == 1)
        for (Own& mine : m_own)
            if (mine.name == o.name)
                mine.sure = true;
}

void P11Client::Run()
{
    EnsureSession();
    if (!m_args.reap.empty())
        Reap();
    // maxSeconds is turned into nanoseconds to compare with NowNs; the default 900 s gives 9e11
    // ns.
    const uint64_t end = NowNs() + m_args.maxSeconds * 1000000000ULL;
    while (NowNs() < end) {
        EnsureSession();
        // What may or may not have been made is looked up first.
        auto unsure =
            std::find_if(m_own.begin(), m_own.end(), [](const Own& o) { return !o.sure; });
        // While any record is unsure, each iteration only verifies the first unsure one, so no
        // other call touches the token until that object's existence is settled.
        if (unsure != m_own.end()) {
            Verify(*unsure);
            continue;
        }
        const size_t data = Count(kData), certs = Count(kEcCert), pairs = Count(kPair);
        // After a full-token answer one random owned object is destroyed to make room; m_full is
        // cleared on both paths, so the flag lasts one iteration.
        if (m_full && !m_own.empty()) {
            m_full = false;
            DestroyOwn(m_own[m_rng.Below(m_own.size())]);
            continue;
        }
        m_full = false;
        // Weights by index: create data (only below 4), set data, destroy data (12 with 3 or more,
        // else 5), create EC cert (only when none), destroy it, enrol (only when no pair), destroy
        // pair, verify any. With nothing owned they are 20, 0, 0, 6, 0, 6, 0, 0: of 32, data
        // creation gets 20.
        switch (
            Pick(m_rng, {data < 4 ? 20u : 0u, data ? 35u : 0u, data ? (data >= 3 ? 12u : 5u) : 0u,
                         certs < 1 ? 6u : 0u, certs ? 4u : 0u, pairs < 1 ? 6u : 0u, pairs ? 4u : 0u,
                         m_own.empty() ? 0u : 8u})) {
        case 0:
            CreateData();
            break;
        case 1:
            // Random cannot return nullptr here: cases 1, 2, 4 and 6 carry weight only when a
            // record of that kind exists.
            SetData(*Random(kData));
            break;
        case 2:
            DestroyOwn(*Random(kData));
            break;
        case 3:
            CreateEcCert();
            break;
        case 4:
            DestroyOwn(*Random(kEcCert));
            break;
        case 5:
            Enrol();
            break;
        case 6:
            DestroyOwn(*Random(kPair));
            break;
        case 7:
            Verify(m_own[m_rng.Below(m_own.size())]);
            break;
        default:
            break;
        }
    }
}

// ------------------------------------------------------------ SKF client

class SkfClient {
public:
    // Runs the same loop over SKF files; a connected device with an open application and a
    // verified PIN plays the role of the PKCS#11 session and login.
    SkfClient(const Args& a, const Skf& skf, Journal& j)
        : m_args(a), m_f(skf), m_j(j), m_rng(a.seed)
    {
    }

    void Run();

private:
    // A file this client believes it made; size is its size at creation or as last observed, and
    // sure is false while its existence is unknown.
    struct File {
        std::string name;
        ULONG size;
        bool sure;
    };

    void EnsureApp();
    ULONG TryOpen();
    void Lost();
    // After an answer: anything but an answer about the file itself opens the
    // device again at the next call.
    void After(ULONG rv)
    {
        // Answers about the file itself leave the connection in place; every other answer
        // disconnects and pauses for Range(10, 60) ms.
        if (rv != SAR_OK && rv != SAR_FILE_NOT_EXIST && rv != SAR_FILE_ALREADY_EXIST) {
            Lost();
            SleepMs(m_rng.Range(10, 60));
        }
    }
    // 1 present, 0 absent, -1 unknown; journalled.
    int Look(const std::string& name, ULONG* size);
    void Reap();
    void Create();
    void Write(File f);
    void Delete(File f);
    void Verify(File f);
    void Drop(const std::string& name)
    {
        m_files.erase(std::remove_if(m_files.begin(), m_files.end(),
                                     [&](const File& f) { return f.name == name; }),
                      m_files.end());
    }

    const Args& m_args;
    const Skf& m_f;
    Journal& m_j;
    Rng m_rng;
    // Device handle from ConnectDev; null while disconnected.
    DEVHANDLE m_dev = nullptr;
    // Application handle; non-null only after a successful PIN verification, which is what
    // EnsureApp waits for.
    HAPPLICATION m_app = nullptr;
    unsigned m_loginFailures = 0;  // in a row
    unsigned m_seq = 0;
    std::vector<File> m_files;
};

ULONG SkfClient::TryOpen()
{
    ULONG size = 0;
    ULONG rv = m_f.EnumDev(TRUE, nullptr, &size);
    if (rv != SAR_OK)
        return rv;
    // One extra zero byte past the reported size keeps the list terminated even when the library
    // fills every byte it reported.
    std::vector<char> list(size + 1, 0);
    rv = m_f.EnumDev(TRUE, list.data(), &size);
    if (rv != SAR_OK)
        return rv;
    // Only the first device listed is used.
    std::vector<std::string> names = SplitList(list);
    if (names.empty())
        return SAR_DEVICE_REMOVED;
    rv = m_f.ConnectDev(&names[0][0], &m_dev);
    if (rv != SAR_OK) {
        m_dev = nullptr;
        return rv;
    }
    // On a failed open or PIN check, Lost closes whatever was opened, so m_app stays null and
    // EnsureApp starts again from the device listing.
    rv = m_f.OpenApplication(m_dev, const_cast<char*>(kSkfApplication), &m_app);
    if (rv == SAR_OK) {
        std::string pin = kUserPin;
        ULONG left = 0;
        rv = m_f.VerifyPIN(m_app, USER_TYPE, &pin[0], &left);
        if (rv == SAR_OK)
            m_loginFailures = 0;
        else
            LoginFailed(m_j, &m_loginFailures, "SKF_VerifyPIN", rv);
    }
    if (rv != SAR_OK)
        Lost();
    return rv;
}

// Closes the application and the device when held and clears both handles; a second call finds
// both null and does nothing.
void SkfClient::Lost()
{
    if (m_app != nullptr)
        m_f.CloseApplication(m_app);
    if (m_dev != nullptr)
        m_f.DisConnectDev(m_dev);
    m_app = nullptr;
    m_dev = nullptr;
}

void SkfClient::EnsureApp()
{
    const uint64_t start = NowNs();
    // Returns at once when an application is already open; otherwise retries every 50 ms, exiting
    // with status 3 after a minute, or with 4 through LoginFailed in TryOpen.
    while (m_app == nullptr) {
        ULONG rv = TryOpen();
        if (rv == SAR_OK) {
            m_j.Note("device connected, application open, PIN verified");
            return;
        }
        if (NowNs() - start > kUnusableNs)
            GiveUp(m_j, 3, "no device for a minute, last answer " + RvName(rv));
        SleepMs(50);
    }
}

int SkfClient::Look(const std::string& name, ULONG* size)
{
    // GetFileInfo both tests existence and supplies the size to read; only SAR_FILE_NOT_EXIST
    // counts as absent.
    FILEATTRIBUTE info;
    std::string n = name;
    ULONG rv = m_f.GetFileInfo(m_app, &n[0], &info);
    if (rv == SAR_FILE_NOT_EXIST) {
        m_j.Observe("file", name, "absent");
        return 0;
    }
    if (rv != SAR_OK) {
        After(rv);
        return -1;
    }
    // Reads the whole file from offset 0; the data is cut to the bytes actually returned, never
    // more than the file size.
    Bytes data(info.FileSize);
    ULONG got = info.FileSize;
    rv = m_f.ReadFile(m_app, &n[0], 0, info.FileSize, data.data(), &got);
    if (rv != SAR_OK) {
        After(rv);
        return -1;
    }
    data.resize(std::min<ULONG>(got, info.FileSize));
    m_j.Observe("file", name, "value " + Hex(data));
    *size = info.FileSize;
    return 1;
}

void SkfClient::Reap()
{
    ULONG size = 0;
    // Two-call listing of file names, size first and then the list, with one spare zero byte as in
    // TryOpen.
    ULONG rv = m_f.EnumFiles(m_app, nullptr, &size);
    std::vector<char> list(size + 1, 0);
    if (rv == SAR_OK)
        rv = m_f.EnumFiles(m_app, list.data(), &size);
    if (rv != SAR_OK) {
        m_j.Note("reap: SKF_EnumFiles answered " + RvName(rv));
        After(rv);
        return;
    }
    unsigned count = 0;
    // Each name is taken by value because DeleteFile receives a writable pointer into it.
    for (std::string name : SplitList(list)) {
        if (!m_args.reap.count(OwnerOf(name)))
            continue;
        EnsureApp();
        uint64_t op = m_j.Intent("fdelete file " + name);
        rv = m_f.DeleteFile(m_app, &name[0]);
        m_j.Answer(op, rv);
        After(rv);
        // Reaped files are never in m_files, so nothing is dropped; count counts delete attempts,
        // not successes.
        ++count;
    }
    m_j.Note("reaped " + std::to_string(count) + " leftovers");
}

void SkfClient::Create()
{
    File f;
    // Names follow the PKCS#11 pattern with kind 'f': client 3's fourth file is 'flt-c3-f4'.
    f.name = "flt-c" + std::to_string(m_args.id) + "-f" + std::to_string(++m_seq);
    // The size is fixed at creation, and writes are sized to fit inside it.
    f.size = static_cast<ULONG>(m_rng.Range(1, 600));
    uint64_t op = m_j.Intent("fcreate file " + f.name + " " + std::to_string(f.size));
    ULONG rv =
        m_f.CreateFile(m_app, &f.name[0], f.size, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT);
    m_j.Answer(op, rv);
    After(rv);
    // Whatever the answer, a file that may be there is looked up before use.
    f.sure = rv == SAR_OK;
    m_files.push_back(f);
}

void SkfClient::Write(File f)
{
    ULONG offset = 0, len = f.size;
    // On Chance(0.3) the whole file is written from offset 0; otherwise an offset below the size
    // and a length that fits after it. Example: size 100 and offset 40 give a length from Range(1,
    // 60).
    if (!m_rng.Chance(0.3)) {
        offset = static_cast<ULONG>(m_rng.Below(f.size));
        len = static_cast<ULONG>(m_rng.Range(1, f.size - offset));
    }
    Bytes data = m_rng.Fill(len);
    uint64_t op =
        m_j.Intent("fwrite file " + f.name + " " + std::to_string(offset) + " " + Hex(data));
    ULONG rv = m_f.WriteFile(m_app, &f.name[0], offset, data.data(), len);
    m_j.Answer(op, rv);
    After(rv);
    // A failed write reconnects and observes the file, so the journal shows which bytes are
    // stored.
    if (rv != SAR_OK) {
        EnsureApp();
        Verify(f);
    }
}

void SkfClient::Delete(File f)
{
    uint64_t op = m_j.Intent("fdelete file " + f.name);
    ULONG rv = m_f.DeleteFile(m_app, &f.name[0]);
    m_j.Answer(op, rv);
    After(rv);
    // Success or 'does not exist' means the file is gone; any other answer marks the record
    // unsure, and Run verifies it before anything else.
    if (rv == SAR_OK || rv == SAR_FILE_NOT_EXIST)
        Drop(f.name);
    else
        for (File& mine : m_files)
            if (mine.name == f.name)
                mine.sure = false;
}

void SkfClient::Verify(File f)
{
    ULONG size = 0;
    int seen = Look(f.name, &size);
    // Unknown (-1) changes nothing, so an unsure record is verified again on the next iteration.
    if (seen == 0)
        Drop(f.name);
    if (seen == 1)
        for (File& mine : m_files)
            if (mine.name == f.name) {
                mine.sure = true;
                // The observed size replaces the recorded one, so later writes are sized from what
                // the device reports.
                mine.size = size;
            }
}

void SkfClient::Run()
{
    EnsureApp();
    if (!m_args.reap.empty())
        Reap();
    const uint64_t end = NowNs() + m_args.maxSeconds * 1000000000ULL;
    while (NowNs() < end) {
        EnsureApp();
        auto unsure =
            std::find_if(m_files.begin(), m_files.end(), [](const File& f) { return !f.sure; });
        if (unsure != m_files.end()) {
            Verify(*unsure);
            continue;
        }
        const size_t n = m_files.size();
        // Weights: create (only below 3 files), write, delete (12 with 2 or more files, else 5),
        // verify. With no files only create can be picked; with 3 files the weights are 0, 45, 12
        // and 10, out of 67.
        switch (Pick(
            m_rng, {n < 3 ? 25u : 0u, n ? 45u : 0u, n ? (n >= 2 ? 12u : 5u) : 0u, n ? 10u : 0u})) {
        case 0:
            Create();
            break;
        case 1:
            // n is nonzero whenever cases 1 to 3 are picked, because their weights are 0 when n is
            // 0.
            Write(m_files[m_rng.Below(n)]);
            break;
        case 2:
            Delete(m_files[m_rng.Below(n)]);
            break;
        case 3:
            Verify(m_files[m_rng.Below(n)]);
            break;
        default:
            break;
        }
    }
}

// Reads options as flag-value pairs; an unknown flag fails, while a trailing flag without a value
// falls outside the loop bound and is ignored.
bool ParseArgs(int argc, char** argv, Args* a)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--lib")
            a->lib = v;
        else if (k == "--journal")
            a->journal = v;
        else if (k == "--api")
            a->api = v;
        else if (k == "--id")
            a->id = static_cast<unsigned>(strtoul(v.c_str(), nullptr, 10));
        else if (k == "--seed")
            a->seed = strtoull(v.c_str(), nullptr, 10);
        else if (k == "--max-seconds")
            a->maxSeconds = strtoull(v.c_str(), nullptr, 10);
        else if (k == "--reap") {
            // Parses comma-separated ids: '3,7' gives {3, 7}, with strtoul stopping at each comma;
            // an empty entry, as in '3,,7', adds 0.
            for (size_t at = 0; at < v.size();) {
                a->reap.insert(static_cast<unsigned>(strtoul(v.c_str() + at, nullptr, 10)));
                size_t comma = v.find(',', at);
                at = comma == std::string::npos ? v.size() : comma + 1;
            }
        } else
            return false;
    }
    // lib, journal and a nonzero id are required, and api must be p11 or skf; seed and max-seconds
    // may keep their defaults.
    return !a->lib.empty() && !a->journal.empty() && a->id != 0 &&
           (a->api == "p11" || a->api == "skf");
}

}  // namespace

int main(int argc, char** argv)
{
    Args args;
    if (!ParseArgs(argc, argv, &args)) {
        fprintf(stderr,
                "usage: fault_client --lib LIB --journal FILE --id N --seed S --api p11|skf "
                "[--reap ID,...] [--max-seconds N]\n");
        return 2;
    }
    JournalWriter writer;
    // Exits with status 2 when the journal cannot be opened, reported by perror under its path.
    if (!writer.Open(args.journal)) {
        perror(args.journal.c_str());
        return 2;
    }
    Journal j(writer);
    j.Note("client " + std::to_string(args.id) + " api " + args.api + " pid " +
           std::to_string(getpid()));
    std::string error;
    if (args.api == "p11") {
        // error is filled only by LoadP11, so when C_Initialize fails the message may carry no
        // reason.
        CK_FUNCTION_LIST_PTR p = LoadP11(args.lib, &error);
        if (p == nullptr || p->C_Initialize(nullptr) != CKR_OK) {
            fprintf(stderr, "fault_client: the library did not start: %s\n", error.c_str());
            return 2;
        }
        // Run returns only when --max-seconds has passed; giving up exits from inside it.
        P11Client(args, p, j).Run();
    } else {
        Skf skf;
        if (!LoadSkf(args.lib, &skf, &error)) {
            fprintf(stderr, "fault_client: %s\n", error.c_str());
            return 2;
        }
        SkfClient(args, skf, j).Run();
    }
    // Reached only after Run returns at the end of its time budget; statuses 3 and 4 come from
    // GiveUp instead.
    return 0;
}
