// What the fault test's client, controller and checker share: the clock all
// of them stamp with, the seeded generator, the journal's line format, and the
// loading of the library's PKCS#11 and SKF exports as applications load them.
//
// Journal lines (one write() each on an O_APPEND descriptor, so a killed
// client leaves whole lines only; a last line without '\n' is ignored):
//   I <ns> <op> <verb> <class> <name> [args]   a call is about to be made
//   A <ns> <op> <rv> [extra]                   what the call answered
//   O <ns> <class> <name> absent|value HEX|count N   what a read answered
//   N <ns> text                                a note (session opened again,
//                                              a failed login...)
// verbs: create (data: pub|prv HEX; cert: ec|rsa HEX), set HEX, destroy,
// keygen (class keys; the answer carries the modulus), fcreate SIZE,
// fwrite OFFSET HEX, fdelete. Classes: data cert pub prv keys file.
// An I without its A is the call in flight when the client died.
#pragma once

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zr_skf_functions.h"

namespace fault {

typedef std::vector<unsigned char> Bytes;

// CLOCK_MONOTONIC in nanoseconds: one time line for every process of a run.
uint64_t NowNs();
void SleepMs(uint64_t ms);

std::string Hex(const unsigned char* p, size_t n);
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }
inline std::string Hex(const std::string& s)
{
    return Hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
bool Unhex(const std::string& hex, Bytes* out);
// A short fingerprint of a value for messages: its length and FNV-1a hash.
std::string Brief(const Bytes& value);

// splitmix64: small, fast, and the same sequence everywhere for a seed.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t Next();
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
    uint64_t Range(uint64_t lo, uint64_t hi) { return lo + Below(hi - lo + 1); }
    bool Chance(double p) { return static_cast<double>(Next() >> 11) / 9007199254740992.0 < p; }
    Bytes Fill(size_t n);

private:
    uint64_t m_state;
};
uint64_t MixSeed(uint64_t a, uint64_t b);

// Appends whole lines to a journal.
class JournalWriter {
public:
    ~JournalWriter();
    bool Open(const std::string& path);
    void Put(const std::string& line);

private:
    int m_fd = -1;
};

// The whole lines of a journal, split at blanks.
std::vector<std::vector<std::string>> ReadJournal(const std::string& path);

// The PKCS#11 function list of the library, loaded with dlopen.
CK_FUNCTION_LIST_PTR LoadP11(const std::string& path, std::string* error);

// The SKF exports the test uses, found with dlsym.
struct Skf {
    decltype(&::SKF_EnumDev) EnumDev = nullptr;
    decltype(&::SKF_ConnectDev) ConnectDev = nullptr;
    decltype(&::SKF_DisConnectDev) DisConnectDev = nullptr;
    decltype(&::SKF_OpenApplication) OpenApplication = nullptr;
    decltype(&::SKF_CloseApplication) CloseApplication = nullptr;
    decltype(&::SKF_VerifyPIN) VerifyPIN = nullptr;
    decltype(&::SKF_CreateFile) CreateFile = nullptr;
    decltype(&::SKF_DeleteFile) DeleteFile = nullptr;
    decltype(&::SKF_EnumFiles) EnumFiles = nullptr;
    decltype(&::SKF_GetFileInfo) GetFileInfo = nullptr;
    decltype(&::SKF_ReadFile) ReadFile = nullptr;
    decltype(&::SKF_WriteFile) WriteFile = nullptr;
};
bool LoadSkf(const std::string& path, Skf* skf, std::string* error);

// The names of an SKF multi-string list.
std::vector<std::string> SplitList(const std::vector<char>& list);

// CKR_... or SAR_... name of a return value, else its hex.
std::string RvName(unsigned long rv);

// The prefix of every object and file name the test makes; the part after
// it tells the owner: "flt-c<client>-<kind><sequence>".
const char kNamePrefix[] = "flt-";
// The owner's client number of a test name, 0 when it is not one.
unsigned OwnerOf(const std::string& name);

const char kUserPin[] = "12345678";
const char kSkfApplication[] = "ZRBank_APP";

}  // namespace fault
