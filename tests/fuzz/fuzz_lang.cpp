// A language file of the programs: the settings section, then the strings,
// looked up by name and by number.
#include <cstdint>

#include "fuzz_input.h"
#include "multilang.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zrfuzz::MemFile file(data, size);
    if (!file.Ok())
        return 0;
    oxtan::MultiLanguage lang;
    if (!lang.LoadFile(file.Path()))
        return 0;
    lang.LanguageName();
    lang.FontFace();
    for (unsigned long id = 0; id < 64; ++id)
        lang.GetStringByID(id, "");
    lang.TextByID(2052, "x");
    lang.GetString("Title", "");
    lang.GetInt("FontHeight", 0);
    lang.SelectSection("settings");
    lang.GetString("Language", "");
    return 0;
}
