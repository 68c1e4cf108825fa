// The private directory of the effective user where this user's processes
// meet: pipes, running marks, answer files and the secret that names the
// user's System V objects. A name another local user can compute, that user can
// take first; entries here only the user can make.
//
// The directory is "zrbankqn" inside the first base that qualifies:
// $XDG_RUNTIME_DIR when it is a directory of the user with mode 0700; for root
// /run; otherwise the user's home directory (from the password database).
// Where that base cannot hold it (no home, a home the user cannot write), the
// directory is "/tmp/zrbankqn-<uid>", and only while /tmp is root's and sticky.
// The directory itself must be a real directory of the user, closed to others.
#pragma once

#include <string>

// The directory's path without a trailing '/', created when missing; empty
// (and logged) when no base qualifies or the directory is refused.
std::string UserRuntimeDir();

// UserRuntimeDir() + "/" + name; empty when there is no runtime directory.
std::string UserRuntimePath(const char* name);

// 32 hexadecimal digits, random, kept in the runtime directory (made once by
// the user's first process): what the user's System V names carry so that
// another user cannot compute their keys. Empty when there is no directory.
std::string UserIpcSecret();

// Takes the running mark of a single-instance program: an exclusive flock on
// the file of that name in the runtime directory, held while the returned
// descriptor is open (the kernel drops it with the process, so a crashed
// program leaves no mark behind). Returns the descriptor (close-on-exec), or
// -1 with *why empty when another instance holds it, or -1 with *why telling
// what stands in the way.
int AcquireRunningMark(const char* name, std::string* why);
