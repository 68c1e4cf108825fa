// The exported PKCS#11 functions against recording doubles of their bodies:
// arguments and results pass through unchanged, the trace and error lines are
// written as they must be, the function table is whole, and key material
// never reaches the log. Last, the built library itself in a process of its
// own: what every function answers before C_Initialize and after C_Finalize.
// Runs in a private /tmp (tests/isolate), so the fixed log path is ours.
#include "imp_doubles.h"
#include "message_logger.h"
#include "p11_imp.h"

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>
#include <chrono>
#include <thread>

using zr_test::ImpCalls;
using zr_test::SetImpAction;
using zr_test::SetImpResult;

namespace {

// What the exports are told of the initialisation state: initialised unless a
// test says otherwise.
bool g_libraryInitialized = true;

// The recording bodies, with the initialisation state above.
const P11BodyTable& TestBodies()
{
    // Built once, on first use, as a copy of the recording bodies. Its initialisation query reads
    // g_libraryInitialized at every call, so a test that flips the flag changes what each export
    // is told without rebuilding the table.
    static const P11BodyTable table = [] {
        P11BodyTable t = zr_test::RecordingBodies();
        t.IsCryptokiInitialized = [] { return g_libraryInitialized; };
        return t;
    }();
    return table;
}

// The log file lies two directories below /tmp. SetUp creates both directories and TearDown
// removes the parent, so no test sees a log that another test left behind.
const std::string kParent = "/tmp/.quenorlog";
const std::string kDir = "/tmp/.quenorlog/.zrbank";
// Every log read in this file goes to this one fixed path.
const std::string kFile = "/tmp/.quenorlog/.zrbank/Carvellon5300-ZR.log";

std::string ReadLog()
{
    // The file is read in binary, so the text arrives exactly as it was written. When the file
    // cannot be opened, nothing is copied and the result is an empty string.
    std::ifstream in(kFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> SplitLines(const std::string& text)
{
    // Empty lines are dropped, so a blank line or a trailing newline never becomes an element. The
    // expected vectors therefore never contain empty strings.
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        if (!line.empty())
            out.push_back(line);
    return out;
}

// The log's lines without time stamps and process/thread ids, the source
// position of an error line reduced to "ERR: ", empty lines left out.
std::vector<std::string> LogLines()
{
    // This removes a leading stamp: two digits, a slash, two digits, a time of three two-digit
    // fields, then a six-digit field and a space.
    static const std::regex stamp(R"(^\d\d/\d\d \d\d:\d\d:\d\d \d{6} )");
    // This removes one or more "[pid-tid] " groups, the form the error-line test builds from
    // getpid and pthread_self.
    static const std::regex ids(R"(^(\[\d+-\d+\] )+)");
    // A source position such as "export_p11.cpp(123) ERR: " becomes "ERR: ", so expected error
    // lines need not know the export's line number.
    static const std::regex source(R"(^\S+\(\d+\) ERR: )");
    std::vector<std::string> out;
    for (std::string line : SplitLines(ReadLog())) {
        // All three patterns are anchored, and format_first_only keeps each replacement to the
        // line head. The order matters: the ids only start the line once the stamp is gone, and
        // the source position only once both are gone.
        line = std::regex_replace(line, stamp, "", std::regex_constants::format_first_only);
        line = std::regex_replace(line, ids, "", std::regex_constants::format_first_only);
        line = std::regex_replace(line, source, "ERR: ", std::regex_constants::format_first_only);
        out.push_back(line);
    }
    return out;
}

std::string Hex32(CK_ULONG value)
{
    // Gives eight upper-case hex digits of the low 32 bits. For example, CKR_DEVICE_ERROR (0x30)
    // gives "00000030" and CKR_VENDOR_DEFINED gives "80000000". The 16-byte buffer holds the eight
    // digits and the terminator.
    char text[16];
    snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

// Symbolic names of the results these tests use, as PKCS#11 names them.
std::string RvName(CK_RV rv)
{
    // Only the results these tests provoke have a name here. Any other value, such as 0x0A000005
    // in the error-line test, gets the fallback text that the export's error line must carry for
    // an unknown code.
    switch (rv) {
    case CKR_ARGUMENTS_BAD:
        return "CKR_ARGUMENTS_BAD";
    case CKR_DEVICE_ERROR:
        return "CKR_DEVICE_ERROR";
    case CKR_FUNCTION_NOT_SUPPORTED:
        return "CKR_FUNCTION_NOT_SUPPORTED";
    case CKR_SESSION_HANDLE_INVALID:
        return "CKR_SESSION_HANDLE_INVALID";
    case CKR_TOKEN_NOT_PRESENT:
        return "CKR_TOKEN_NOT_PRESENT";
    case CKR_BUFFER_TOO_SMALL:
        return "CKR_BUFFER_TOO_SMALL";
    case CKR_KEY_HANDLE_INVALID:
        return "CKR_KEY_HANDLE_INVALID";
    case CKR_VENDOR_DEFINED:
        return "CKR_VENDOR_DEFINED";
    case CKR_CRYPTOKI_NOT_INITIALIZED:
        return "CKR_CRYPTOKI_NOT_INITIALIZED";
    default:
        return "N/A (Unknown PKCS#11 error code)";
    }
}

std::string Escape(const std::string& s)
{
    // Puts a backslash in front of every regex metacharacter ("$&" reinserts the match). For
    // example, "[12-34] " becomes "\[12-34\] ", so ids and "C_Logout()" match literally inside a
    // larger pattern.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

std::string ErrLine(const std::string& name, CK_RV rv)
{
    // Builds the error line as LogLines leaves it. For CKR_DEVICE_ERROR from C_Logout this is
    // "ERR: C_Logout() return 0x00000030 [CKR_DEVICE_ERROR]".
    return "ERR: " + name + "() return 0x" + Hex32(rv) + " [" + RvName(rv) + "]";
}
// These are the trace lines a wrapper writes on entry and on return; the error-line position
// checks below count from them.
std::string In(const std::string& name) { return "FUNC -> " + name + "()"; }
std::string Out(const std::string& name) { return "FUNC <- " + name + "()"; }
// The line a recording double logs when its body runs. Body names carry a leading underscore, so
// Body("C_Login") is "body _C_Login".
std::string Body(const std::string& name) { return "body _" + name; }

// The lines of one hex dump: its title and the dump of the bytes.
std::vector<std::string> Dump(const std::string& title, const void* data, size_t len)
{
    // The dump text goes through SplitLines, so its empty lines vanish just as LogLines drops
    // them. This keeps the expected and actual lists comparable line by line.
    std::vector<std::string> out{title};
    for (const std::string& l : SplitLines(MessageLogger::FormatHexDump(data, len)))
        out.push_back(l);
    return out;
}

// Concatenates the parts in the order given. The trace cases use it to build an expected log from
// trace lines, notes and dumps.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

template <class T>
T* ArgAt(const std::vector<uintptr_t>& args, size_t i)
{
    // Recorded arguments are raw words. This turns one back into a typed pointer, so an action can
    // write through the caller's out-parameter. at() throws when the body received fewer arguments
    // than the index.
    return reinterpret_cast<T*>(args.at(i));
}

class ExportLayer : public ::testing::Test {
protected:
    // Each test gets freshly made directories: the parent with mode 0755 and the inner one with
    // 0700. The sleep comes before the doubles are reset and the bodies installed, so the logger
    // treats the directory as present before any export runs.
    void SetUp() override
    {
        // This is an EXPECT rather than an ASSERT: a failed removal is reported, but the mkdir
        // calls that follow decide whether the test can go on.
        EXPECT_EQ(std::system(("rm -rf " + kParent).c_str()), 0);
        ASSERT_EQ(mkdir(kParent.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(kDir.c_str(), 0700), 0);
        // The logger looks for a log it found off again after this long.
        std::this_thread::sleep_for(std::chrono::milliseconds(MessageLogger::kTurnedOnWithinMs));
        zr_test::ResetImpDoubles();
        g_libraryInitialized = true;
        // Installed last, after the flag is set back to initialised, so no export in a new test
        // runs with the previous test's state.
        SetP11Bodies(&TestBodies());
    }
    void TearDown() override
    {
        // The bodies are withdrawn before the directory goes, so nothing that runs after the test
        // reaches the recording doubles.
        SetP11Bodies(nullptr);
        EXPECT_EQ(std::system(("rm -rf " + kParent).c_str()), 0);
    }
    // Used between the cases of one test. It removes the log file but keeps its directories, and
    // it makes the doubles forget their calls, results and actions. It leaves g_libraryInitialized
    // as the test set it.
    void Restart()
    {
        unlink(kFile.c_str());
        zr_test::ResetImpDoubles();
    }
};

// ---- The 55 wrappers, driven alike from their prototypes ----

// Every argument gets a value of its own: a number from its position and the
// round, a pointer into a zeroed block of its own (the wrappers that log
// through their pointers then read zeros: empty templates, counts of 0).
alignas(16) unsigned char g_scratch[16][4096];

// The slot is round*8+pos. For example, in round 1 the argument at position 3 gets slot 11: the
// number 12, or a pointer to g_scratch[11]. With two rounds and at most eight parameters
// (C_GenerateKeyPair), the largest slot is 15, the last row of g_scratch.
template <class T>
T MakeArg(int round, size_t pos)
{
    size_t slot = static_cast<size_t>(round) * 8 + pos;
    // Pointers and numbers are told apart at compile time. The +1 keeps every number nonzero (slot
    // 0 gives 1), so no passed value coincides with a zero.
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(reinterpret_cast<uintptr_t>(&g_scratch[slot][0]));
    else
        return static_cast<T>(slot + 1);
}

template <class... A, size_t... I>
CK_RV CallWithArgs(CK_RV (*fn)(A...), int round, std::vector<uintptr_t>* sent,
                   std::index_sequence<I...>)
{
    // The pack expansion makes one argument per parameter, each with exactly the prototype's type.
    // The tuple fixes the values once, so the same values are both recorded in sent and passed to
    // the export.
    std::tuple<A...> args{MakeArg<A>(round, I)...};
    *sent = {zr_test::ArgWord(std::get<I>(args))...};
    return fn(std::get<I>(args)...);
}

// One export under its name, with a call that builds its arguments from the round and reports what
// it sent.
struct WrapperCase {
    std::string name;
    std::function<CK_RV(int round, std::vector<uintptr_t>* sent)> call;
};

template <class... A>
WrapperCase Wrapper(const char* name, CK_RV (*fn)(A...))
{
    // The function pointer is captured by value. index_sequence_for gives each parameter its
    // position 0..N-1, and MakeArg turns that position into a slot.
    return {name, [fn](int round, std::vector<uintptr_t>* sent) {
                return CallWithArgs(fn, round, sent, std::index_sequence_for<A...>{});
            }};
}

// Stringifying the token ties the case name to the export that is called, so the two cannot drift
// apart.
#define WRAPPER(name) Wrapper(#name, &name)

const std::vector<WrapperCase>& Wrappers()
{
    // A function-local static, built on first use and shared by the tests below. The first test
    // checks that it has 55 entries and that their names are distinct.
    static const std::vector<WrapperCase> cases{
        WRAPPER(C_Initialize),
        WRAPPER(C_Finalize),
        WRAPPER(C_GetInfo),
        WRAPPER(C_GetSlotList),
        WRAPPER(C_GetSlotInfo),
        WRAPPER(C_GetTokenInfo),
        WRAPPER(C_GetMechanismList),
        WRAPPER(C_GetMechanismInfo),
        WRAPPER(C_InitToken),
        WRAPPER(C_InitPIN),
        WRAPPER(C_SetPIN),
        WRAPPER(C_OpenSession),
        WRAPPER(C_CloseSession),
        WRAPPER(C_CloseAllSessions),
        WRAPPER(C_GetSessionInfo),
        WRAPPER(C_Login),
        WRAPPER(C_Logout),
        WRAPPER(C_CreateObject),
        WRAPPER(C_CopyObject),
        WRAPPER(C_DestroyObject),
        WRAPPER(C_GetObjectSize),
        WRAPPER(C_GetAttributeValue),
        WRAPPER(C_SetAttributeValue),
        WRAPPER(C_FindObjectsInit),
        WRAPPER(C_FindObjects),
        WRAPPER(C_FindObjectsFinal),
        WRAPPER(C_EncryptInit),
        WRAPPER(C_Encrypt),
        WRAPPER(C_EncryptUpdate),
        WRAPPER(C_EncryptFinal),
        WRAPPER(C_DecryptInit),
        WRAPPER(C_Decrypt),
        WRAPPER(C_DecryptUpdate),
        WRAPPER(C_DecryptFinal),
        WRAPPER(C_DigestInit),
        WRAPPER(C_Digest),
        WRAPPER(C_DigestUpdate),
        WRAPPER(C_DigestFinal),
        WRAPPER(C_SignInit),
        WRAPPER(C_Sign),
        WRAPPER(C_SignUpdate),
        WRAPPER(C_SignFinal),
        WRAPPER(C_SignRecoverInit),
        WRAPPER(C_SignRecover),
        WRAPPER(C_VerifyInit),
        WRAPPER(C_Verify),
        WRAPPER(C_VerifyUpdate),
        WRAPPER(C_VerifyFinal),
        WRAPPER(C_VerifyRecoverInit),
        WRAPPER(C_VerifyRecover),
        WRAPPER(C_GenerateKey),
        WRAPPER(C_GenerateKeyPair),
        WRAPPER(C_WrapKey),
        WRAPPER(C_UnwrapKey),
        WRAPPER(C_WaitForSlotEvent),
    };
    return cases;
}

TEST_F(ExportLayer, EveryWrapperPassesItsArgumentsToItsBodyAndReturnsItsResult)
{
    // The size check and the distinct-name check together prove 55 entries with no name twice.
    ASSERT_EQ(Wrappers().size(), 55u);
    std::set<std::string> names;
    for (const WrapperCase& c : Wrappers())
        names.insert(c.name);
    ASSERT_EQ(names.size(), 55u);

    // Four results are tried: success, two named errors, and a value RvName does not name, so the
    // fallback text is checked for every wrapper too.
    const CK_RV results[] = {CKR_OK, CKR_DEVICE_ERROR, CKR_VENDOR_DEFINED, 0x81000801};
    for (const WrapperCase& c : Wrappers()) {
        // Two rounds give every argument two different values. An argument dropped, swapped or
        // fixed inside a wrapper therefore cannot match the recording by chance.
        for (int round = 0; round < 2; ++round) {
            for (CK_RV rv : results) {
                SCOPED_TRACE(c.name + " round " + std::to_string(round) + " rv 0x" + Hex32(rv));
                // Each of the 55 × 2 × 4 = 440 combinations starts with an empty log and doubles
                // that remember nothing.
                Restart();
                // The scratch is zeroed again before each case, so what a wrapper reads through
                // its pointers does not depend on earlier cases.
                memset(g_scratch, 0, sizeof g_scratch);
                // The double for each export is keyed by the export's name with a leading
                // underscore.
                SetImpResult("_" + c.name, rv);

                std::vector<uintptr_t> sent;
                EXPECT_EQ(c.call(round, &sent), rv);
                // Exactly one body call is required: the wrapper may neither skip its body nor
                // call it twice.
                ASSERT_EQ(ImpCalls().size(), 1u);
                EXPECT_EQ(ImpCalls()[0].body, "_" + c.name);
                EXPECT_EQ(ImpCalls()[0].args, sent);

                std::vector<std::string> lines = LogLines();
                size_t errors = 0;
                for (const std::string& l : lines)
                    errors += l.rfind("ERR: ", 0) == 0;
                // C_GetSessionInfo writes no entry or return trace, so its log begins with its
                // body line. Every other wrapper writes at least the entry, body and return lines.
                if (c.name == "C_GetSessionInfo") {
                    ASSERT_FALSE(lines.empty());
                    EXPECT_EQ(lines.front(), Body(c.name));
                } else {
                    ASSERT_GE(lines.size(), 3u);
                    EXPECT_EQ(lines.front(), In(c.name));
                    EXPECT_EQ(lines.back(), Out(c.name));
                }
                if (rv == CKR_OK) {
                    EXPECT_EQ(errors, 0u);
                } else {
                    EXPECT_EQ(errors, 1u);
                    // The error line sits just before the return trace, or last when there is no
                    // trace. For example, with entry, body, error and return lines the index is 4
                    // - 2 = 2.
                    size_t last = lines.size() - (c.name == "C_GetSessionInfo" ? 1 : 2);
                    EXPECT_EQ(lines[last], ErrLine(c.name, rv));
                }
            }
        }
    }
}

// The wrappers whose bodies work without an initialised library (the SKF
// layer and the auxiliary table call them so): for an application the export
// itself answers CKR_CRYPTOKI_NOT_INITIALIZED, before anything of the body.
// clang-format off
const std::set<std::string> kInitCheckedByExport{
    "C_InitToken", "C_InitPIN", "C_SetPIN", "C_GetSessionInfo", "C_Login", "C_Logout",
    "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal",
    "C_DecryptInit", "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal",
    "C_DigestInit", "C_Digest", "C_DigestUpdate", "C_DigestFinal",
    "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal", "C_SignRecoverInit", "C_SignRecover",
    "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal", "C_VerifyRecoverInit",
    "C_VerifyRecover", "C_GenerateKey"};
// clang-format on

// Not initialised: those exports refuse without calling their bodies, with the
// error line; every other wrapper still calls its body, which answers for
// itself (some check their arguments before the initialisation).
TEST_F(ExportLayer, WithoutInitialisationOnlyTheBodiesThatCheckItAreCalled)
{
    // The count guards against a name dropped from the set or added to it. The tally after the
    // loop checks that each name is a real wrapper.
    ASSERT_EQ(kInitCheckedByExport.size(), 31u);
    size_t checkedWrappers = 0;
    // From here on, every export is told the library is not initialised. The bodies would still
    // answer CKR_DEVICE_ERROR if they were reached.
    g_libraryInitialized = false;
    for (const WrapperCase& c : Wrappers()) {
        SCOPED_TRACE(c.name);
        Restart();
        memset(g_scratch, 0, sizeof g_scratch);
        SetImpResult("_" + c.name, CKR_DEVICE_ERROR);
        std::vector<uintptr_t> sent;
        const CK_RV rv = c.call(0, &sent);
        std::vector<std::string> lines = LogLines();
        ASSERT_FALSE(lines.empty());
        // Wrappers outside the set still reach their body, with the arguments unchanged, and pass
        // its result back.
        if (kInitCheckedByExport.count(c.name) == 0) {
            EXPECT_EQ(rv, CKR_DEVICE_ERROR);
            ASSERT_EQ(ImpCalls().size(), 1u);
            EXPECT_EQ(ImpCalls()[0].args, sent);
            continue;
        }
        ++checkedWrappers;
        EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED);
        // A refused export reaches no double, and no line anywhere in its log begins with "body ".
        EXPECT_TRUE(ImpCalls().empty());
        for (const std::string& l : lines)
            EXPECT_NE(l.rfind("body ", 0), 0u) << l;
        if (c.name == "C_GetSessionInfo") {
            // For C_GetSessionInfo the error line is the whole log, because it writes no trace.
            EXPECT_EQ(lines, std::vector<std::string>{ErrLine(c.name, rv)});
        } else {
            ASSERT_GE(lines.size(), 3u);
            EXPECT_EQ(lines.front(), In(c.name));
            EXPECT_EQ(lines[lines.size() - 2], ErrLine(c.name, rv));
            EXPECT_EQ(lines.back(), Out(c.name));
        }
    }
    // A misspelled name in the set would match no wrapper, and the tally would fall short of 31.
    EXPECT_EQ(checkedWrappers, kInitCheckedByExport.size()) << "each name is a wrapper";

    // Initialised again, the same exports reach their bodies.
    g_libraryInitialized = true;
    Restart();
    // Restart leaves the flag alone, so setting it true beforehand is what lets this call through
    // to its body.
    EXPECT_EQ(C_Logout(5), CKR_OK);
    ASSERT_EQ(ImpCalls().size(), 1u);
    EXPECT_EQ(ImpCalls()[0].body, "_C_Logout");
}

// The error line as written: the source position of the export layer, the
// caller's process and thread, the name, the value in eight hex digits and the
// value's symbolic name.
TEST_F(ExportLayer, ErrorLineNamesTheFunctionTheValueAndItsSymbol)
{
    // Each case pairs a result with the text the error line must end with.
    struct Case {
        CK_RV rv;
        const char* text;
    };
    const Case cases[] = {
        {CKR_DEVICE_ERROR, "C_Logout() return 0x00000030 [CKR_DEVICE_ERROR]"},
        {CKR_KEY_HANDLE_INVALID, "C_Logout() return 0x00000060 [CKR_KEY_HANDLE_INVALID]"},
        {CKR_VENDOR_DEFINED, "C_Logout() return 0x80000000 [CKR_VENDOR_DEFINED]"},
        {0x0A000005, "C_Logout() return 0x0A000005 [N/A (Unknown PKCS#11 error code)]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Restart();
        SetImpResult("_C_Logout", c.rv);
        // 0x42 is an arbitrary session handle; only the result and the error line matter here.
        EXPECT_EQ(C_Logout(0x42), c.rv);
        std::vector<std::string> raw = SplitLines(ReadLog());
        // The raw log holds the entry, body, error and return lines, so the error line is the
        // third.
        ASSERT_EQ(raw.size(), 4u);
        // The caller's ids are written as the error line writes them: the pid and pthread_self,
        // printed as a long, inside brackets with a trailing space.
        std::string ids = "[" + std::to_string(getpid()) + "-" +
                          std::to_string(static_cast<long>(pthread_self())) + "] ";
        // The pattern is built against the raw text, not LogLines, so the stamp shape, the ids and
        // the export layer's source file name are each checked in place. Only the line number is
        // left open.
        std::regex want(R"(\d\d/\d\d \d\d:\d\d:\d\d \d{6} )" + Escape(ids) +
                        R"(export_p11\.cpp\(\d+\) ERR: )" + Escape(c.text));
        EXPECT_TRUE(std::regex_match(raw[2], want)) << raw[2];
    }
}

// A body's errno reaches the caller: the trace and error lines leave it alone.
TEST_F(ExportLayer, LoggingLeavesTheBodysErrnoAlone)
{
    // Each of the three bodies sets errno to EXDEV. The exports must still leave EXDEV for the
    // caller after writing their trace, error or dump lines.
    for (const char* body : {"_C_Login", "_C_FindObjects", "_C_GetSessionInfo"})
        SetImpAction(body, [](const std::vector<uintptr_t>&) { errno = EXDEV; });
    SetImpResult("_C_Login", CKR_PIN_INCORRECT);
    errno = 0;
    // A null PIN of length 0 goes straight to the double, which answers the result set above.
    EXPECT_EQ(C_Login(1, CKU_USER, nullptr, 0), CKR_PIN_INCORRECT);
    EXPECT_EQ(errno, EXDEV);

    CK_OBJECT_HANDLE found[2] = {1, 2};
    CK_ULONG count = 2;
    errno = 0;
    // No result is set for this double, and the call is expected to answer CKR_OK. C_FindObjects
    // writes its count and handle dumps after the body, as the trace cases show, so errno must
    // survive those writes.
    EXPECT_EQ(C_FindObjects(1, found, 2, &count), CKR_OK);
    EXPECT_EQ(errno, EXDEV);

    SetImpResult("_C_GetSessionInfo", CKR_SESSION_HANDLE_INVALID);
    errno = 0;
    CK_SESSION_INFO info;
    // C_GetSessionInfo writes only its error line after the body. 0xB3 is
    // CKR_SESSION_HANDLE_INVALID.
    EXPECT_EQ(C_GetSessionInfo(1, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_NE(ReadLog().find("C_GetSessionInfo() return 0x000000B3"), std::string::npos);
}

// Without the log directory the lines are dropped and the calls work alike.
TEST_F(ExportLayer, WithoutTheLogDirectoryNothingIsWritten)
{
    // The directories SetUp made are removed again, so the logger has nowhere to write.
    EXPECT_EQ(std::system(("rm -rf " + kParent).c_str()), 0);
    SetImpResult("_C_Logout", CKR_DEVICE_ERROR);
    EXPECT_EQ(C_Logout(1), CKR_DEVICE_ERROR);
    // C_DigestKey has no body, which is why only one call is recorded below.
    EXPECT_EQ(C_DigestKey(1, 2), CKR_FUNCTION_NOT_SUPPORTED);
    ASSERT_EQ(ImpCalls().size(), 1u);
    struct stat st;
    // lstat failing shows that no export recreated the log's parent directory.
    EXPECT_NE(lstat(kParent.c_str(), &st), 0);
}

// ---- The exports that have no body ----

// Pointers that must never be followed: the arguments are not looked at.
template <class T>
T Poison(size_t pos)
{
    // Pointers fall at 0x10, 0x18, 0x20 … by position, in the lowest page, so following one would
    // fault at once. Numbers sit just below 0x7FFFFFFF.
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(static_cast<uintptr_t>(0x10 + pos * 8));
    else
        return static_cast<T>(0x7FFFFFF0 + pos);
}

template <class... A, size_t... I>
CK_RV CallPoisoned(CK_RV (*fn)(A...), std::index_sequence<I...>)
{
    // The index pack gives each parameter its position for Poison. The parameter types come from
    // fn itself.
    return fn(Poison<A>(I)...);
}

template <class... A>
std::pair<std::string, std::function<CK_RV()>> Unsupported(const char* name, CK_RV (*fn)(A...))
{
    // The call is wrapped so the table below can run each export without naming its parameters.
    return {name, [fn] { return CallPoisoned(fn, std::index_sequence_for<A...>{}); }};
}

#define UNSUPPORTED(name) Unsupported(#name, &name)

TEST_F(ExportLayer, TheTenUnsupportedFunctionsFailWithTheirErrorLine)
{
    const std::vector<std::pair<std::string, std::function<CK_RV()>>> cases{
        UNSUPPORTED(C_GetOperationState),   UNSUPPORTED(C_SetOperationState),
        UNSUPPORTED(C_DigestKey),           UNSUPPORTED(C_DeriveKey),
        UNSUPPORTED(C_DigestEncryptUpdate), UNSUPPORTED(C_DecryptDigestUpdate),
        UNSUPPORTED(C_SignEncryptUpdate),   UNSUPPORTED(C_DecryptVerifyUpdate),
        UNSUPPORTED(C_GetFunctionStatus),   UNSUPPORTED(C_CancelFunction),
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        Restart();
        EXPECT_EQ(call(), CKR_FUNCTION_NOT_SUPPORTED);
        // No double is reached, and the log holds exactly the entry, error and return lines.
        EXPECT_TRUE(ImpCalls().empty());
        std::vector<std::string> want{In(name), ErrLine(name, CKR_FUNCTION_NOT_SUPPORTED),
                                      Out(name)};
        EXPECT_EQ(LogLines(), want);
    }
    Restart();
    // The same check is made once more against the raw log. The error line follows the source
    // prefix and carries 0x00000054, the value of CKR_FUNCTION_NOT_SUPPORTED.
    C_DigestKey(1, 2);
    EXPECT_NE(ReadLog().find("ERR: C_DigestKey() return 0x00000054 [CKR_FUNCTION_NOT_SUPPORTED]"),
              std::string::npos);
}

TEST_F(ExportLayer, SeedRandomAcceptsAnythingAndOnlyTraces)
{
    // Both a null buffer and poisoned arguments succeed without a body. Each call writes only its
    // two trace lines.
    EXPECT_EQ(C_SeedRandom(0, nullptr, 0), CKR_OK);
    // The int pack only supplies three positions; the parameter types are deduced from
    // C_SeedRandom.
    EXPECT_EQ(CallPoisoned(&C_SeedRandom, std::index_sequence_for<int, int, int>{}), CKR_OK);
    EXPECT_TRUE(ImpCalls().empty());
    std::vector<std::string> want{In("C_SeedRandom"), Out("C_SeedRandom"), In("C_SeedRandom"),
                                  Out("C_SeedRandom")};
    EXPECT_EQ(LogLines(), want);
}

// Bad arguments are refused before anything else, without an error line.
TEST_F(ExportLayer, GenerateRandomRefusesNoBufferAndNoLengthAndNamesOnlyTheTokensFailure)
{
    CK_BYTE buffer[16];
    // A zero length and a null buffer are each refused with the entry and return traces only.
    // Neither writes an error line nor reaches a double.
    EXPECT_EQ(C_GenerateRandom(1, buffer, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GenerateRandom(1, nullptr, sizeof buffer), CKR_ARGUMENTS_BAD);
    std::vector<std::string> want{In("C_GenerateRandom"), Out("C_GenerateRandom"),
                                  In("C_GenerateRandom"), Out("C_GenerateRandom")};
    EXPECT_EQ(LogLines(), want);
    EXPECT_TRUE(ImpCalls().empty()) << "refused before the token is looked for";

    // A good call goes to the token's generator through its session; only
    // the generator's own failure writes the error line.
    struct Case {
        CK_RV rv;
        // The action writes this through the double's fourth argument. The export writes the error
        // line only when this is true and the result is not CKR_OK: CKR_DEVICE_ERROR gets one,
        // CKR_SESSION_HANDLE_INVALID does not.
        bool tokenAsked;
        bool errorLine;
    } cases[] = {
        {CKR_OK, true, false},
        {CKR_DEVICE_ERROR, true, true},
        {CKR_SESSION_HANDLE_INVALID, false, false},
        {CKR_CRYPTOKI_NOT_INITIALIZED, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rv);
        Restart();
        // The result and the action are set per case, so each case decides both what the double
        // answers and whether the token counts as reached.
        SetImpResult("GenerateRandomOnToken", c.rv);
        SetImpAction("GenerateRandomOnToken", [&c](const std::vector<uintptr_t>& args) {
            *reinterpret_cast<bool*>(args[3]) = c.tokenAsked;
        });
        EXPECT_EQ(C_GenerateRandom(7, buffer, sizeof buffer), c.rv);
        ASSERT_EQ(ImpCalls().size(), 1u);
        // The session, the caller's buffer and its length reach the double unchanged.
        EXPECT_EQ(ImpCalls()[0].args[0], 7u);
        EXPECT_EQ(ImpCalls()[0].args[1], reinterpret_cast<uintptr_t>(buffer));
        EXPECT_EQ(ImpCalls()[0].args[2], sizeof buffer);
        // want is reused. It holds the entry trace, the double's body line, the error line only
        // when expected, and the return trace.
        want = {In("C_GenerateRandom"), "body GenerateRandomOnToken"};
        if (c.errorLine)
            want.push_back(ErrLine("C_GenerateRandom", c.rv));
        want.push_back(Out("C_GenerateRandom"));
        EXPECT_EQ(LogLines(), want);
    }
}

// ---- The function table ----

// clang-format off
#define P11_FUNCTIONS(X) \
    X(C_Initialize) \
    X(C_Finalize) \
    X(C_GetInfo) \
    X(C_GetFunctionList) \
    X(C_GetSlotList) \
    X(C_GetSlotInfo) \
    X(C_GetTokenInfo) \
    X(C_GetMechanismList) \
    X(C_GetMechanismInfo) \
    X(C_InitToken) \
    X(C_InitPIN) \
    X(C_SetPIN) \
    X(C_OpenSession) \
    X(C_CloseSession) \
    X(C_CloseAllSessions) \
    X(C_GetSessionInfo) \
    X(C_GetOperationState) \
    X(C_SetOperationState) \
    X(C_Login) \
    X(C_Logout) \
    X(C_CreateObject) \
    X(C_CopyObject) \
    X(C_DestroyObject) \
    X(C_GetObjectSize) \
    X(C_GetAttributeValue) \
    X(C_SetAttributeValue) \
    X(C_FindObjectsInit) \
    X(C_FindObjects) \
    X(C_FindObjectsFinal) \
    X(C_EncryptInit) \
    X(C_Encrypt) \
    X(C_EncryptUpdate) \
    X(C_EncryptFinal) \
    X(C_DecryptInit) \
    X(C_Decrypt) \
    X(C_DecryptUpdate) \
    X(C_DecryptFinal) \
    X(C_DigestInit) \
    X(C_Digest) \
    X(C_DigestUpdate) \
    X(C_DigestKey) \
    X(C_DigestFinal) \
    X(C_SignInit) \
    X(C_Sign) \
    X(C_SignUpdate) \
    X(C_SignFinal) \
    X(C_SignRecoverInit) \
    X(C_SignRecover) \
    X(C_VerifyInit) \
    X(C_Verify) \
    X(C_VerifyUpdate) \
    X(C_VerifyFinal) \
    X(C_VerifyRecoverInit) \
    X(C_VerifyRecover) \
    X(C_DigestEncryptUpdate) \
    X(C_DecryptDigestUpdate) \
    X(C_SignEncryptUpdate) \
    X(C_DecryptVerifyUpdate) \
    X(C_GenerateKey) \
    X(C_GenerateKeyPair) \
    X(C_WrapKey) \
    X(C_UnwrapKey) \
    X(C_DeriveKey) \
    X(C_SeedRandom) \
    X(C_GenerateRandom) \
    X(C_GetFunctionStatus) \
    X(C_CancelFunction) \
    X(C_WaitForSlotEvent)
// clang-format on

// The table has no room beyond the 68 functions this test checks one by one.
static_assert(sizeof(CK_FUNCTION_LIST) ==
                  offsetof(CK_FUNCTION_LIST, C_Initialize) + 68 * sizeof(void*),
              "CK_FUNCTION_LIST holds exactly 68 functions");

TEST_F(ExportLayer, FunctionListRefusesNull)
{
    // A null output pointer is refused, and the error line sits between the two traces.
    EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    std::vector<std::string> want{In("C_GetFunctionList"),
                                  ErrLine("C_GetFunctionList", CKR_ARGUMENTS_BAD),
                                  Out("C_GetFunctionList")};
    EXPECT_EQ(LogLines(), want);
}

// Version 2.20 and, at every place, the export of that name: the same address
// as the function and as the dynamic linker finds it by name.
TEST_F(ExportLayer, FunctionListHoldsEveryExportUnderItsName)
{
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
    ASSERT_NE(list, nullptr);
    // The table must report version 2.20, and fetching it writes only the two trace lines.
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 20);
    std::vector<std::string> want{In("C_GetFunctionList"), Out("C_GetFunctionList")};
    EXPECT_EQ(LogLines(), want);

    std::set<void*> distinct;
    int checked = 0;
// Each slot is compared, by member name, with this program's export and with what dlsym finds in
// the global scope. The order of P11_FUNCTIONS therefore does not matter here; the static_assert
// above settles the count.
#define CHECK_ENTRY(name)                                          \
    {                                                              \
        void* entry = reinterpret_cast<void*>(list->name);         \
        EXPECT_EQ(entry, reinterpret_cast<void*>(&name)) << #name; \
        EXPECT_EQ(entry, dlsym(RTLD_DEFAULT, #name)) << #name;     \
        distinct.insert(entry);                                    \
        ++checked;                                                 \
    }
    // This expands to 68 blocks, one per function name.
    P11_FUNCTIONS(CHECK_ENTRY)
#undef CHECK_ENTRY
    EXPECT_EQ(checked, 68);
    // 68 distinct addresses mean no two slots hold the same function.
    EXPECT_EQ(distinct.size(), 68u);

    // The table is usable as such.
    EXPECT_EQ(list->C_DigestKey(1, 2), CKR_FUNCTION_NOT_SUPPORTED);
    SetImpResult("_C_Logout", CKR_DEVICE_ERROR);
    EXPECT_EQ(list->C_Logout(9), CKR_DEVICE_ERROR);
    ASSERT_EQ(ImpCalls().size(), 1u);
    EXPECT_EQ(ImpCalls()[0].args, std::vector<uintptr_t>{9});
}

// Every call hands out the one table, filled whole again.
TEST_F(ExportLayer, FunctionListIsRefilledOnEveryCall)
{
    CK_FUNCTION_LIST_PTR first = nullptr;
    CK_FUNCTION_LIST_PTR second = nullptr;
    ASSERT_EQ(C_GetFunctionList(&first), CKR_OK);
    // The caller overwrites a slot and the version in the table it was given.
    first->C_Login = nullptr;
    first->version.minor = 0;
    ASSERT_EQ(C_GetFunctionList(&second), CKR_OK);
    // The same table comes back, with the slot and the version written again.
    EXPECT_EQ(first, second);
    EXPECT_EQ(reinterpret_cast<void*>(second->C_Login), reinterpret_cast<void*>(&C_Login));
    EXPECT_EQ(second->version.minor, 20);
}

// ---- The exports that log more than their trace ----

// Each case programs the doubles, makes its calls and answers the lines the
// log must then hold (the doubles log "body _C_..." when called, which shows
// what was written before and after the body).
using Lines = std::vector<std::string>;

// A wrapper that logs one line before its body.
Lines Noted(const std::string& name, const std::string& line)
{
    // The note line sits between the entry trace and the body line, so it is written before the
    // body runs.
    return {In(name), line, Body(name), Out(name)};
}

// Two calls are made, success and then an error. Neither writes trace lines, and only the failed
// one adds its error line after its body line.
Lines SessionInfoHasNoTrace()
{
    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(7, &info), CKR_OK);
    SetImpResult("_C_GetSessionInfo", CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_GetSessionInfo(7, &info), CKR_SESSION_HANDLE_INVALID);
    return {Body("C_GetSessionInfo"), Body("C_GetSessionInfo"),
            ErrLine("C_GetSessionInfo", CKR_SESSION_HANDLE_INVALID)};
}

Lines OpenSessionNamesTheNewSession()
{
    // The action writes the new handle through the fifth argument. The export names it after a
    // successful body, while the failed call gets only its error line.
    SetImpAction("_C_OpenSession", [](const std::vector<uintptr_t>& a) {
        *ArgAt<CK_SESSION_HANDLE>(a, 4) = 0x6C55EB31;
    });
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    SetImpResult("_C_OpenSession", CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
    return {In("C_OpenSession"),
            Body("C_OpenSession"),
            "C_OpenSession(slotId = 0x00000002) got session: 0x6C55EB31",
            Out("C_OpenSession"),
            In("C_OpenSession"),
            Body("C_OpenSession"),
            ErrLine("C_OpenSession", CKR_TOKEN_NOT_PRESENT),
            Out("C_OpenSession")};
}

Lines CloseSessionNamesTheSession()
{
    EXPECT_EQ(C_CloseSession(0xABCD), CKR_OK);
    return Noted("C_CloseSession", "C_CloseSession(hSession = 0x0000ABCD)");
}

Lines CloseAllSessionsTellsItsResult()
{
    EXPECT_EQ(C_CloseAllSessions(1), CKR_OK);
    SetImpResult("_C_CloseAllSessions", CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_CloseAllSessions(1), CKR_SESSION_HANDLE_INVALID);
    const std::string n = "C_CloseAllSessions";
    // The result is printed in lower-case hex without padding (0 and b3), and it comes before the
    // error line.
    return {In(n), Body(n), "C_CloseAllSessions,rv = 0",  Out(n),
            In(n), Body(n), "C_CloseAllSessions,rv = b3", ErrLine(n, CKR_SESSION_HANDLE_INVALID),
            Out(n)};
}

Lines CreateObjectNamesTheSessionAndTheNewObject()
{
    SetImpAction("_C_CreateObject",
                 [](const std::vector<uintptr_t>& a) { *ArgAt<CK_OBJECT_HANDLE>(a, 3) = 0x8001; });
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(0x1234, nullptr, 0, &h), CKR_OK);
    SetImpResult("_C_CreateObject", CKR_DEVICE_ERROR);
    EXPECT_EQ(C_CreateObject(0x1234, nullptr, 0, &h), CKR_DEVICE_ERROR);
    const std::string n = "C_CreateObject";
    // The session is named before the body. The new object is named after the body, and only on
    // success.
    return {In(n),
            "C_CreateObject(hSession = 0x00001234)",
            Body(n),
            "object created: 0x00008001",
            Out(n),
            In(n),
            "C_CreateObject(hSession = 0x00001234)",
            Body(n),
            ErrLine(n, CKR_DEVICE_ERROR),
            Out(n)};
}

Lines DestroyObjectNamesTheObject()
{
    EXPECT_EQ(C_DestroyObject(1, 0x8002), CKR_OK);
    // The object handle is printed in hex, padded with spaces to eight places.
    return Noted("C_DestroyObject", "C_DestroyObject: hObject=    8002");
}

Lines GetAttributeValueShowsIdentitiesAfterTheCall()
{
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_BYTE id[3] = {0x01, 0x02, 0x03};
    CK_BYTE modulus[4] = {0xC1, 0xC2, 0xC3, 0xC4};
    CK_BYTE value[16] = {0};
    // CKA_CLASS writes nothing, CKA_ID is dumped, the null CKA_LABEL and the zero-length
    // CKA_MODULUS get only a length line, and CKA_VALUE gets only a length line even though it has
    // a buffer. The last CKA_MODULUS is dumped in full.
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &cls, sizeof cls},    {CKA_ID, id, sizeof id},
        {CKA_LABEL, nullptr, 32},         {CKA_MODULUS, modulus, 0},
        {CKA_VALUE, value, sizeof value}, {CKA_MODULUS, modulus, sizeof modulus},
    };
    // The body shortens the identity: the dump follows what it answered.
    SetImpAction("_C_GetAttributeValue", [](const std::vector<uintptr_t>& a) {
        // Of the three ID bytes, only 01 02 are then expected in the dump.
        ArgAt<CK_ATTRIBUTE>(a, 2)[1].ulValueLen = 2;
    });
    EXPECT_EQ(C_GetAttributeValue(1, 0x8001, t, 6), CKR_OK);
    return Join({{In("C_GetAttributeValue"), Body("C_GetAttributeValue")},
                 Dump("CKA_ID", id, 2),
                 {"CKA_LABEL: ulValueLen == 0x00000020", "CKA_MODULUS: ulValueLen == 0x00000000",
                  "CKA_VALUE: ulValueLen == 0x00000010"},
                 Dump("CKA_MODULUS", modulus, sizeof modulus),
                 {Out("C_GetAttributeValue")}});
}

// A length the body marked unavailable is no buffer size to dump by.
Lines GetAttributeValueDumpsNothingByAnUnavailableLength()
{
    CK_BYTE modulus[4] = {0xC1, 0xC2, 0xC3, 0xC4};
    CK_ATTRIBUTE t[] = {{CKA_MODULUS, modulus, sizeof modulus}};
    SetImpResult("_C_GetAttributeValue", CKR_BUFFER_TOO_SMALL);
    SetImpAction("_C_GetAttributeValue", [](const std::vector<uintptr_t>& a) {
        // CK_UNAVAILABLE_INFORMATION is all ones. It shows as 0xFFFFFFFF in the length line, and
        // no dump of the four-byte buffer follows.
        ArgAt<CK_ATTRIBUTE>(a, 2)[0].ulValueLen = CK_UNAVAILABLE_INFORMATION;
    });
    EXPECT_EQ(C_GetAttributeValue(1, 0x8001, t, 1), CKR_BUFFER_TOO_SMALL);
    const std::string n = "C_GetAttributeValue";
    return {In(n), Body(n), "CKA_MODULUS: ulValueLen == 0xFFFFFFFF",
            ErrLine(n, CKR_BUFFER_TOO_SMALL), Out(n)};
}

Lines SetAttributeValueShowsTheLabelsItSets()
{
    CK_BYTE label[2] = {'a', 'b'};
    CK_BYTE id[1] = {0x07};
    CK_ATTRIBUTE t[] = {
        {CKA_LABEL, label, sizeof label}, {CKA_ID, id, sizeof id}, {CKA_LABEL, nullptr, 0}};
    EXPECT_EQ(C_SetAttributeValue(0x55, 0x8003, t, 3), CKR_OK);
    // Only the CKA_LABEL entries are shown, each announced with "Set CKA_LABEL!". A label with a
    // value is dumped, a null one prints "None", and the CKA_ID between them writes nothing. All
    // of this comes before the body.
    return Join(
        {{In("C_SetAttributeValue"), "hObject = 8003,hSession = 55", "Set CKA_LABEL!"},
         Dump("CKA_LABEL:", label, sizeof label),
         {"Set CKA_LABEL!", "None", Body("C_SetAttributeValue"), Out("C_SetAttributeValue")}});
}

Lines FindObjectsInitDumpsTheTemplateFirst()
{
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_BYTE label[3] = {'l', 'b', 'l'};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label}};
    EXPECT_EQ(C_FindObjectsInit(9, t, 2), CKR_OK);
    // Each attribute gives three dumps before the body: the first 8 bytes of its type field, the
    // first 8 bytes of its length field, and its value at its own length.
    return Join(
        {{In("C_FindObjectsInit"), "C_FindObjectsInit(hSession = 0x00000009,ulCount = 00000002)"},
         Dump("pTemplate type", &t[0].type, 8),
         Dump("pTemplate len ", &t[0].ulValueLen, 8),
         Dump("pTemplate value", &cls, sizeof cls),
         Dump("pTemplate type", &t[1].type, 8),
         Dump("pTemplate len ", &t[1].ulValueLen, 8),
         Dump("pTemplate value", label, sizeof label),
         {Body("C_FindObjectsInit"), Out("C_FindObjectsInit")}});
}

// The template has the same shape, but every type holds key material. Only the type and length
// dumps are expected, never a value.
Lines FindObjectsInitLeavesOutKeyMaterial()
{
    CK_BYTE secret[4] = {0x5E, 0xC2, 0xE7, 0x01};
    std::vector<CK_ATTRIBUTE> t;
    for (CK_ATTRIBUTE_TYPE type : {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                                   CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
        t.push_back({type, secret, sizeof secret});
    EXPECT_EQ(C_FindObjectsInit(9, t.data(), t.size()), CKR_OK);
    Lines want{In("C_FindObjectsInit"),
               "C_FindObjectsInit(hSession = 0x00000009,ulCount = 00000007)"};
    for (const CK_ATTRIBUTE& a : t)
        want = Join(
            {want, Dump("pTemplate type", &a.type, 8), Dump("pTemplate len ", &a.ulValueLen, 8)});
    return Join({want, {Body("C_FindObjectsInit"), Out("C_FindObjectsInit")}});
}

std::string FindObjectsLine(CK_ULONG max, const void* found, const void* count)
{
    char line[128];
    // The expected line shows max as a decimal int, and both pointer arguments as their address
    // values cast to int. The session is fixed at 9 for these cases.
    snprintf(line, sizeof line,
             "hSession=0x00000009,max obj count = %d,phobject = %d,pulObjCount = %d",
             static_cast<int>(max), static_cast<int>(reinterpret_cast<uintptr_t>(found)),
             static_cast<int>(reinterpret_cast<uintptr_t>(count)));
    return line;
}

Lines FindObjectsShowsWhatItFound()
{
    // The action fills two handles and sets the count to 2. After the body, the export dumps the
    // count and then exactly that many handles.
    SetImpAction("_C_FindObjects", [](const std::vector<uintptr_t>& a) {
        ArgAt<CK_OBJECT_HANDLE>(a, 1)[0] = 0x11;
        ArgAt<CK_OBJECT_HANDLE>(a, 1)[1] = 0x60000001;
        *ArgAt<CK_ULONG>(a, 3) = 2;
    });
    CK_OBJECT_HANDLE found[3] = {0, 0, 0};
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjects(9, found, 3, &count), CKR_OK);
    return Join({{In("C_FindObjects"), FindObjectsLine(3, found, &count), Body("C_FindObjects")},
                 Dump("find num", &count, 8),
                 Dump("obj handle ", &found[0], 8),
                 Dump("obj handle ", &found[1], 8),
                 {Out("C_FindObjects")}});
}

// A count beyond the caller's array is no reason to read past it.
Lines FindObjectsShowsNoMoreHandlesThanTheArrayHolds()
{
    // The count of 1000 is dumped as it stands, but only the two handles the caller's array holds
    // follow it.
    SetImpAction("_C_FindObjects",
                 [](const std::vector<uintptr_t>& a) { *ArgAt<CK_ULONG>(a, 3) = 1000; });
    CK_OBJECT_HANDLE found[2] = {0x21, 0x22};
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjects(9, found, 2, &count), CKR_OK);
    return Join({{In("C_FindObjects"), FindObjectsLine(2, found, &count), Body("C_FindObjects")},
                 Dump("find num", &count, 8),
                 Dump("obj handle ", &found[0], 8),
                 Dump("obj handle ", &found[1], 8),
                 {Out("C_FindObjects")}});
}

Lines FailedFindObjectsShowsNothingFound()
{
    SetImpResult("_C_FindObjects", CKR_SESSION_HANDLE_INVALID);
    CK_OBJECT_HANDLE found[1] = {0};
    CK_ULONG count = 0;
    // After a failure no count or handle is dumped; only the error line follows the body.
    EXPECT_EQ(C_FindObjects(9, found, 1, &count), CKR_SESSION_HANDLE_INVALID);
    return {In("C_FindObjects"), FindObjectsLine(1, found, &count), Body("C_FindObjects"),
            ErrLine("C_FindObjects", CKR_SESSION_HANDLE_INVALID), Out("C_FindObjects")};
}

Lines FindObjectsFinalNamesTheSession()
{
    EXPECT_EQ(C_FindObjectsFinal(9), CKR_OK);
    return Noted("C_FindObjectsFinal", "C_FindObjectsFinal(hSession = 0x00000009)");
}

Lines KeyedInitsNameTheSessionAndKey()
{
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(C_EncryptInit(9, &m, 0x8004), CKR_OK);
    EXPECT_EQ(C_DecryptInit(9, &m, 0x8004), CKR_OK);
    EXPECT_EQ(C_SignInit(9, &m, 0x8004), CKR_OK);
    EXPECT_EQ(C_VerifyInit(9, &m, 0x8004), CKR_OK);
    Lines want;
    // Each of the four keyed Init exports writes the same note shape before its body, one after
    // another in this order.
    for (std::string n : {"C_EncryptInit", "C_DecryptInit", "C_SignInit", "C_VerifyInit"})
        want = Join({want, Noted(n, n + "(hSession = 0x00000009, hKey = 0x00008004)")});
    return want;
}

Lines SignTellsTheDataLength()
{
    CK_BYTE data[20] = {0};
    CK_BYTE sig[128];
    CK_ULONG sigLen = sizeof sig;
    EXPECT_EQ(C_Sign(9, data, 20, sig, &sigLen), CKR_OK);
    EXPECT_EQ(C_SignUpdate(9, data, 5), CKR_OK);
    // The note gives ulDataLen in decimal: 20 for C_Sign and 5 for C_SignUpdate.
    return Join({Noted("C_Sign", "C_Sign : ulDataLen = 20"),
                 Noted("C_SignUpdate", "C_SignUpdate : ulDataLen = 5")});
}

Lines SignFinalTellsTheRoomForTheSignature()
{
    CK_BYTE sig[128];
    CK_ULONG sigLen = sizeof sig;
    EXPECT_EQ(C_SignFinal(9, sig, &sigLen), CKR_OK);
    // With a null length pointer there is no length to tell, so the second call writes no note.
    EXPECT_EQ(C_SignFinal(9, sig, nullptr), CKR_OK);
    return Join({Noted("C_SignFinal", "C_SignFinal : ulDataLen = 128"),
                 {In("C_SignFinal"), Body("C_SignFinal"), Out("C_SignFinal")}});
}

Lines GenerateKeyPairNamesBothHandlesAfterTheCall()
{
    // The public and private handles are the last two arguments, at positions 6 and 7.
    SetImpAction("_C_GenerateKeyPair", [](const std::vector<uintptr_t>& a) {
        *ArgAt<CK_OBJECT_HANDLE>(a, 6) = 0x8005;
        *ArgAt<CK_OBJECT_HANDLE>(a, 7) = 0x8006;
    });
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    EXPECT_EQ(C_GenerateKeyPair(9, &m, nullptr, 0, nullptr, 0, &pub, &prv), CKR_OK);
    // Without both handles there is nothing to name.
    SetImpAction("_C_GenerateKeyPair", {});
    SetImpResult("_C_GenerateKeyPair", CKR_DEVICE_ERROR);
    // This call fails and has a null private-key pointer, so only the error line follows its body.
    EXPECT_EQ(C_GenerateKeyPair(9, &m, nullptr, 0, nullptr, 0, &pub, nullptr), CKR_DEVICE_ERROR);
    const std::string n = "C_GenerateKeyPair";
    return {In(n),
            Body(n),
            "phPublicKey=    8005,phPrivateKey=    8006",
            Out(n),
            In(n),
            Body(n),
            ErrLine(n, CKR_DEVICE_ERROR),
            Out(n)};
}

Lines WrapKeyNamesBothKeys()
{
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG len = 0;
    EXPECT_EQ(C_WrapKey(9, &m, 0x8008, 0x8007, nullptr, &len), CKR_OK);
    // The wrapping key is the third argument and the wrapped key the fourth, yet the note names
    // hKey first.
    return Noted("C_WrapKey", "C_WrapKey: hKey=    8007,hWrappingKey=    8008");
}

Lines UnwrapKeyShowsItsMechanismAndTheKeyEvenAfterAFailure()
{
    const CK_BYTE iv[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    CK_MECHANISM m{CKM_DES3_CBC, const_cast<CK_BYTE*>(iv), sizeof iv};
    CK_BYTE wrapped[24] = {0};
    CK_OBJECT_HANDLE key = 0x77;
    SetImpResult("_C_UnwrapKey", CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(C_UnwrapKey(9, &m, 0x8009, wrapped, sizeof wrapped, nullptr, 0, &key),
              CKR_KEY_HANDLE_INVALID);
    // Before the body, the unwrapping key and the mechanism are written, both in hex without a
    // prefix (CKM_DES3_CBC is 0x133), along with a decimal parameter length and a dump of the
    // parameter. After the body, the key handle is named even though the call failed.
    return Join({{In("C_UnwrapKey"), "C_UnwrapKey, hUnwrappingKey = 8009",
                  "pMechanism : mechanism = 133,param_len = 8"},
                 Dump("Mechanism param:", iv, sizeof iv),
                 {Body("C_UnwrapKey"), "C_UnwrapKey, phKey = 77",
                  ErrLine("C_UnwrapKey", CKR_KEY_HANDLE_INVALID), Out("C_UnwrapKey")}});
}

// A description for SCOPED_TRACE, paired with the function that makes the calls and returns the
// expected log.
struct TraceCase {
    const char* what;
    Lines (*run)();
};

const TraceCase kTraceCases[] = {
    {"C_GetSessionInfo has no trace, only its error line", SessionInfoHasNoTrace},
    {"C_OpenSession names the new session", OpenSessionNamesTheNewSession},
    {"C_CloseSession names the session first", CloseSessionNamesTheSession},
    {"C_CloseAllSessions tells its result", CloseAllSessionsTellsItsResult},
    {"C_CreateObject names the session and the new object",
     CreateObjectNamesTheSessionAndTheNewObject},
    {"C_DestroyObject names the object", DestroyObjectNamesTheObject},
    {"C_GetAttributeValue shows identities after the call",
     GetAttributeValueShowsIdentitiesAfterTheCall},
    {"C_GetAttributeValue and an unavailable length",
     GetAttributeValueDumpsNothingByAnUnavailableLength},
    {"C_SetAttributeValue shows the labels it sets", SetAttributeValueShowsTheLabelsItSets},
    {"C_FindObjectsInit dumps the template first", FindObjectsInitDumpsTheTemplateFirst},
    {"C_FindObjectsInit leaves out key material", FindObjectsInitLeavesOutKeyMaterial},
    {"C_FindObjects shows what it found", FindObjectsShowsWhatItFound},
    {"C_FindObjects and a count beyond the array", FindObjectsShowsNoMoreHandlesThanTheArrayHolds},
    {"C_FindObjects failed shows nothing found", FailedFindObjectsShowsNothingFound},
    {"C_FindObjectsFinal names the session", FindObjectsFinalNamesTheSession},
    {"the four keyed Init functions name the session and key", KeyedInitsNameTheSessionAndKey},
    {"C_Sign and C_SignUpdate tell the data length", SignTellsTheDataLength},
    {"C_SignFinal tells the room for the signature", SignFinalTellsTheRoomForTheSignature},
    {"C_GenerateKeyPair names both handles after the call",
     GenerateKeyPairNamesBothHandlesAfterTheCall},
    {"C_WrapKey names both keys", WrapKeyNamesBothKeys},
    {"C_UnwrapKey shows its mechanism and the key",
     UnwrapKeyShowsItsMechanismAndTheKeyEvenAfterAFailure},
};

TEST_F(ExportLayer, ExportsThatLogMoreWriteTheirLinesInPlace)
{
    // Each case starts with an empty log, so the lines compared are only those its own calls
    // wrote.
    for (const TraceCase& c : kTraceCases) {
        SCOPED_TRACE(c.what);
        Restart();
        Lines want = c.run();
        EXPECT_EQ(LogLines(), want);
    }
}

// ---- Key material stays out of the log ----

// A recognisable secret: printable, so that the dump's text column would show it too.
const char kSecret[] = "Q7kZ#secretKEY@material!9";

bool LogShowsTheSecret(const std::string& log)
{
    // The secret has 25 characters. The text check tries each of the 22 four-character windows.
    // The hex check tries each of the 23 three-byte windows as spaced hex pairs in both letter
    // cases; the first window, "Q7k", is "51 37 6B".
    const size_t n = sizeof kSecret - 1;
    for (size_t i = 0; i + 4 <= n; ++i)
        if (log.find(std::string(kSecret + i, 4)) != std::string::npos)
            return true;
    // The dump's hexadecimal column, three bytes at a time (either case).
    for (size_t i = 0; i + 3 <= n; ++i) {
        for (const char* f : {"%02X %02X %02X", "%02x %02x %02x"}) {
            // Sixteen bytes hold the eight characters of three spaced hex pairs plus the
            // terminator.
            char hex[16];
            snprintf(hex, sizeof hex, f, static_cast<unsigned char>(kSecret[i]),
                     static_cast<unsigned char>(kSecret[i + 1]),
                     static_cast<unsigned char>(kSecret[i + 2]));
            if (log.find(hex) != std::string::npos)
                return true;
        }
    }
    return false;
}

TEST_F(ExportLayer, ValuesAndKeyMaterialNeverReachTheLog)
{
    // These seven attribute types all hold key material; each gets its own copy of the secret.
    const CK_ATTRIBUTE_TYPE types[] = {CKA_VALUE,      CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                       CKA_PRIME_2,    CKA_EXPONENT_1,       CKA_EXPONENT_2,
                                       CKA_COEFFICIENT};
    // Each value is the secret without its terminator, 25 bytes.
    std::vector<std::vector<CK_BYTE>> values(
        std::size(types), std::vector<CK_BYTE>(kSecret, kSecret + sizeof kSecret - 1));
    std::vector<CK_ATTRIBUTE> t;
    for (size_t i = 0; i < values.size(); ++i)
        t.push_back({types[i], values[i].data(), values[i].size()});
    CK_ULONG count = t.size();

    // The body answers the secret values into the caller's buffers.
    std::vector<std::vector<CK_BYTE>> out(values.size(), std::vector<CK_BYTE>(64, 0));
    // A separate template for reading, over zeroed 64-byte buffers, which leave room for the 25
    // bytes the action writes.
    std::vector<CK_ATTRIBUTE> read;
    for (size_t i = 0; i < values.size(); ++i)
        read.push_back({types[i], out[i].data(), out[i].size()});
    SetImpAction("_C_GetAttributeValue", [](const std::vector<uintptr_t>& a) {
        CK_ATTRIBUTE* attrs = ArgAt<CK_ATTRIBUTE>(a, 2);
        // a.at(3) is the count argument. Every attribute buffer the caller passed receives the
        // secret and its length.
        for (CK_ULONG i = 0; i < a.at(3); ++i) {
            memcpy(attrs[i].pValue, kSecret, sizeof kSecret - 1);
            attrs[i].ulValueLen = sizeof kSecret - 1;
        }
    });

    CK_MECHANISM gen{CKM_DES3_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE h = 0, h2 = 0;
    // The secret goes in as template values, as read results, as plain data, as a wrapped key and
    // as a PIN. None of it may show up in any form.
    EXPECT_EQ(C_FindObjectsInit(1, t.data(), count), CKR_OK);
    EXPECT_EQ(C_GetAttributeValue(1, 2, read.data(), count), CKR_OK);
    EXPECT_EQ(C_SetAttributeValue(1, 2, t.data(), count), CKR_OK);
    EXPECT_EQ(C_CreateObject(1, t.data(), count, &h), CKR_OK);
    EXPECT_EQ(C_GenerateKey(1, &gen, t.data(), count, &h), CKR_OK);
    EXPECT_EQ(C_GenerateKeyPair(1, &gen, t.data(), count, t.data(), count, &h, &h2), CKR_OK);
    EXPECT_EQ(C_UnwrapKey(1, &gen, 3, values[0].data(), values[0].size(), t.data(), count, &h),
              CKR_OK);
    CK_ULONG len = 64;
    EXPECT_EQ(C_Encrypt(1, values[0].data(), values[0].size(), out[0].data(), &len), CKR_OK);
    EXPECT_EQ(C_Login(1, CKU_USER, values[0].data(), values[0].size()), CKR_OK);

    std::string log = ReadLog();
    // Nine calls reach nine double bodies: every export here got through to its double.
    EXPECT_EQ(ImpCalls().size(), 9u);
    // These finds prove the log was written at all, so an empty log cannot pass the secret check.
    ASSERT_NE(log.find("C_FindObjectsInit(hSession"), std::string::npos);
    // 0x19 is 25, the secret's length. The length is logged even though the value is not.
    ASSERT_NE(log.find("CKA_VALUE: ulValueLen == 0x" + Hex32(sizeof kSecret - 1)),
              std::string::npos);
    EXPECT_FALSE(LogShowsTheSecret(log)) << log;

    // The check itself finds a dumped secret.
    ZR_LOG_HEX("probe", kSecret, 8);
    EXPECT_TRUE(LogShowsTheSecret(ReadLog()));
}

// ---- The built library before C_Initialize and after C_Finalize ----

// The build's library and the stand-in libusb-0.1 beside it, found from this
// program's place in the build (tests/bin).
std::string BuildDir()
{
    char exe[4096];
    // readlink writes no terminator, so the string is built from the returned length. If readlink
    // fails, the result is empty.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    std::string dir(exe, static_cast<size_t>(n));
    // Three path components are cut off. For example, "/b/tests/bin/prog" becomes "/b/tests/bin",
    // then "/b/tests", then "/b".
    for (int up = 0; up < 3; ++up)
        dir = dir.substr(0, dir.rfind('/'));
    return dir;
}

// Runs body in a child process, so that the library is loaded afresh.
void InChild(const std::function<void()>& body)
{
    // The fork gives the child a library loaded for the first time, and whatever that library
    // leaves behind ends with the child.
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // SIGALRM ends a hung child after 60 seconds. It then has not exited normally, so the
        // parent's check fails.
        alarm(60);
        body();
        // _exit skips the exit handlers inherited from the parent. The exit code carries the
        // child's failures, since a fatal assertion inside body only returns from it.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child prints its own failure messages; the parent judges only its exit status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see the child's failures above";
}

// Arguments that do no harm whatever a function does with them: a session and
// a slot that do not exist, and room enough for any answer.
struct Harmless {
    // No session or slot with these numbers exists, so functions that get this far answer for a
    // missing handle rather than acting on anything.
    CK_SESSION_HANDLE session = 0x5E55;
    CK_SLOT_ID slot = 0x7E57;
    CK_OBJECT_HANDLE key = 0x8001;
    CK_OBJECT_HANDLE otherKey = 0x8002;
    CK_BYTE pin[6] = {'1', '2', '3', '4', '5', '6'};
    CK_BYTE label[32] = {0};
    CK_BYTE data[32] = {0};
    CK_BYTE out[512] = {0};
    // Each length starts at the full size of its buffer, so any answer fits.
    CK_ULONG outLen = sizeof out;
    CK_BYTE out2[512] = {0};
    CK_ULONG out2Len = sizeof out2;
    CK_ULONG count = 0;
    CK_SLOT_ID slots[8] = {0};
    CK_ULONG slotCount = 8;
    CK_MECHANISM_TYPE mechanisms[64] = {0};
    CK_ULONG mechanismCount = 64;
    CK_INFO info{};
    CK_SLOT_INFO slotInfo{};
    CK_TOKEN_INFO tokenInfo{};
    CK_MECHANISM_INFO mechanismInfo{};
    CK_SESSION_INFO sessionInfo{};
    // Filled by the C_GetFunctionList row.
    CK_FUNCTION_LIST_PTR list = nullptr;
    CK_SESSION_HANDLE opened = 0;
    CK_SLOT_ID eventSlot = 0;
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    // A one-attribute template over cls, shared by the rows that take a template.
    CK_ATTRIBUTE attr{CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE object = 0;
    CK_OBJECT_HANDLE object2 = 0;
    CK_OBJECT_HANDLE found[4] = {0};
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    CK_MECHANISM desGen{CKM_DES3_KEY_GEN, nullptr, 0};
    CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
};

// One function of the loaded library: its name, what it answers while the library is not
// initialised, and a call through the function table with fresh Harmless arguments.
struct LibraryRow {
    const char* name;
    // After initialisation, CheckRows holds rows other than kNotInit to this same value.
    CK_RV uninitialised;  // before C_Initialize and after the last C_Finalize
    CK_RV (*call)(CK_FUNCTION_LIST_PTR f, Harmless& h);
};

// Short names keep the table's rows on one line each.
const CK_RV kNotInit = CKR_CRYPTOKI_NOT_INITIALIZED;
const CK_RV kNotSupported = CKR_FUNCTION_NOT_SUPPORTED;

// clang-format off
const LibraryRow kLibraryRows[] = {
    {"C_Initialize", CKR_OK, [](CK_FUNCTION_LIST_PTR f, Harmless&) { return f->C_Initialize(nullptr); }},
    {"C_Finalize", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless&) { return f->C_Finalize(nullptr); }},
    {"C_GetInfo", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_GetInfo(&h.info); }},
    {"C_GetFunctionList", CKR_OK, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_GetFunctionList(&h.list); }},
    {"C_GetSlotList", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_GetSlotList(CK_FALSE, h.slots, &h.slotCount); }},
    {"C_GetSlotInfo", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_GetSlotInfo(h.slot, &h.slotInfo); }},
    {"C_GetTokenInfo", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_GetTokenInfo(h.slot, &h.tokenInfo); }},
    {"C_GetMechanismList", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_GetMechanismList(h.slot, h.mechanisms, &h.mechanismCount); }},
    {"C_GetMechanismInfo", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_GetMechanismInfo(h.slot, CKM_RSA_PKCS, &h.mechanismInfo); }},
    {"C_InitToken", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_InitToken(h.slot, h.pin, sizeof h.pin, h.label); }},
    {"C_InitPIN", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_InitPIN(h.session, h.pin, sizeof h.pin); }},
    {"C_SetPIN", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_SetPIN(h.session, h.pin, sizeof h.pin, h.pin, sizeof h.pin); }},
    {"C_OpenSession", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_OpenSession(h.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h.opened); }},
    {"C_CloseSession", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_CloseSession(h.session); }},
    {"C_CloseAllSessions", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_CloseAllSessions(h.slot); }},
    {"C_GetSessionInfo", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_GetSessionInfo(h.session, &h.sessionInfo); }},
    {"C_GetOperationState", kNotSupported, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_GetOperationState(h.session, h.out, &h.outLen); }},
    {"C_SetOperationState", kNotSupported, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_SetOperationState(h.session, h.data, sizeof h.data, 0, 0); }},
    {"C_Login", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_Login(h.session, CKU_USER, h.pin, sizeof h.pin); }},
    {"C_Logout", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_Logout(h.session); }},
    {"C_CreateObject", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_CreateObject(h.session, &h.attr, 1, &h.object); }},
    {"C_CopyObject", kNotSupported, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_CopyObject(h.session, h.key, &h.attr, 1, &h.object); }},
    {"C_DestroyObject", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_DestroyObject(h.session, h.key); }},
    {"C_GetObjectSize", kNotSupported, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_GetObjectSize(h.session, h.key, &h.count); }},
    {"C_GetAttributeValue", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_GetAttributeValue(h.session, h.key, &h.attr, 1); }},
    {"C_SetAttributeValue", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_SetAttributeValue(h.session, h.key, &h.attr, 1); }},
    {"C_FindObjectsInit", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_FindObjectsInit(h.session, &h.attr, 1); }},
    {"C_FindObjects", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_FindObjects(h.session, h.found, 4, &h.count); }},
    {"C_FindObjectsFinal", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_FindObjectsFinal(h.session); }},
    {"C_EncryptInit", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_EncryptInit(h.session, &h.rsa, h.key); }},
    {"C_Encrypt", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_Encrypt(h.session, h.data, sizeof h.data, h.out, &h.outLen); }},
    {"C_EncryptUpdate", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_EncryptUpdate(h.session, h.data, sizeof h.data, h.out, &h.outLen); }},
    {"C_EncryptFinal", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_EncryptFinal(h.session, h.out, &h.outLen); }},
    {"C_DecryptInit", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_DecryptInit(h.session, &h.rsa, h.key); }},
    {"C_Decrypt", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_Decrypt(h.session, h.data, sizeof h.data, h.out, &h.outLen); }},
    {"C_DecryptUpdate", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_DecryptUpdate(h.session, h.data, sizeof h.data, h.out, &h.outLen); }},
    {"C_DecryptFinal", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_DecryptFinal(h.session, h.out, &h.outLen); }},
    {"C_DigestInit", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_DigestInit(h.session, &h.sha1); }},
    {"C_Digest", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_Digest(h.session, h.data, sizeof h.data, h.out, &h.outLen); }},
    {"C_DigestUpdate", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_DigestUpdate(h.session, h.data, sizeof h.data); }},
    {"C_DigestKey", kNotSupported, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_DigestKey(h.session, h.key); }},
    {"C_DigestFinal", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_DigestFinal(h.session, h.out, &h.outLen); }},
    {"C_SignInit", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_SignInit(h.session, &h.rsa, h.key); }},
    {"C_Sign", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_Sign(h.session, h.data, sizeof h.data, h.out, &h.outLen); }},
    {"C_SignUpdate", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_SignUpdate(h.session, h.data, sizeof h.data); }},
    {"C_SignFinal", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_SignFinal(h.session, h.out, &h.outLen); }},
    {"C_SignRecoverInit", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_SignRecoverInit(h.session, &h.rsa, h.key); }},
    {"C_SignRecover", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_SignRecover(h.session, h.data, sizeof h.data, h.out, &h.outLen); }},
    {"C_VerifyInit", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_VerifyInit(h.session, &h.rsa, h.key); }},
    {"C_Verify", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_Verify(h.session, h.data, sizeof h.data, h.out, 128); }},
    {"C_VerifyUpdate", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_VerifyUpdate(h.session, h.data, sizeof h.data); }},
    {"C_VerifyFinal", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_VerifyFinal(h.session, h.out, 128); }},
    {"C_VerifyRecoverInit", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_VerifyRecoverInit(h.session, &h.rsa, h.key); }},
    {"C_VerifyRecover", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_VerifyRecover(h.session, h.out, 128, h.out2, &h.out2Len); }},
    {"C_DigestEncryptUpdate", kNotSupported, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_DigestEncryptUpdate(h.session, h.data, sizeof h.data, h.out, &h.outLen); }},
    {"C_DecryptDigestUpdate", kNotSupported, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_DecryptDigestUpdate(h.session, h.data, sizeof h.data, h.out, &h.outLen); }},
    {"C_SignEncryptUpdate", kNotSupported, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_SignEncryptUpdate(h.session, h.data, sizeof h.data, h.out, &h.outLen); }},
    {"C_DecryptVerifyUpdate", kNotSupported, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_DecryptVerifyUpdate(h.session, h.data, sizeof h.data, h.out, &h.outLen); }},
    {"C_GenerateKey", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_GenerateKey(h.session, &h.desGen, &h.attr, 1, &h.object); }},
    {"C_GenerateKeyPair", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_GenerateKeyPair(h.session, &h.rsaGen, nullptr, 0, nullptr, 0, &h.object, &h.object2); }},
    {"C_WrapKey", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_WrapKey(h.session, &h.rsa, h.key, h.otherKey, h.out, &h.outLen); }},
    {"C_UnwrapKey", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_UnwrapKey(h.session, &h.rsa, h.key, h.data, sizeof h.data, &h.attr, 1, &h.object); }},
    {"C_DeriveKey", kNotSupported, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_DeriveKey(h.session, &h.rsa, h.key, &h.attr, 1, &h.object); }},
    {"C_SeedRandom", CKR_OK, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_SeedRandom(h.session, h.data, sizeof h.data); }},
    {"C_GenerateRandom", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_GenerateRandom(h.session, h.out, 16); }},
    {"C_GetFunctionStatus", kNotSupported, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_GetFunctionStatus(h.session); }},
    {"C_CancelFunction", kNotSupported, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_CancelFunction(h.session); }},
    {"C_WaitForSlotEvent", kNotInit, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &h.eventSlot, nullptr); }},
};

// Arguments that some functions refuse before they look at the initialisation.
const LibraryRow kArgumentsFirstRows[] = {
    {"C_GetFunctionList(NULL)", CKR_ARGUMENTS_BAD, [](CK_FUNCTION_LIST_PTR f, Harmless&) { return f->C_GetFunctionList(nullptr); }},
    {"C_Finalize(non-NULL)", CKR_ARGUMENTS_BAD, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_Finalize(&h.count); }},
    {"C_GetInfo(NULL)", CKR_ARGUMENTS_BAD, [](CK_FUNCTION_LIST_PTR f, Harmless&) { return f->C_GetInfo(nullptr); }},
    {"C_GetSlotInfo(NULL)", CKR_ARGUMENTS_BAD, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_GetSlotInfo(h.slot, nullptr); }},
    {"C_GetTokenInfo(NULL)", CKR_ARGUMENTS_BAD, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_GetTokenInfo(h.slot, nullptr); }},
    {"C_OpenSession without CKF_SERIAL_SESSION", CKR_ARGUMENTS_BAD, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_OpenSession(h.slot, CKF_RW_SESSION, nullptr, nullptr, &h.opened); }},
    {"C_WaitForSlotEvent with flags 2", CKR_ARGUMENTS_BAD, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_WaitForSlotEvent(2, &h.eventSlot, nullptr); }},
    {"C_GenerateRandom of 0 bytes", CKR_ARGUMENTS_BAD, [](CK_FUNCTION_LIST_PTR f, Harmless& h) { return f->C_GenerateRandom(h.session, h.out, 0); }},
};
// clang-format on

const LibraryRow& RowOf(const std::string& name)
{
    // A linear search by name. A name without a row throws std::runtime_error.
    for (const LibraryRow& r : kLibraryRows)
        if (name == r.name)
            return r;
    throw std::runtime_error("no row for " + name);
}

// Every row but the two that change the initialisation: each answers as the
// table says when the library is not initialised; once it is, none answers
// CKR_CRYPTOKI_NOT_INITIALIZED any more and the others answer as before.
void CheckRows(CK_FUNCTION_LIST_PTR f, bool initialised, const char* when)
{
    for (const LibraryRow& r : kLibraryRows) {
        const std::string name = r.name;
        // C_Initialize is never run here, because it would change the state. C_Finalize is skipped
        // while initialised for the same reason, but before initialisation it must answer
        // kNotInit.
        if (name == "C_Initialize" || (initialised && name == "C_Finalize"))
            continue;
        SCOPED_TRACE(name + " " + when);
        Harmless h;
        const CK_RV rv = r.call(f, h);
        // While not initialised, each row must give its exact result. Once initialised, rows with
        // another value (unsupported functions, C_SeedRandom, C_GetFunctionList) must still match
        // it. Every other row only has to stop answering CKR_CRYPTOKI_NOT_INITIALIZED, since the
        // session and slot do not exist.
        if (!initialised || r.uninitialised != kNotInit)
            EXPECT_EQ(rv, r.uninitialised) << "0x" << Hex32(rv);
        else
            EXPECT_NE(rv, kNotInit);
    }
}

TEST(LibraryWithoutInitialisation, EveryFunctionAnswersAsItsRowSays)
{
    // The rows are the whole function table, each function once.
    std::set<std::string> rows;
    // Set equality with the table's names, plus the size of 68, shows that each function has
    // exactly one row.
    for (const LibraryRow& r : kLibraryRows)
        rows.insert(r.name);
    std::set<std::string> table;
#define TABLE_NAME(name) table.insert(#name);
    P11_FUNCTIONS(TABLE_NAME)
#undef TABLE_NAME
    ASSERT_EQ(std::size(kLibraryRows), 68u);
    ASSERT_EQ(rows, table);

    const std::string build = BuildDir();
    // Both files are found relative to the build directory, under lib and lib/sim.
    const std::string library = build + "/lib/libZRBankQN.so";
    const std::string usb = build + "/lib/sim/libusb-0.1.so.4";
    ASSERT_EQ(access(library.c_str(), R_OK), 0) << library;
    ASSERT_EQ(access(usb.c_str(), R_OK), 0) << usb;
    InChild([&] {
        // The stand-in libusb first: the library takes it for its own, so no
        // real bus is scanned, and without the simulator it finds no token.
        ASSERT_NE(dlopen(usb.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
        // RTLD_LOCAL keeps the library's own symbols out of the global scope.
        void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
        ASSERT_NE(getList, nullptr);
        CK_FUNCTION_LIST_PTR f = nullptr;
        ASSERT_EQ(getList(&f), CKR_OK);
        ASSERT_NE(f, nullptr);
        // dlsym could otherwise hand back this program's exports of the same name; a different
        // address proves the table is the library's.
        ASSERT_NE(reinterpret_cast<void*>(f->C_Login), reinterpret_cast<void*>(&C_Login))
            << "the library's own exports, not this program's";

        CheckRows(f, false, "before C_Initialize");
        // These arguments are refused with CKR_ARGUMENTS_BAD even though the library is not
        // initialised.
        for (const LibraryRow& r : kArgumentsFirstRows) {
            SCOPED_TRACE(r.name);
            Harmless h;
            EXPECT_EQ(r.call(f, h), r.uninitialised);
        }

        // Nested initialisations count: the library stays initialised until
        // as many finalisations have run.
        Harmless h;
        // The first C_Initialize goes through its row and must succeed.
        ASSERT_EQ(RowOf("C_Initialize").call(f, h), CKR_OK);
        // A second C_Initialize is answered as already initialised. The checks that follow show
        // the library then needs two C_Finalize calls before it is uninitialised again.
        EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
        CheckRows(f, true, "after C_Initialize");
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
        // The answer is CKR_SESSION_HANDLE_INVALID rather than CKR_CRYPTOKI_NOT_INITIALIZED, so
        // the library still counts as initialised.
        EXPECT_EQ(f->C_Login(h.session, CKU_USER, h.pin, sizeof h.pin), CKR_SESSION_HANDLE_INVALID)
            << "still initialised after one of two finalisations";
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
        // After the second C_Finalize, every row gives its uninitialised answer again.
        CheckRows(f, false, "after C_Finalize");
    });
}

}  // namespace
