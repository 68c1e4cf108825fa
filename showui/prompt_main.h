// Start-up of the prompt program: one command line, one window.
#pragma once

#include <cstdint>

class QSharedMemory;

// The language id that LANG selects: zh_CN 2052, zh_TW 1028, en_US 1033,
// anything else (and no LANG) 2052.
int32_t promptLangIdFromEnv();

// A command-line number in base 10; text that is no number gives 0.
int32_t parsePromptArgument(const char* text);

// Takes the single-instance mark. False when another prompt program holds it;
// a mark left by one that was killed is cleared and taken.
bool acquireSingleInstance(QSharedMemory* mark);

// The file chooser of code 2058; ends the run with 0 after a file was chosen
// and written to the reply file, -1 otherwise.
void runFileChooser();

// Shows the window of the code; the language is set up first.
int runPrompt(int32_t slot, int32_t code, int32_t langId);

// The whole program.
int promptMain(int argc, char** argv);
