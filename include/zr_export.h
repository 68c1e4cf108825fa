// Marks the few C symbols the library exports; everything else is hidden.
#pragma once

#define ZR_EXPORT extern "C" __attribute__((visibility("default")))
