// The texts of the two programs: one language file, chosen by directory,
// prefix and language id, answers lookups by numeric string id; the caller's
// default answers whatever the file does not hold.
//
// Built into the programs only, on the programs' build of the ini reader.
#pragma once

#include <string>

#include "inifile.h"

namespace oxtan {

class MultiLanguage {
public:
    // Language id before any selection.
    static constexpr unsigned long kLangIdNotSet = 0x1FFFFFFF;
    // An integer lookup that finds nothing answers this; the value in a file counts as missing.
    static constexpr unsigned long kIntMissing = 0xFFFFFFFF;

    static MultiLanguage& Instance();

    // The singleton is the programs' instance; another one starts empty as well.
    MultiLanguage();
    virtual ~MultiLanguage();
    MultiLanguage(const MultiLanguage&) = delete;
    MultiLanguage& operator=(const MultiLanguage&) = delete;

    void SetLanguageDir(const std::string& dir) { m_langDir = dir; }
    void SetFilePrefix(const std::string& prefix) { m_filePrefix = prefix; }

    bool SelectLanguage(unsigned long langId);
    bool LoadLanguage(const std::string& prefix, unsigned long langId);
    bool LoadFile(const std::string& path);
    bool ParseSettings();
    bool AutoLoad();

    bool SelectSection(const std::string& name);
    std::string GetString(const std::string& key, const std::string& def);
    std::string GetStringByID(unsigned long id, const std::string& def);
    unsigned long GetInt(const std::string& key, unsigned long def);

    // The text of id on the singleton, set up on first use.
    static std::string LoadStringByID(unsigned long id, const char* def);
    // The same lookup on this instance.
    std::string TextByID(unsigned long id, const char* def);

    bool IsLoaded() const { return m_loaded; }
    unsigned long LanguageId() const { return m_langId; }
    const std::string& LanguageName() const { return m_langName; }
    unsigned long FontHeight() const { return m_fontHeight; }
    const std::string& FontFace() const { return m_fontFace; }

private:
    void im_Reset();

    IniFile m_content;
    IniSection* m_pCurSection = nullptr;
    bool m_usingDefaults = true;
    bool m_initialised = false;
    bool m_loaded = false;
    std::string m_langDir;
    std::string m_filePrefix;
    unsigned long m_langId = kLangIdNotSet;
    std::string m_langName = "English";
    unsigned long m_fontHeight = 8;
    std::string m_fontFace = "Tahoma";
};

void SetLangDir(const char* dir);
void SetLangFilePrefix(const char* prefix);
void SetLangID(unsigned long langId);
std::string LoadLangString(unsigned long id, const char* def);

}  // namespace oxtan
