// Forwarding header of the old include path, kept for one release and removed
// after it: its declarations now live in vorn_ir/text_map.hpp. Include that
// instead.
#pragma once

#include "vorn_ir/text_map.hpp"
