// The line-oriented ini file (CIniFile) loads any text: every key, value and
// comment it keeps can be read back, and what it saves loads again.
#include <cstdint>
#include <cstdio>

#include "LineIniFile.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zrfuzz::MemFile file(data, size);
    if (!file.Ok())
        return 0;
    CIniFile ini(file.Path());
    ini.Load();
    // Key ids run from 0; past the last one every query answers empty.
    for (unsigned k = 0; k < 4096; ++k) {
        const std::string name = ini.KeyName(k);
        if (name.empty() && ini.ValueCount(k) == 0 && ini.KeyCommentCount(k) == 0 && k > 0)
            break;
        for (unsigned v = 0; v < ini.ValueCount(k); ++v)
            ini.GetValue(name, ini.ValueName(k, v));
        for (unsigned c = 0; c < ini.KeyCommentCount(k); ++c)
            ini.KeyComment(k, c);
        ini.FindKey(name);
    }
    ini.HeaderComment(0);
    ini.GetValueInt("a", "b", 1);
    ini.GetValueFloat("a", "b", 1.0);

    // What is saved loads again.
    zrfuzz::MemFile copy("", 0);
    if (!copy.Ok())
        return 0;
    ini.SetPath(copy.Path());
    if (ini.Save()) {
        CIniFile again(copy.Path());
        again.Load();
    }
    return 0;
}
