// Process entry of vorn-selfcheck.
#include "self_check.hpp"

int main(int argc, char** argv) { return vorn_compiler::main(argc, argv); }
