// Oracles on OpenSSL for the device tests: the code under test uses the
// library's own DES and mbed TLS, never these.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace oracle {

using Bytes = std::vector<uint8_t>;

// "00 84 00 00 08" (blanks optional) to bytes.
inline Bytes H(const std::string& hex)
{
    Bytes b;
    std::string digits;
    for (char c : hex) {
        if (c != ' ')
            digits.push_back(c);
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return b;
}

inline std::string Hex(const Bytes& b)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) {
        s.push_back(d[x >> 4]);
        s.push_back(d[x & 15]);
    }
    return s;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ECB without padding; an 8-byte key is single DES, 16 bytes K1 K2 K1, 24
// bytes three-key triple DES (all as EDE3, which OpenSSL's default provider has).
inline Bytes DesEcb(const Bytes& key, const Bytes& data, bool encrypt)
{
    Bytes k3;
    if (key.size() == 8)
        k3 = Cat({key, key, key});
    else if (key.size() == 16)
        k3 = Cat({key, Bytes(key.begin(), key.begin() + 8)});
    else
        k3 = key;
    if (k3.size() != 24 || data.size() % 8 != 0)
        throw std::invalid_argument("DesEcb");
    Bytes out(data.size() + 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    bool ok =
        EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, k3.data(), nullptr, encrypt) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("DesEcb");
    out.resize(static_cast<size_t>(n + m));
    return out;
}

inline Bytes PadMethod2(Bytes b)
{
    b.push_back(0x80);
    while (b.size() % 8 != 0)
        b.push_back(0);
    return b;
}

// CBC-MAC (8-byte key) or retail MAC (16-byte key), padding method 2, the
// first 4 bytes of the last block.
inline Bytes Mac(const Bytes& key, const Bytes& iv, const Bytes& data)
{
    Bytes m = PadMethod2(data);
    Bytes k1(key.begin(), key.begin() + 8);
    Bytes state = iv;
    for (size_t off = 0; off < m.size(); off += 8) {
        for (int i = 0; i < 8; ++i)
            state[i] ^= m[off + i];
        state = DesEcb(k1, state, true);
    }
    if (key.size() == 16) {
        Bytes k2(key.begin() + 8, key.end());
        state = DesEcb(k1, DesEcb(k2, state, false), true);
    }
    state.resize(4);
    return state;
}

// The 16-byte token PIN: MD5 of the PIN with 0xFF bytes made 0xFE.
inline Bytes TokenPin(const std::string& pin)
{
    Bytes d(16);
    unsigned len = 0;
    EVP_Digest(pin.data(), pin.size(), d.data(), &len, EVP_md5(), nullptr);
    for (uint8_t& b : d) {
        if (b == 0xFF)
            b = 0xFE;
    }
    return d;
}

// The raw RSA public operation: input^e mod n, as wide as the modulus.
inline Bytes RsaPublic(const Bytes& modulus, const Bytes& exponent, const Bytes& input)
{
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    BIGNUM* x = BN_bin2bn(input.data(), static_cast<int>(input.size()), nullptr);
    BIGNUM* y = BN_new();
    Bytes out(modulus.size());
    bool ok =
        BN_mod_exp(y, x, e, n, ctx) == 1 &&
        BN_bn2binpad(y, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
    BN_free(y);
    BN_free(x);
    BN_free(e);
    BN_free(n);
    BN_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("RsaPublic");
    return out;
}

// The library's log file; it is written only when its directories exist.
const char kLogPath[] = "/tmp/.quenorlog/.zrbank/Carvellon5300-ZR.log";

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Hex forms in which secret bytes could show up in a log line.
inline std::vector<std::string> HexForms(const Bytes& b)
{
    std::string upper = Hex(b), spaced;
    for (size_t i = 0; i < upper.size(); i += 2)
        spaced += upper.substr(i, 2) + " ";
    spaced.pop_back();
    std::vector<std::string> forms = {upper, spaced};
    for (std::string f : {upper, spaced}) {
        std::transform(f.begin(), f.end(), f.begin(), ::tolower);
        forms.push_back(f);
    }
    return forms;
}

}  // namespace oracle
