// Whether the library counts as initialised: its C_Initialize calls (the SKF
// layer's own included) outnumber its C_Finalize calls. The exports whose
// bodies do not look at it ask this first; the SKF layer and the auxiliary
// table call those bodies directly and are never held up by it.
#pragma once

bool IsCryptokiInitialized();
