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
// input; a plan that succeeds is lowered into per-tile programs. A small
// attention plan also runs on the emulated board with operands drawn from a
// seed in the input, and must match the mathematics.
void gemm_planner(std::span<const std::uint8_t> input);
void mlp_planner(std::span<const std::uint8_t> input);
void attention_planner(std::span<const std::uint8_t> input);
void compile_driver(std::span<const std::uint8_t> input);
// The exchange library: word encoders, plans, row patching and the program
// builder.
void exchange(std::span<const std::uint8_t> input);
#if VORN_FUZZ_ONNX
// The ONNX importer: the input is a model's bytes. Any input may be refused,
// never crash or hang the importer; a model it accepts imports the same
// twice, holds weights of its configuration's shapes, and (when small) runs
// through the transformer reference. Built where the importer is (it needs
// libonnx-dev and protobuf).
void onnx_reader(std::span<const std::uint8_t> input);
#endif

struct Target {
  std::string_view name;
  Entry entry;
};

// Every target, by the name of its corpus folder.
inline constexpr Target TARGETS[] = {
    {"schedule_reader", schedule_reader}, {"gemm_planner", gemm_planner},
    {"mlp_planner", mlp_planner},         {"attention_planner", attention_planner},
    {"compile_driver", compile_driver},   {"exchange", exchange},
#if VORN_FUZZ_ONNX
    {"onnx_reader", onnx_reader},
#endif
};

// Reports a broken property on standard error and aborts.
[[noreturn]] void fuzz_failure(std::string_view target, std::string_view what);

}  // namespace vorn_fuzz
