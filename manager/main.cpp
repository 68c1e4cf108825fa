// ukeymgr: the token holder's tray program over the token library.
#include "manager_main.h"

int main(int argc, char** argv) { return managerMain(argc, argv); }
