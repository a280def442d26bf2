/*
 * Turns the bytes of an ONNX model, given directly or read from a file, into an ImportedModel: its
 * encoder config, its weights and a description of its input and output. import_onnx_file reads
 * the whole file into memory and hands the bytes to parse, which runs protobuf's ParseFromArray
 * and, when that fails, calls diagnose to tell a truncated file from one that is not ONNX.
 * import_model then checks the opset range, the single activation input and its layout, and
 * settles the sequence length. It passes the graph to detail::interpret_graph and the resulting
 * steps to detail::match_stack. Every failure travels back as an ImportError in std::unexpected,
 * tagged with an ImportErrorKind that kind_name turns into a short word.
 */
#include "vorn_onnx/import.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <unordered_set>

#include <onnx/onnx_pb.h>

#include "steps.hpp"
#include "tensor.hpp"

namespace vorn_onnx {

namespace {

using detail::dims_text;

// The lowest and highest default-domain opsets whose ops the patterns know.
constexpr std::int64_t LOWEST_OPSET = 13;
// Both bounds are inclusive: import_model refuses an opset below LOWEST_OPSET or above
// HIGHEST_OPSET, and its messages suggest exporting with an opset_version between the two.
constexpr std::int64_t HIGHEST_OPSET = 17;

// Builds the error branch of any ImportResult from a kind, the file name as given and a reason,
// with an empty list of unsupported nodes.
std::unexpected<ImportError> fail(ImportErrorKind kind, std::string_view file, std::string reason) {
  return std::unexpected(ImportError{kind, std::string(file), std::move(reason), {}});
}

// Why bytes that do not parse as a ModelProto fail: a top-level record that
// runs past the end is a truncated file, anything else is not ONNX.
std::unexpected<ImportError> diagnose(std::span<const std::uint8_t> bytes, std::string_view file) {
  // Names for the ModelProto field numbers that the messages mention, indexed by field number; an
  // empty entry, or a number past the table, shows as the bare number.
  static constexpr std::string_view field_names[] = {"", "ir_version", "", "", "", "", "", "graph", "opset_import"};
  std::size_t at = 0;
  // Decodes a protobuf base-128 varint at `at`, seven bits per byte with the low bits first, going
  // on while a byte's high bit is set. It returns false when the bytes run out or when ten bytes
  // pass with no final byte, and leaves `at` after the last byte read. Example: the bytes 0x96
  // 0x01 give 0x16 | (0x01 << 7) = 150.
  const auto varint = [&](std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= bytes.size()) return false;
      const std::uint8_t byte = bytes[at++];
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  // Walks the top-level records one after another without looking inside them; the first record
  // that cannot be skipped decides the kind of failure.
  while (at < bytes.size()) {
    const std::size_t start = at;
    std::uint64_t key = 0;
    if (!varint(key)) {
      // A key varint that fails at the end of the bytes means the file was cut short; one that
      // fails with bytes still left ran past ten bytes, and that is reported as not ONNX.
      return fail(at >= bytes.size() ? ImportErrorKind::Truncated : ImportErrorKind::NotOnnx, file,
                  fmt::format("{}: the record key at byte {} does not end",
                              at >= bytes.size() ? "truncated" : "not an ONNX model", start));
    }
    // A protobuf key is the field number shifted left by three, joined with the wire type in the
    // low three bits. For example, key 0x3a is field 7 (graph) with wire type 2.
    const std::uint64_t field = key >> 3;
    const std::string_view name =
        field < std::size(field_names) && !field_names[field].empty() ? field_names[field] : "";
    const std::string what = name.empty() ? fmt::format("field {}", field) : fmt::format("field {} ({})", field, name);
    std::uint64_t length = 0;
    // Wire type 0 is a varint, 1 is 8 fixed bytes, 5 is 4 fixed bytes, and 2 is a varint length
    // followed by that many bytes. The group types 3 and 4, and 6 and 7, are not accepted.
    switch (key & 7) {
      case 0:
        if (!varint(length)) {
          return fail(ImportErrorKind::Truncated, file,
                      fmt::format("truncated: the file ends inside {} at byte {}", what, start));
        }
        break;
      case 1:
      case 5: {
        const std::size_t size = (key & 7) == 1 ? 8 : 4;
        // Compares against the bytes left instead of adding to `at`, so the check cannot overflow;
        // `at` never exceeds the size at this point.
        if (bytes.size() - at < size) {
          return fail(
              ImportErrorKind::Truncated, file,
              fmt::format("truncated: {} at byte {} needs {} bytes, {} remain", what, start, size, bytes.size() - at));
        }
        at += size;
        break;
      }
      case 2:
        if (!varint(length)) {
          return fail(ImportErrorKind::Truncated, file,
                      fmt::format("truncated: the file ends inside the length of {} at byte {}", what, start));
        }
        // The length is compared with the bytes left before it is added to `at`, so even a length
        // near 2^64 is caught as truncation and does not wrap around.
        if (length > bytes.size() - at) {
          return fail(ImportErrorKind::Truncated, file,
                      fmt::format("truncated: {} at byte {} needs {} bytes, {} remain", what, start, length,
                                  bytes.size() - at));
        }
        at += static_cast<std::size_t>(length);
        break;
      default:
        return fail(ImportErrorKind::NotOnnx, file,
                    fmt::format("not an ONNX model: byte {} starts no protobuf record (wire type {})", start, key & 7));
    }
    // Field number 0 is not valid in protobuf. It is tested only after the record is skipped, so a
    // record cut short by the end of the file is reported as truncated first.
    if (field == 0) {
      return fail(ImportErrorKind::NotOnnx, file, fmt::format("not an ONNX model: field 0 at byte {}", start));
    }
  }
  // Each top-level record was well formed and reached exactly to the end, yet ParseFromArray still
  // failed. The fault is inside a record or in a field's type, so it counts as not ONNX, not as
  // truncated.
  return fail(ImportErrorKind::NotOnnx, file, "not an ONNX model: its records do not parse as a model");
}

// Checks that a parsed model is an encoder stack this importer reads, then builds its config,
// weights and interface. The model is taken by non-const reference because interpret_graph clears
// the initializers' data while it reads them. `sequence` is needed only when the input's sequence
// axis is symbolic; when that axis is fixed, `sequence` must match it if given.
ImportResult<ImportedModel> import_model(onnx::ModelProto& model, std::string_view file,
                                         std::optional<std::uint16_t> sequence) {
  if (!model.has_graph() || !model.has_ir_version()) {
    return fail(ImportErrorKind::NotOnnx, file,
                fmt::format("not an ONNX model: it has no {}", model.has_graph() ? "ir_version" : "graph"));
  }
  std::optional<std::int64_t> opset;
  // Both the empty domain and "ai.onnx" name the default domain; if it is imported more than once,
  // the last entry wins.
  for (const onnx::OperatorSetIdProto& o : model.opset_import()) {
    if (o.domain().empty() || o.domain() == "ai.onnx") opset = o.version();
  }
  if (!opset) return fail(ImportErrorKind::Opset, file, "the model imports no opset of the default ONNX domain");
  if (*opset < LOWEST_OPSET) {
    return fail(ImportErrorKind::Opset, file,
                fmt::format("opset {} is below {}, the lowest this importer reads (export with opset_version {} to {})",
                            *opset, LOWEST_OPSET, LOWEST_OPSET, HIGHEST_OPSET));
  }
  if (*opset > HIGHEST_OPSET) {
    return fail(
        ImportErrorKind::Opset, file,
        fmt::format("opset {} is above {}, the highest this importer reads (export with opset_version {} to {})",
                    *opset, HIGHEST_OPSET, LOWEST_OPSET, HIGHEST_OPSET));
  }
  // Taken mutable so that interpret_graph can release the initializer data it has already copied.
  onnx::GraphProto& graph = *model.mutable_graph();

  // The one input that is not an initializer.
  std::unordered_set<std::string> initializers;
  // A graph input that shares its name with an initializer is a weight with a default value, not
  // an activation, so it is set aside.
  for (const onnx::TensorProto& t : graph.initializer()) initializers.insert(t.name());
  std::vector<const onnx::ValueInfoProto*> inputs;
  for (const onnx::ValueInfoProto& in : graph.input()) {
    if (!initializers.contains(in.name())) inputs.push_back(&in);
  }
  if (inputs.size() != 1) {
    return fail(
        ImportErrorKind::Unsupported, file,
        fmt::format("the graph has {} inputs besides its initializers; an encoder stack has one", inputs.size()));
  }
  const onnx::ValueInfoProto& input = *inputs.front();
  // Only a float tensor with a shape is accepted here; each dimension may still be symbolic and is
  // checked below.
  if (!input.type().has_tensor_type() || input.type().tensor_type().elem_type() != onnx::TensorProto::FLOAT ||
      !input.type().tensor_type().has_shape()) {
    return fail(ImportErrorKind::Unsupported, file,
                fmt::format("the input {:?} is not a float tensor of known rank", input.name()));
  }
  const auto& dims = input.type().tensor_type().shape().dim();
  // [sequence, hidden], [sequence, 1, hidden] or [1, sequence, hidden].
  std::vector<std::optional<std::int64_t>> shape;
  std::vector<std::string> shape_text;
  for (const onnx::TensorShapeProto::Dimension& d : dims) {
    // A missing or negative dim_value counts as unknown. A dim_param is kept only for the message,
    // quoted, and an unnamed dimension shows as "?".
    if (d.has_dim_value() && d.dim_value() >= 0) {
      shape.emplace_back(d.dim_value());
      shape_text.push_back(fmt::format("{}", d.dim_value()));
    } else {
      shape.emplace_back(std::nullopt);
      shape_text.push_back(d.has_dim_param() ? fmt::format("{:?}", d.dim_param()) : "?");
    }
  }
  const std::string shown = fmt::format("[{}]", fmt::join(shape_text, ", "));
  if (shape.size() != 2 && shape.size() != 3) {
    return fail(ImportErrorKind::Unsupported, file,
                fmt::format("the input {:?} has shape {}; an encoder stack takes [sequence, batch, hidden] or "
                            "[batch, sequence, hidden]",
                            input.name(), shown));
  }
  // The hidden width sets the input step's width, so it must be a known positive number.
  if (!shape.back() || *shape.back() <= 0) {
    return fail(
        ImportErrorKind::DynamicShape, file,
        fmt::format("the input {:?} has shape {}: its hidden width must be a fixed number", input.name(), shown));
  }
  std::size_t seq_axis = 0;
  bool batch_first = false;
  // With rank 3, one of the first two axes is the batch and must be 1. [sequence, 1, hidden] is
  // tried first, so [1, 1, 768] reads as sequence 1 on axis 0. ["n", 7, 768] fails because neither
  // axis is 1.
  if (shape.size() == 3) {
    const bool first_unit = shape[0] == 1;
    const bool second_unit = shape[1] == 1;
    // When both leading axes are symbolic, nothing shows which one is the batch.
    if (!shape[0] && !shape[1]) {
      return fail(ImportErrorKind::DynamicShape, file,
                  fmt::format("the input {:?} has shape {}: only the sequence may be symbolic, the batch must be 1",
                              input.name(), shown));
    }
    if (second_unit) {
      seq_axis = 0;  // [sequence, 1, hidden]
    } else if (first_unit) {
      seq_axis = 1;  // [1, sequence, hidden]
      batch_first = true;
    } else {
      return fail(ImportErrorKind::DynamicShape, file,
                  fmt::format("the input {:?} has shape {}: the importer reads batch 1 only (export with a batch of 1)",
                              input.name(), shown));
    }
  }
  // Settles the sequence: a fixed axis wins and must agree with any requested length, and a
  // symbolic axis takes the requested length.
  std::int64_t fixed_sequence = 0;
  if (shape[seq_axis]) {
    fixed_sequence = *shape[seq_axis];
    if (sequence && *sequence != fixed_sequence) {
      return fail(ImportErrorKind::DynamicShape, file,
                  fmt::format("the model fixes the sequence at {} (input {:?} {}), but sequence {} was asked for",
                              fixed_sequence, input.name(), shown, *sequence));
    }
  } else {
    if (!sequence) {
      return fail(ImportErrorKind::DynamicShape, file,
                  fmt::format("the input {:?} has shape {}: its sequence is symbolic, give the sequence length",
                              input.name(), shown));
    }
    fixed_sequence = *sequence;
  }
  // The sequence must fit a uint16, 1 to 65535, the type of the `sequence` parameter; a fixed axis
  // of 70000 is refused here.
  if (fixed_sequence <= 0 || fixed_sequence > std::numeric_limits<std::uint16_t>::max()) {
    return fail(
        ImportErrorKind::DynamicShape, file,
        fmt::format("the sequence {} is outside 1 to {}", fixed_sequence, std::numeric_limits<std::uint16_t>::max()));
  }
  // The concrete shape given to the interpreter: the sequence axis gets the settled length, and
  // value_or(1) fills any other axis that is not fixed. For example, [1, "n", 768] with sequence
  // 128 gives [1, 128, 768].
  std::vector<std::int64_t> input_shape;
  for (std::size_t i = 0; i < shape.size(); ++i)
    input_shape.push_back(i == seq_axis ? fixed_sequence : shape[i].value_or(1));

  // Reads the graph into steps, then matches those steps to the encoder-stack pattern. Each
  // stage's error is passed on unchanged.
  auto steps = detail::interpret_graph(graph, input.name(), input_shape, static_cast<std::uint64_t>(fixed_sequence),
                                       *opset, std::string(file));
  if (!steps) return std::unexpected(std::move(steps.error()));
  auto stack = detail::match_stack(*steps, std::string(file));
  if (!stack) return std::unexpected(std::move(stack.error()));

  ImportedModel imported;
  imported.config = stack->config;
  imported.weights = std::move(stack->weights);
  ModelInterface& face = imported.interface;
  face.input_name = input.name();
  for (const std::int64_t d : input_shape) face.input_shape.push_back(static_cast<std::uint64_t>(d));
  // interpret_graph has already confirmed that the graph has exactly one output, so output(0)
  // exists.
  face.output_name = graph.output(0).name();
  // The output holds the rows in the input's layout unless the graph says
  // otherwise; with batch 1 both layouts hold the same floats.
  face.output_shape = face.input_shape;
  face.batch_first = batch_first;
  face.opset = *opset;
  // Gives "name version", or just the name when no version is recorded.
  face.producer = model.producer_version().empty()
                      ? model.producer_name()
                      : fmt::format("{} {}", model.producer_name(), model.producer_version());
  return imported;
}

// ParseFromArray takes an int length, so inputs past INT_MAX bytes are refused before parsing. An
// empty buffer is refused as well, since it would parse as a model with no fields.
ImportResult<onnx::ModelProto> parse(std::span<const std::uint8_t> bytes, std::string_view name) {
  if (bytes.empty()) return fail(ImportErrorKind::NotOnnx, name, "not an ONNX model: the file is empty");
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail(ImportErrorKind::Unsupported, name,
                fmt::format("the model holds {} bytes; protobuf reads at most 2 GiB", bytes.size()));
  }
  onnx::ModelProto model;
  // On a failed parse, diagnose looks at the raw records to say why.
  if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return diagnose(bytes, name);
  return model;
}

}  // namespace

// The first line is "file: reason". Each unsupported node adds an indented line with its quoted
// name, op type, attributes (when there are any), input shapes and what was expected there.
std::string ImportError::message() const {
  std::string text = fmt::format("{}: {}", file, reason);
  for (const UnsupportedNode& node : nodes) {
    text += fmt::format("\n  node {:?} ({}", node.name, node.op_type);
    if (!node.attributes.empty()) text += fmt::format("; {}", node.attributes);
    text += fmt::format(") inputs {}: expected {}", fmt::join(node.input_shapes, ", "), node.expected);
  }
  return text;
}

// Gives a short, stable tag for each kind; "?" appears only for a value outside the enumerators.
std::string_view kind_name(ImportErrorKind kind) noexcept {
  switch (kind) {
    case ImportErrorKind::Unreadable: return "unreadable";
    case ImportErrorKind::NotOnnx: return "not-onnx";
    case ImportErrorKind::Truncated: return "truncated";
    case ImportErrorKind::Opset: return "opset";
    case ImportErrorKind::DynamicShape: return "dynamic-shape";
    case ImportErrorKind::Malformed: return "malformed";
    case ImportErrorKind::Unsupported: return "unsupported";
  }
  return "?";
}

// The in-memory entry point: `name` appears in messages in place of a path.
ImportResult<ImportedModel> import_onnx_bytes(std::span<const std::uint8_t> bytes, std::string_view name,
                                              std::optional<std::uint16_t> sequence) {
  auto model = parse(bytes, name);
  if (!model) return std::unexpected(std::move(model.error()));
  return import_model(*model, name, sequence);
}

// A directory is refused before it is opened. The error_code overload keeps is_directory from
// throwing, and a failed check there just reads as "not a directory".
ImportResult<ImportedModel> import_onnx_file(const std::filesystem::path& path, std::optional<std::uint16_t> sequence) {
  const std::string name = path.string();
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    return fail(ImportErrorKind::Unreadable, name, "cannot read: it is a directory");
  }
  // Opening at the end (ios::ate) lets tellg report the file size before the single read.
  std::ifstream stream(path, std::ios::binary | std::ios::ate);
  if (!stream) return fail(ImportErrorKind::Unreadable, name, fmt::format("cannot read: {}", std::strerror(errno)));
  // One read of the whole file (a model is hundreds of megabytes).
  const std::streamoff size = stream.tellg();
  if (size < 0) return fail(ImportErrorKind::Unreadable, name, "cannot read: its size is unknown");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  stream.seekg(0);
  stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file that shrank between tellg and read gives a short gcount, and this is reported as
  // unreadable.
  if (!stream || stream.gcount() != size) {
    return fail(ImportErrorKind::Unreadable, name, "cannot read: the file changed or an input error occurred");
  }
  auto model = parse(bytes, name);
  // The file's bytes are not needed once parsed.
  std::vector<std::uint8_t>().swap(bytes);
  if (!model) return std::unexpected(std::move(model.error()));
  return import_model(*model, name, sequence);
}

}  // namespace vorn_onnx
