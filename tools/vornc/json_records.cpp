#include "json_records.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>

namespace vornc {

using namespace vorn_compiler;

// --- Writing ----------------------------------------------------------------

namespace {

template <typename T>
Json json_list(const std::vector<T>& values) {
  Json list = Json::array();
  for (const T& value : values) list.push_back(json_of(value));
  return list;
}

template <typename T>
Json json_numbers(const std::vector<T>& values) {
  Json list = Json::array();
  for (const T& value : values) list.push_back(value);
  return list;
}

Json json_ids(const std::vector<TensorId>& ids) {
  Json list = Json::array();
  for (const TensorId& id : ids) list.push_back(id.value);
  return list;
}

const char* sharding_name(Sharding sharding) {
  switch (sharding) {
    case Sharding::Replicated: return "Replicated";
    case Sharding::Rows: return "Rows";
    case Sharding::Columns: return "Columns";
    case Sharding::Heads: return "Heads";
  }
  return "Replicated";
}

}  // namespace

Json json_of(Sharding sharding) { return sharding_name(sharding); }

Json json_of(const Layout& layout) {
  Json j = Json::object();
  j["tensor"] = layout.tensor.value;
  j["tiles"] = json_numbers(layout.tiles);
  j["sharding"] = json_of(layout.sharding);
  j["alignment"] = layout.alignment;
  return j;
}

Json json_of(const SpecializationKey& key) {
  Json j = Json::object();
  j["operation"] = key.operation;
  j["shape"] = json_numbers(key.shape);
  j["worker_count"] = key.worker_count;
  j["role"] = key.role;
  j["alignment"] = key.alignment;
  return j;
}

namespace {
Json json_metadata(const TextMap& metadata) {
  // The map orders its keys byte-wise, which is the order the object keeps.
  Json j = Json::object();
  for (const auto& [key, value] : metadata) j[std::string(key)] = value;
  return j;
}
}  // namespace

Json json_of(const KernelCommand& command) {
  Json j = Json::object();
  j["tile"] = command.tile;
  j["output"] = command.output.value;
  j["inputs"] = json_ids(command.inputs);
  j["arguments"] = json_numbers(command.arguments);
  j["specialization"] = json_of(command.specialization);
  j["metadata"] = json_metadata(command.metadata);
  return j;
}

Json json_of(const Transfer& transfer) {
  Json j = Json::object();
  j["source_tile"] = transfer.source_tile;
  j["destination_tile"] = transfer.destination_tile;
  j["tensor"] = transfer.tensor.value;
  j["bytes"] = transfer.bytes;
  return j;
}

Json json_of(const Phase& phase) {
  Json j = Json::object();
  if (const auto* compute = phase.compute()) {
    j["type"] = "Compute";
    j["op"] = compute->op.value;
    j["commands"] = json_list(compute->commands);
  } else {
    j["type"] = "Exchange";
    j["transfers"] = json_list(phase.exchange()->transfers);
  }
  return j;
}

Json json_of(const AllocationKind& kind) {
  Json j = Json::object();
  if (const auto* staging = kind.staging()) {
    j["type"] = "ExchangeStaging";
    j["phase"] = staging->phase;
  } else {
    j["type"] = "Home";
  }
  return j;
}

Json json_of(const Allocation& allocation) {
  Json j = Json::object();
  j["tensor"] = allocation.tensor.value;
  j["tile"] = allocation.tile;
  j["address"] = allocation.address;
  j["size"] = allocation.size;
  j["live_from"] = allocation.live_from;
  j["live_until"] = allocation.live_until;
  j["kind"] = json_of(allocation.kind);
  return j;
}

Json json_of(const vorn_exchange::ExchangeRow& row) {
  Json list = Json::array();
  for (std::uint32_t word : row) list.push_back(word);
  return list;
}

Json json_of(const vorn_exchange::Plan& plan) {
  Json j = Json::object();
  j["sender"] = json_of(plan.sender);
  j["receiver"] = json_of(plan.receiver);
  return j;
}

Json json_of(const vorn_exchange::MulticastPlan& plan) {
  Json j = Json::object();
  j["sender"] = json_of(plan.sender);
  j["receivers"] = json_list(plan.receivers);
  return j;
}

Json json_of(ExchangeAddressing addressing) {
  return addressing == ExchangeAddressing::Absolute ? "Absolute" : "Relative";
}

Json json_of(const ExchangeCost& cost) {
  Json j = Json::object();
  j["launches"] = cost.launches;
  j["estimated_cycles"] = cost.estimated_cycles;
  j["payload_words"] = cost.payload_words;
  return j;
}

Json json_of(const LoweredExchangeGroup& group) {
  Json j = Json::object();
  j["source_tile"] = group.source_tile;
  j["destination_tiles"] = json_numbers(group.destination_tiles);
  j["tensor"] = group.tensor.value;
  j["bytes"] = group.bytes;
  j["addressing"] = json_of(group.addressing);
  j["sender"] = json_of(group.sender);
  j["receivers"] = json_list(group.receivers);
  return j;
}

Json json_of(const LoweredExchangeEpoch& epoch) {
  Json j = Json::object();
  j["groups"] = json_list(epoch.groups);
  Json rows = Json::array();
  for (const auto& [tile, program] : epoch.tile_rows) rows.push_back(Json::array({tile, json_numbers(program)}));
  j["tile_rows"] = std::move(rows);
  j["cost"] = json_of(epoch.cost);
  return j;
}

Json json_of(const LoweredExchangePhase& phase) {
  Json j = Json::object();
  j["phase"] = phase.phase;
  j["epochs"] = json_list(phase.epochs);
  j["cost"] = json_of(phase.cost);
  return j;
}

Json json_of(const LoweredComputeCommand& command) {
  Json j = Json::object();
  j["op"] = command.op.value;
  j["phase"] = command.phase;
  j["output"] = command.output.value;
  j["inputs"] = json_ids(command.inputs);
  j["output_address"] = command.output_address;
  j["input_addresses"] = json_numbers(command.input_addresses);
  j["arguments"] = json_numbers(command.arguments);
  j["specialization"] = json_of(command.specialization);
  j["metadata"] = json_metadata(command.metadata);
  return j;
}

Json json_of(const LoweredTileStep& step) {
  Json j = Json::object();
  if (const auto* exchange = step.exchange()) {
    j["type"] = "Exchange";
    j["phase"] = exchange->phase;
    j["epoch"] = exchange->epoch;
    j["row"] = json_numbers(exchange->row);
  } else if (const auto* compute = step.compute()) {
    j["type"] = "Compute";
    j["command"] = json_of(compute->command);
  } else {
    const auto* idle = step.idle_compute();
    j["type"] = "IdleCompute";
    j["op"] = idle->op.value;
    j["phase"] = idle->phase;
  }
  return j;
}

Json json_of(const LoweredTileProgram& program) {
  Json j = Json::object();
  j["tile"] = program.tile;
  j["steps"] = json_list(program.steps);
  return j;
}

Json json_of(const BlockPlacement& block) {
  Json j = Json::object();
  j["tensor"] = block.tensor.value;
  j["tile"] = block.tile;
  j["address"] = block.address;
  j["block_row"] = block.block_row;
  j["block_column"] = block.block_column;
  j["row_start"] = block.row_start;
  j["rows"] = block.rows;
  j["column_start"] = block.column_start;
  j["columns"] = block.columns;
  return j;
}

Json json_of(const std::vector<BlockPlacement>& blocks) { return json_list(blocks); }

Json json_of(const attention::AttentionTaskPlacement& task) {
  Json j = Json::object();
  j["batch"] = task.batch;
  j["head"] = task.head;
  j["query_row_start"] = task.query_row_start;
  j["query_rows"] = task.query_rows;
  j["tile"] = task.tile;
  j["query"] = task.query.value;
  j["accumulator"] = task.accumulator.value;
  j["scores"] = task.scores.value;
  j["weights"] = task.weights.value;
  j["output"] = task.output.value;
  j["query_address"] = task.query_address;
  j["accumulator_address"] = task.accumulator_address;
  j["scores_address"] = task.scores_address;
  j["weights_address"] = task.weights_address;
  j["output_address"] = task.output_address;
  return j;
}

Json json_of(const attention::AttentionKeyValuePlacement& key_value) {
  Json j = Json::object();
  j["batch"] = key_value.batch;
  j["head"] = key_value.head;
  j["key_row_start"] = key_value.key_row_start;
  j["key_rows"] = key_value.key_rows;
  j["tile"] = key_value.tile;
  j["key_tensor"] = key_value.key_tensor.value;
  j["value_tensor"] = key_value.value_tensor.value;
  j["key_address"] = key_value.key_address;
  j["value_address"] = key_value.value_address;
  j["matrix_size"] = key_value.matrix_size;
  return j;
}

Json json_of_float(float value) {
  // {fmt} prints the shortest decimal that reads back as this float; stored
  // as the double nearest that decimal, it is printed with the same digits.
  const std::string text = fmt::format("{}", value);
  return Json(std::strtod(text.c_str(), nullptr));
}

void write_json(Output& out, const Json& value) { out.write(value.dump()); }

void write_schedule(Output& out, const Schedule& schedule) {
  out.write("{\"layouts\":");
  write_list(out, schedule.layouts);
  out.write(",\"phases\":");
  write_list(out, schedule.phases);
  out.write(",\"allocations\":");
  write_list(out, schedule.allocations);
  out.write(fmt::format(",\"tile_count\":{},\"peak_sram\":[", schedule.tile_count));
  bool first = true;
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    out.write(fmt::format("{}[{},{}]", first ? "" : ",", tile, bytes));
    first = false;
  }
  out.write("]}");
}

void write_plan(Output& out, const attention::FlashAttentionPlan& plan) {
  out.write("{\"schedule\":");
  write_schedule(out, plan.schedule);
  out.write(",\"tasks\":");
  write_list(out, plan.tasks);
  out.write(",\"key_values\":");
  write_list(out, plan.key_values);
  out.write(fmt::format(
      ",\"head_dimension\":{},\"padded_head_dimension\":{},\"query_block_rows\":{},\"key_block_rows\":{},"
      "\"key_block_columns\":{}}}",
      plan.head_dimension, plan.padded_head_dimension, plan.query_block_rows, plan.key_block_rows,
      plan.key_block_columns));
}

void write_plan(Output& out, const BlockedGemmPlan& plan) {
  out.write("{\"schedule\":");
  write_schedule(out, plan.schedule);
  out.write(",\"left\":");
  write_list(out, plan.left);
  out.write(",\"right\":");
  write_list(out, plan.right);
  out.write(",\"output\":");
  write_list(out, plan.output);
  out.write('}');
}

void write_plan(Output& out, const mlp::BlockedMlpPlan& plan) {
  out.write("{\"schedule\":");
  write_schedule(out, plan.schedule);
  out.write(",\"input\":");
  write_list(out, plan.input);
  out.write(",\"weights\":");
  write_list(out, plan.weights);
  out.write(",\"output\":");
  write_list(out, plan.output);
  out.write('}');
}

// --- Reading ----------------------------------------------------------------

namespace {

// Where a value sits in the document, rendered only when an error names it.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;

  [[nodiscard]] Path field(std::string_view name) const { return Path{this, name, 0, false}; }
  [[nodiscard]] Path at(std::size_t i) const { return Path{this, {}, i, true}; }

  [[nodiscard]] std::string render() const {
    std::vector<const Path*> chain;
    for (const Path* p = this; p != nullptr && (p->parent != nullptr); p = p->parent) chain.push_back(p);
    std::string text;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const Path& p = **it;
      if (p.is_index) {
        text += fmt::format("[{}]", p.index);
      } else {
        if (!text.empty()) text += '.';
        text += p.key;
      }
    }
    return text.empty() ? std::string("the document") : text;
  }
};

struct ReadFailure {
  std::string message;
};

[[noreturn]] void fail(const Path& path, const std::string& message) {
  throw ReadFailure{path.render() + ": " + message};
}

std::string_view type_name(const Json& j) {
  if (j.is_null()) return "null";
  if (j.is_boolean()) return "a boolean";
  if (j.is_number_unsigned()) return "an unsigned integer";
  if (j.is_number_integer()) return "a negative integer";
  if (j.is_number_float()) return "a fractional number";
  if (j.is_string()) return "a text";
  if (j.is_array()) return "a list";
  if (j.is_object()) return "an object";
  return "an unknown value";
}

template <std::unsigned_integral T>
T read_uint(const Json& j, const Path& path) {
  if (!j.is_number_unsigned()) {
    if (j.is_number_float()) {
      // Integers beyond 64 bits are read as floats by the parser.
      fail(path, fmt::format("expected an unsigned integer, found {}", j.dump()));
    }
    if (j.is_number_integer()) fail(path, fmt::format("expected an unsigned integer, found {}", j.dump()));
    fail(path, fmt::format("expected an unsigned integer, found {}", type_name(j)));
  }
  const auto value = j.get<std::uint64_t>();
  if (value > std::numeric_limits<T>::max()) {
    fail(path, fmt::format("{} does not fit {} bits", value, std::numeric_limits<T>::digits));
  }
  return static_cast<T>(value);
}

// The text held by `j`, which must be a string.
const std::string& text_of(const Json& j, const Path& path) {
  if (!j.is_string()) fail(path, fmt::format("expected a text, found {}", type_name(j)));
  return j.get_ref<const std::string&>();
}

std::string read_string(const Json& j, const Path& path) { return text_of(j, path); }

const Json& expect_array(const Json& j, const Path& path) {
  if (!j.is_array()) fail(path, fmt::format("expected a list, found {}", type_name(j)));
  return j;
}

template <typename F>
auto read_list(const Json& j, const Path& path, F&& read_element) {
  expect_array(j, path);
  std::vector<decltype(read_element(j, path))> values;
  values.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) values.push_back(read_element(j[i], path.at(i)));
  return values;
}

template <std::unsigned_integral T>
std::vector<T> read_uint_list(const Json& j, const Path& path) {
  return read_list(j, path, [](const Json& e, const Path& p) { return read_uint<T>(e, p); });
}

TensorId read_tensor(const Json& j, const Path& path) { return TensorId{read_uint<std::uint64_t>(j, path)}; }

std::vector<TensorId> read_tensor_list(const Json& j, const Path& path) {
  return read_list(j, path, [](const Json& e, const Path& p) { return read_tensor(e, p); });
}

// Checks that `j` is an object holding exactly the fields `names` (in any
// order).
void expect_fields(const Json& j, const Path& path, std::initializer_list<std::string_view> names) {
  if (!j.is_object()) fail(path, fmt::format("expected an object, found {}", type_name(j)));
  for (const auto& [key, value] : j.items()) {
    bool known = false;
    for (std::string_view name : names) known = known || key == name;
    if (!known) fail(path, fmt::format("unknown field \"{}\"", key));
  }
  for (std::string_view name : names) {
    if (!j.contains(std::string(name))) fail(path, fmt::format("missing field \"{}\"", name));
  }
}

// The variant name of a variant record ("type"), checked against `variants`.
std::string read_variant_type(const Json& j, const Path& path, std::initializer_list<std::string_view> variants) {
  if (!j.is_object()) fail(path, fmt::format("expected an object, found {}", type_name(j)));
  if (!j.contains("type")) fail(path, "missing field \"type\"");
  std::string type = read_string(j["type"], path.field("type"));
  for (std::string_view variant : variants) {
    if (type == variant) return type;
  }
  std::string expected;
  for (std::string_view variant : variants) {
    expected += expected.empty() ? "" : ", ";
    expected += fmt::format("\"{}\"", variant);
  }
  fail(path.field("type"), fmt::format("unknown variant \"{}\" (expected one of {})", type, expected));
}

Sharding read_sharding(const Json& j, const Path& path) {
  const std::string name = read_string(j, path);
  for (Sharding s : {Sharding::Replicated, Sharding::Rows, Sharding::Columns, Sharding::Heads}) {
    if (name == sharding_name(s)) return s;
  }
  fail(path, fmt::format("unknown variant \"{}\" (expected one of \"Replicated\", \"Rows\", \"Columns\", \"Heads\")",
                         name));
}

Layout read_layout(const Json& j, const Path& path) {
  expect_fields(j, path, {"tensor", "tiles", "sharding", "alignment"});
  Layout layout;
  layout.tensor = read_tensor(j["tensor"], path.field("tensor"));
  layout.tiles = read_uint_list<std::uint16_t>(j["tiles"], path.field("tiles"));
  layout.sharding = read_sharding(j["sharding"], path.field("sharding"));
  layout.alignment = read_uint<std::uint32_t>(j["alignment"], path.field("alignment"));
  return layout;
}

SpecializationKey read_specialization(const Json& j, const Path& path) {
  expect_fields(j, path, {"operation", "shape", "worker_count", "role", "alignment"});
  SpecializationKey key;
  key.operation = read_string(j["operation"], path.field("operation"));
  key.shape = read_uint_list<std::uint64_t>(j["shape"], path.field("shape"));
  key.worker_count = read_uint<std::uint8_t>(j["worker_count"], path.field("worker_count"));
  key.role = read_string(j["role"], path.field("role"));
  key.alignment = read_uint<std::uint32_t>(j["alignment"], path.field("alignment"));
  return key;
}

TextMap read_metadata(const Json& j, const Path& path) {
  if (!j.is_object()) fail(path, fmt::format("expected an object, found {}", type_name(j)));
  // Views into the document, which outlives the map's construction.
  std::vector<TextMap::value_type> entries;
  entries.reserve(j.size());
  for (const auto& [key, value] : j.items()) entries.emplace_back(key, text_of(value, path.field(key)));
  return TextMap(entries);
}

KernelCommand read_command(const Json& j, const Path& path) {
  expect_fields(j, path, {"tile", "output", "inputs", "arguments", "specialization", "metadata"});
  KernelCommand command;
  command.tile = read_uint<std::uint16_t>(j["tile"], path.field("tile"));
  command.output = read_tensor(j["output"], path.field("output"));
  command.inputs = read_tensor_list(j["inputs"], path.field("inputs"));
  command.arguments = read_uint_list<std::uint32_t>(j["arguments"], path.field("arguments"));
  command.specialization = read_specialization(j["specialization"], path.field("specialization"));
  command.metadata = read_metadata(j["metadata"], path.field("metadata"));
  return command;
}

Transfer read_transfer(const Json& j, const Path& path) {
  expect_fields(j, path, {"source_tile", "destination_tile", "tensor", "bytes"});
  Transfer transfer;
  transfer.source_tile = read_uint<std::uint16_t>(j["source_tile"], path.field("source_tile"));
  transfer.destination_tile = read_uint<std::uint16_t>(j["destination_tile"], path.field("destination_tile"));
  transfer.tensor = read_tensor(j["tensor"], path.field("tensor"));
  transfer.bytes = read_uint<std::uint32_t>(j["bytes"], path.field("bytes"));
  return transfer;
}

Phase read_phase(const Json& j, const Path& path) {
  const std::string type = read_variant_type(j, path, {"Compute", "Exchange"});
  if (type == "Compute") {
    expect_fields(j, path, {"type", "op", "commands"});
    Phase::Compute compute;
    compute.op = OpId{read_uint<std::uint64_t>(j["op"], path.field("op"))};
    compute.commands = read_list(j["commands"], path.field("commands"), read_command);
    return Phase{std::move(compute)};
  }
  expect_fields(j, path, {"type", "transfers"});
  Phase::Exchange exchange;
  exchange.transfers = read_list(j["transfers"], path.field("transfers"), read_transfer);
  return Phase{std::move(exchange)};
}

AllocationKind read_allocation_kind(const Json& j, const Path& path) {
  const std::string type = read_variant_type(j, path, {"Home", "ExchangeStaging"});
  if (type == "Home") {
    expect_fields(j, path, {"type"});
    return AllocationKind{AllocationKind::Home{}};
  }
  expect_fields(j, path, {"type", "phase"});
  return AllocationKind{AllocationKind::ExchangeStaging{read_uint<std::uint64_t>(j["phase"], path.field("phase"))}};
}

Allocation read_allocation(const Json& j, const Path& path) {
  expect_fields(j, path, {"tensor", "tile", "address", "size", "live_from", "live_until", "kind"});
  Allocation allocation;
  allocation.tensor = read_tensor(j["tensor"], path.field("tensor"));
  allocation.tile = read_uint<std::uint16_t>(j["tile"], path.field("tile"));
  allocation.address = read_uint<std::uint32_t>(j["address"], path.field("address"));
  allocation.size = read_uint<std::uint32_t>(j["size"], path.field("size"));
  allocation.live_from = read_uint<std::uint64_t>(j["live_from"], path.field("live_from"));
  allocation.live_until = read_uint<std::uint64_t>(j["live_until"], path.field("live_until"));
  allocation.kind = read_allocation_kind(j["kind"], path.field("kind"));
  return allocation;
}

// A map keyed by an integer: [[key, value], ...] with strictly ascending keys.
template <std::unsigned_integral K, std::unsigned_integral V>
std::map<K, V> read_integer_map(const Json& j, const Path& path) {
  expect_array(j, path);
  std::map<K, V> map;
  for (std::size_t i = 0; i < j.size(); ++i) {
    const Path entry = path.at(i);
    const Json& pair = j[i];
    if (!pair.is_array() || pair.size() != 2) fail(entry, "expected a [key, value] pair");
    const K key = read_uint<K>(pair[0], entry.at(0));
    const V value = read_uint<V>(pair[1], entry.at(1));
    if (!map.empty() && key <= map.rbegin()->first) {
      fail(entry.at(0), fmt::format("key {} repeats or is out of ascending order", key));
    }
    map.emplace_hint(map.end(), key, value);
  }
  return map;
}

Schedule read_schedule_object(const Json& j, const Path& path) {
  expect_fields(j, path, {"layouts", "phases", "allocations", "tile_count", "peak_sram"});
  Schedule schedule;
  schedule.layouts = read_list(j["layouts"], path.field("layouts"), read_layout);
  schedule.phases = read_list(j["phases"], path.field("phases"), read_phase);
  schedule.allocations = read_list(j["allocations"], path.field("allocations"), read_allocation);
  schedule.tile_count = read_uint<std::uint16_t>(j["tile_count"], path.field("tile_count"));
  schedule.peak_sram = read_integer_map<std::uint16_t, std::uint32_t>(j["peak_sram"], path.field("peak_sram"));
  return schedule;
}

vorn_exchange::ExchangeRow read_row(const Json& j, const Path& path) {
  expect_array(j, path);
  if (j.size() != vorn_exchange::EXCHANGE_ROW_WORDS) {
    fail(path, fmt::format("expected {} words, found {}", vorn_exchange::EXCHANGE_ROW_WORDS, j.size()));
  }
  vorn_exchange::ExchangeRow row{};
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = read_uint<std::uint32_t>(j[i], path.at(i));
  return row;
}

ExchangeCost read_cost(const Json& j, const Path& path) {
  expect_fields(j, path, {"launches", "estimated_cycles", "payload_words"});
  ExchangeCost cost;
  cost.launches = read_uint<std::uint32_t>(j["launches"], path.field("launches"));
  cost.estimated_cycles = read_uint<std::uint64_t>(j["estimated_cycles"], path.field("estimated_cycles"));
  cost.payload_words = read_uint<std::uint64_t>(j["payload_words"], path.field("payload_words"));
  return cost;
}

LoweredExchangeGroup read_group(const Json& j, const Path& path) {
  expect_fields(j, path, {"source_tile", "destination_tiles", "tensor", "bytes", "addressing", "sender", "receivers"});
  LoweredExchangeGroup group;
  group.source_tile = read_uint<std::uint16_t>(j["source_tile"], path.field("source_tile"));
  group.destination_tiles = read_uint_list<std::uint16_t>(j["destination_tiles"], path.field("destination_tiles"));
  group.tensor = read_tensor(j["tensor"], path.field("tensor"));
  group.bytes = read_uint<std::uint32_t>(j["bytes"], path.field("bytes"));
  const std::string& addressing = text_of(j["addressing"], path.field("addressing"));
  if (addressing != "Absolute" && addressing != "Relative") {
    fail(path.field("addressing"), fmt::format("\"{}\" is neither Absolute nor Relative", addressing));
  }
  group.addressing = addressing == "Absolute" ? ExchangeAddressing::Absolute : ExchangeAddressing::Relative;
  group.sender = read_row(j["sender"], path.field("sender"));
  group.receivers = read_list(j["receivers"], path.field("receivers"), read_row);
  return group;
}

LoweredExchangeEpoch read_epoch(const Json& j, const Path& path) {
  expect_fields(j, path, {"groups", "tile_rows", "cost"});
  LoweredExchangeEpoch epoch;
  epoch.groups = read_list(j["groups"], path.field("groups"), read_group);
  const Path rows = path.field("tile_rows");
  expect_array(j["tile_rows"], rows);
  for (std::size_t i = 0; i < j["tile_rows"].size(); ++i) {
    const Path entry = rows.at(i);
    const Json& pair = j["tile_rows"][i];
    if (!pair.is_array() || pair.size() != 2) fail(entry, "expected a [tile, words] pair");
    const auto tile = read_uint<std::uint16_t>(pair[0], entry.at(0));
    if (!epoch.tile_rows.empty() && tile <= epoch.tile_rows.rbegin()->first) {
      fail(entry.at(0), fmt::format("key {} repeats or is out of ascending order", tile));
    }
    epoch.tile_rows.emplace_hint(epoch.tile_rows.end(), tile, read_uint_list<std::uint32_t>(pair[1], entry.at(1)));
  }
  epoch.cost = read_cost(j["cost"], path.field("cost"));
  return epoch;
}

LoweredExchangePhase read_exchange_phase(const Json& j, const Path& path) {
  expect_fields(j, path, {"phase", "epochs", "cost"});
  LoweredExchangePhase phase;
  phase.phase = read_uint<std::uint64_t>(j["phase"], path.field("phase"));
  phase.epochs = read_list(j["epochs"], path.field("epochs"), read_epoch);
  phase.cost = read_cost(j["cost"], path.field("cost"));
  return phase;
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text) {
  // The parser keeps the last of repeated keys silently; the callback sees
  // every key of every object and reports the first repeat instead.
  std::vector<std::set<std::string>> open_objects;
  std::string repeated;
  const Json::parser_callback_t callback = [&](int, nlohmann::json::parse_event_t event, Json& parsed) {
    using nlohmann::json;
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            repeated.empty()) {
          repeated = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text, callback);
    if (!repeated.empty()) return std::unexpected(fmt::format("malformed JSON: the key \"{}\" repeats in an object", repeated));
    return value;
  } catch (const nlohmann::json::exception& e) {
    std::string message = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (const std::size_t bracket = message.find("] "); message.starts_with("[json.exception") &&
                                                        bracket != std::string::npos) {
      message.erase(0, bracket + 2);
    }
    return std::unexpected("malformed JSON: " + message);
  }
}

std::expected<Schedule, std::string> read_schedule(const Json& value) {
  try {
    return read_schedule_object(value, Path{});
  } catch (const ReadFailure& failure) {
    return std::unexpected(failure.message);
  }
}

std::expected<std::vector<LoweredExchangePhase>, std::string> read_exchanges(const Json& value) {
  try {
    return read_list(value, Path{}, read_exchange_phase);
  } catch (const ReadFailure& failure) {
    return std::unexpected(failure.message);
  }
}

}  // namespace vornc
