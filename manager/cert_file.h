// The file a certificate is handed to the desktop's viewer in: per user, in
// the user's runtime directory (runtime_dir.h), which only the user can reach,
// created anew for every view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Writes the bytes to "quenor.cer" in the user's runtime directory: an
// existing entry of that name is removed first and the file created
// exclusively, owner-only, without following a link. The path, or false on
// any failure, among them a user without a runtime directory: nothing else
// is written then, least of all a name in /tmp that another user could take.
bool writeViewerFile(const uint8_t* bytes, size_t length, std::string* path);
