// showUI_ZR: the prompt program that the token library starts, one window per run.
#include "prompt_main.h"

int main(int argc, char** argv) { return promptMain(argc, argv); }
