// The planning commands of the workloads whose configuration declares its
// options (vorn_workloads' table): the flags come from the options, the
// planner and the plan writer from the table entry.
#include "workload_commands.hpp"

#include <algorithm>
#include <bit>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "emit.hpp"
#include "field_flags.hpp"
#include "option_flags.hpp"
#include "vorn_support/assert.hpp"
#include "vorn_support/checked.hpp"
#include "vorn_view/summary.hpp"
#include "vorn_view/timeline.hpp"
#include "vorn_workloads/workloads.hpp"

namespace vornc {

using namespace vorn_compiler;

namespace {

using Parameters = std::vector<std::pair<std::string, std::string>>;

// What the summary shows of a plan beyond its configuration: nothing, unless
// the workload says more below.
template <typename Plan>
Parameters plan_parameters(const Plan& /*plan*/) {
  // Fallback for every plan type; a TransformerPlan argument matches the non-template overload
  // below, which is preferred, so only transformer plans add figures to the summary.
  return {};
}

// A plan that keeps every layer in one run reads "1 (weights resident)"; otherwise, for example,
// 12 layers at 3 per run reads "4 of 3 layer (weights streamed)".
Parameters plan_parameters(const transformer::TransformerPlan& plan) {
  return {{"row shards", fmt::format("{} of at most {} rows", plan.row_shards, plan.row_block)},
          {"attention tasks", std::to_string(plan.attention_tasks)},
          {"runs", plan.layers_per_run == plan.layers
                       ? std::string("1 (weights resident)")
                       : fmt::format("{} of {} layer (weights streamed)", plan.layers / plan.layers_per_run,
                                     plan.layers_per_run)}};
}

// The multiply-accumulates of `schedule` as the cost model counts them: m k n
// for every command whose kernel has a three-dimensional shape.
std::uint64_t multiply_accumulates(const Schedule& schedule) {
  // Commands whose shape has any rank other than three add nothing; a shape {64, 128, 32} adds 64
  // × 128 × 32 = 262144.
  std::uint64_t total = 0;
  for (const Phase& phase : schedule.phases) {
    const Phase::Compute* compute = phase.compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      const auto& shape = command.specialization.shape;
      if (shape.size() != 3) continue;
      // Each step is checked and an empty result carries through the chain, so an overflow in
      // either product or in the running sum throws below instead of wrapping the total.
      const auto mk = vorn_support::checked_mul(shape[0], shape[1]);
      const auto mkn = mk ? vorn_support::checked_mul(*mk, shape[2]) : std::nullopt;
      const auto sum = mkn ? vorn_support::checked_add(total, *mkn) : std::nullopt;
      if (!sum) throw LibraryFailure{"the plan's multiply-accumulates do not fit 64 bits"};
      total = *sum;
    }
  }
  return total;
}

// The summary's estimate of a transformer plan under the cost model: the
// cycles of each stage kind, and the utilisation of the tiles' multipliers.
std::string transformer_estimate(const transformer::TransformerPlan& plan, const Schedule& schedule,
                                 std::span<const LoweredExchangePhase> exchanges,
                                 const vorn_exchange::Topology& topology, const CostModel& model) {
  // The timeline gives cycles per schedule phase, which the stages' phase ranges index; its
  // failure text becomes a LibraryFailure.
  const auto timeline = vorn_view::build_timeline(schedule, exchanges, topology, model);
  if (!timeline) throw LibraryFailure{timeline.error()};
  constexpr std::array kinds{transformer::StageKind::LayerNorm, transformer::StageKind::Projection,
                             transformer::StageKind::Attention, transformer::StageKind::Residual};
  std::array<std::uint64_t, kinds.size()> cycles{};
  std::array<std::uint64_t, kinds.size()> phases{};
  for (const transformer::TransformerStage& stage : plan.stages) {
    // The stage's position in `kinds` picks the row its cycles and phases go to.
    const auto kind = static_cast<std::size_t>(std::find(kinds.begin(), kinds.end(), stage.kind) - kinds.begin());
    for (std::uint64_t p = stage.first_phase; p < stage.first_phase + stage.phase_count; ++p) {
      // Sums the stage's phases [first_phase, first_phase + phase_count); at() throws
      // std::out_of_range for a phase past the timeline, and an overflowing sum saturates at
      // UINT64_MAX instead of failing.
      cycles[kind] = vorn_support::checked_add(cycles[kind], timeline->phases.at(p).cycles).value_or(UINT64_MAX);
    }
    phases[kind] += stage.phase_count;
  }
  const std::uint64_t macs = multiply_accumulates(schedule);
  // A layers_per_run of 0 counts as 1 so the division stays defined; 12 layers at 4 per run gives
  // 3, printed as ", 3 runs", while a single run prints nothing.
  const std::uint64_t runs = plan.layers / std::max<std::uint16_t>(plan.layers_per_run, 1);
  std::string text = fmt::format("estimated cycles    {} per run{} (cost model: {} MACs, {} elements per cycle)\n",
                                 vorn_view::group_digits(timeline->total_cycles),
                                 runs > 1 ? fmt::format(", {} runs", runs) : std::string(), model.macs_per_cycle,
                                 model.elements_per_cycle);
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    // Share of the whole run; a zero total gives 0% instead of dividing by zero, and 250 of 1000
    // cycles gives 25.0%.
    const double share = timeline->total_cycles == 0
                             ? 0.0
                             : 100.0 * static_cast<double>(cycles[k]) / static_cast<double>(timeline->total_cycles);
    text += fmt::format("  {:<16}  {:>15} cycles  {:5.1f}%  {} phases\n", transformer::stage_name(kinds[k]),
                        vorn_view::group_digits(cycles[k]), share, phases[k]);
  }
  // Every tile's multipliers busy for the whole run would do tiles x rate x
  // cycles multiply-accumulates.
  const double capacity = static_cast<double>(schedule.tile_count) * static_cast<double>(model.macs_per_cycle) *
                          static_cast<double>(timeline->total_cycles);
  // For example, 4 tiles × 16 MACs per cycle × 1000 cycles is a capacity of 64000, so 32000
  // multiply-accumulates read 50.0%; zero capacity reads 0%.
  text += fmt::format("estimated use       {:.1f}% ({} multiply-accumulates of matrix-product kernels, {} tiles)\n",
                      capacity == 0 ? 0.0 : 100.0 * static_cast<double>(macs) / capacity, vorn_view::group_digits(macs),
                      schedule.tile_count);
  return text;
}

// Plans `config` with `entry`'s planner and emits what `flags` ask; the
// summary lists `front` first (what the configuration came from), then the
// configuration's options and the plan's figures.
template <typename Entry>
int plan_and_emit(const Entry& entry, const typename Entry::config_type& config, Parameters front,
                  const EmitFlags& flags, Progress& progress) {
  // The emit kind is parsed before planning, so a bad --emit fails without planning work.
  const EmitKind kind = parse_emit(flags, true);
  progress.stage(fmt::format("planning the {}", entry.name));
  auto plan = require_fields(entry.plan(config));
  // Summary order: `front`, then the configuration's options, then the plan's own figures.
  Parameters parameters = std::move(front);
  for (auto& parameter : OptionFlags<typename Entry::config_type>::parameters(config)) {
    parameters.push_back(std::move(parameter));
  }
  for (auto& parameter : plan_parameters(plan)) parameters.push_back(std::move(parameter));
  // The writer and the notes capture `plan` and `flags` by reference, so `planned` must not be
  // used after this call returns; emit below runs inside it.
  Planned planned{Workload{std::string(entry.name), std::move(parameters)}, plan.schedule,
                  [&](Output& out) { entry.write_plan(out, plan); }};
  // Only transformer plans get the cycle estimate; the cost model is read from the flags only when
  // the summary asks for the notes.
  if constexpr (std::is_same_v<typename Entry::plan_type, transformer::TransformerPlan>) {
    planned.summary_notes = [&](const Schedule& schedule, std::span<const LoweredExchangePhase> exchanges,
                                const vorn_exchange::Topology& topology) {
      return transformer_estimate(plan, schedule, exchanges, topology, read_cost_model(flags));
    };
  }
  return emit(flags, kind, planned, progress);
}

// Flag storage of one generated command, filled by the parser before its runner is called.
template <typename Entry>
struct PlanFlags {
  OptionFlags<typename Entry::config_type> config;
  EmitFlags emit;
};

template <typename Entry>
int run_plan(const Entry& entry, const PlanFlags<Entry>& f) {
  // Checked again here so that an --emit error is reported ahead of any error from reading the
  // options.
  static_cast<void>(parse_emit(f.emit, true));  // a bad --emit before the options
  const auto config = f.config.read();
  // The progress display is told whether stderr is a terminal.
  Progress progress(Progress::stderr_is_terminal());
  return plan_and_emit(entry, config, {}, f.emit, progress);
}

template <typename Entry>
Command plan_command(const Entry& entry) {
  // The entry is copied into the set-up lambda and again into the runner, so neither depends on
  // the caller's entry.
  return {entry.name, entry.description, [entry](CLI::App& command) -> Runner {
            // Held by shared pointer so the fields handed to the command keep one address and live
            // as long as the runner that reads them.
            auto f = std::make_shared<PlanFlags<Entry>>();
            f->config.add_to(command);
            add_emit_flags(command, f->emit, true);
            return [entry, f] { return run_plan(entry, *f); };
          }};
}

}  // namespace

// Records the first differing index and the count; with columns 4, index 9 is reported as
// output[2][1].
BitComparison compare_bits(std::span<const float> output, std::span<const float> expected, std::uint32_t columns,
                           std::string_view reference) {
  // `columns` divides the first index into row and column below, so it must not be 0.
  VORN_ASSERT(output.size() == expected.size() && columns != 0);
  BitComparison comparison;
  for (std::size_t i = 0; i < output.size(); ++i) {
    // Comparing the bit patterns makes -0 differ from 0 and lets a NaN match only the same bits,
    // unlike ==.
    if (std::bit_cast<std::uint32_t>(output[i]) == std::bit_cast<std::uint32_t>(expected[i])) continue;
    if (!comparison.first) comparison.first = i;
    ++comparison.differing;
  }
  // Only the first differing float is shown in full, with its hex bits beside the reference's.
  if (const auto i = comparison.first) {
    const float got = output[*i];
    const float want = expected[*i];
    comparison.verdict =
        fmt::format("MISMATCH: output[{}][{}] is {} (0x{:08x}), {} gives {} (0x{:08x}); {} of {} floats differ",
                    *i / columns, *i % columns, got, std::bit_cast<std::uint32_t>(got), reference, want,
                    std::bit_cast<std::uint32_t>(want), comparison.differing, expected.size());
  } else {
    // Reached only when no index differed, including when both lists are empty.
    comparison.verdict = fmt::format("bit-equal: all {} output floats equal {}'s", expected.size(), reference);
  }
  return comparison;
}

// Uses the table's transformer entry, so import and the generated transformer command plan and
// emit the same way.
int emit_transformer(const TransformerConfig& config, std::vector<std::pair<std::string, std::string>> front,
                     const EmitFlags& flags, Progress& progress) {
  return plan_and_emit(vorn_workloads::TRANSFORMER, config, std::move(front), flags, progress);
}

// One command per table entry not written by hand, in the table's order.
std::vector<Command> workload_plan_commands() {
  std::vector<Command> commands;
  // The entry's configuration type is decided at compile time, so the test below costs nothing at
  // run time.
  vorn_workloads::for_each_workload([&](const auto& entry) {
    using Config = typename std::remove_cvref_t<decltype(entry)>::config_type;
    // gemm, mlp and attention keep their commands in plan_commands.cpp, whose
    // summaries name their parameters in their own words.
    constexpr bool by_hand = std::is_same_v<Config, BlockedGemmConfig> ||
                             std::is_same_v<Config, mlp::BlockedMlpConfig> ||
                             std::is_same_v<Config, attention::FlashAttentionConfig>;
    // Being if constexpr, plan_command is never instantiated for the hand-written entries.
    if constexpr (!by_hand) commands.push_back(plan_command(entry));
  });
  return commands;
}

}  // namespace vornc
