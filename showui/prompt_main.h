// Start-up of the prompt program: one command line, one window.
#pragma once

#include <cstdint>

// The language id that LANG selects: zh_CN 2052, zh_TW 1028, en_US 1033,
// anything else (and no LANG) 2052.
int32_t promptLangIdFromEnv();

// A command-line number in base 10; text that is no number gives 0.
int32_t parsePromptArgument(const char* text);

// Takes the single-instance mark (the user's running mark of the prompt
// program) and returns its descriptor, which holds it while open; -1 when
// another prompt program of the user holds it or it cannot be taken. One
// that was killed holds nothing; one whose caller is gone is waited for
// (bounded) while it ends by itself.
int acquireSingleInstance();

// Exit status of a run whose caller was gone before it could look.
inline constexpr int kPromptExitCallerGone = 0;
// Exit status of a run without a display to show its window on; why is on
// standard error.
inline constexpr int kPromptExitNoDisplay = 4;

// The file chooser of code 2058; ends the run with 0 after a file was chosen
// and written to the reply file, -1 otherwise.
void runFileChooser();

// Shows the window of the code; the language is set up first.
int runPrompt(int32_t slot, int32_t code, int32_t langId);

// The whole program.
int promptMain(int argc, char** argv);
