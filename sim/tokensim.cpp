// tokensim: plugs, unplugs, lists and spoils the tokens of tokensimd.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bytes.h"
#include "wire.h"

namespace {

using tokensim::Bytes;
using tokensim::ByteWriter;
using tokensim::Op;

// Exit status 2 marks a command-line error, apart from the 1 returned when the daemon cannot be
// reached, does not answer or refuses.
int Usage()
{
    std::fprintf(stderr,
                 "usage: tokensim [--socket PATH] COMMAND\n"
                 "  plug --family 15|35 [--product a|b] [--blank] [--serial HEX16] [--oem HEX8] "
                 "[--user-pin PIN]\n"
                 "       [--so-pin PIN]\n"
                 "  unplug ID\n"
                 "  list\n"
                 "  fault ID busy|stall|timeout|gone|bad-status [--count N] [--skip K]\n"
                 "  button ID confirm|refuse|fail [--after N]\n"
                 "  button ID never\n");
    return 2;
}

// Parses a decimal count from min to 1000000. The first character must be a digit because strtoul
// alone would accept leading spaces, signs and an empty string, and end must reach the terminator
// so trailing text fails. min is 1 for --count and 0 for --skip and --after.
bool ParseCount(const std::string& s, uint32_t* out, unsigned long min = 1)
{
    char* end = nullptr;
    if (s.empty() || s[0] < '0' || s[0] > '9')
        return false;
    unsigned long v = std::strtoul(s.c_str(), &end, 10);
    if (*end || v < min || v > 1000000)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string socketPath = tokensim::DefaultSocketPath();
    std::vector<std::string> args;
    // --socket is taken from anywhere on the line and removed; all other arguments keep their
    // order, so args[0] is the command.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--socket") {
            if (++i >= argc)
                return Usage();
            socketPath = argv[i];
        } else {
            args.push_back(a);
        }
    }
    if (args.empty())
        return Usage();
    const std::string cmd = args[0];
    ByteWriter w;
    if (cmd == "plug") {
        int family = 0;
        uint8_t product = 0;
        bool blank = false;
        Bytes serial, oem;
        std::string userPin, soPin;
        for (size_t i = 1; i < args.size(); ++i) {
            const std::string& a = args[i];
            bool hasValue = i + 1 < args.size();
            if (a == "--blank") {
                blank = true;
            } else if (a == "--family" && hasValue) {
                std::string v = args[++i];
                // Any family other than 15 or 35 becomes -1, which the check after the loop turns
                // into usage.
                family = (v == "15" || v == "35") ? std::atoi(v.c_str()) : -1;
            } else if (a == "--product" && hasValue) {
                std::string v = args[++i];
                // a maps to product 1 and b to 2, the product numbers PlugOptions uses for family
                // 35.
                product = v == "a" ? 1 : v == "b" ? 2 : 0;
                if (!product)
                    return Usage();
            } else if (a == "--serial" && hasValue) {
                // FromHex together with the size check requires 16 hex digits for the serial and 8
                // for the OEM identifier.
                if (!tokensim::FromHex(args[++i], &serial) || serial.size() != 8)
                    return Usage();
            } else if (a == "--oem" && hasValue) {
                if (!tokensim::FromHex(args[++i], &oem) || oem.size() != 4)
                    return Usage();
            } else if (a == "--user-pin" && hasValue) {
                userPin = args[++i];
            } else if (a == "--so-pin" && hasValue) {
                soPin = args[++i];
            } else {
                return Usage();
            }
        }
        // Mirrors checks the daemon makes in CheckNewToken and CreateToken, so these mistakes fail
        // before connecting: a family is required, a blank token takes no PINs, and a product only
        // goes with family 35.
        if (family <= 0 || ((!userPin.empty() || !soPin.empty()) && blank) ||
            (product && family != 35))
            return Usage();
        // Field order of the plug request: op, family, blank, serial, OEM, user PIN, SO PIN,
        // product; it must be read back in this order.
        w.U8(static_cast<uint8_t>(Op::kPlug));
        w.U8(static_cast<uint8_t>(family));
        w.U8(blank);
        w.Blob(serial);
        w.Blob(oem);
        w.Str(userPin);
        w.Str(soPin);
        w.U8(product);
    } else if (cmd == "unplug" && args.size() == 2) {
        w.U8(static_cast<uint8_t>(Op::kUnplug));
        w.Str(args[1]);
    } else if (cmd == "list" && args.size() == 1) {
        w.U8(static_cast<uint8_t>(Op::kListTokens));
    } else if (cmd == "fault" && args.size() >= 3 && args.size() % 2 == 1) {
        static const char* kNames[] = {"busy", "stall", "timeout", "gone", "bad-status"};
        uint8_t kind = 0;
        // kind is the name's index plus 1, busy 1 to bad-status 5; 0 means unknown.
        for (uint8_t k = 0; k < 5; ++k) {
            if (args[2] == kNames[k])
                kind = uint8_t(k + 1);
        }
        uint32_t count = 1, skip = 0;
        bool haveCount = false, haveSkip = false;
        // Each option may appear once; a repeated, unknown or unparsable option resets kind to 0
        // and ends in usage. Without options count stays 1 and skip 0.
        for (size_t i = 3; kind && i < args.size(); i += 2) {
            bool ok = false;
            if (args[i] == "--count" && !haveCount)
                ok = haveCount = ParseCount(args[i + 1], &count);
            else if (args[i] == "--skip" && !haveSkip)
                ok = haveSkip = ParseCount(args[i + 1], &skip, 0);
            if (!ok)
                kind = 0;
        }
        if (!kind)
            return Usage();
        w.U8(static_cast<uint8_t>(Op::kFault));
        w.Str(args[1]);
        w.U8(kind);
        w.U32(count);
        w.U32(skip);
    } else if (cmd == "button" && (args.size() == 3 || args.size() == 5)) {
        static const char* kOutcomes[] = {"confirm", "refuse", "fail", "never"};
        uint8_t outcome = 0;
        // outcome runs 1 to 4 in the order of ButtonOutcome, kConfirm to kNever.
        for (uint8_t k = 0; k < 4; ++k) {
            if (args[2] == kOutcomes[k])
                outcome = uint8_t(k + 1);
        }
        uint32_t after = 0;
        // never takes no --after; without --after the request carries 0.
        if (!outcome || (args.size() == 5 && (outcome == 4 || args[3] != "--after" ||
                                              !ParseCount(args[4], &after, 0)))) {
            return Usage();
        }
        w.U8(static_cast<uint8_t>(Op::kButton));
        w.Str(args[1]);
        w.U8(outcome);
        w.U32(after);
    } else {
        return Usage();
    }

    tokensim::Client client;
    std::string error;
    Bytes reply;
    if (!client.Connect(socketPath, &error)) {
        std::fprintf(stderr, "tokensim: %s\n", error.c_str());
        return 1;
    }
    if (!client.Call(w.Data(), &reply)) {
        std::fprintf(stderr, "tokensim: no answer from the daemon\n");
        return 1;
    }
    // A reply too short for its fields throws ShortRecord and is reported as malformed.
    try {
        tokensim::ByteReader r(reply);
        // The reply starts with a signed result and a text; a negative result prints the text as
        // the error.
        int32_t result = static_cast<int32_t>(r.U32());
        std::string text = r.Str();
        if (result < 0) {
            std::fprintf(stderr, "tokensim: %s\n", text.c_str());
            return 1;
        }
        // Only plug and list print on success: plug's text gets a newline, list's is written as
        // sent.
        if (cmd == "plug")
            std::printf("%s\n", text.c_str());
        if (cmd == "list")
            std::fputs(text.c_str(), stdout);
    } catch (const tokensim::ShortRecord&) {
        std::fprintf(stderr, "tokensim: malformed answer\n");
        return 1;
    }
    return 0;
}
