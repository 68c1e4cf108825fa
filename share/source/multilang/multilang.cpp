/*
 * Keeps one program's language file and answers text lookups by numeric id from its [strings]
 * section. LoadFile reads the ini text, and ParseSettings insists on a [settings] section with
 * CodePage and Language plus a [strings] section, which it leaves selected. TextByID loads once
 * through AutoLoad on first use, unless a file is already loaded, and answers with the caller's
 * default whenever no file is loaded or the id is absent.
 */
#include "multilang.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace oxtan {

namespace {

const size_t kWorkDirSize = 270;

}  // namespace

MultiLanguage& MultiLanguage::Instance()
{
    static MultiLanguage instance;
    return instance;
}

MultiLanguage::MultiLanguage() = default;

MultiLanguage::~MultiLanguage() = default;

// Puts back the built-in language id and name and marks nothing loaded; the font face and height
// keep their last values, and m_content keeps whatever was read.
void MultiLanguage::im_Reset()
{
    m_loaded = false;
    m_pCurSection = nullptr;
    m_langId = 1033;
    m_langName = "English";
    m_usingDefaults = true;
}

// LoadLanguage's im_Reset overwrites the id stored here: after a successful load m_langId is the
// file's CodePage, after a failed one the built-in id.
bool MultiLanguage::SelectLanguage(unsigned long langId)
{
    m_langId = langId;
    return LoadLanguage(m_filePrefix, langId);
}

// A directory not ending in a backslash gets a slash: directory /opt/lang, prefix app and id 7
// give /opt/lang/app_7.lng.
bool MultiLanguage::LoadLanguage(const std::string& prefix, unsigned long langId)
{
    im_Reset();
    if (m_langDir.empty())
        return false;
    std::string path = m_langDir;
    if (path.back() != '\\')
        path += '/';
    path += prefix + "_" + std::to_string(langId) + ".lng";
    return LoadFile(path);
}

bool MultiLanguage::LoadFile(const std::string& path)
{
    im_Reset();
    if (!m_content.LoadFromFile(path))
        return false;
    if (!ParseSettings()) {
        im_Reset();
        return false;
    }
    m_usingDefaults = false;
    m_loaded = true;
    return true;
}

bool MultiLanguage::ParseSettings()
{
    // SelectSection and GetString answer nothing while m_loaded is false, so it is raised here and
    // dropped again on any failure. FontFace and FontHeight may be absent and then take the
    // built-in values; CodePage, Language and both sections may not.
    m_loaded = true;  // the lookups below read the file
    bool ok = false;
    if (SelectSection("settings")) {
        const unsigned long codePage = GetInt("CodePage", kIntMissing);
        if (codePage != kIntMissing) {
            m_langId = codePage;
            const std::string name = GetString("Language", kIniMissingValue);
            if (name != kIniMissingValue) {
                m_langName = name;
                const std::string face = GetString("FontFace", kIniMissingValue);
                m_fontFace = face == kIniMissingValue ? "Tahoma" : face;
                const unsigned long height = GetInt("FontHeight", kIntMissing);
                m_fontHeight = height == kIntMissing ? 8 : height;
                ok = SelectSection("strings");
            }
        }
    }
    if (!ok)
        m_loaded = false;
    return ok;
}

bool MultiLanguage::AutoLoad()
{
    m_pCurSection = nullptr;
    m_usingDefaults = true;
    // Set before anything can fail, so TextByID tries AutoLoad only once. Only what is still unset
    // is taken from the working directory: C:\work\app.x gives the directory C:\work and the
    // prefix app.
    m_initialised = true;
    if (m_langDir.empty() || m_filePrefix.empty()) {
        // A directory and a program name taken from a working directory in
        // backslash form.
        char cwd[kWorkDirSize];
        if (!getcwd(cwd, sizeof cwd))
            return false;
        const std::string work(cwd);
        const size_t slash = work.rfind('\\');
        if (slash == std::string::npos)
            return false;
        if (m_langDir.empty())
            m_langDir = work.substr(0, slash);
        if (m_filePrefix.empty()) {
            std::string name = work.substr(slash + 1);
            const size_t dot = name.rfind('.');
            if (dot != std::string::npos)
                name.erase(dot);
            m_filePrefix = name;
        }
        if (m_langDir.empty() || m_filePrefix.empty())
            return false;
    }
    if (m_langId == kLangIdNotSet)
        return false;
    return LoadLanguage(m_filePrefix, m_langId);
}

bool MultiLanguage::SelectSection(const std::string& name)
{
    if (!m_loaded)
        return false;
    IniSection* section = m_content.GetSection(name);
    if (!section)
        return false;
    m_pCurSection = section;
    return true;
}

std::string MultiLanguage::GetString(const std::string& key, const std::string& def)
{
    if (!m_loaded || !m_pCurSection)
        return def;
    std::string value = m_pCurSection->GetValue(key);
    return value == kIniMissingValue ? def : value;
}

std::string MultiLanguage::GetStringByID(unsigned long id, const std::string& def)
{
    if (!m_loaded)
        return def;
    char key[32];
    // Id 42 looks up key 42 in the current section, which after a load is [strings] unless
    // SelectSection has been called since.
    snprintf(key, sizeof key, "%lu", id);
    return GetString(key, def);
}

unsigned long MultiLanguage::GetInt(const std::string& key, unsigned long def)
{
    if (!m_loaded)
        return def;
    const std::string value = GetString(key, kIniMissingValue);
    if (value == kIniMissingValue)
        return def;
    // strtoul reads the leading decimal digits; a value with none gives 0.
    return strtoul(value.c_str(), nullptr, 10);
}

std::string MultiLanguage::LoadStringByID(unsigned long id, const char* def)
{
    return Instance().TextByID(id, def);
}

std::string MultiLanguage::TextByID(unsigned long id, const char* def)
{
    // AutoLoad runs only when neither an earlier AutoLoad nor a successful load has happened;
    // while m_usingDefaults is set the default is returned without any lookup.
    if (!m_initialised && !m_loaded)
        AutoLoad();
    if (m_usingDefaults)
        return def;
    return GetStringByID(id, def);
}

void SetLangDir(const char* dir) { MultiLanguage::Instance().SetLanguageDir(dir); }

void SetLangFilePrefix(const char* prefix) { MultiLanguage::Instance().SetFilePrefix(prefix); }

void SetLangID(unsigned long langId) { MultiLanguage::Instance().SelectLanguage(langId); }

std::string LoadLangString(unsigned long id, const char* def)
{
    return MultiLanguage::LoadStringByID(id, def);
}

}  // namespace oxtan
