#include "token.h"

#include "family15.h"

namespace tokensim {
namespace {

constexpr uint32_t kStateMagic = 0x4D495354;  // "TSIM"
constexpr uint8_t kStateVersion = 1;

}  // namespace

std::unique_ptr<Token> CreateToken(const PlugOptions& options, std::string* error) {
  switch (options.family) {
    case 15:
      return Family15Token::Create(options, error);
    case 35:
      *error = "family 35 is not simulated yet";
      return nullptr;
    default:
      *error = "unknown token family " + std::to_string(options.family) + " (15 or 35)";
      return nullptr;
  }
}

Bytes SaveTokenState(const Token& token) {
  ByteWriter w;
  w.U32(kStateMagic);
  w.U8(kStateVersion);
  w.U8(token.Family());
  token.Save(w);
  return std::move(w.Data());
}

std::unique_ptr<Token> LoadTokenState(const Bytes& state, std::string* error) {
  try {
    ByteReader r(state);
    if (r.U32() != kStateMagic || r.U8() != kStateVersion) {
      *error = "not a token state file";
      return nullptr;
    }
    std::unique_ptr<Token> t;
    uint8_t family = r.U8();
    if (family == 15) t = Family15Token::Load(r);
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
