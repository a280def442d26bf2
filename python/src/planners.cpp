/*
 * Binds the planners to Python: plan classes sharing schedule, arguments, lowering, JSON and repr
 * members, the transformer's stage, placement and config types, and one plan_NAME function per
 * workload whose configuration declares options. It also binds the standalone encoder compile,
 * encoder reference and GEMM row-block helpers. A plan_NAME call reads **kwargs into a config with
 * config_from_keywords, lets prepare tune an 'auto' row block, plans with the GIL released, and
 * wraps config and plan together. Each plan lives in a shared_ptr so the views its properties
 * return keep it alive. plan_transformer and transformer_config_of are exported for other
 * bindings, and bind_planners binds the classes and then the functions.
 */
#include "planners.hpp"

#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "arguments.hpp"
#include "options.hpp"
#include "errors.hpp"
#include "vorn_json/json.hpp"
#include "records.hpp"
#include "schedule.hpp"
#include "views.hpp"
#include "vorn_compiler/attention.hpp"
#include "vorn_compiler/compile.hpp"
#include "vorn_compiler/encoder.hpp"
#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/gemm_tuning.hpp"
#include "vorn_compiler/mlp.hpp"
#include "vorn_compiler/planners/transformer.hpp"
#include "vorn_compiler/reference.hpp"
#include "vorn_support/options.hpp"
#include "vorn_workloads/workloads.hpp"

namespace vorn_python {

using namespace vorn_compiler;

namespace {

// --- Arguments ------------------------------------------------------------------

GemmDataType data_type(const std::string& text) {
  // Matching is exact: "f32" or "f16" only, so "F32" is a ValueError.
  if (text == "f32") return GemmDataType::F32;
  if (text == "f16") return GemmDataType::F16;
  throw py::value_error(fmt::format("type: '{}' is not f32 or f16", text));
}

// Any kind other than F16 is shown as "f32".
std::string type_text(GemmDataType type) { return type.kind == GemmDataType::F16 ? "f16" : "f32"; }

// --- Plans ----------------------------------------------------------------------

// The keyword arguments that give `config`: its options.
template <vorn_support::HasOptions Config>
py::dict arguments_of(const Config& config) {
  return arguments_of_options(config);
}

// What every plan class has: its schedule, its arguments, the lowerings of
// its schedule and its JSON.
template <typename P>
py::class_<P, std::shared_ptr<P>> bind_plan(py::module_& m, const char* name, const char* doc,
                                            const char* emit_command) {
  // The shared_ptr holder lets view(p, ...) tie each returned view's lifetime to the plan it
  // points into, so nothing is copied.
  return py::class_<P, std::shared_ptr<P>>(m, name, doc)
      .def_property_readonly(
          "schedule", [](const std::shared_ptr<P>& p) { return view(p, p->plan.schedule); },
          "the planned Schedule (a view: nothing is copied)")
      .def_property_readonly(
          "arguments", [](const P& p) { return arguments_of(p.config); },
          "the keyword arguments that give this plan, with the row block chosen when it was 'auto'")
      .def(
          "lower_exchanges", [](const P& p) { return lower_exchanges(p.plan.schedule); },
          "Lowers the schedule's exchange phases for the tarsk board (Schedule.lower_exchanges).")
      .def(
          "lower_tile_programs", [](const P& p) { return lower_tile_programs(p.plan.schedule); },
          "Lowers the schedule into one program per tile for the tarsk board (Schedule.lower_tile_programs).")
      .def(
          "to_json",
          [](const P& p, const std::optional<std::filesystem::path>& file) {
            // With file None the JSON text is returned; otherwise emit_json writes it and the call
            // returns None.
            return emit_json(file, [&](vorn_support::Output& out) { vorn_json::write_plan(out, p.plan); });
          },
          py::arg("file") = py::none(),
          fmt::format("The JSON text `{} --emit plan` prints, without its final newline. With file, writes it\n"
                      "there whole or not at all (OSError when it cannot) and returns None.",
                      emit_command)
              .c_str())
      .def("__repr__", [name](const P& p) {
        // Built from arguments_of, so the repr lists the same options in the same order, e.g.
        // "<vorn.TransformerPlan ... data_base=0xa0000 ...: 12 phases>".
        std::string text = fmt::format("<vorn.{}", name);
        for (const auto& [key, value] : arguments_of(p.config)) {
          const auto argument = std::string(py::str(key));
          // Addresses are picked by keyword name rather than by option.is_hexadecimal; a value
          // under either name must cast to uint32_t.
          const bool address = argument == "data_base" || argument == "data_limit";
          text += fmt::format(
              " {}={}", argument,
              address ? fmt::format("0x{:x}", py::cast<std::uint32_t>(value)) : std::string(py::repr(value)));
        }
        return text + fmt::format(": {} phases>", p.plan.schedule.phases.size());
      });
}

void bind_plan_classes(py::module_& m) {
  // Each plan class adds its own views on top of what bind_plan gives every plan.
  bind_plan<GemmPlan>(m, "GemmPlan", "A blocked matrix product (plan_gemm): its schedule and block placements.",
                      "vornc gemm")
      .def_property_readonly(
          "left", [](const std::shared_ptr<GemmPlan>& p) { return view(p, p->plan.left); }, "the left operand's blocks")
      .def_property_readonly(
          "right", [](const std::shared_ptr<GemmPlan>& p) { return view(p, p->plan.right); },
          "the right operand's blocks")
      .def_property_readonly(
          "output", [](const std::shared_ptr<GemmPlan>& p) { return view(p, p->plan.output); },
          "the output blocks' resident homes");

  bind_plan<MlpPlan>(m, "MlpPlan", "A blocked multi-layer perceptron (plan_mlp): its schedule and block placements.",
                     "vornc mlp")
      .def_property_readonly(
          "input", [](const std::shared_ptr<MlpPlan>& p) { return view(p, p->plan.input); },
          "the first layer's left blocks")
      .def_property_readonly(
          "weights", [](const std::shared_ptr<MlpPlan>& p) { return view(p, p->plan.weights); },
          "each layer's weight blocks, in layer order")
      .def_property_readonly(
          "output", [](const std::shared_ptr<MlpPlan>& p) { return view(p, p->plan.output); }, "the result blocks");

  bind_plan<AttentionPlan>(m, "AttentionPlan",
                           "Blocked (flash) attention (plan_attention): its schedule, tasks and key/value blocks.",
                           "vornc attention")
      .def_property_readonly(
          "tasks", [](const std::shared_ptr<AttentionPlan>& p) { return view(p, p->plan.tasks); },
          "one query task per tile")
      .def_property_readonly(
          "key_values", [](const std::shared_ptr<AttentionPlan>& p) { return view(p, p->plan.key_values); },
          "the key and value blocks on their owner tiles")
      .def_property_readonly("head_dimension", [](const AttentionPlan& p) { return p.plan.head_dimension; })
      .def_property_readonly("padded_head_dimension",
                             [](const AttentionPlan& p) { return p.plan.padded_head_dimension; })
      .def_property_readonly("query_block_rows", [](const AttentionPlan& p) { return p.plan.query_block_rows; })
      .def_property_readonly("key_block_rows", [](const AttentionPlan& p) { return p.plan.key_block_rows; })
      .def_property_readonly("key_block_columns", [](const AttentionPlan& p) { return p.plan.key_block_columns; });

  using transformer::StageKind;
  using transformer::TransformerLayerPlacement;
  using transformer::TransformerStage;
  py::enum_<StageKind>(m, "StageKind", "What one stage of a transformer layer computes.")
      .value("LayerNorm", StageKind::LayerNorm, "a layer norm on the row tiles")
      .value("Projection", StageKind::Projection, "a blocked product (q, k, v, output or a feed-forward product)")
      .value("Attention", StageKind::Attention, "scores, softmax and context of every head")
      .value("Residual", StageKind::Residual, "a residual addition on the row tiles");
  // Stages have a shared_ptr holder so they can be items of the list view bound next.
  py::class_<TransformerStage, std::shared_ptr<TransformerStage>>(m, "TransformerStage",
                                                                  "A run of consecutive phases of one layer's stage.")
      .def_readonly("kind", &TransformerStage::kind)
      .def_readonly("layer", &TransformerStage::layer)
      .def_readonly("first_phase", &TransformerStage::first_phase, "index of its first phase in schedule.phases")
      .def_readonly("phase_count", &TransformerStage::phase_count)
      .def("__repr__", &debug_form<TransformerStage>);
  bind_list<TransformerStage>(m, "TransformerStageList", "stages", "A transformer plan's stages, in phase order.");

  // Kept in a variable so the loop below can add one property per parameter.
  auto layer = py::class_<TransformerLayerPlacement, std::shared_ptr<TransformerLayerPlacement>>(
      m, "TransformerLayerPlacement",
      "Where one layer's parameters live: 64 x 64 matrix blocks, one 1 x 64 block per bias column block, the\n"
      "norms' gains and biases; a list is empty where the configuration leaves the parameter out.");
  // The member pointer is captured by value; each property returns a view into the placement, kept
  // alive by the placement's shared_ptr.
  const auto blocks = [&layer](const char* name, auto member) {
    layer.def_property_readonly(
        name, [member](const std::shared_ptr<TransformerLayerPlacement>& p) { return view(p, (*p).*member); });
  };
  using Blocks = std::vector<BlockPlacement> TransformerLayerPlacement::*;
  // Name to member table; the Blocks type holds only std::vector<BlockPlacement> members, so every
  // parameter must be stored as such a vector.
  const std::pair<const char*, Blocks> parameters[] = {{"wq", &TransformerLayerPlacement::wq},
                                                       {"wk", &TransformerLayerPlacement::wk},
                                                       {"wv", &TransformerLayerPlacement::wv},
                                                       {"wo", &TransformerLayerPlacement::wo},
                                                       {"w1", &TransformerLayerPlacement::w1},
                                                       {"w2", &TransformerLayerPlacement::w2},
                                                       {"bq", &TransformerLayerPlacement::bq},
                                                       {"bk", &TransformerLayerPlacement::bk},
                                                       {"bv", &TransformerLayerPlacement::bv},
                                                       {"bo", &TransformerLayerPlacement::bo},
                                                       {"b1", &TransformerLayerPlacement::b1},
                                                       {"b2", &TransformerLayerPlacement::b2},
                                                       {"norm1_gain", &TransformerLayerPlacement::norm1_gain},
                                                       {"norm1_bias", &TransformerLayerPlacement::norm1_bias},
                                                       {"norm2_gain", &TransformerLayerPlacement::norm2_gain},
                                                       {"norm2_bias", &TransformerLayerPlacement::norm2_bias}};
  for (const auto& [name, member] : parameters) blocks(name, member);
  bind_list<TransformerLayerPlacement>(m, "TransformerLayerPlacementList", "layers",
                                       "Each layer's parameter placements, in layer order.");

  // No shared_ptr holder: TransformerConfig values are copied in and out, as the plan's config
  // property does.
  py::class_<TransformerConfig>(m, "TransformerConfig",
                                "A transformer stack's configuration: plan_transformer's keyword arguments.")
      .def(py::init([](const py::kwargs& keywords) {
             // An unknown keyword or a missing required option raises TypeError naming
             // TransformerConfig.
             return config_from_keywords<TransformerConfig>("TransformerConfig", keywords);
           }),
           "TransformerConfig(**keywords): the keywords of plan_transformer, with its defaults.")
      .def_property_readonly(
          "arguments", [](const TransformerConfig& c) { return arguments_of(c); },
          "the keyword arguments that give this configuration")
      .def("__getattr__",
           [](const TransformerConfig& c, const std::string& name) {
             // Python calls __getattr__ only after normal lookup fails, so each option reads as an
             // attribute, e.g. config.tiles; the whole arguments dict is rebuilt on every such
             // access.
             py::dict arguments = arguments_of(c);
             if (!arguments.contains(name)) {
               throw py::attribute_error(fmt::format("TransformerConfig has no attribute '{}'", name));
             }
             return py::object(arguments[py::str(name)]);
           })
      .def(py::self == py::self)
      .def("__repr__",
           [](const TransformerConfig& c) { return fmt::format("vorn.TransformerConfig({})", options_repr(c)); });

  // Beyond the shared members, the transformer plan exposes its placements, stages and the sizes
  // the planner chose.
  bind_plan<TransformerPlan>(m, "TransformerPlan",
                             "A stack of encoder layers (plan_transformer): its schedule, stages and placements.",
                             "vornc transformer")
      .def_property_readonly(
          "input", [](const std::shared_ptr<TransformerPlan>& p) { return view(p, p->plan.input); },
          "the input's blocks (row shard x 64 columns, on the row tiles)")
      .def_property_readonly(
          "weights", [](const std::shared_ptr<TransformerPlan>& p) { return view(p, p->plan.weights); },
          "every layer's parameter placements (one entry when the weights are streamed)")
      .def_property_readonly(
          "output", [](const std::shared_ptr<TransformerPlan>& p) { return view(p, p->plan.output); },
          "the output's blocks, at the input's addresses")
      .def_property_readonly(
          "stages", [](const std::shared_ptr<TransformerPlan>& p) { return view(p, p->plan.stages); },
          "the stages of every layer, in phase order, covering every phase")
      .def_property_readonly("layers", [](const TransformerPlan& p) { return p.plan.layers; })
      .def_property_readonly(
          "layers_per_run", [](const TransformerPlan& p) { return p.plan.layers_per_run; },
          "layers one run of the schedule computes: layers, or 1 with streamed weights")
      .def_property_readonly(
          "row_block", [](const TransformerPlan& p) { return p.plan.row_block; },
          "the row shards' most rows, as chosen")
      .def_property_readonly("row_shards", [](const TransformerPlan& p) { return p.plan.row_shards; })
      .def_property_readonly(
          "attention_tasks", [](const TransformerPlan& p) { return p.plan.attention_tasks; },
          "tasks of one attention stage")
      .def_property_readonly(
          "config", [](const TransformerPlan& p) { return p.config; }, "the TransformerConfig it was planned from");
}

// --- Functions ------------------------------------------------------------------

// The Python class of each workload's plans.
constexpr const char* plan_class(std::type_identity<BlockedGemmConfig>) { return "GemmPlan"; }
// Overloads chosen by type_identity; a configuration without one fails to compile in
// bind_table_planner.
constexpr const char* plan_class(std::type_identity<mlp::BlockedMlpConfig>) { return "MlpPlan"; }
constexpr const char* plan_class(std::type_identity<attention::FlashAttentionConfig>) { return "AttentionPlan"; }
constexpr const char* plan_class(std::type_identity<TransformerConfig>) { return "TransformerPlan"; }

// What a configuration read from keywords needs before it is planned: a
// blocked product tunes its row block when it is 'auto' (left out, or given
// as the word; a given 0 is the planner's to refuse).
template <typename Config>
void prepare(Config& config, const py::kwargs& keywords) {
  // Only configurations with a row_block_dimension (the blocked product and the MLP) are tuned;
  // any other passes through unchanged.
  if constexpr (requires { config.row_block_dimension; }) {
    // A non-string row_block is kept as given, 0 included, and the planner judges it. Tuning runs
    // only when row_block was left out or given as a word, which read_option has already
    // converted.
    if (keywords.contains("row_block") && !py::isinstance<py::str>(keywords["row_block"])) return;
    // Every other setting known to be right before the row block is tuned,
    // so that a refusal names its cause.
    const auto checked = [&] {
      // A configuration with rows is checked as a GEMM, any other as an MLP.
      if constexpr (requires { config.rows; }) {
        return check_gemm_config(config);
      } else {
        return mlp::check_mlp_config(config);
      }
    }();
    // The other settings are checked before tuning, so a bad setting is reported as itself and not
    // as "no row block fits".
    if (!checked) raise_compile_error(checked.error());
    config.row_block_dimension = 0;
    const auto tuned = vorn_workloads::with_tuned_row_block(config);
    if (!tuned) {
      // The MLP's batch and width stand in the message where a GEMM has rows and columns.
      const auto [rows, columns] = [&] {
        if constexpr (requires { config.rows; }) {
          return std::pair{config.rows, config.columns};
        } else {
          return std::pair{config.batch, config.width};
        }
      }();
      // The message ends by asking for an explicit row_block=N, the one input that skips tuning.
      raise_compile_error(CompileError::graph(fmt::format(
          "no row block fits rows {}, inner block {}, columns {}, block {} on {} tiles ({}); give row_block=N", rows,
          config.inner_block_dimension, columns, config.block_dimension, config.tile_count,
          type_text(config.data_type))));
    }
    // The tuned configuration replaces the read one, so the plan's arguments show the chosen row
    // block.
    config = *tuned;
  }
}

// The Python class of a table entry's plans.
template <typename Entry>
using PlannedOf = Planned<typename Entry::config_type, typename Entry::plan_type>;

// Binds plan_NAME for a workload of the table whose configuration declares
// its options: the options are its keyword arguments, and its docstring
// (signature and one line per argument) is written from them.
template <typename Entry>
void bind_table_planner(py::module_& m, const Entry& entry) {
  using Config = typename Entry::config_type;
  // For example, an entry named gemm gives function plan_gemm and a docstring signature ending "->
  // vorn.GemmPlan".
  const std::string function = fmt::format("plan_{}", entry.name);
  const std::string class_name = plan_class(std::type_identity<Config>{});
  std::string doc = options_signature<Config>(function, fmt::format("vorn.{}", class_name));
  doc += fmt::format("\n\nThe planner of `vornc {}`: {}.\n\n", entry.name, entry.description);
  vorn_support::options_of<Config>.each([&](const auto& option) {
    std::string words;
    using Value = typename std::remove_cvref_t<decltype(option)>::value_type;
    // Words are listed only for non-numeric options; a numeric option with words already shows
    // "int | str" in the signature.
    if (option.value_words.size() != 0 && !vorn_support::is_number_option<Value>) {
      words = fmt::format(" ({})", option.words_text());
    }
    doc += fmt::format("{}: {}{}.\n", option.keyword(), option.help, words);
  });
  doc += fmt::format(
      "\nEvery argument is a keyword. Returns a {}. Raises TypeError for an unknown keyword or a value of the\n"
      "wrong kind, ValueError for a value that does not fit its field or is no allowed word, and CompileError\n"
      "when the planner refuses the configuration. The GIL is released while planning.",
      class_name);
  // The keywords are read from **kwargs: the signature is the docstring's
  // first line, written above from the same options.
  py::options options;
  // Otherwise pybind11 would prepend its own (**kwargs) signature above the one written from the
  // options. py::options restores the setting when it goes out of scope at the end of this
  // function.
  options.disable_function_signatures();
  m.def(
      function.c_str(),
      [entry, function](const py::kwargs& keywords) {
        // The entry and function name are captured by value because the lambda outlives this call.
        Config config = config_from_keywords<Config>(function, keywords);
        prepare(config, keywords);
        // Only the planner runs without the GIL; reading keywords and tuning happen while it is
        // held.
        auto plan = without_gil([&] { return entry.plan(config); });
        // unwrap raises on a refusal; the config kept here is the tuned one, which the plan's
        // arguments report.
        return own(PlannedOf<Entry>{config, unwrap(std::move(plan))});
      },
      doc.c_str());
}

// Each size goes through number, which raises ValueError naming the argument when it does not fit
// uint64_t.
EncoderConfig encoder_config(const py::int_& sequence, const py::int_& hidden, const py::int_& heads,
                             const py::int_& feed_forward) {
  EncoderConfig config;
  config.sequence = number<std::uint64_t>("sequence", sequence);
  config.hidden = number<std::uint64_t>("hidden", hidden);
  config.heads = number<std::uint64_t>("heads", heads);
  config.feed_forward = number<std::uint64_t>("feed_forward", feed_forward);
  return config;
}

using Arena = std::pair<py::int_, py::int_>;

std::shared_ptr<Schedule> compile_encoder(const py::int_& sequence, const py::int_& hidden, const py::int_& heads,
                                          const py::int_& feed_forward, const py::int_& tiles,
                                          const py::int_& exchange_base, const py::int_& exchange_limit,
                                          const std::optional<std::vector<Arena>>& arenas) {
  const EncoderConfig config = encoder_config(sequence, hidden, heads, feed_forward);
  CompilerOptions options = CompilerOptions::default_options();
  options.tile_count = number<std::uint16_t>("tiles", tiles);
  options.exchange_base = number<std::uint32_t>("exchange_base", exchange_base);
  options.exchange_limit = number<std::uint32_t>("exchange_limit", exchange_limit);
  // None keeps the default arenas; a given list, even an empty one, replaces them entirely.
  if (arenas) {
    options.data_arenas.clear();
    for (const auto& [base, limit] : *arenas) {
      options.data_arenas.push_back({number<std::uint32_t>("arenas", base), number<std::uint32_t>("arenas", limit)});
    }
  }
  // A graph error returns early as the same unexpected value, so unwrap raises it just as it would
  // a compile error.
  auto schedule = without_gil([&]() -> Result<Schedule> {
    auto graph = encoder_graph(config);
    if (!graph) return std::unexpected(graph.error());
    return compile(*graph, options);
  });
  return own(unwrap(std::move(schedule)));
}

std::vector<float> reference(const py::int_& sequence, const py::int_& hidden, const py::int_& heads,
                             const py::int_& feed_forward, const std::optional<std::vector<double>>& input) {
  const EncoderConfig config = encoder_config(sequence, hidden, heads, feed_forward);
  std::vector<float> values;
  if (input) {
    values.reserve(input->size());
    // Each value is narrowed to float; one that overflows, e.g. 1e39 becoming inf, or is NaN, is
    // refused with its index.
    for (std::size_t i = 0; i < input->size(); ++i) {
      const auto narrowed = static_cast<float>((*input)[i]);
      if (!std::isfinite(narrowed)) {
        throw py::value_error(fmt::format("input[{}]: {} is not a finite 32-bit float", i, (*input)[i]));
      }
      values.push_back(narrowed);
    }
  } else {
    // The default input of `vornc reference`: value i is (i - 9) / 16.
    if (config.hidden != 0 && config.sequence > values.max_size() / config.hidden) {
      throw py::value_error(
          fmt::format("sequence {} x hidden {} values do not fit in memory", config.sequence, config.hidden));
    }
    const std::uint64_t count = config.sequence * config.hidden;
    values.reserve(static_cast<std::size_t>(count));
    // For example, i = 0 gives -0.5625, i = 9 gives 0 and i = 25 gives 1.
    for (std::uint64_t i = 0; i < count; ++i) values.push_back((static_cast<float>(i) - 9.0f) / 16.0f);
  }
  // The deterministic weights are built inside the lambda so that work also runs without the GIL.
  auto output = without_gil([&] {
    const EncoderWeights weights = EncoderWeights::deterministic(config);
    return encoder_reference(config, values, weights);
  });
  return unwrap(std::move(output));
}

void bind_functions(py::module_& m) {
  // Only workloads whose configuration has options get a plan_NAME; the others are skipped at
  // compile time.
  vorn_workloads::for_each_workload([&](const auto& entry) {
    using Config = typename std::remove_cvref_t<decltype(entry)>::config_type;
    if constexpr (vorn_support::HasOptions<Config>) bind_table_planner(m, entry);
  });

  // arg_v gives the address defaults a hexadecimal display text in the signature.
  m.def("compile_encoder", &compile_encoder, py::arg("sequence") = 32, py::arg("hidden") = 64, py::arg("heads") = 4,
        py::arg("feed_forward") = 256, py::arg("tiles") = 64, py::arg_v("exchange_base", 0x50000, "0x50000"),
        py::arg_v("exchange_limit", 0x58000, "0x58000"), py::arg("arenas") = py::none(),
        R"(Compiles the transformer encoder layer's graph into a schedule (vornc encoder).

sequence: token rows.
hidden: model width.
heads: attention heads.
feed_forward: feed-forward width.
tiles: tiles to compile for.
exchange_base, exchange_limit: the exchange staging window.
arenas: data arenas as (base, limit) pairs; None for the defaults
    [(0x58000, 0x80000), (0x88000, 0xe0000)].

Returns a Schedule. Raises ValueError for an argument that does not fit its
field, and CompileError when the graph or the options are rejected.
The GIL is released while compiling.)");

  m.def(
      "choose_gemm_row_block",
      [](const py::int_& rows, const py::int_& inner_block, const py::int_& columns, const py::int_& block,
         const py::int_& tiles, const std::string& type) {
        // Each size must fit uint16_t and type must be f32 or f16, or a ValueError is raised
        // before choosing.
        return choose_gemm_row_block_for(
            number<std::uint16_t>("rows", rows), number<std::uint16_t>("inner_block", inner_block),
            number<std::uint16_t>("columns", columns), number<std::uint16_t>("block", block),
            number<std::uint16_t>("tiles", tiles), data_type(type));
      },
      py::arg("rows"), py::arg("inner_block"), py::arg("columns"), py::arg("block") = 64, py::arg("tiles") = 1472,
      py::arg("type") = "f32",
      R"(The row block plan_gemm(row_block='auto') uses (vornc tune, "chosen").

The candidate with the smallest (waves x largest shard rows, waves, unused
tiles), the smallest on a tie; None when there is no candidate.)");

  m.def(
      "gemm_row_block_candidates",
      [](const py::int_& rows, const py::int_& inner_block, const py::int_& columns, const py::int_& block,
         const py::int_& tiles, const std::string& type) {
        return gemm_row_block_candidates_for(
            number<std::uint16_t>("rows", rows), number<std::uint16_t>("inner_block", inner_block),
            number<std::uint16_t>("columns", columns), number<std::uint16_t>("block", block),
            number<std::uint16_t>("tiles", tiles), data_type(type));
      },
      py::arg("rows"), py::arg("inner_block"), py::arg("columns"), py::arg("block") = 64, py::arg("tiles") = 1472,
      py::arg("type") = "f32",
      R"(Every feasible row block with a distinct row-shard count, ascending (vornc tune, "candidates").

Empty when a size is 0, columns is not a multiple of block, or no row block
fits one exchange transfer and the accumulator region.)");

  m.def("encoder_reference", &reference, py::arg("sequence") = 4, py::arg("hidden") = 8, py::arg("heads") = 2,
        py::arg("feed_forward") = 16, py::arg("input") = py::none(),
        R"(Computes the encoder layer in plain 32-bit float (vornc reference).

sequence, hidden, heads, feed_forward: the encoder's shape.
input: sequence x hidden numbers, row-major (any sequence of numbers); None
    for the default input, value i = (i - 9) / 16.

Returns the output as a list of sequence x hidden floats, with the
deterministic weights. Raises ValueError for an input value that is not a
finite 32-bit float, and CompileError for a rejected shape or an input of the
wrong length. The GIL is released while computing.)");
}

}  // namespace

// Shared with vorn.import_onnx: plans with the GIL released, then owns config and plan together so
// views can hold the result alive.
std::shared_ptr<TransformerPlan> plan_transformer(const TransformerConfig& config) {
  auto plan = without_gil([&] { return vorn_workloads::TRANSFORMER.plan(config); });
  return own(TransformerPlan{config, unwrap(std::move(plan))});
}

// Accepts either a configuration or a plan; a plan yields a copy of the config it was planned
// from, and anything else raises TypeError.
TransformerConfig transformer_config_of(const py::handle& config_or_plan) {
  if (py::isinstance<TransformerConfig>(config_or_plan)) return config_or_plan.cast<TransformerConfig>();
  if (py::isinstance<TransformerPlan>(config_or_plan)) return config_or_plan.cast<const TransformerPlan&>().config;
  throw py::type_error(
      fmt::format("{} is neither a TransformerConfig nor a TransformerPlan", std::string(py::repr(config_or_plan))));
}

// The classes are bound first, then the functions.
void bind_planners(py::module_& m) {
  bind_plan_classes(m);
  bind_functions(m);
}

}  // namespace vorn_python
