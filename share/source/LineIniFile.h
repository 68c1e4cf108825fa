// Line-oriented ini file: keeps keys, values and comments in file order so a
// file can be read, changed and written back as it was.
#pragma once

#include <string>
#include <vector>

// A key's values are reached by a valueID and its comment lines by a commentID; the class's
// overloads take the key either by keyID or by its name.
struct CIniFileKey {
    std::vector<std::string> names;
    std::vector<std::string> values;
    std::vector<std::string> comments;
};

class CIniFile {
public:
    // FindKey and FindValue return long so that this -1 can stand beside every unsigned id; test a
    // result against noID before passing it on, since -1 converted to unsigned becomes the largest
    // value.
    enum { noID = -1 };

    // explicit keeps a bare std::string from turning into a CIniFile; the empty default lets an
    // object exist before SetPath names its file.
    explicit CIniFile(const std::string& path = std::string());
    // Virtual, so deleting a derived object through a CIniFile pointer runs the derived destructor
    // too.
    virtual ~CIniFile();

    void SetPath(const std::string& path);
    bool Load();
    bool Save() const;
    void Clear();

    long FindKey(const std::string& keyName) const;
    long FindValue(unsigned keyID, const std::string& valueName) const;
    unsigned AddKey(const std::string& keyName);
    std::string KeyName(unsigned keyID) const;

    unsigned ValueCount(unsigned keyID) const;
    unsigned ValueCount(const std::string& keyName) const;
    std::string ValueName(unsigned keyID, unsigned valueID) const;
    std::string ValueName(const std::string& keyName, unsigned valueID) const;

    bool SetValue(unsigned keyID, unsigned valueID, const std::string& value);
    bool SetValue(const std::string& keyName, const std::string& valueName,
                  const std::string& value, bool create = true);
    bool SetValueInt(const std::string& keyName, const std::string& valueName, int value);
    bool SetValueFloat(const std::string& keyName, const std::string& valueName, double value);
    // In the format attribute, argument 1 is the implicit this, so 4 is format and 5 the first
    // variadic argument; the compiler checks those arguments against the format text as it does
    // for printf.
    bool SetValueFormat(const std::string& keyName, const std::string& valueName,
                        const char* format, ...) __attribute__((format(printf, 4, 5)));

    std::string GetValue(unsigned keyID, unsigned valueID,
                         const std::string& defValue = std::string()) const;
    std::string GetValue(const std::string& keyName, const std::string& valueName,
                         const std::string& defValue = std::string()) const;
    int GetValueInt(const std::string& keyName, const std::string& valueName,
                    int defValue = 0) const;
    double GetValueFloat(const std::string& keyName, const std::string& valueName,
                         double defValue = 0.0) const;
    // Checked like SetValueFormat but as scanf, so each variadic argument must be a pointer of the
    // type its conversion names.
    int GetValueScan(const std::string& keyName, const std::string& valueName, const char* format,
                     ...) const __attribute__((format(scanf, 4, 5)));

    bool DeleteValue(const std::string& keyName, const std::string& valueName);
    bool DeleteKey(const std::string& keyName);

    void AddHeaderComment(const std::string& comment);
    std::string HeaderComment(unsigned commentID) const;
    bool DeleteHeaderComment(unsigned commentID);

    unsigned KeyCommentCount(unsigned keyID) const;
    unsigned KeyCommentCount(const std::string& keyName) const;
    bool AddKeyComment(unsigned keyID, const std::string& comment);
    bool AddKeyComment(const std::string& keyName, const std::string& comment);
    std::string KeyComment(unsigned keyID, unsigned commentID) const;
    std::string KeyComment(const std::string& keyName, unsigned commentID) const;
    bool DeleteKeyComment(unsigned keyID, unsigned commentID);
    bool DeleteKeyComment(const std::string& keyName, unsigned commentID);
    bool DeleteKeyComments(unsigned keyID);
    bool DeleteKeyComments(const std::string& keyName);

private:
    std::string im_CheckCase(const std::string& s) const;
    const CIniFileKey* im_Key(unsigned keyID) const;

    std::string m_path;
    bool m_caseInsensitive;
    std::vector<std::string> m_names;
    std::vector<CIniFileKey> m_keys;
    std::vector<std::string> m_comments;
};
