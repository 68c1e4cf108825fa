// Self-signed certificates made with OpenSSL, apart from the library's code.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace skftest {

// A DER certificate of a fresh P-256 key with that common name.
inline std::vector<unsigned char> MakeCert(const std::string& cn)
{
    std::vector<unsigned char> der;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key && cert) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        if (X509_sign(cert, key, EVP_sha256()) > 0) {
            int len = i2d_X509(cert, nullptr);
            der.resize(len > 0 ? static_cast<size_t>(len) : 0);
            unsigned char* p = der.data();
            i2d_X509(cert, &p);
        }
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return der;
}

}  // namespace skftest
