/*
 * Decodes raw command bytes into an Apdu and builds the simulator's answers: data followed by the
 * two status bytes, high byte first. ParseApdu fills every field and keeps the raw bytes.
 * OpenMacCommand checks a MAC in those raw bytes against the challenge that GetChallenge stored.
 * Fixed applies the Le rule for fixed-size answers, and ParseEnvTemplates and StoreVendorRecord
 * decode command data.
 */
#include "apdu.h"

#include <openssl/crypto.h>

#include "simcrypto.h"

namespace tokensim {
namespace {

// Le after the data: none, one byte (00 = 256) or 00 Le1 Le2.
bool ParseLe(const Bytes& raw, size_t at, Apdu* a)
{
    size_t rest = raw.size() - at;
    if (rest == 0)
        return true;
    a->hasLe = true;
    if (rest == 1) {
        a->le = raw[at] ? raw[at] : 256;
        return true;
    }
    // The three-byte form needs a leading 00, and an Le of 0000 is refused.
    if (rest == 3 && raw[at] == 0) {
        a->le = BigEndian16(&raw[at + 1]);
        return a->le != 0;
    }
    return false;
}

}  // namespace

bool ParseApdu(const Bytes& raw, Apdu* a)
{
    *a = Apdu();
    if (raw.size() < 4)
        return false;
    a->cla = raw[0];
    a->ins = raw[1];
    a->p1 = raw[2];
    a->p2 = raw[3];
    a->raw = raw;
    const size_t n = raw.size();
    if (n == 4)
        return true;
    // With five bytes, P3 is Le: 00 84 00 00 08 gives Le 8, and a P3 of 00 means neither data nor
    // Le.
    if (n == 5) {
        a->hasLe = raw[4] != 0;
        a->le = raw[4];
        return true;
    }
    // A nonzero fifth byte is a short Lc: 80 52 4D 6B 03 AA BB CC carries three data bytes and no
    // Le.
    if (raw[4] != 0) {
        size_t lc = raw[4];
        if (5 + lc > n)
            return false;
        a->data.assign(raw.begin() + 5, raw.begin() + 5 + static_cast<long>(lc));
        return ParseLe(raw, 5 + lc, a);
    }
    // A 00 followed by a single byte fits no form.
    if (n == 6)
        return false;
    if (n == 7) {  // no data, three-byte Le
        a->hasLe = true;
        a->le = BigEndian16(&raw[5]);
        return a->le != 0;
    }
    // Extended Lc: 00 Lc1 Lc2 with Lc at least 1, and the data must fit inside the command.
    size_t lc = BigEndian16(&raw[5]);
    if (lc == 0 || 7 + lc > n)
        return false;
    a->extended = true;
    a->data.assign(raw.begin() + 7, raw.begin() + 7 + static_cast<long>(lc));
    return ParseLe(raw, 7 + lc, a);
}

Bytes Answer(uint16_t sw) { return Bytes{uint8_t(sw >> 8), uint8_t(sw)}; }

Bytes Answer(const Bytes& data, uint16_t sw)
{
    Bytes b = data;
    b.push_back(uint8_t(sw >> 8));
    b.push_back(uint8_t(sw));
    return b;
}

Bytes Fixed(const Apdu& a, const Bytes& data)
{
    // For example, 8 bytes of data under Le 4 answer 6C08, the length to ask for; without an Le
    // the data are returned as they are.
    if (a.hasLe && a.le < data.size())
        return Answer(uint16_t(0x6C00 | (data.size() & 0xFF)));
    return Answer(data, kSwOk);
}

Bytes GetChallenge(const Apdu& a, Bytes* keep)
{
    if (a.p1 || a.p2)
        return Answer(kSwWrongP1P2);
    // Le must be present and at most 8, so 1 to 8 bytes; any command data are refused.
    if (!a.data.empty() || !a.hasLe || a.le > 8)
        return Answer(kSwWrongLength);
    Bytes r = crypto::Random(a.le);
    // Only a full 8-byte challenge can serve secure messaging.
    if (r.size() == 8)
        *keep = r;
    return Answer(r, kSwOk);
}

uint16_t OpenMacCommand(const Apdu& a, const Bytes& key, const Bytes& challenge, Bytes* plain)
{
    // The MAC must be the last four raw bytes, which an Le would follow; fewer than four data
    // bytes leave no room for it.
    if (a.hasLe || a.data.size() < 4)
        return kSwWrongLength;
    if (challenge.size() != 8)
        return kSwConditions;
    // The MAC covers the header, Lc and data up to the MAC itself.
    Bytes mac = crypto::CommandMac(key, challenge, a.raw.data(), a.raw.size() - 4);
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (CRYPTO_memcmp(mac.data(), a.raw.data() + a.raw.size() - 4, 4) != 0)
        return kSwBadSecureMessaging;
    plain->assign(a.data.begin(), a.data.end() - 4);
    return kSwOk;
}

bool ParseEnvTemplates(const Bytes& data, EnvTemplates* out)
{
    *out = EnvTemplates();
    // Each template is a tag, one length byte and the value; a short header or value fails the
    // whole parse, and a repeated template overwrites the earlier one.
    for (size_t i = 0; i < data.size();) {
        if (i + 2 > data.size())
            return false;
        const uint8_t tag = data[i], len = data[i + 1];
        if (i + 2 + len > data.size())
            return false;
        const uint8_t* v = &data[i + 2];
        if (tag == 0x80 && len == 1) {
            out->alg = v[0];
            out->haveAlg = true;
        } else if ((tag == 0x83 || tag == 0x84) && len == 2) {
            out->kid = v[0];
            out->usage = v[1];
            out->haveKid = true;
        } else if (tag == 0x89 && len == 16) {
            out->iv.assign(v, v + 16);
        } else if (tag == 0x8A && len == 16) {
            out->key.assign(v, v + 16);
        } else {
            return false;
        }
        i += 2 + len;
    }
    return true;
}

uint16_t StoreVendorRecord(const Apdu& a, std::map<uint16_t, Bytes>* records)
{
    if (a.p1 != 0x4D || a.p2 != 0x6B)
        return kSwWrongP1P2;
    // The length byte must equal the count of value bytes after it, at most 77: 12 34 02 AA BB
    // stores AA BB under 0x1234, replacing any record with that tag.
    if (a.data.size() < 3 || a.data[2] != a.data.size() - 3 || a.data[2] > 77)
        return kSwWrongLength;
    (*records)[BigEndian16(a.data.data())] = Bytes(a.data.begin() + 3, a.data.end());
    return kSwOk;
}

}  // namespace tokensim
