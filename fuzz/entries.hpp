// The fuzz targets' entry points. Each takes one input and runs it through
// one part of the project; a crash, a sanitizer report, an uncaught
// exception or a broken property (reported through fuzz_failure, which
// aborts) is a finding. The libFuzzer mains and the corpus replay test call
// the same functions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vorn_fuzz {

using Entry = void (*)(std::span<const std::uint8_t> input);

// vornc lower's reader: the input is JSON text; a schedule it accepts is
// lowered and must survive a write/read round trip unchanged.
void schedule_reader(std::span<const std::uint8_t> input);
// The planners and the compile driver, fed configurations decoded from the
// input; a plan that succeeds is lowered into per-tile programs.
void gemm_planner(std::span<const std::uint8_t> input);
void mlp_planner(std::span<const std::uint8_t> input);
void attention_planner(std::span<const std::uint8_t> input);
void compile_driver(std::span<const std::uint8_t> input);
// The exchange library: word encoders, plans, row patching and the program
// builder.
void exchange(std::span<const std::uint8_t> input);

struct Target {
  std::string_view name;
  Entry entry;
};

// Every target, by the name of its corpus folder.
inline constexpr Target TARGETS[] = {
    {"schedule_reader", schedule_reader},     {"gemm_planner", gemm_planner},     {"mlp_planner", mlp_planner},
    {"attention_planner", attention_planner}, {"compile_driver", compile_driver}, {"exchange", exchange},
};

// Reports a broken property on standard error and aborts.
[[noreturn]] void fuzz_failure(std::string_view target, std::string_view what);

}  // namespace vorn_fuzz
