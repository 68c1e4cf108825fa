/*
 * Validates new-token options, builds the family-specific token, and frames a token's persistent
 * state. The saved form is the magic number, a version byte and the family byte, followed by
 * whatever the token's own Save writes; LoadTokenState reads the same header, hands the rest to
 * that family's Load and accepts the result only when every byte was consumed.
 */
#include "token.h"

#include "family15.h"
#include "family35.h"

namespace tokensim {
namespace {

constexpr uint32_t kStateMagic = 0x4D495354;  // "TSIM"
constexpr uint8_t kStateVersion = 1;

}  // namespace

bool CheckNewToken(const PlugOptions& o, std::string* error)
{
    // The serial must be exactly 8 bytes; the OEM identifier may be empty or exactly 4.
    if (o.serial.size() != 8 || (!o.oem.empty() && o.oem.size() != 4)) {
        *error = "the serial number has 8 bytes and the OEM identifier 4";
        return false;
    }
    if (o.blank && (!o.userPin.empty() || !o.soPin.empty())) {
        *error = "a blank token has no PINs";
        return false;
    }
    return true;
}

std::unique_ptr<Token> CreateToken(const PlugOptions& options, std::string* error)
{
    switch (options.family) {
    case 15:
        // Family 15 accepts only product 0.
        if (options.product) {
            *error = "family 15 has one product";
            return nullptr;
        }
        return Family15Token::Create(options, error);
    case 35:
        return Family35Token::Create(options, error);
    default:
        *error = "unknown token family " + std::to_string(options.family) + " (15 or 35)";
        return nullptr;
    }
}

Bytes SaveTokenState(const Token& token)
{
    ByteWriter w;
    w.U32(kStateMagic);
    w.U8(kStateVersion);
    w.U8(token.Family());
    token.Save(w);
    return std::move(w.Data());
}

std::unique_ptr<Token> LoadTokenState(const Bytes& state, std::string* error)
{
    // ByteReader throws ShortRecord when a field runs past the end, which is reported as damaged
    // state.
    try {
        ByteReader r(state);
        // The version byte is read only when the magic matches.
        if (r.U32() != kStateMagic || r.U8() != kStateVersion) {
            *error = "not a token state file";
            return nullptr;
        }
        std::unique_ptr<Token> t;
        uint8_t family = r.U8();
        // An unknown family leaves t null and falls into the damaged-state error below.
        if (family == 15)
            t = Family15Token::Load(r);
        if (family == 35)
            t = Family35Token::Load(r);
        // Trailing bytes after the family's state also count as damage.
        if (!t || r.Left() != 0) {
            *error = "damaged token state of family " + std::to_string(family);
            return nullptr;
        }
        return t;
    } catch (const ShortRecord&) {
        *error = "damaged token state";
        return nullptr;
    }
}

}  // namespace tokensim
