// Forwarding header of the old include path, kept for one release and removed
// after it: its declarations now live in vorn_compiler/lowering/exchanges.hpp
// and vorn_ir/lowered_exchange.hpp. Include them instead.
#pragma once

#include "vorn_compiler/lowering/exchanges.hpp"
#include "vorn_ir/lowered_exchange.hpp"
