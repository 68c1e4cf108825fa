// Qt's own texts (file dialogs, standard buttons) in the program's language.
#pragma once

#include <cstdint>

// Installs Qt's catalogue for the language id (2052, 1028; 1033 needs none),
// replacing one installed before; false when the catalogue cannot be loaded.
bool installQtTranslations(int32_t langId);
