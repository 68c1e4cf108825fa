/*
 * Holds an INI file in memory as sections of ordered value names and values, plus comments, and
 * reads and writes it line by line. m_names and m_keys are parallel: the section name at index k
 * belongs to the CIniFileKey at k. Inside a key, names and values are parallel in the same way, so
 * every insert and erase touches both. Name lookups go through FindKey and FindValue, which
 * compare through im_CheckCase; the by-name methods resolve a name to an index and then call the
 * by-index form. Load adds to what is already held, and Save rewrites the whole file from memory.
 */
#include "LineIniFile.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "message_logger.h"

// Names compare case-insensitively unless m_caseInsensitive is changed.
CIniFile::CIniFile(const std::string& path) : m_path(path), m_caseInsensitive(true) {}

CIniFile::~CIniFile() = default;

void CIniFile::SetPath(const std::string& path) { m_path = path; }

// Keeps m_path, so Load or Save can follow.
void CIniFile::Clear()
{
    m_names.clear();
    m_keys.clear();
    m_comments.clear();
}

// Both sides of every comparison pass through here. The lowered copy is used only for matching,
// and stored names keep their case.
std::string CIniFile::im_CheckCase(const std::string& s) const
{
    if (!m_caseInsensitive)
        return s;
    std::string lower(s);
    for (char& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Returns null for an out-of-range ID, which the index-based readers turn into an empty or default
// result.
const CIniFileKey* CIniFile::im_Key(unsigned keyID) const
{
    return keyID < m_keys.size() ? &m_keys[keyID] : nullptr;
}

bool CIniFile::Load()
{
    std::ifstream in(m_path, std::ios::binary);
    if (!in)
        return false;
    std::string line, keyName;
    while (std::getline(in, line)) {
        // Strips the carriage return of CRLF lines, which is how Save writes them.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        // A line that starts with a non-printable byte, such as a tab, makes Load fail; lines read
        // before it stay in memory.
        if (!isprint(static_cast<unsigned char>(line[0]))) {
            ZR_LOG_ERR("Failing on char %d", static_cast<unsigned char>(line[0]));
            return false;
        }
        // The first of these characters decides the kind of line: "a=b;c" is value a with text
        // b;c, and ";x=y" is a comment.
        const size_t pos = line.find_first_of(";#[=");
        if (pos == std::string::npos) {
            // A line with none of these characters becomes a value name with an empty value in the
            // current section.
            SetValue(keyName, line, "");
            continue;
        }
        switch (line[pos]) {
        case ';':
        case '#':
            // Comments before the first section are header comments; later ones go to the current
            // section, found by name.
            if (m_names.empty())
                AddHeaderComment(line.substr(pos + 1));
            else
                AddKeyComment(keyName, line.substr(pos + 1));
            break;
        case '=':
            SetValue(keyName, line.substr(0, pos), line.substr(pos + 1));
            break;
        case '[': {
            const size_t close = line.rfind(']');
            // A "[" with no "]" after it changes nothing, so the values that follow stay in the
            // previous section.
            if (close != std::string::npos && close > pos) {
                keyName = line.substr(pos + 1, close - pos - 1);
                // A repeated section name is appended again, but the by-name calls find the first
                // copy, so the later values land there.
                AddKey(keyName);
            }
            break;
        }
        }
    }
    // True only when some section exists, counting sections held before this Load.
    return !m_names.empty();
}

bool CIniFile::Save() const
{
    std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    for (const auto& c : m_comments)
        out << ';' << c << "\r\n";
    if (!m_comments.empty())
        out << "\r\n";
    for (size_t k = 0; k < m_keys.size(); ++k) {
        out << '[' << m_names[k] << "]\r\n";
        const CIniFileKey& key = m_keys[k];
        for (const auto& c : key.comments)
            out << ';' << c << "\r\n";
        for (size_t v = 0; v < key.names.size(); ++v) {
            out << key.names[v];
            // A value with empty text is written as a bare name, which Load reads back the same
            // way.
            if (!key.values[v].empty())
                out << '=' << key.values[v];
            out << "\r\n";
        }
        out << "\r\n";
    }
    out.flush();
    // Reports a failure of any earlier write, since the stream's error state stays set after the
    // first error.
    return static_cast<bool>(out);
}

long CIniFile::FindKey(const std::string& keyName) const
{
    const std::string wanted = im_CheckCase(keyName);
    // The first match wins; noID when there is none.
    for (size_t k = 0; k < m_names.size(); ++k)
        if (im_CheckCase(m_names[k]) == wanted)
            return static_cast<long>(k);
    return noID;
}

long CIniFile::FindValue(unsigned keyID, const std::string& valueName) const
{
    const CIniFileKey* key = im_Key(keyID);
    if (!key)
        return noID;
    const std::string wanted = im_CheckCase(valueName);
    for (size_t v = 0; v < key->names.size(); ++v)
        if (im_CheckCase(key->names[v]) == wanted)
            return static_cast<long>(v);
    return noID;
}

// Appends without checking for an existing name; the new ID is the last index.
unsigned CIniFile::AddKey(const std::string& keyName)
{
    m_names.push_back(keyName);
    m_keys.emplace_back();
    return static_cast<unsigned>(m_names.size() - 1);
}

std::string CIniFile::KeyName(unsigned keyID) const
{
    return keyID < m_names.size() ? m_names[keyID] : std::string();
}

unsigned CIniFile::ValueCount(unsigned keyID) const
{
    const CIniFileKey* key = im_Key(keyID);
    return key ? static_cast<unsigned>(key->names.size()) : 0;
}

unsigned CIniFile::ValueCount(const std::string& keyName) const
{
    const long keyID = FindKey(keyName);
    return keyID == noID ? 0 : ValueCount(static_cast<unsigned>(keyID));
}

std::string CIniFile::ValueName(unsigned keyID, unsigned valueID) const
{
    const CIniFileKey* key = im_Key(keyID);
    return key && valueID < key->names.size() ? key->names[valueID] : std::string();
}

std::string CIniFile::ValueName(const std::string& keyName, unsigned valueID) const
{
    const long keyID = FindKey(keyName);
    return keyID == noID ? std::string() : ValueName(static_cast<unsigned>(keyID), valueID);
}

bool CIniFile::SetValue(unsigned keyID, unsigned valueID, const std::string& value)
{
    // Replaces only an existing value and never creates one.
    if (keyID >= m_keys.size() || valueID >= m_keys[keyID].values.size())
        return false;
    m_keys[keyID].values[valueID] = value;
    return true;
}

bool CIniFile::SetValue(const std::string& keyName, const std::string& valueName,
                        const std::string& value, bool create)
{
    long keyID = FindKey(keyName);
    if (keyID == noID) {
        if (!create)
            return false;
        // With create set, a missing section and then a missing value name are appended at the
        // end.
        keyID = AddKey(keyName);
    }
    CIniFileKey& key = m_keys[keyID];
    const long valueID = FindValue(static_cast<unsigned>(keyID), valueName);
    if (valueID == noID) {
        if (!create)
            return false;
        key.names.push_back(valueName);
        key.values.push_back(value);
    } else {
        key.values[valueID] = value;
    }
    return true;
}

bool CIniFile::SetValueInt(const std::string& keyName, const std::string& valueName, int value)
{
    char text[32];
    snprintf(text, sizeof text, "%d", value);
    return SetValue(keyName, valueName, text);
}

bool CIniFile::SetValueFloat(const std::string& keyName, const std::string& valueName, double value)
{
    // "%f" of a large double runs to over 300 digits.
    char text[512];
    snprintf(text, sizeof text, "%f", value);
    return SetValue(keyName, valueName, text);
}

bool CIniFile::SetValueFormat(const std::string& keyName, const std::string& valueName,
                              const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a longer result to 2047 characters.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return SetValue(keyName, valueName, text);
}

std::string CIniFile::GetValue(unsigned keyID, unsigned valueID, const std::string& defValue) const
{
    const CIniFileKey* key = im_Key(keyID);
    return key && valueID < key->values.size() ? key->values[valueID] : defValue;
}

std::string CIniFile::GetValue(const std::string& keyName, const std::string& valueName,
                               const std::string& defValue) const
{
    const long keyID = FindKey(keyName);
    if (keyID == noID)
        return defValue;
    const long valueID = FindValue(static_cast<unsigned>(keyID), valueName);
    if (valueID == noID)
        return defValue;
    return m_keys[keyID].values[valueID];
}

int CIniFile::GetValueInt(const std::string& keyName, const std::string& valueName,
                          int defValue) const
{
    char text[32];
    // The default goes through text so that a missing value parses back to it; atoi gives 0 for
    // text that is not a number.
    snprintf(text, sizeof text, "%d", defValue);
    return atoi(GetValue(keyName, valueName, text).c_str());
}

double CIniFile::GetValueFloat(const std::string& keyName, const std::string& valueName,
                               double defValue) const
{
    char text[512];
    snprintf(text, sizeof text, "%f", defValue);
    return atof(GetValue(keyName, valueName, text).c_str());
}

int CIniFile::GetValueScan(const std::string& keyName, const std::string& valueName,
                           const char* format, ...) const
{
    const std::string value = GetValue(keyName, valueName);
    // A missing or empty value reads no fields.
    if (value.empty())
        return 0;
    va_list args;
    va_start(args, format);
    const int fields = vsscanf(value.c_str(), format, args);
    va_end(args);
    // vsscanf's EOF result (-1) is reported as 0 fields.
    return fields < 0 ? 0 : fields;
}

bool CIniFile::DeleteValue(const std::string& keyName, const std::string& valueName)
{
    const long keyID = FindKey(keyName);
    if (keyID == noID)
        return false;
    const long valueID = FindValue(static_cast<unsigned>(keyID), valueName);
    if (valueID == noID)
        return false;
    CIniFileKey& key = m_keys[keyID];
    // Erasing from both vectors keeps names and values aligned; the later value IDs of this
    // section drop by one.
    key.names.erase(key.names.begin() + valueID);
    key.values.erase(key.values.begin() + valueID);
    return true;
}

bool CIniFile::DeleteKey(const std::string& keyName)
{
    const long keyID = FindKey(keyName);
    if (keyID == noID)
        return false;
    // The IDs of later sections drop by one, so IDs that callers hold are stale after this.
    m_names.erase(m_names.begin() + keyID);
    m_keys.erase(m_keys.begin() + keyID);
    return true;
}

void CIniFile::AddHeaderComment(const std::string& comment) { m_comments.push_back(comment); }

std::string CIniFile::HeaderComment(unsigned commentID) const
{
    return commentID < m_comments.size() ? m_comments[commentID] : std::string();
}

bool CIniFile::DeleteHeaderComment(unsigned commentID)
{
    if (commentID >= m_comments.size())
        return false;
    // The IDs of later header comments drop by one.
    m_comments.erase(m_comments.begin() + commentID);
    return true;
}

unsigned CIniFile::KeyCommentCount(unsigned keyID) const
{
    const CIniFileKey* key = im_Key(keyID);
    return key ? static_cast<unsigned>(key->comments.size()) : 0;
}

unsigned CIniFile::KeyCommentCount(const std::string& keyName) const
{
    const long keyID = FindKey(keyName);
    return keyID == noID ? 0 : KeyCommentCount(static_cast<unsigned>(keyID));
}

bool CIniFile::AddKeyComment(unsigned keyID, const std::string& comment)
{
    if (keyID >= m_keys.size())
        return false;
    m_keys[keyID].comments.push_back(comment);
    return true;
}

bool CIniFile::AddKeyComment(const std::string& keyName, const std::string& comment)
{
    const long keyID = FindKey(keyName);
    // False when the section is absent; nothing is created.
    return keyID != noID && AddKeyComment(static_cast<unsigned>(keyID), comment);
}

std::string CIniFile::KeyComment(unsigned keyID, unsigned commentID) const
{
    const CIniFileKey* key = im_Key(keyID);
    return key && commentID < key->comments.size() ? key->comments[commentID] : std::string();
}

std::string CIniFile::KeyComment(const std::string& keyName, unsigned commentID) const
{
    const long keyID = FindKey(keyName);
    return keyID == noID ? std::string() : KeyComment(static_cast<unsigned>(keyID), commentID);
}

bool CIniFile::DeleteKeyComment(unsigned keyID, unsigned commentID)
{
    if (keyID >= m_keys.size() || commentID >= m_keys[keyID].comments.size())
        return false;
    m_keys[keyID].comments.erase(m_keys[keyID].comments.begin() + commentID);
    return true;
}

bool CIniFile::DeleteKeyComment(const std::string& keyName, unsigned commentID)
{
    const long keyID = FindKey(keyName);
    return keyID != noID && DeleteKeyComment(static_cast<unsigned>(keyID), commentID);
}

bool CIniFile::DeleteKeyComments(unsigned keyID)
{
    if (keyID >= m_keys.size())
        return false;
    m_keys[keyID].comments.clear();
    return true;
}

bool CIniFile::DeleteKeyComments(const std::string& keyName)
{
    const long keyID = FindKey(keyName);
    return keyID != noID && DeleteKeyComments(static_cast<unsigned>(keyID));
}
