// Small pieces the compiler's tests build their cases from.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "vorn_exchange/topology.hpp"
#include "vorn_ir/error.hpp"
#include "vorn_ir/schedule_records.hpp"

namespace vorn_compiler::testing {

inline const AllocationKind kHome{AllocationKind::Home{}};

// The board's topology, built once.
inline const vorn_exchange::Topology& tarsk() {
  static const vorn_exchange::Topology topology = vorn_exchange::Topology::tarsk();
  return topology;
}

// An error's text as the messages print it.
inline std::string error_text(const CompileError& error) { return fmt::format("{}", error); }

// A transfer of `bytes` of tensor `tensor` from tile `source` to `destination`.
inline Transfer transfer(std::uint16_t source, std::uint16_t destination, std::uint64_t tensor,
                         std::uint32_t bytes = 4) {
  return Transfer{source, destination, TensorId{tensor}, bytes};
}

}  // namespace vorn_compiler::testing
