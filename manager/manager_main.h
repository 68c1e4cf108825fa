// Start-up of the key manager: the background process, the single-instance
// check and the window.
#pragma once

#include <string>


// Detaches from the terminal: 0 in the detached process, -1 when a fork failed
// (start-up goes on in the current process). The parents exit with status 0.
// Standard input, output and error end up on /dev/null, the file-creation
// mask is 077, and SIGCHLD keeps its default (the library waits for the
// prompt program it starts).
// keepFd (the running mark) stays open through it.
int daemonize(int keepFd = -1);

// Whether the library can be loaded, tried in a throw-away child so that the
// manager itself loads it only once, after going to the background. The
// loader's message goes to standard error.
bool libraryLoads(const char* path);

// Whether Qt can start its display platform (DISPLAY, QT_QPA_PLATFORM), tried
// in a throw-away child before the manager goes to the background; Qt's
// reason goes to standard error.
bool displayOpens(int argc, char** argv);

// Takes this user's single-instance mark (a lock on a file in the user's
// runtime directory, held while *markFd is open; an ended manager holds
// nothing). kInstanceTaken, kInstanceRunning when another manager of the user
// holds it, kInstanceFailed with *why when the mark cannot be had at all.
enum ManagerInstance { kInstanceTaken, kInstanceRunning, kInstanceFailed };
ManagerInstance acquireManagerInstance(int* markFd, std::string* why);

// Exit status of a start that cannot take its single instance.
inline constexpr int kExitNoInstance = 3;
// Exit status of a start without a display to show its window on.
inline constexpr int kExitNoDisplay = 4;

// How long a later start waits for the running manager to read its request.
inline constexpr int kShowRequestWaitMs = 2000;

// The whole program.
int managerMain(int argc, char** argv);
