// ISO 7816-4 commands as the hosts encode them, and the answers.
#pragma once

#include <cstdint>
#include <map>

#include "bytes.h"

namespace tokensim {

// Status words the simulated tokens answer.
enum Sw : uint16_t {
    kSwOk = 0x9000,
    kSwWaitButton = 0x9001,  // the token waits for its holder's button
    kSwWarnNoInfo = 0x6300,  // signature does not verify
    kSwWrongLength = 0x6700,
    kSwNotFileStructure = 0x6981,  // command not allowed on this kind of file
    kSwSecurity = 0x6982,          // security status not satisfied
    kSwPinBlocked = 0x6983,
    kSwConditions = 0x6985,  // no fresh challenge, no environment, nothing pending
    kSwNoCurrentFile = 0x6986,
    kSwBadSecureMessaging = 0x6988,  // wrong MAC or cryptogram
    kSwChainingUnsupported = 0x6884,
    kSwWrongData = 0x6A80,
    kSwFunctionNotSupported = 0x6A81,
    kSwFileNotFound = 0x6A82,
    kSwRecordNotFound = 0x6A83,
    kSwNoMemory = 0x6A84,
    kSwWrongP1P2 = 0x6A86,
    kSwReferenceNotFound = 0x6A88,
    kSwExists = 0x6A89,
    kSwOutOfRange = 0x6B00,
    kSwUnknownIns = 0x6D00,
    kSwUnknownCla = 0x6E00,
    kSwChannelError = 0x6F87,
};

struct Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    bool extended = false;  // the data length was sent as 00 Lc1 Lc2
    bool hasLe = false;
    uint32_t le = 0;  // 256 for a one-byte Le of 00
    Bytes raw;        // the command as received, for MAC checks
};

// Accepts: header with P3 00 (no data, no Le); header and Le; short Lc and
// data with no Le, a one-byte Le or a three-byte Le (00 Le1 Le2); the
// extended form 00 Lc1 Lc2 with the same Le choices; header with a
// three-byte Le. Anything else is a wrong length: returns false.
bool ParseApdu(const Bytes& raw, Apdu* out);

Bytes Answer(uint16_t sw);
Bytes Answer(const Bytes& data, uint16_t sw);
// The answer to a command with a fixed-size answer: an Le shorter than the
// data gets 6Cxx, as ISO 7816-4 has it.
Bytes Fixed(const Apdu& a, const Bytes& data);

// GET CHALLENGE (00 84 00 00 Le, Le 1 to 8): the random bytes; an 8-byte
// challenge is also kept in *keep for the next command's secure messaging.
Bytes GetChallenge(const Apdu& a, Bytes* keep);

// A command under a 4-byte MAC (secure-messaging mode 1, and the MAC of
// mode 2): no Le, a MAC with the challenge of the previous command as initial
// value over everything before it. The checks run length (6700), challenge
// (6985), then MAC (6988); the data without the MAC go to *plain.
uint16_t OpenMacCommand(const Apdu& a, const Bytes& key, const Bytes& challenge, Bytes* plain);

// Runs the handler routed by the command's class and instruction: 6E00 when
// the instruction exists with another class only, 6D00 when not at all.
// 80 FF FF FF, the host's probe after claiming the interface, answers 9000.
template <class T>
struct Route {
    uint8_t cla, ins;
    Bytes (T::*handler)(const Apdu&);
};
template <class T, size_t N>
Bytes RouteCommand(T* token, const Route<T> (&routes)[N], const Apdu& a)
{
    if (a.cla == 0x80 && a.ins == 0xFF) {
        return a.p1 == 0xFF && a.p2 == 0xFF ? Answer(kSwOk) : Answer(kSwWrongP1P2);
    }
    bool insKnown = false;
    for (const Route<T>& r : routes) {
        if (r.ins != a.ins)
            continue;
        if (r.cla == a.cla)
            return (token->*r.handler)(a);
        insKnown = true;
    }
    return Answer(insKnown ? kSwUnknownCla : kSwUnknownIns);
}

// The templates of MANAGE SECURITY ENVIRONMENT: 80 the algorithm (1 byte),
// 83 or 84 the key id and usage, 89 an initial value and 8A a key (16 bytes
// each). False for any other template or a length that does not fit.
struct EnvTemplates {
    bool haveAlg = false, haveKid = false;
    uint8_t alg = 0, kid = 0, usage = 0;
    Bytes iv, key;
};
bool ParseEnvTemplates(const Bytes& data, EnvTemplates* out);

// 80 52 4D 6B: a vendor record (two tag bytes, length, at most 77 value
// bytes) goes into records under its tag.
uint16_t StoreVendorRecord(const Apdu& a, std::map<uint16_t, Bytes>* records);

}  // namespace tokensim
