// The file a certificate is handed to the desktop's viewer in: per user, in a
// directory only the user can reach, created anew for every view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The user's private runtime directory: XDG_RUNTIME_DIR when it is a
// directory of this user closed to others, else /tmp/ukeymgr-<uid>, created
// owner-only when missing and refused when it is anything else. False when
// neither can be had.
bool privateRuntimeDir(std::string* dir);

// Writes the bytes to "quenor.cer" in that directory: an existing entry of
// that name is removed first and the file created exclusively, owner-only,
// without following a link. The path, or false on any failure.
bool writeViewerFile(const uint8_t* bytes, size_t length, std::string* path);
