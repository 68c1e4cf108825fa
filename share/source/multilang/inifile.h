// Ini text reader and writer, shared by the library and the two programs
// (which read their language files through it).
//
// The programs compile this file themselves with ZR_INIFILE_PROGRAMS defined:
// numeric keys are then unsigned and formatted with "%lu", and there is no dump.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace oxtan {

// What a lookup of a key that the section does not hold returns.
inline constexpr char kIniMissingValue[] = "DEFAULT_F94174A7C1D94A0E9D57739193CF18CC";

#ifdef ZR_INIFILE_PROGRAMS
typedef unsigned long IniNumKey;
#else
typedef int IniNumKey;
#endif

class IniSection {
public:
    explicit IniSection(const std::string& name);
    ~IniSection();

    const std::string& Name() const { return m_name; }

    // Adds the entry when the key is absent; an existing entry is left alone.
    bool SetValue(const std::string& key, const std::string& value);
    bool SetValue(IniNumKey key, const std::string& value);
    bool ReplaceValue(const std::string& key, const std::string& value);
    std::string GetValue(const std::string& key) const;
    std::string GetValue(IniNumKey key) const;

    // Writes "key=value\r\n" per entry (nothing with a null buffer); the byte count.
    size_t SaveToBuffer(char* buffer) const;
#ifndef ZR_INIFILE_PROGRAMS
    void Dump() const;
#endif

private:
    std::string m_name;
    std::map<std::string, std::string> m_values;
};

class IniFile {
public:
    // Kinds of line that ParseLine tells apart.
    enum LineKind { kLineSection = 1, kLineKey = 2, kLineComment = 3, kLineOther = 4 };

    IniFile();
    ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    bool LoadFromFile(const std::string& path);
    bool LoadFromBuffer(const std::string& text);
    IniSection* GetSection(const std::string& name) const;
    IniSection* GetOrCreateSection(const std::string& name);
    // Writes the whole text and its NUL (nothing with a null buffer); the size
    // including the NUL, 0 when there is no section.
    size_t SaveToBuffer(char* buffer) const;
    void Clear();
#ifndef ZR_INIFILE_PROGRAMS
    void Dump() const;
#endif

    // Classifies one line; for a header fills name, for a key line name and
    // the unescaped value.
    static int ParseLine(const std::string& line, std::string& name, std::string& value);

private:
    bool _ProcessLine(const std::string& line, IniSection*& current);

    std::map<std::string, std::unique_ptr<IniSection>> m_sections;
};

// ends: 1 start, 2 end, 3 both; removes blanks, tabs and carriage returns.
std::string& TrimString(std::string& str, int ends);
// Replaces every occurrence, searching again from the start after each one.
std::string& ReplaceAll(std::string& str, const std::string& what, const std::string& by);

// Conversions in the current LC_CTYPE locale. Each direction keeps its shift
// state between calls; reset clears it first. An invalid sequence gives "".
std::string WideToMultiByte(const std::wstring& wide, bool reset);
std::wstring MultiByteToWide(const std::string& text, bool reset);

}  // namespace oxtan
