// vornc tune: the GEMM row-block candidates of a problem and the chosen one.
#include <memory>
#include <optional>
#include <vector>

#include "vorn_json/writer.hpp"
#include "plan_commands.hpp"
#include "vorn_package/memory_map.hpp"
#include "command_families.hpp"

namespace vornc {

namespace {

// Flags are kept as strings and parsed in run_tune, so a bad value is reported with its flag's
// name. The defaults are written as text so capture_default_str can show them in help.
struct TuneFlags {
  std::string rows;
  std::string inner_block;
  std::string columns;
  std::string block = std::to_string(DEFAULT_BLOCK);
  std::string tiles = std::to_string(vorn_package::VORN21_TILE_COUNT);
  std::string type = "f32";
  std::string output;
};

// Each flag is parsed as a 16-bit number. The candidate list and the chosen row block come from
// the same arguments, and both are written as one JSON object {"candidates":…,"chosen":…} to the
// output flag's destination.
int run_tune(const TuneFlags& f) {
  const auto rows = number<std::uint16_t>("--rows", f.rows);
  const auto inner_block = number<std::uint16_t>("--inner-block", f.inner_block);
  const auto columns = number<std::uint16_t>("--columns", f.columns);
  const auto block = number<std::uint16_t>("--block", f.block);
  const auto tiles = number<std::uint16_t>("--tiles", f.tiles);
  const vorn_compiler::GemmDataType type = parse_type(f.type);
  const std::vector<std::uint16_t> candidates =
      vorn_compiler::gemm_row_block_candidates_for(rows, inner_block, columns, block, tiles, type);
  const std::optional<std::uint16_t> chosen =
      vorn_compiler::choose_gemm_row_block_for(rows, inner_block, columns, block, tiles, type);
  deliver(f.output, [&](Output& out) {
    vorn_json::JsonWriter writer(out);
    writer.raw("{\"candidates\":");
    writer.value(candidates);
    writer.raw(",\"chosen\":");
    writer.value(chosen);
    writer.raw("}\n");
    writer.flush();
  });
  return 0;
}

}  // namespace

Command tune_command() {
  // The flags sit in a shared_ptr because CLI11 writes into them while parsing and the returned
  // runner reads them later, after this lambda has returned.
  return {"tune", "list the GEMM row-block candidates and the chosen one", [](CLI::App& command) -> Runner {
            auto f = std::make_shared<TuneFlags>();
            command.add_option("--rows", f->rows, "rows of the left operand and of the output")->required();
            command.add_option("--inner-block", f->inner_block, "inner block depth")->required();
            command.add_option("--columns", f->columns, "output columns")->required();
            command.add_option("--block", f->block, "output column block width")->capture_default_str();
            command.add_option("--tiles", f->tiles, "tiles computing output blocks at once")->capture_default_str();
            command.add_option("--type", f->type, "element type")->capture_default_str();
            add_output_flag(command, f->output);
            return [f] { return run_tune(*f); };
          }};
}

}  // namespace vornc
