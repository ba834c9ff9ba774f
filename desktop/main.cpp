#include "desktop/program.h"

int main(int argc, char** argv) {
  quorl::desktop::ProgramOptions options;
  options.coreLibrary = QStringLiteral(QUORL_CORE_LIBRARY);  // where the build put it
  return quorl::desktop::runProgram(argc, argv, options);
}
