// The section ini reader (oxtan::IniFile) behind the library's settings and,
// built with ZR_INIFILE_PROGRAMS, the programs' language files: any text
// loads, the measured size of the saved text is what is written, and the
// saved text loads again.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "inifile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    oxtan::IniFile ini;
    ini.LoadFromBuffer(text);

    // Every line classifies; lookups of what a line names work.
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string name, value;
        const int kind = oxtan::IniFile::ParseLine(text.substr(start, end - start), name, value);
        if (kind == oxtan::IniFile::kLineSection) {
            if (oxtan::IniSection* s = ini.GetSection(name))
                s->GetValue(name);
        }
        start = end + 1;
    }

    const size_t need = ini.SaveToBuffer(nullptr);
    if (need == 0)
        return 0;
    std::vector<char> saved(need + 1, '\x5A');
    const size_t wrote = ini.SaveToBuffer(saved.data());
    if (wrote != need || saved[need] != '\x5A')
        __builtin_trap();  // the measure and the write disagree

    // The saved text loads again (values keep the carriage return of the
    // saved line ends: the writer does not escape them, by design).
    oxtan::IniFile again;
    again.LoadFromBuffer(std::string(saved.data(), need - 1));
    again.SaveToBuffer(nullptr);
    return 0;
}
