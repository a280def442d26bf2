// Forwarding header of the old include path, kept for one release and removed
// after it: its declarations now live in vorn_compiler/planners/attention.hpp.
// Include it instead.
#pragma once

#include "vorn_compiler/planners/attention.hpp"
