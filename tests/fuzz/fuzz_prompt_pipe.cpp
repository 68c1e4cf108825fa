// What crosses between the library and the prompt program: the answer read
// from a reply pipe (the cancel word or an enciphered PIN block, read into the
// client's 100-byte buffer), the PIN block the program writes for a typed
// text, and the reply-pipe name made from the slot argument of the program's
// command line.
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "prompt_main.h"
#include "prompt_protocol.h"

namespace {

// The prompt client's read of one answer (token/p11/ui.cpp).
const size_t kReplyReadSize = 100;

void CheckPipeName(int64_t slot)
{
    const std::string path = PromptReplyFifoPath(slot);
    if (path.empty())
        return;  // no runtime directory: no pipe
    if (path != PromptCloseFifoPath() + "_" + std::to_string(slot))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    // The reply as the client reads it.
    uint8_t buffer[kReplyReadSize];
    char text[kReplyReadSize];
    const size_t n = size < sizeof buffer ? size : sizeof buffer;
    memcpy(buffer, data, n);
    if (!(n >= kPromptCancelAnswerLen &&
          memcmp(buffer, kPromptCloseWord, kPromptCancelAnswerLen) == 0)) {
        const long len = PinBlockDecode(buffer, n, text, sizeof text);
        if (len >= static_cast<long>(sizeof text))
            __builtin_trap();
    }

    // A typed text: its block deciphers to the text (up to a NUL in it).
    uint8_t block[kPinBlockMaxSize];
    const size_t blockLen = PinBlockEncode(data, size, block, sizeof block);
    if (blockLen > 0) {
        char back[kPinBlockMaxSize + 1];
        const long len = PinBlockDecode(block, blockLen, back, sizeof back);
        const size_t textLen = strnlen(reinterpret_cast<const char*>(data), size);
        if (len != static_cast<long>(textLen) || memcmp(back, data, textLen) != 0)
            __builtin_trap();
    }

    // The slot argument of the program's command line, and the pipe it names.
    const std::string argument(reinterpret_cast<const char*>(data),
                               strnlen(reinterpret_cast<const char*>(data), size));
    CheckPipeName(parsePromptArgument(argument.c_str()));
    zrfuzz::Input in(data, size);
    int64_t raw = 0;
    for (int i = 0; i < 8; ++i)
        raw = static_cast<int64_t>(static_cast<uint64_t>(raw) << 8 | in.U8());
    CheckPipeName(raw);
    return 0;
}
