// Writes the seed corpus of every fuzz target (tests/fuzz/seeds/<target>/):
// valid inputs made by our own code, OpenSSL and the simulator. Run once
// through tests/isolate (the store uses fixed IPC names) and commit the result:
//   tests/isolate -- build/fuzz/bin/make_fuzz_seeds tests/fuzz/seeds showui/lang
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "SM2EA.h"
#include "cbuddy.h"
#include "slot_doubles.h"
#include "file_token.h"
#include "fuzz_sm2_key.h"
#include "obj_3des.h"
#include "obj_aes.h"
#include "obj_cert.h"
#include "obj_container.h"
#include "obj_data.h"
#include "obj_des.h"
#include "obj_keybase.h"
#include "obj_rc4.h"
#include "obj_rsaprvkey.h"
#include "obj_ssf33.h"
#include "prompt_protocol.h"
#include "store_test_util.h"
#include "token.h"

namespace {

typedef std::vector<uint8_t> Bytes;
std::string g_root;
int g_written = 0;

void Put(const std::string& target, const std::string& name, const Bytes& data)
{
    // Each seed lands in a directory named after its target; mkdir's result is not checked, so a
    // directory left by an earlier run is reused, and the ofstream truncates any seed of the same
    // name.
    const std::string dir = g_root + "/" + target;
    mkdir(dir.c_str(), 0755);
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), data.size());
    // Counts every call, and main prints the total at the end.
    ++g_written;
}

void PutText(const std::string& target, const std::string& name, const std::string& text)
{
    Put(target, name, Bytes(text.begin(), text.end()));
}

// Big-endian, the order in which zrfuzz::Input::U16 reads its two bytes: 300 gives {0x01, 0x2C}.
// Only the low 16 bits of n are kept.
Bytes U16(size_t n) { return {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}; }

// Joins the parts in the order given, which is how every seed below is laid out field by field.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A path that cannot be opened gives an empty vector, since the stream iterator starts at its end.
// The extra parentheses keep the declaration from parsing as a function.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------- text files

void IniSeeds(const std::string& langDir)
{
    // The two lines seeds mix CRLF and LF line ends, comments, a key outside any section, an empty
    // section and an empty value.
    const char* line[] = {
        "; settings\r\n#second\r\nloose\r\n[Net]\r\n;about\r\nhost=a;b\r\nport=80\r\n[Empty]\r\n",
        "[a]\nk=v\nn=12\nf=1.5\n[b]\nx=\n",
    };
    // sizeof line / sizeof *line is the number of strings in the array, so adding a string adds a
    // seed.
    for (size_t i = 0; i < sizeof line / sizeof *line; ++i)
        PutText("ini_line", "ini" + std::to_string(i), line[i]);
    // The second sections seed leaves a header unclosed ("[t") so the reader's handling of a
    // broken header is in the corpus.
    const char* sections[] = {
        "[settings]\r\nCodePage=2052\r\nLanguage=Chinese\r\n[strings]\r\n1=a\\r\\nb\r\n2=\\\\t\r\n",
        "[s]\nkey = value\n; comment\n[t\nname=x\n",
    };
    for (size_t i = 0; i < sizeof sections / sizeof *sections; ++i)
        PutText("ini_sections", "ini" + std::to_string(i), sections[i]);
    // The language seeds are the shipped .lng files read from LANG_DIR; a missing file still
    // writes an empty seed.
    for (const char* id : {"1028", "1033", "2052"})
        Put("lang", std::string("hvcsp_") + id, ReadFile(langDir + "/hvcsp_" + id + ".lng"));
}

// ---------------------------------------------------------------- certificates

struct Cert {
    Bytes der;
    std::string pem;
};

// Builds a self-signed certificate valid for one day (86400 seconds) and returns it both as DER
// and as PEM text; version 2 is X.509 v3.
Cert MakeCert(EVP_PKEY* key, long serial, const char* cn)
{
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // Issuer and subject are the same name, and the certificate is signed with its own key.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    Cert c;
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer itself, so it is copied into c.der
    // and then freed.
    const int n = i2d_X509(x, &der);
    c.der.assign(der, der + n);
    OPENSSL_free(der);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* p = nullptr;
    // The BIO's memory is not NUL-terminated, so the text is copied by length before the BIO is
    // freed.
    const long len = BIO_get_mem_data(bio, &p);
    c.pem.assign(p, len);
    BIO_free(bio);
    X509_free(x);
    return c;
}

std::vector<Cert> CertSeeds()
{
    // One RSA and one EC key, so the certificate seeds carry both kinds of public key.
    EVP_PKEY* rsa = EVP_RSA_gen(1024);
    EVP_PKEY* ec = EVP_EC_gen("prime256v1");
    std::vector<Cert> certs = {MakeCert(rsa, 0x1234, "seed rsa"),
                               MakeCert(ec, 0x7FEDCBA9, "seed ec")};
    for (size_t i = 0; i < certs.size(); ++i) {
        Put("cert_serial", "cert" + std::to_string(i), certs[i].der);
        Put("asn1", "cert" + std::to_string(i), certs[i].der);
        // The PEM target's first two bytes choose the room.
        Bytes pem = Cat({{0x00, 0x00}, Bytes(certs[i].pem.begin(), certs[i].pem.end())});
        Put("pem", "cert" + std::to_string(i), pem);
        // Makes the room choice 0x8040: its top bit picks a small room, and 0x40 % (len + 1) gives
        // 64 bytes, since every PEM certificate is longer than that.
        pem[0] = 0x80;
        pem[1] = 0x40;
        Put("pem", "cert" + std::to_string(i) + "-small-room", pem);
        // Raw DER as an objects seed: the first DER byte, 0x30, becomes the choice, and 48 % 14 =
        // 6 with bit 7 clear loads the rest as a private RC4 key block.
        Put("objects", "cert" + std::to_string(i) + "-raw", certs[i].der);
    }
    Put("asn1", "nested", {0x30, 0x08, 0x02, 0x01, 0x05, 0xA0, 0x03, 0x04, 0x01, 0x00});
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(ec);
    return certs;
}

void Base64Seeds()
{
    PutText("base64", "text", "TWFu");
    PutText("base64", "padded", "TWE=\r\nTQ==");
    Put("base64", "binary", {0x00, 0xFF, 0x10, 0x80, 0x7F});
}

// ---------------------------------------------------------------- SM2

void Sm2Seeds()
{
    // Uses the same fixed key as the decryption target, so these ciphertexts decrypt there.
    EC_KEY* key = zrfuzz::FuzzSm2Key();
    for (int m : {1, 16, 100}) {
        Bytes msg(m);
        for (int i = 0; i < m; ++i)
            msg[i] = static_cast<uint8_t>(i * 7 + 1);
        // Sized by SM2EA_ciphertext_size, then cut to the length the encryption returned; a failed
        // encryption leaves an empty seed.
        Bytes out(SM2EA_ciphertext_size(m, key));
        const int c = SM2EA_encrypt(m, msg.data(), out.data(), key);
        out.resize(c > 0 ? c : 0);
        Put("sm2_decrypt", "msg" + std::to_string(m), out);
    }
}

// ---------------------------------------------------------------- prompt pipes

void PromptSeeds()
{
    uint8_t block[kPinBlockMaxSize];
    // A short PIN and a 16-character one, each written as the encoded block the reply pipe would
    // carry.
    for (const char* pin : {"123456", "1234567890abcdef"}) {
        const size_t n = PinBlockEncode(pin, strlen(pin), block, sizeof block);
        Put("prompt_pipe", std::string("block-") + pin, Bytes(block, block + n));
    }
    PutText("prompt_pipe", "cancel", "close");
    PutText("prompt_pipe", "slot", "3");
    // The smallest 32-bit int as text, so the slot parser sees its sign and range edge.
    PutText("prompt_pipe", "slot-negative", "-2147483648");
}

// ---------------------------------------------------------------- transport and drivers

// The bulk-only target's device: write outcome bytes (0 = whole) and read
// forms (0 = data with a 16-bit length, 4 = a status wrapper).
Bytes BulkExchange(const Bytes& answer)
{
    return Cat({{0x00, 0x00},  // command wrapper, command data written
                {0x04, 0x00},  // good status
                {0x00},        // IN wrapper written
                {0x00},
                U16(answer.size()),
                answer,          // the answer
                {0x04, 0x00}});  // then its status wrapper
}

void BulkSeeds()
{
    // The last five bytes are a GET CHALLENGE command asking for eight bytes, and the answer below
    // returns eight bytes followed by 9000.
    const Bytes command = {0x05, 0x00, 0x84, 0x00, 0x00, 0x08};
    Put("bulk_only", "tx-challenge",
        Cat({{0x00, 0x00}, command, BulkExchange({1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00})}));
    Put("bulk_only", "probe", Cat({{0x00, 0x02, 0x00}, BulkExchange({0x90, 0x00})}));
    // A 61xx answer collected with GET RESPONSE.
    Put("bulk_only", "get-response",
        Cat({{0x00, 0x04},
             {0x04, 0x00, 0xC0, 0x00, 0x00},
             {0x02, 0x10},
             BulkExchange(Cat({Bytes(16, 0x5A), {0x90, 0x00}}))}));
}

// One scripted driver answer: form 0 (9000) or 2 (the status word given),
// with a length byte and the data.
Bytes DriverAnswer(const Bytes& data, uint16_t sw = 0x9000)
{
    // A success answer is {0x00, length, data}; any other status is written as form 2, for example
    // DriverAnswer({}, 0x6A82) gives {0x02, 0x6A, 0x82, 0x00}. The data length is cut to one byte.
    if (sw == 0x9000)
        return Cat({{0x00, static_cast<uint8_t>(data.size())}, data});
    return Cat({{0x02}, U16(sw), {static_cast<uint8_t>(data.size())}, data});
}

void DriverSeeds()
{
    for (const char* target : {"driver7k", "driverk5k"}) {
        for (int op = 0; op < 32; ++op) {
            // The second byte chooses the operation, so each of the 32 ops gets its own seed.
            Bytes seed = {0x02, static_cast<uint8_t>(op), 0x01, 0x00, 0x00, 0x00};
            const size_t lens[] = {8, 2, 16, 0};
            for (size_t len : lens) {
                Bytes data(len);
                for (size_t i = 0; i < len; ++i)
                    data[i] = static_cast<uint8_t>(0x30 + i);
                // Four success answers of 8, 2, 16 and 0 bytes, filled with 0x30, 0x31 and so on,
                // followed by one failing status.
                seed = Cat({seed, DriverAnswer(data)});
            }
            seed = Cat({seed, DriverAnswer({}, 0x6A82)});
            Put(target, "op" + std::to_string(op), seed);
        }
        // The channel step first (top bit of the first byte): key, answer, room.
        const size_t keyLen = std::string(target) == "driver7k" ? 24 : 8;
        Put(target, "channel",
            Cat({{0x82}, Bytes(keyLen, 0x4B), U16(16), Bytes(16, 0x33), U16(4160), {0x00, 0x01}}));
    }
}

// ---------------------------------------------------------------- objects and store

const CK_SLOT_ID kSlot = 1;

template <class Obj>
Obj* Stored(Obj* obj, bool priv, const std::string& label)
{
    // Sets the token flag, the private flag and the label, then calls RefreshFlags after them. It
    // returns the same pointer, so callers keep the concrete type for setting more attributes.
    obj->LoadDefaultTemplate();
    CK_BBOOL t = CK_TRUE, p = priv ? CK_TRUE : CK_FALSE;
    obj->SetAttr(CKA_TOKEN, &t, 1);
    obj->SetAttr(CKA_PRIVATE, &p, 1);
    obj->SetAttr(CKA_LABEL, label.data(), label.size());
    obj->RefreshFlags();
    return obj;
}

void ObjectSeeds(const std::vector<Cert>& certs)
{
    // Kinds as the objects target numbers them.
    struct Made {
        // Equals the objects target's kind % 14 case, so each seed loads into the class it was
        // written from. Kinds 5, 11, 12 and 13 get no seed here.
        uint8_t kind;
        std::unique_ptr<CP11ObjBase> obj;
    };
    std::vector<Made> made;
    made.push_back(
        {0, std::unique_ptr<CP11ObjBase>(Stored(new CP11Obj_Container(kSlot), false, "ctn"))});
    CP11Obj_Data* d = Stored(new CP11Obj_Data(kSlot), false, "data");
    d->SetAttr(CKA_VALUE, "value bytes", 11);
    made.push_back({1, std::unique_ptr<CP11ObjBase>(d)});
    CP11Obj_Cert* c = Stored(new CP11Obj_Cert(kSlot), false, "cert");
    // The certificate object carries the first seed certificate's DER, which is why CertSeeds has
    // to run before this.
    c->SetAttr(CKA_VALUE, certs[0].der.data(), certs[0].der.size());
    made.push_back({2, std::unique_ptr<CP11ObjBase>(c)});
    made.push_back(
        {3, std::unique_ptr<CP11ObjBase>(Stored(new CP11Obj_RSAPubKey(kSlot, 1), false, "pub"))});
    made.push_back(
        {4, std::unique_ptr<CP11ObjBase>(Stored(new CP11Obj_RSAPrvKey(kSlot, 1), true, "prv"))});
    made.push_back({6, std::unique_ptr<CP11ObjBase>(Stored(new CRC4KeyObj(kSlot), true, "rc4"))});
    made.push_back({7, std::unique_ptr<CP11ObjBase>(Stored(new CDESKeyObj(kSlot), true, "des"))});
    made.push_back({8, std::unique_ptr<CP11ObjBase>(Stored(new C3DESKeyObj(kSlot), true, "3des"))});
    CAESKeyObj* aes = Stored(new CAESKeyObj(kSlot), true, "aes");
    aes->SetAttr(CKA_VALUE, "0123456789abcdef", 16);
    made.push_back({9, std::unique_ptr<CP11ObjBase>(aes)});
    made.push_back(
        {10, std::unique_ptr<CP11ObjBase>(Stored(new CSSF33KeyObj(kSlot), true, "ssf33"))});
    for (Made& m : made) {
        CK_BYTE* block = nullptr;
        CK_ULONG size = 0;
        // A distinct id per kind (0x100 + kind), set before the block is written.
        m.obj->SetObjId(0x100 + m.kind);
        if (!m.obj->GetObjBlock(&block, &size, 0)) {
            fprintf(stderr, "make_fuzz_seeds: no block of object kind %d\n", m.kind);
            continue;
        }
        // The choice byte sets bit 7 only for public objects, because the objects target reads bit
        // 7 as the public file.
        const bool priv = m.obj->IsPrivate() == CK_TRUE;
        Put("objects", "kind" + std::to_string(m.kind),
            Cat({{static_cast<uint8_t>(m.kind | (priv ? 0 : 0x80))}, Bytes(block, block + size)}));
    }
}

void StoreSeeds()
{
    CShareMemory mgr;
    // Like the store target, the store needs the slot manager's shared block at its fixed name;
    // outside tests/isolate this fails, and the store seeds are left out.
    if (CShareMemory_Create(&mgr, storetest::SlotManagerBlockName().c_str(), 4096) != 0) {
        fprintf(stderr, "make_fuzz_seeds: no shared memory (run through tests/isolate)\n");
        return;
    }
    for (int variant = 0; variant < 2; ++variant) {
        storetest::FileToken token;
        // A public file of 0x800 bytes, the smallest the store target makes, and a header
        // recording 0x800 and 0x100 as the two file sizes.
        token.files[0xA002].resize(0x800);
        storetest::WriteTokenHeader(token.files[0xA001], 0x800, 0x100, 0);
        {
            zr_test::SlotDouble slot(kSlot);
            storetest::HeaderStore store(&token, &slot);
            zr_test::StateOf(&slot).store = &store;
            zr_test::StateOf(&slot).token = &token;
            zr_test::StateOf(&slot).userLoggedIn = true;
            zr_test::RegisterSlot(&slot);
            store.Initialize();
            store.OpenPrvMirror();
            store.BuildInfo(CK_FALSE);
            store.CheckUpdate();
            // Variant 0 adds one public object; variant 1 adds three, d0 to d2, with only d1
            // private, so a private file is written too.
            for (int i = 0; i <= variant * 2; ++i) {
                CP11Obj_Data* obj =
                    Stored(new CP11Obj_Data(kSlot), i % 2 == 1, "d" + std::to_string(i));
                obj->SetAttr(CKA_VALUE, "payload", 7);
                if (store.AddObj(obj) == CKR_OK && slot._AddObjToList(obj))
                    continue;
                // An object that was not both stored and listed is still owned here, so it is
                // deleted.
                delete obj;
            }
            store.FlushDirtyMemToToken();
            // The listed objects are deleted before the slot and store leave scope, and the slot
            // doubles are reset only after that, in the same order as the store target's View
            // teardown.
            for (auto& e : zr_test::StateOf(&slot).objects)
                delete e.second;
            zr_test::StateOf(&slot).objects.clear();
        }
        zr_test::ResetSlotDoubles();
        // The store target's input: flags (logged in), the index bytes after
        // the header, the public and the private file.
        const Bytes& index = token.files[0xA001];
        // The flags byte 0x02 means logged in, with bit 0 clear, so the target lays the index
        // bytes from offset 114 again; the tail is taken from that same offset.
        const Bytes tail(index.begin() + 114, index.end());
        const Bytes& pub = token.files[0xA002];
        const Bytes& prv = token.files[0xA003];
        Put("store", "objects" + std::to_string(variant),
            Cat({{0x02}, U16(tail.size()), tail, U16(pub.size()), pub, U16(prv.size()), prv}));
    }
    mgr.Destroy();
}

// ---------------------------------------------------------------- simulator

Bytes Command(const Bytes& apdu) { return Cat({U16(apdu.size()), apdu}); }

void SimSeeds()
{
    // The same four tokens the sim_apdu target builds in Initial, so these states match where that
    // target starts.
    for (uint8_t family : {15, 35}) {
        for (bool blank : {false, true}) {
            tokensim::PlugOptions o;
            o.family = family;
            o.blank = blank;
            o.serial = {0x20, 0x26, 0x12, 0x14, 0x00, 0x00, 0x00, family};
            if (!blank) {
                o.userPin = "12345678";
                o.soPin = "87654321";
            }
            std::string error;
            std::unique_ptr<tokensim::Token> t = tokensim::CreateToken(o, &error);
            if (!t) {
                fprintf(stderr, "make_fuzz_seeds: %s\n", error.c_str());
                continue;
            }
            Put("sim_state", "family" + std::to_string(family) + (blank ? "-blank" : ""),
                tokensim::SaveTokenState(*t));
        }
    }
    // Setup byte: bit 0 family 35, bit 1 blank.
    const Bytes probe = Command({0x80, 0xFF, 0xFF, 0xFF, 0xFF});
    // Each command is prefixed with its 16-bit length, the form sim_apdu reads with U16 and then
    // Bytes.
    const Bytes challenge = Command({0x00, 0x84, 0x00, 0x00, 0x08});
    const Bytes selectMf = Command({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00});
    // Selects the master file (3F00) and then file A001, the index file number the store code
    // uses, before reading 0x20 bytes of it.
    const Bytes selectIndex = Command({0x00, 0xA4, 0x00, 0x00, 0x02, 0xA0, 0x01});
    const Bytes read = Command({0x00, 0xB0, 0x00, 0x00, 0x20});
    const Bytes info = Command({0x80, 0xEA, 0x00, 0x02, 0x05});
    // The setup bytes 0 to 3 cover both families, blank and initialised; bit 2 stays clear, so no
    // button plan is set.
    for (uint8_t setup : {0, 1, 2, 3}) {
        Put("sim_apdu", "read-index-" + std::to_string(setup),
            Cat({{setup}, probe, selectMf, selectIndex, read, info}));
        Put("sim_apdu", "challenge-" + std::to_string(setup), Cat({{setup}, challenge, challenge}));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Exits with 2 unless it gets exactly the seed root and the language directory.
    if (argc != 3) {
        fprintf(stderr, "usage: make_fuzz_seeds SEEDS_DIR LANG_DIR\n");
        return 2;
    }
    g_root = argv[1];
    // The root has to exist before Put creates the per-target directories under it.
    mkdir(g_root.c_str(), 0755);
    IniSeeds(argv[2]);
    // The certificates are kept because ObjectSeeds stores the first one in a certificate object.
    const std::vector<Cert> certs = CertSeeds();
    Base64Seeds();
    Sm2Seeds();
    PromptSeeds();
    BulkSeeds();
    DriverSeeds();
    ObjectSeeds(certs);
    StoreSeeds();
    SimSeeds();
    printf("make_fuzz_seeds: %d files\n", g_written);
    return 0;
}
