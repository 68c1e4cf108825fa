// The language string of an id as the Qt windows show it.
#pragma once

#include <QString>

#include "langtext.h"
#include "multilang.h"

// The language string of id, or the built-in text, as UTF-8.
inline QString langText(unsigned long id, const char* def)
{
    return QString::fromStdString(oxtan::LoadLangString(id, def));
}
