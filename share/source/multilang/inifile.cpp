/*
 * Reads ini text into named sections of key/value pairs and writes it back, with the text and
 * locale helpers the reader uses. LoadFromFile and LoadFromBuffer clear the object, cut the text
 * into lines and hand each to _ProcessLine, which classifies it with ParseLine and fills the
 * current section; the first refused line ends the load. Sections and entries sit in ordered maps,
 * so SaveToBuffer writes both sorted by name; it is called once with a null buffer to measure and
 * again to write.
 */
#include "inifile.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <mutex>

#include "message_logger.h"

namespace oxtan {

namespace {

// The carriage return counts as a blank, so a line holding only blanks and a CR is kLineOther and
// a key loses a trailing CR when trimmed.
const char kBlanks[] = " \t\r";

// Marks an escaped backslash while single escapes are expanded; never in values.
const char kGuard = '\x01';

// The format matches IniNumKey's type in each build; 32 bytes hold any 64-bit value, so the text
// is never cut.
std::string FormatNumKey(IniNumKey key)
{
    char text[32];
#ifdef ZR_INIFILE_PROGRAMS
    snprintf(text, sizeof text, "%lu", key);
#else
    snprintf(text, sizeof text, "%d", key);
#endif
    return text;
}

// Turns backslash r, n and t into control characters and a doubled backslash into one. A doubled
// backslash before one of the letters is first hidden behind kGuard so its second backslash does
// not start an escape: a, backslash, backslash, n ends as a, backslash, n, while a, backslash, n
// ends as a and a line feed.
std::string Unescape(std::string value)
{
    static const struct {
        char letter;
        char control;
    } kEscapes[] = {
        {'r', '\r'},
        {'n', '\n'},
        {'t', '\t'},
    };
    for (const auto& e : kEscapes) {
        const std::string escapedBackslash = std::string("\\\\") + e.letter;
        const std::string guarded = std::string(1, kGuard) + e.letter;
        ReplaceAll(value, escapedBackslash, guarded);
        ReplaceAll(value, std::string("\\") + e.letter, std::string(1, e.control));
        ReplaceAll(value, guarded, escapedBackslash);
    }
    ReplaceAll(value, "\\\\", "\\");
    return value;
}

}  // namespace

// ---------------------------------------------------------------- IniSection

IniSection::IniSection(const std::string& name) : m_name(name) {}

IniSection::~IniSection() = default;

bool IniSection::SetValue(const std::string& key, const std::string& value)
{
    // emplace leaves an existing entry alone and reports false, which makes _ProcessLine fail a
    // load that gives one key twice in a section.
    return m_values.emplace(key, value).second;
}

bool IniSection::SetValue(IniNumKey key, const std::string& value)
{
    return SetValue(FormatNumKey(key), value);
}

bool IniSection::ReplaceValue(const std::string& key, const std::string& value)
{
    m_values[key] = value;
    return true;
}

std::string IniSection::GetValue(const std::string& key) const
{
    auto it = m_values.find(key);
    return it == m_values.end() ? std::string(kIniMissingValue) : it->second;
}

std::string IniSection::GetValue(IniNumKey key) const { return GetValue(FormatNumKey(key)); }

// Counts before it writes, so a null buffer only measures. Each entry takes key + value + 3 bytes:
// key 5 with value Open writes 5=Open CR LF, 1 + 4 + 3 = 8 bytes. No NUL is written.
size_t IniSection::SaveToBuffer(char* buffer) const
{
    size_t size = 0;
    for (const auto& kv : m_values) {
        if (buffer) {
            char* p = buffer + size;
            memcpy(p, kv.first.data(), kv.first.size());
            p += kv.first.size();
            *p++ = '=';
            memcpy(p, kv.second.data(), kv.second.size());
            p += kv.second.size();
            *p++ = '\r';
            *p = '\n';
        }
        size += kv.first.size() + kv.second.size() + 3;
    }
    return size;
}

#ifndef ZR_INIFILE_PROGRAMS
void IniSection::Dump() const
{
    for (const auto& kv : m_values)
        ZR_LOG("   [%s]=[%s]", kv.first.c_str(), kv.second.c_str());
}
#endif

// ------------------------------------------------------------------- IniFile

IniFile::IniFile() = default;

IniFile::~IniFile() { Clear(); }

void IniFile::Clear() { m_sections.clear(); }

// The pointer stays owned by this IniFile; Clear or a new load destroys the section it points to.
IniSection* IniFile::GetSection(const std::string& name) const
{
    auto it = m_sections.find(name);
    return it == m_sections.end() ? nullptr : it->second.get();
}

// operator[] inserts an empty pointer for a new name, which is then filled; a repeated header
// returns the existing section, so its keys merge. An empty name gives nullptr, so a [] header
// fails the load.
IniSection* IniFile::GetOrCreateSection(const std::string& name)
{
    if (name.empty())
        return nullptr;
    auto& slot = m_sections[name];
    if (!slot)
        slot.reset(new IniSection(name));
    return slot.get();
}

// A header's name runs to the last ] on the line and is not trimmed: [ab] x] gives ab] x. A key
// line splits at the first =, trims only the key, and unescapes the rest.
int IniFile::ParseLine(const std::string& line, std::string& name, std::string& value)
{
    const size_t start = line.find_first_not_of(kBlanks);
    if (start == std::string::npos)
        return kLineOther;
    const char first = line[start];
    if (first == ';' || first == '#')
        return kLineComment;
    if (first == '[') {
        // Without a closing bracket the name runs to the end of the line.
        const size_t close = line.rfind(']');
        const size_t end = close == std::string::npos ? line.size() : close;
        name = line.substr(start + 1, end - start - 1);
        return kLineSection;
    }
    const size_t eq = line.find('=', start);
    if (eq == std::string::npos)
        return kLineOther;
    name = line.substr(start, eq - start);
    TrimString(name, 3);
    value = Unescape(line.substr(eq + 1));
    return kLineKey;
}

// Lines that are neither header nor key are accepted and ignored; a key line fails when no header
// came before it or its key is already in the section.
bool IniFile::_ProcessLine(const std::string& line, IniSection*& current)
{
    if (line.empty())
        return true;
    std::string name, value;
    switch (ParseLine(line, name, value)) {
    case kLineSection:
        current = GetOrCreateSection(name);
        return current != nullptr;
    case kLineKey:
        return current != nullptr && current->SetValue(name, value);
    default:
        return true;
    }
}

bool IniFile::LoadFromFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // Cleared only after the file opened, so a file that cannot be opened leaves the earlier
    // content; a load stopped by a refused line keeps what it read up to it.
    Clear();
    IniSection* current = nullptr;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && !_ProcessLine(line, current))
            return false;
    }
    return true;
}

bool IniFile::LoadFromBuffer(const std::string& text)
{
    // Empty text is refused before Clear and leaves the content unchanged. Lines end at LF only; a
    // CR before it stays in the line.
    if (text.empty())
        return false;
    Clear();
    IniSection* current = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        if (!line.empty() && !_ProcessLine(line, current))
            return false;
        pos = end + 1;
    }
    return true;
}

// Each section is its header, [name] CR LF (name + 4 bytes), then its entries, and one NUL ends
// the text: one section s holding a=b writes 5 + 5 + 1 bytes and returns 11.
size_t IniFile::SaveToBuffer(char* buffer) const
{
    if (m_sections.empty())
        return 0;
    size_t size = 0;
    for (const auto& s : m_sections) {
        const std::string& name = s.second->Name();
        if (buffer) {
            char* p = buffer + size;
            *p++ = '[';
            memcpy(p, name.data(), name.size());
            p += name.size();
            memcpy(p, "]\r\n", 3);
        }
        size += name.size() + 4;
        size += s.second->SaveToBuffer(buffer ? buffer + size : nullptr);
    }
    if (buffer)
        buffer[size] = '\0';
    return size + 1;
}

#ifndef ZR_INIFILE_PROGRAMS
// The library's dump goes to its log: the caller's standard output is the
// caller's. (The log has no empty lines: the two that led the dump are gone.)
void IniFile::Dump() const
{
    ZR_LOG("========= DUMP IniFile =========");
    if (m_sections.empty())
        ZR_LOG(".... Nothing to dump ....");
    for (const auto& s : m_sections) {
        ZR_LOG("[%s]", s.second->Name().c_str());
        s.second->Dump();
    }
    ZR_LOG("========= End of DUMP =========");
}
#endif

// ------------------------------------------------------------ text functions

std::string& TrimString(std::string& str, int ends)
{
    // The end is trimmed first; a string of blanks only has no last character and is erased whole,
    // leaving nothing for the start step.
    if (ends & 2) {
        const size_t last = str.find_last_not_of(kBlanks);
        str.erase(last == std::string::npos ? 0 : last + 1);
    }
    if (ends & 1)
        str.erase(0, str.find_first_not_of(kBlanks));
    return str;
}

std::string& ReplaceAll(std::string& str, const std::string& what, const std::string& by)
{
    if (what.empty())
        return str;
    // Searching again from the start would never end when the replacement
    // holds the searched text; then the search goes on after it.
    const bool rescan = by.find(what) == std::string::npos;
    size_t pos = str.find(what);
    while (pos != std::string::npos) {
        str.replace(pos, what.size(), by);
        // With the rescan a replacement can form a new match that is replaced as well: aa by a
        // turns aaaa into aaa, then aa, then a.
        pos = str.find(what, rescan ? 0 : pos + by.size());
    }
    return str;
}

namespace {

// Each direction keeps its shift state between calls, shared by the process.
std::mutex g_toMultiByteLock;
mbstate_t g_toMultiByteState;
std::mutex g_toWideLock;
mbstate_t g_toWideState;

const size_t kPiece = 2048;

}  // namespace

// Both conversions use the calling thread's current LC_CTYPE locale and never
// change a locale: the library lives inside other people's programs.
std::string WideToMultiByte(const std::wstring& wide, bool reset)
{
    std::lock_guard<std::mutex> lock(g_toMultiByteLock);
    if (reset)
        memset(&g_toMultiByteState, 0, sizeof g_toMultiByteState);
    std::string out;
    char piece[kPiece];
    size_t used = 0;
    for (wchar_t wc : wide) {
        // Flushed while room for a character of the longest multibyte form remains, so wcrtomb
        // never writes past the piece.
        if (kPiece - used < MB_LEN_MAX) {
            out.append(piece, used);
            used = 0;
        }
        const size_t n = wcrtomb(piece + used, wc, &g_toMultiByteState);
        if (n == static_cast<size_t>(-1)) {
            // A character the locale cannot express clears the shared state, so the next call
            // starts from the initial shift state.
            memset(&g_toMultiByteState, 0, sizeof g_toMultiByteState);
            return std::string();
        }
        used += n;
    }
    out.append(piece, used);
    return out;
}

std::wstring MultiByteToWide(const std::string& text, bool reset)
{
    std::lock_guard<std::mutex> lock(g_toWideLock);
    if (reset)
        memset(&g_toWideState, 0, sizeof g_toWideState);
    std::wstring out;
    wchar_t piece[kPiece];
    size_t used = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        if (used == kPiece) {
            out.append(piece, used);
            used = 0;
        }
        wchar_t wc = 0;
        const size_t n = mbrtowc(&wc, text.data() + pos, text.size() - pos, &g_toWideState);
        if (n == static_cast<size_t>(-1)) {
            memset(&g_toWideState, 0, sizeof g_toWideState);
            return std::wstring();
        }
        if (n == static_cast<size_t>(-2))
            break;  // an incomplete character: its bytes wait in the state
        piece[used++] = wc;
        // mbrtowc answers 0 for a NUL character, which takes one byte: the NUL is kept and the
        // scan moves on by one.
        pos += n == 0 ? 1 : n;
    }
    out.append(piece, used);
    return out;
}

}  // namespace oxtan
