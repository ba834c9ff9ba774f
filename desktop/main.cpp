#include "desktop/program.h"

int main(int argc, char** argv) { return quorl::desktop::runProgram(argc, argv); }
