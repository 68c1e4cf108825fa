// A small PKCS#11 application for what pkcs11-tool cannot ask of a module with
// the vendor SM2 mechanisms: an SM2 key pair on the token, its public key as
// a PEM file OpenSSL reads, and an SM2 signature (with the Z value of the
// default identity, made by the module) as a DER file OpenSSL verifies. It
// loads the module as any application does, through C_GetFunctionList.
//   p11_sm2_client MODULE SLOT PIN keygen LABEL ID_HEX
//   p11_sm2_client MODULE SLOT PIN pubkey LABEL OUT.pem
//   p11_sm2_client MODULE SLOT PIN sign LABEL IN OUT.der
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const CK_MECHANISM_TYPE kSm2KeyPairGen = 0x80000080;
const CK_MECHANISM_TYPE kSm2Sm3Sign = 0x80000081;
const CK_KEY_TYPE kKeySm2 = 0x800000A2;
// One 0x04 byte, then X and Y of 32 bytes each, the layout PubKey checks.
const size_t kPointLen = 65;

typedef std::vector<unsigned char> Bytes;

CK_FUNCTION_LIST_PTR p11 = nullptr;

// Prints the PKCS#11 code as eight hex digits only when one is given, then ends the process with
// status 1.
[[noreturn]] void Fail(const std::string& what, CK_RV rv = CKR_OK)
{
    if (rv != CKR_OK)
        fprintf(stderr, "p11_sm2_client: %s: 0x%08lX\n", what.c_str(),
                static_cast<unsigned long>(rv));
    else
        fprintf(stderr, "p11_sm2_client: %s\n", what.c_str());
    exit(1);
}

void Check(CK_RV rv, const char* what)
{
    if (rv != CKR_OK)
        Fail(what, rv);
}

Bytes ReadFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        Fail(std::string("cannot read ") + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const char* path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out)
        Fail(std::string("cannot write ") + path);
}

Bytes FromHex(const std::string& hex)
{
    Bytes out;
    // Each pair of hex digits becomes one byte; a lone final digit is ignored, so "0a1" gives one
    // byte, 0x0A.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The one key of the class with that label.
CK_OBJECT_HANDLE FindKey(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const std::string& label)
{
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
    };
    Check(p11->C_FindObjectsInit(s, tmpl, 2), "C_FindObjectsInit");
    // Room for two handles, so a second match shows up as n == 2 and fails instead of going
    // unseen.
    CK_OBJECT_HANDLE found[2];
    CK_ULONG n = 0;
    Check(p11->C_FindObjects(s, found, 2, &n), "C_FindObjects");
    Check(p11->C_FindObjectsFinal(s), "C_FindObjectsFinal");
    if (n != 1)
        Fail("expected one key labelled " + label + ", found " + std::to_string(n));
    return found[0];
}

void KeyGen(CK_SESSION_HANDLE s, const std::string& label, const Bytes& id)
{
    CK_BBOOL yes = CK_TRUE;
    CK_KEY_TYPE type = kKeySm2;
    CK_ATTRIBUTE pub[] = {
        {CKA_TOKEN, &yes, 1},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
        {CKA_ID, const_cast<unsigned char*>(id.data()), id.size()},
    };
    CK_ATTRIBUTE prv[] = {
        {CKA_TOKEN, &yes, 1},
        {CKA_PRIVATE, &yes, 1},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
        {CKA_ID, const_cast<unsigned char*>(id.data()), id.size()},
    };
    CK_MECHANISM mech = {kSm2KeyPairGen, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
    // Four public and five private attributes; both halves carry the same label and id, so FindKey
    // can later find either half by label.
    Check(p11->C_GenerateKeyPair(s, &mech, pub, 4, prv, 5, &hPub, &hPrv), "C_GenerateKeyPair");
    printf("SM2 key pair generated: public 0x%lx, private 0x%lx\n",
           static_cast<unsigned long>(hPub), static_cast<unsigned long>(hPrv));
}

// The token keeps the public point 04 || X || Y in CKA_MODULUS.
void PubKey(CK_SESSION_HANDLE s, const std::string& label, const char* out)
{
    CK_OBJECT_HANDLE h = FindKey(s, CKO_PUBLIC_KEY, label);
    // The buffer is exactly one point long; a longer attribute makes C_GetAttributeValue fail, and
    // a shorter one fails the length check below.
    Bytes point(kPointLen);
    CK_ATTRIBUTE a = {CKA_MODULUS, point.data(), point.size()};
    Check(p11->C_GetAttributeValue(s, h, &a, 1), "C_GetAttributeValue(CKA_MODULUS)");
    if (a.ulValueLen != kPointLen || point[0] != 0x04)
        Fail("the public key is no uncompressed point");
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The group name and the raw encoded point are all OpenSSL needs to build a public-only SM2
    // key.
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        Fail("OpenSSL does not take the point as an SM2 key");
    FILE* f = fopen(out, "w");
    if (f == nullptr || PEM_write_PUBKEY(f, key) != 1)
        Fail(std::string("cannot write ") + out);
    // The stream is closed before the key and builder are freed.
    fclose(f);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    printf("SM2 public key written to %s\n", out);
}

// r || s from the token, as the DER sequence OpenSSL reads.
Bytes DerSignature(const Bytes& raw)
{
    // A value that already starts with a DER SEQUENCE tag is passed through as it is.
    if (!raw.empty() && raw[0] == 0x30)
        return raw;
    if (raw.size() != 64)
        Fail("an SM2 signature of " + std::to_string(raw.size()) + " bytes");
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // r is the first 32 bytes and s the last 32, each read as a big-endian number.
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr),
                   BN_bin2bn(raw.data() + 32, 32, nullptr));
    // The first call only measures the encoding; the second writes it and moves p past its end.
    Bytes der(static_cast<size_t>(i2d_ECDSA_SIG(sig, nullptr)));
    unsigned char* p = der.data();
    i2d_ECDSA_SIG(sig, &p);
    ECDSA_SIG_free(sig);
    return der;
}

void Sign(CK_SESSION_HANDLE s, const std::string& label, const char* in, const char* out)
{
    CK_OBJECT_HANDLE h = FindKey(s, CKO_PRIVATE_KEY, label);
    Bytes data = ReadFile(in);
    CK_MECHANISM mech = {kSm2Sm3Sign, nullptr, 0};
    Check(p11->C_SignInit(s, &mech, h), "C_SignInit");
    // 256 bytes is ample for a raw or DER SM2 signature; C_Sign sets len to the real length, and
    // the buffer is cut to it.
    Bytes sig(256);
    CK_ULONG len = sig.size();
    Check(p11->C_Sign(s, data.data(), data.size(), sig.data(), &len), "C_Sign");
    sig.resize(len);
    WriteFile(out, DerSignature(sig));
    printf("SM2 signature written to %s\n", out);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        fprintf(stderr,
                "usage: %s MODULE SLOT PIN keygen LABEL ID_HEX | pubkey LABEL OUT.pem | "
                "sign LABEL IN OUT.der\n",
                argv[0]);
        return 2;
    }
    const std::string command = argv[4];
    // "sign" needs argc 8 (LABEL IN OUT), "keygen" and "pubkey" need 7, and any other command gets
    // 0, which fails below.
    const int needed = command == "sign" || command == "keygen" || command == "pubkey"
                           ? (command == "sign" ? 8 : 7)
                           : 0;
    if (needed == 0 || argc != needed) {
        fprintf(stderr, "%s: wrong arguments for %s\n", argv[0], command.c_str());
        return 2;
    }
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        Fail(dlerror());
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    if (getList == nullptr)
        Fail("no C_GetFunctionList");
    Check(getList(&p11), "C_GetFunctionList");
    Check(p11->C_Initialize(nullptr), "C_Initialize");
    CK_SESSION_HANDLE s = 0;
    // The slot is read with base 0, so "1" and "0x1" both work.
    Check(p11->C_OpenSession(std::strtoul(argv[2], nullptr, 0), CKF_SERIAL_SESSION | CKF_RW_SESSION,
                             nullptr, nullptr, &s),
          "C_OpenSession");
    Check(p11->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(argv[3]), strlen(argv[3])),
          "C_Login");
    // Only "sign" is left for the last branch, since the argument check rejected every other
    // command.
    if (command == "keygen")
        KeyGen(s, argv[5], FromHex(argv[6]));
    else if (command == "pubkey")
        PubKey(s, argv[5], argv[6]);
    else
        Sign(s, argv[5], argv[6], argv[7]);
    // Cleanup answers are not checked; a failed command has already exited in Fail.
    p11->C_Logout(s);
    p11->C_CloseSession(s);
    p11->C_Finalize(nullptr);
    return 0;
}
