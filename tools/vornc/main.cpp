// vornc, the command-line compiler for the VORN21 tarsk board.
#include "commands.hpp"

int main(int argc, char** argv) { return vornc::run(argc, argv); }
