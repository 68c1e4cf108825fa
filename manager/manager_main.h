// Start-up of the key manager: the background process, the single-instance
// check and the window.
#pragma once

class QSharedMemory;

// Detaches from the terminal: 0 in the detached process, -1 when a fork failed
// (start-up goes on in the current process). The parents exit with status 0.
// Standard input, output and error end up on /dev/null, the file-creation
// mask is 077, and SIGCHLD keeps its default (the library waits for the
// prompt program it starts).
int daemonize();

// Whether the library can be loaded, tried in a throw-away child so that the
// manager itself loads it only once, after going to the background. The
// loader's message goes to standard error.
bool libraryLoads(const char* path);

// Takes this user's single-instance mark. False when another manager of the
// user holds it; a mark left by an ended manager is cleared and taken.
bool acquireManagerInstance(QSharedMemory* mark);

// How long a later start waits for the running manager to read its request.
inline constexpr int kShowRequestWaitMs = 2000;

// The whole program.
int managerMain(int argc, char** argv);
