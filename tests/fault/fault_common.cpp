/*
 * Shared helpers for fault tests: a monotonic clock and sleep, hex and short-hash formatting of
 * byte buffers, a seeded generator of repeatable random bytes, an append-only line journal,
 * loaders that open PKCS#11 and SKF libraries at run time, and readers that turn return codes and
 * token names into text or numbers. The journal is written with JournalWriter::Put and read back
 * with ReadJournal, which only keeps lines that end in a newline. Each loader reports failure
 * through its error string and leaves the library loaded.
 */
#include "fault_common.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fault {

// Uses CLOEXEC_MONOTONIC, so results only mean something as differences between two calls, never
// as wall-clock time.
uint64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

void SleepMs(uint64_t ms)
{
    // Splits milliseconds into seconds and nanoseconds, e.g. 1500 becomes {1, 500000000}.
    timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time still left back into ts, so a signal interruption resumes with
    // only the remainder instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Lower-case, two digits per byte, high nibble first, e.g. byte 0xA7 gives "a7"; n of zero gives
// an empty string.
std::string Hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return out;
}

// Accepts either letter case, e.g. "0aFf" gives {0x0a, 0xff}. Odd length or any non-hex character
// returns false, and in the latter case out keeps the bytes decoded before the bad pair.
bool Unhex(const std::string& hex, Bytes* out)
{
    if (hex.size() % 2 != 0)
        return false;
    out->clear();
    out->reserve(hex.size() / 2);
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return true;
}

// Gives a short label of the length plus a 32-bit hash of the content, so logs can compare large
// values without printing them; equal bytes always give equal labels.
std::string Brief(const Bytes& value)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : value)
        h = (h ^ c) * 16777619u;
    char text[48];
    snprintf(text, sizeof text, "%zu bytes #%08x", value.size(), h);
    return text;
}

uint64_t Rng::Next()
{
    // Each call first advances the state by a fixed step, then scrambles a copy with two
    // xor-shift-multiply rounds, so the same seed always gives the same sequence.
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

Bytes Rng::Fill(size_t n)
{
    Bytes out(n);
    // Keeps only the low byte of each 64-bit output, one Next call per byte.
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(Next());
    return out;
}

uint64_t MixSeed(uint64_t a, uint64_t b)
{
    // Combines two inputs into one seed; the first output is thrown away before the second is
    // returned.
    Rng r(a ^ (b * 0xD1B54A32D192ED03ULL));
    r.Next();
    return r.Next();
}

JournalWriter::~JournalWriter()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool JournalWriter::Open(const std::string& path)
{
    // Opens for appending so every Put lands at the end, even with several writers; CLOEXEC keeps
    // the descriptor out of programs started with exec.
    m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    return m_fd >= 0;
}

void JournalWriter::Put(const std::string& line)
{
    std::string whole = line + "\n";
    // One write: a kill between two writes would leave half a line that
    // reads as a whole one.
    ssize_t n;
    do {
        n = write(m_fd, whole.data(), whole.size());
    } while (n < 0 && errno == EINTR);
    // A short write counts as failure too, since part of the line would be on disk.
    if (n != static_cast<ssize_t>(whole.size())) {
        fprintf(stderr, "journal write failed: %s\n", strerror(errno));
        // Exits straight away with status 5 rather than going on with a journal that no longer
        // matches what happened; _exit skips atexit handlers and stdio flushing.
        _exit(5);
    }
}

// A missing file reads as empty text and gives no lines.
std::vector<std::vector<std::string>> ReadJournal(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<std::string>> lines;
    size_t at = 0;
    // Text after the last newline is ignored, so a line cut off by a kill is never read back.
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::istringstream words(text.substr(at, end - at));
        std::vector<std::string> fields;
        for (std::string w; words >> w;)
            fields.push_back(w);
        // Blank or all-whitespace lines are dropped rather than kept as empty entries.
        if (!fields.empty())
            lines.push_back(fields);
    }
    return lines;
}

CK_FUNCTION_LIST_PTR LoadP11(const std::string& path, std::string* error)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        *error = dlerror();
        return nullptr;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR list = nullptr;
    // Fails if the symbol is absent, if the call returns anything but CKR_OK, or if it leaves the
    // list null.
    if (getList == nullptr || getList(&list) != CKR_OK || list == nullptr) {
        *error = "no C_GetFunctionList";
        return nullptr;
    }
    return list;
}

namespace {

template <typename F>
bool Resolve(void* lib, const char* name, F* out, std::string* error)
{
    *out = reinterpret_cast<F>(dlsym(lib, name));
    // On failure error names the missing symbol, e.g. "no SKF_ReadFile".
    if (*out == nullptr)
        *error = std::string("no ") + name;
    return *out != nullptr;
}

}  // namespace

bool LoadSkf(const std::string& path, Skf* s, std::string* error)
{
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        *error = dlerror();
        return false;
    }
    // The && chain stops at the first missing symbol, so error names that one and the pointers
    // after it in s are left as they were.
    return Resolve(lib, "SKF_EnumDev", &s->EnumDev, error) &&
           Resolve(lib, "SKF_ConnectDev", &s->ConnectDev, error) &&
           Resolve(lib, "SKF_DisConnectDev", &s->DisConnectDev, error) &&
           Resolve(lib, "SKF_OpenApplication", &s->OpenApplication, error) &&
           Resolve(lib, "SKF_CloseApplication", &s->CloseApplication, error) &&
           Resolve(lib, "SKF_VerifyPIN", &s->VerifyPIN, error) &&
           Resolve(lib, "SKF_CreateFile", &s->CreateFile, error) &&
           Resolve(lib, "SKF_DeleteFile", &s->DeleteFile, error) &&
           Resolve(lib, "SKF_EnumFiles", &s->EnumFiles, error) &&
           Resolve(lib, "SKF_GetFileInfo", &s->GetFileInfo, error) &&
           Resolve(lib, "SKF_ReadFile", &s->ReadFile, error) &&
           Resolve(lib, "SKF_WriteFile", &s->WriteFile, error);
}

// Reads back-to-back NUL-terminated names ended by an empty name, e.g. "ab\0c\0\0" gives {"ab",
// "c"}; a final name with no terminator is still taken.
std::vector<std::string> SplitList(const std::vector<char>& list)
{
    std::vector<std::string> names;
    for (size_t at = 0; at < list.size() && list[at] != '\0';) {
        size_t end = at;
        while (end < list.size() && list[end] != '\0')
            ++end;
        names.emplace_back(&list[at], end - at);
        at = end + 1;
    }
    return names;
}

std::string RvName(unsigned long rv)
{
    static const struct {
        unsigned long rv;
        const char* name;
    } names[] = {
        {CKR_OK, "CKR_OK"},
        {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
        {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
        {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
        {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
        {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
        {CKR_ATTRIBUTE_READ_ONLY, "CKR_ATTRIBUTE_READ_ONLY"},
        {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
        {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
        {CKR_DATA_INVALID, "CKR_DATA_INVALID"},
        {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
        {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
        {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
        {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
        {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
        {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
        {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
        {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
        {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
        {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
        {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
        {CKR_SESSION_READ_ONLY, "CKR_SESSION_READ_ONLY"},
        {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE"},
        {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
        {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
        {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
        {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
        {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
        {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
        {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
        {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
        {SAR_FAIL, "SAR_FAIL"},
        {SAR_UNKNOWNERR, "SAR_UNKNOWNERR"},
        {SAR_FILEERR, "SAR_FILEERR"},
        {SAR_INVALIDHANDLEERR, "SAR_INVALIDHANDLEERR"},
        {SAR_INVALIDPARAMERR, "SAR_INVALIDPARAMERR"},
        {SAR_OBJERR, "SAR_OBJERR"},
        {SAR_MEMORYERR, "SAR_MEMORYERR"},
        {SAR_TIMEOUTERR, "SAR_TIMEOUTERR"},
        {SAR_DEVICE_REMOVED, "SAR_DEVICE_REMOVED"},
        {SAR_PIN_INCORRECT, "SAR_PIN_INCORRECT"},
        {SAR_PIN_LOCKED, "SAR_PIN_LOCKED"},
        {SAR_USER_NOT_LOGGED_IN, "SAR_USER_NOT_LOGGED_IN"},
        {SAR_APPLICATION_NOT_EXISTS, "SAR_APPLICATION_NOT_EXISTS"},
        {SAR_FILE_ALREADY_EXIST, "SAR_FILE_ALREADY_EXIST"},
        {SAR_NO_ROOM, "SAR_NO_ROOM"},
        {SAR_FILE_NOT_EXIST, "SAR_FILE_NOT_EXIST"},
    };
    // Linear search; if two entries share a value, the earlier name is returned.
    for (const auto& n : names)
        if (n.rv == rv)
            return n.name;
    char text[24];
    // Unknown codes print as eight upper-case hex digits, e.g. 42 gives "0x0000002A".
    snprintf(text, sizeof text, "0x%08lX", rv);
    return text;
}

unsigned OwnerOf(const std::string& name)
{
    // Owner names are kNamePrefix, then 'c', then a decimal number.
    const std::string head = std::string(kNamePrefix) + "c";
    if (name.compare(0, head.size(), head) != 0)
        return 0;
    // strtoul stops at the first non-digit, so a trailing "x" after "12" still gives 12; no digits
    // gives 0, the same as a name without the prefix.
    return static_cast<unsigned>(strtoul(name.c_str() + head.size(), nullptr, 10));
}

}  // namespace fault
