// The simulator's command dispatcher: a token of either family, blank or
// initialised, takes the commands of the input one after another (each a
// 16-bit length and the bytes, as the OUT data phase carries them). The
// tokens are made once; each input starts from a fresh copy of their state.
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "token.h"

namespace {

const tokensim::Bytes& Initial(unsigned which)
{
    static tokensim::Bytes states[4];
    static bool made = false;
    if (!made) {
        for (unsigned i = 0; i < 4; ++i) {
            tokensim::PlugOptions o;
            o.family = (i & 1) ? 35 : 15;
            o.blank = (i & 2) != 0;
            o.serial = {0x20, 0x26, 0x12, 0x14, 0x00, 0x00, 0x00, o.family};
            if (!o.blank) {
                o.userPin = "12345678";
                o.soPin = "87654321";
            }
            std::string error;
            std::unique_ptr<tokensim::Token> t = tokensim::CreateToken(o, &error);
            if (t)
                states[i] = tokensim::SaveTokenState(*t);
        }
        made = true;
    }
    return states[which % 4];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    zrfuzz::Input in(data, size);
    const uint8_t setup = in.U8();
    std::string error;
    std::unique_ptr<tokensim::Token> token = tokensim::LoadTokenState(Initial(setup), &error);
    if (!token)
        __builtin_trap();  // the simulator's own state must load
    token->PowerOn();
    if (setup & 4) {
        tokensim::ButtonPlan plan;
        plan.outcome = static_cast<tokensim::ButtonOutcome>(1 + (setup >> 4) % 4);
        plan.after = (setup >> 6) & 3;
        token->SetButton(plan);
    }
    for (int i = 0; i < 32 && !in.Empty(); ++i) {
        const size_t n = in.U16() % 4200;
        token->Exchange(in.Bytes(n));
    }
    // Whatever the commands did, the state saves and loads again.
    if (token->Dirty()) {
        tokensim::Bytes saved = tokensim::SaveTokenState(*token);
        if (!tokensim::LoadTokenState(saved, &error))
            __builtin_trap();
    }
    return 0;
}
