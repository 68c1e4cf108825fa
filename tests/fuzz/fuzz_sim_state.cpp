// The simulator's state files: any bytes as a token's saved state. A state
// that loads saves again, and the saved state loads to the same state.
#include <cstdint>
#include <string>

#include "token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 18)
        return 0;
    std::string error;
    std::unique_ptr<tokensim::Token> token =
        tokensim::LoadTokenState(tokensim::Bytes(data, data + size), &error);
    if (!token)
        return 0;
    const tokensim::Bytes saved = tokensim::SaveTokenState(*token);
    std::unique_ptr<tokensim::Token> again = tokensim::LoadTokenState(saved, &error);
    if (!again || tokensim::SaveTokenState(*again) != saved)
        __builtin_trap();
    // A loaded token answers a command.
    again->PowerOn();
    again->Exchange({0x00, 0x84, 0x00, 0x00, 0x08});
    return 0;
}
