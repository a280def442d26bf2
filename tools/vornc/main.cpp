// vornc, the command-line compiler for the VORN21 tarsk board.
#include "commands.hpp"
#include "interrupt.hpp"

int main(int argc, char** argv) {
  // As LLVM's tools do: an interrupted run removes its half-written output.
  vornc::remove_temporary_files_on_interrupt();
  return vornc::run(argc, argv);
}
