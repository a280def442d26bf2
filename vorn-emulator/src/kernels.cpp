#include "vorn_emulator/kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "vorn_emulator/half.hpp"
#include "vorn_emulator/mathematics.hpp"
#include "vorn_ir/kernels.hpp"

namespace vorn_emulator {

namespace {

using vorn_compiler::KernelElement;
using vorn_compiler::KernelSpec;
using vorn_compiler::LoweredComputeCommand;
using vorn_compiler::MergeRole;
using Status = std::expected<void, std::string>;

// Returns the error text of a failed Status from the enclosing function.
#define VORN_TRY_STATUS(expression)                       \
  do {                                                    \
    if (Status status_ = (expression); !status_) {        \
      return std::unexpected(std::move(status_).error()); \
    }                                                     \
  } while (false)

using Element = KernelElement;

[[nodiscard]] std::uint64_t element_bytes(Element element) noexcept { return element == Element::F16 ? 2 : 4; }

// Checked access to a command's operands on its tile.
class Operands {
 public:
  // With `writable`, every byte written must lie in one of its ranges.
  Operands(TileMemory& memory, const LoweredComputeCommand& command, std::optional<std::span<const ByteRange>> writable)
      : memory_(memory), command_(command), writable_(writable) {}

  // `bytes` of input `index` from `offset` on: inside the SRAM and written.
  [[nodiscard]] std::expected<const std::uint8_t*, std::string> input(std::size_t index, std::uint64_t offset,
                                                                      std::uint64_t bytes) const {
    if (index >= command_.input_addresses.size()) {
      return std::unexpected(
          fmt::format("needs input {} but the command has {} inputs", index, command_.input_addresses.size()));
    }
    const std::uint64_t address = std::uint64_t{command_.input_addresses[index]} + offset;
    VORN_TRY_STATUS(readable(fmt::format("input {}", index), address, bytes));
    return memory_.bytes(static_cast<std::uint32_t>(address));
  }

  // `bytes` of the output from `offset` on, marked written. With
  // `read_first` the bytes must already hold data (read-modify-write).
  [[nodiscard]] std::expected<std::uint8_t*, std::string> output(std::uint64_t offset, std::uint64_t bytes,
                                                                 bool read_first) {
    const std::uint64_t address = std::uint64_t{command_.output_address} + offset;
    if (read_first) {
      VORN_TRY_STATUS(readable("output", address, bytes));
    } else if (!TileMemory::contains(address, bytes)) {
      return std::unexpected(outside("output", address, bytes));
    }
    VORN_TRY_STATUS(allocated(address, address + bytes));
    const auto start = static_cast<std::uint32_t>(address);
    memory_.mark_written(start, static_cast<std::uint32_t>(bytes));
    return memory_.bytes(start);
  }

 private:
  [[nodiscard]] Status readable(std::string_view what, std::uint64_t address, std::uint64_t bytes) const {
    if (!TileMemory::contains(address, bytes)) return std::unexpected(outside(what, address, bytes));
    const auto start = static_cast<std::uint32_t>(address);
    if (auto hole = memory_.first_unwritten(start, static_cast<std::uint32_t>(bytes))) {
      return std::unexpected(
          fmt::format("{} reads 0x{:x} (in 0x{:x}..0x{:x}), which nothing wrote", what, *hole, start, address + bytes));
    }
    return {};
  }

  // Whether [begin, end) lies in the writable ranges; else the first address
  // that does not.
  [[nodiscard]] Status allocated(std::uint64_t begin, std::uint64_t end) const {
    if (!writable_) return {};
    std::uint64_t covered = begin;
    for (bool advanced = true; covered < end && advanced;) {
      advanced = false;
      for (const ByteRange& range : *writable_) {
        if (range.begin <= covered && covered < range.end) {
          covered = range.end;
          advanced = true;
        }
      }
    }
    if (covered >= end) return {};
    return std::unexpected(
        fmt::format("output writes 0x{:x} (in 0x{:x}..0x{:x}), which no allocation of tensor {} live in phase {} holds",
                    covered, begin, end, command_.output.value, command_.phase));
  }

  [[nodiscard]] static std::string outside(std::string_view what, std::uint64_t address, std::uint64_t bytes) {
    return fmt::format("{} 0x{:x}..0x{:x} lies outside the SRAM (0x0..0x{:x})", what, address, address + bytes,
                       SRAM_BYTES);
  }

  TileMemory& memory_;
  const LoweredComputeCommand& command_;
  std::optional<std::span<const ByteRange>> writable_;
};

// What every command of a kernel must carry, as the kernel table gives it:
// a shape of the kernel's rank without a 0, the arguments that follow from
// it, and its inputs.
[[nodiscard]] Status check_command(const KernelSpec& spec, const LoweredComputeCommand& command) {
  const auto& shape = command.specialization.shape;
  if (shape.size() != spec.shape_rank || std::ranges::find(shape, 0u) != shape.end()) {
    return std::unexpected(fmt::format("expects a shape of {} non-zero sizes, got {}", spec.shape_rank, shape));
  }
  // No block has more elements along one side than the SRAM has bytes; the
  // bound keeps every size computed from the shape far from overflowing.
  if (std::ranges::any_of(shape, [](std::uint64_t extent) { return extent > SRAM_BYTES; })) {
    return std::unexpected(fmt::format("shape {} has a size beyond the SRAM's {} bytes", shape, SRAM_BYTES));
  }
  if (spec.arguments == vorn_compiler::KernelArguments::Carried) {
    if (command.arguments.size() != 1) {
      return std::unexpected(fmt::format("carries {} arguments, not 1", command.arguments.size()));
    }
  } else if (const auto expected = vorn_compiler::kernel_arguments(spec, shape); !expected) {
    return std::unexpected(fmt::format("shape {} asks for arguments beyond 32 bits", shape));
  } else if (command.arguments != *expected) {
    return std::unexpected(
        fmt::format("arguments {} disagree with the shape, which asks for {}", command.arguments, *expected));
  }
  if (command.input_addresses.size() < spec.inputs) {
    return std::unexpected(
        fmt::format("needs input {} but the command has {} inputs", spec.inputs - 1, command.input_addresses.size()));
  }
  return {};
}

// The command's shape, checked by check_command to have N entries.
template <std::size_t N>
[[nodiscard]] std::array<std::uint64_t, N> shape_of(const LoweredComputeCommand& command) {
  std::array<std::uint64_t, N> sizes{};
  std::ranges::copy(command.specialization.shape, sizes.begin());
  return sizes;
}

// A decimal metadata entry.
[[nodiscard]] std::expected<std::uint64_t, std::string> metadata_number(const LoweredComputeCommand& command,
                                                                        std::string_view key) {
  const auto entry = command.metadata.find(key);
  if (entry == command.metadata.end()) return std::unexpected(fmt::format("has no metadata entry {:?}", key));
  const std::string_view text = (*entry).second;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value == 0) {
    return std::unexpected(fmt::format("metadata entry {:?} is {:?}, not a positive number", key, text));
  }
  return value;
}

[[nodiscard]] std::uint64_t round_up_16(std::uint64_t value) noexcept { return (value + 15) / 16 * 16; }

// The row stride (elements) of the scores and probabilities of a key block of
// `key_rows` rows: the command's score_row_stride entry, else key_rows
// rounded up to 16. It must leave room for the block's rows.
[[nodiscard]] std::expected<std::uint64_t, std::string> score_row_stride(const LoweredComputeCommand& command,
                                                                         std::uint64_t key_rows) {
  if (!command.metadata.contains(vorn_compiler::SCORE_ROW_STRIDE)) return round_up_16(key_rows);
  auto stride = metadata_number(command, vorn_compiler::SCORE_ROW_STRIDE);
  if (!stride) return std::unexpected(stride.error());
  if (*stride < key_rows || *stride > SRAM_BYTES) {
    return std::unexpected(
        fmt::format("score row stride {} does not fit a key block of {} rows in the SRAM", *stride, key_rows));
  }
  return *stride;
}

// Element loads and stores; SRAM bytes are little-endian like the host.
void load(Element element, const std::uint8_t* source, std::span<float> values) {
  if (element == Element::F32) {
    std::memcpy(values.data(), source, values.size() * 4);
    return;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint16_t bits = 0;
    std::memcpy(&bits, source + 2 * i, 2);
    values[i] = half_to_float(bits);
  }
}

void store(Element element, std::span<const float> values, std::uint8_t* destination) {
  if (element == Element::F32) {
    std::memcpy(destination, values.data(), values.size() * 4);
    return;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t bits = float_to_half(values[i]);
    std::memcpy(destination + 2 * i, &bits, 2);
  }
}

[[nodiscard]] std::vector<float> load_vector(Element element, const std::uint8_t* source, std::uint64_t count) {
  std::vector<float> values(count);
  load(element, source, values);
  return values;
}

// SRAM bytes read and written as floats in place (the storage is only ever
// written through byte copies and these pointers).
using SramFloat = float __attribute__((may_alias));

// Four floats that the compiler keeps in one vector register; arithmetic on
// them is four independent float operations, rounded exactly as scalars.
using Float4 = float __attribute__((vector_size(16)));

[[nodiscard]] Float4 load4(const SramFloat* source) noexcept {
  Float4 value;
  std::memcpy(&value, source, sizeof value);
  return value;
}

void store4(SramFloat* destination, Float4 value) noexcept { std::memcpy(destination, &value, sizeof value); }

// sums (rows x columns) += left (rows x inner) x right (inner x columns).
// Every element is one running float sum that adds the products in
// ascending inner index, one rounding per addition (no fused multiply-add).
// Columns go 16 at a time in four vector registers; the order of every sum
// stays the same.
void add_products(const SramFloat* left, const SramFloat* right, SramFloat* sums, std::uint64_t rows,
                  std::uint64_t inner, std::uint64_t columns) {
  for (std::uint64_t i = 0; i < rows; ++i) {
    SramFloat* row = sums + i * columns;
    const SramFloat* a = left + i * inner;
    std::uint64_t j0 = 0;
    for (; j0 + 16 <= columns; j0 += 16) {
      Float4 acc0 = load4(row + j0);
      Float4 acc1 = load4(row + j0 + 4);
      Float4 acc2 = load4(row + j0 + 8);
      Float4 acc3 = load4(row + j0 + 12);
      for (std::uint64_t k = 0; k < inner; ++k) {
        const float ak = a[k];
        const Float4 a4 = {ak, ak, ak, ak};
        const SramFloat* b = right + k * columns + j0;
        acc0 = acc0 + a4 * load4(b);
        acc1 = acc1 + a4 * load4(b + 4);
        acc2 = acc2 + a4 * load4(b + 8);
        acc3 = acc3 + a4 * load4(b + 12);
      }
      store4(row + j0, acc0);
      store4(row + j0 + 4, acc1);
      store4(row + j0 + 8, acc2);
      store4(row + j0 + 12, acc3);
    }
    for (std::uint64_t j = j0; j < columns; ++j) {
      float acc = row[j];
      for (std::uint64_t k = 0; k < inner; ++k) acc = acc + a[k] * right[k * columns + j];
      row[j] = acc;
    }
  }
}

// out (rows x columns) = [out +] first (rows x inner) x second (inner x
// columns): init starts every sum at +0, accumulate at the stored value.
// F32 works on the SRAM in place; F16 blocks are widened to float first and
// the sums rounded to binary16 when stored.
Status matrix_product(Operands& operands, const LoweredComputeCommand& command, Element element, bool accumulate) {
  const auto [rows, inner, columns] = shape_of<3>(command);
  const std::uint64_t bytes = element_bytes(element);
  auto first = operands.input(0, 0, rows * inner * bytes);
  if (!first) return std::unexpected(first.error());
  auto second = operands.input(1, 0, inner * columns * bytes);
  if (!second) return std::unexpected(second.error());
  auto out = operands.output(0, rows * columns * bytes, accumulate);
  if (!out) return std::unexpected(out.error());
  const bool aligned =
      command.input_addresses[0] % 4 == 0 && command.input_addresses[1] % 4 == 0 && command.output_address % 4 == 0;
  if (element == Element::F32 && aligned) {
    auto* sums = reinterpret_cast<SramFloat*>(*out);
    if (!accumulate) std::fill(sums, sums + rows * columns, 0.0f);
    add_products(reinterpret_cast<const SramFloat*>(*first), reinterpret_cast<const SramFloat*>(*second), sums, rows,
                 inner, columns);
    return {};
  }
  const std::vector<float> left = load_vector(element, *first, rows * inner);
  const std::vector<float> right = load_vector(element, *second, inner * columns);
  std::vector<float> sums =
      accumulate ? load_vector(element, *out, rows * columns) : std::vector<float>(rows * columns);
  add_products(left.data(), right.data(), sums.data(), rows, inner, columns);
  store(element, sums, *out);
  return {};
}

// units x 8 bytes from the first input to the output.
Status copy_u64(Operands& operands, const LoweredComputeCommand& command) {
  const std::uint64_t units = shape_of<1>(command)[0];
  auto source = operands.input(0, 0, units * 8);
  if (!source) return std::unexpected(source.error());
  auto destination = operands.output(0, units * 8, false);
  if (!destination) return std::unexpected(destination.error());
  std::memmove(*destination, *source, units * 8);
  return {};
}

// GeLU (mathematics.hpp) of every element of a rows x columns block.
Status gelu_block(Operands& operands, const LoweredComputeCommand& command, Element element) {
  const auto [rows, columns] = shape_of<2>(command);
  const std::uint64_t bytes = rows * columns * element_bytes(element);
  auto source = operands.input(0, 0, bytes);
  if (!source) return std::unexpected(source.error());
  std::vector<float> values = load_vector(element, *source, rows * columns);
  for (float& value : values) value = vorn_emulator::gelu(value);
  auto destination = operands.output(0, bytes, false);
  if (!destination) return std::unexpected(destination.error());
  store(element, values, *destination);
  return {};
}

// Per-row softmax state: the row's maximum scaled score and its sum of
// probabilities, two floats per row.
struct RowState {
  float maximum = 0;
  float sum = 0;
};
static_assert(sizeof(RowState) == 8);

// Block softmax: scaled scores s / sqrt(head_dimension) of one key block to
// FP16 probabilities exp(s' - m) (m the row's maximum over the block's key
// rows, padding columns 0), followed by each row's (m, sum of the stored
// probabilities).
Status attention_softmax(Operands& operands, const LoweredComputeCommand& command) {
  const auto [query_rows, key_rows] = shape_of<2>(command);
  auto head_dimension = metadata_number(command, "head_dimension");
  if (!head_dimension) return std::unexpected(head_dimension.error());
  auto row_stride = score_row_stride(command, key_rows);
  if (!row_stride) return std::unexpected(row_stride.error());
  const std::uint64_t stride = *row_stride;
  const std::uint64_t score_bytes = query_rows * stride * 2;
  auto scores_bytes = operands.input(0, 0, score_bytes);
  if (!scores_bytes) return std::unexpected(scores_bytes.error());
  const std::vector<float> scores = load_vector(Element::F16, *scores_bytes, query_rows * stride);
  const float scale = 1.0f / std::sqrt(static_cast<float>(*head_dimension));
  std::vector<float> probabilities(query_rows * stride, 0.0f);
  std::vector<RowState> states(query_rows);
  for (std::uint64_t i = 0; i < query_rows; ++i) {
    const float* row = scores.data() + i * stride;
    float maximum = row[0] * scale;
    for (std::uint64_t j = 1; j < key_rows; ++j) maximum = std::max(maximum, row[j] * scale);
    float sum = 0;
    for (std::uint64_t j = 0; j < key_rows; ++j) {
      const float p = round_to_half(std::exp(row[j] * scale - maximum));
      probabilities[i * stride + j] = p;
      sum = sum + p;
    }
    states[i] = {maximum, sum};
  }
  auto out = operands.output(0, score_bytes + query_rows * sizeof(RowState), false);
  if (!out) return std::unexpected(out.error());
  store(Element::F16, probabilities, *out);
  std::memcpy(*out + score_bytes, states.data(), query_rows * sizeof(RowState));
  return {};
}

// Online-softmax merge of one key block's FP16 partial output o (query_rows x
// padded head dimension, from the probability-value product) with its row
// state (m_b, l_b) into the FP32 accumulator and its running state (m, l):
// the first block copies; later blocks rescale both sides to the new maximum
// max(m, m_b); the last block divides each row by its final sum.
Status attention_merge(Operands& operands, const LoweredComputeCommand& command, MergeRole role) {
  const auto [query_rows, head_dimension] = shape_of<2>(command);
  auto key_rows = metadata_number(command, "key_rows");
  if (!key_rows) return std::unexpected(key_rows.error());
  const std::uint64_t padded = round_up_16(head_dimension);
  auto partial_bytes = operands.input(0, 0, query_rows * padded * 2);
  if (!partial_bytes) return std::unexpected(partial_bytes.error());
  const std::vector<float> partial = load_vector(Element::F16, *partial_bytes, query_rows * padded);
  auto stride = score_row_stride(command, *key_rows);
  if (!stride) return std::unexpected(stride.error());
  auto block_state_bytes = operands.input(1, query_rows * *stride * 2, query_rows * sizeof(RowState));
  if (!block_state_bytes) return std::unexpected(block_state_bytes.error());
  std::vector<RowState> block_states(query_rows);
  std::memcpy(block_states.data(), *block_state_bytes, query_rows * sizeof(RowState));

  const bool first = role == MergeRole::Single || role == MergeRole::Initial;
  const bool last = role == MergeRole::Single || role == MergeRole::Final;
  const std::uint64_t value_bytes = query_rows * head_dimension * 4;
  auto out = operands.output(0, value_bytes + query_rows * sizeof(RowState), !first);
  if (!out) return std::unexpected(out.error());
  std::vector<float> values(query_rows * head_dimension);
  std::vector<RowState> states(query_rows);
  if (!first) {
    std::memcpy(values.data(), *out, value_bytes);
    std::memcpy(states.data(), *out + value_bytes, query_rows * sizeof(RowState));
  }
  for (std::uint64_t i = 0; i < query_rows; ++i) {
    const RowState block = block_states[i];
    float* row = values.data() + i * head_dimension;
    const float* add = partial.data() + i * padded;
    if (first) {
      std::copy(add, add + head_dimension, row);
      states[i] = block;
    } else {
      const float maximum = std::max(states[i].maximum, block.maximum);
      const float keep = std::exp(states[i].maximum - maximum);
      const float take = std::exp(block.maximum - maximum);
      for (std::uint64_t d = 0; d < head_dimension; ++d) row[d] = row[d] * keep + add[d] * take;
      states[i] = {maximum, states[i].sum * keep + block.sum * take};
    }
    if (last) {
      for (std::uint64_t d = 0; d < head_dimension; ++d) row[d] = row[d] / states[i].sum;
    }
  }
  std::memcpy(*out, values.data(), value_bytes);
  std::memcpy(*out + value_bytes, states.data(), query_rows * sizeof(RowState));
  return {};
}

// The FP32 accumulator's query_rows x head_dimension values rounded to FP16.
Status attention_finalize(Operands& operands, const LoweredComputeCommand& command) {
  const auto [query_rows, head_dimension] = shape_of<2>(command);
  const std::uint64_t count = query_rows * head_dimension;
  auto source = operands.input(0, 0, count * 4);
  if (!source) return std::unexpected(source.error());
  const std::vector<float> values = load_vector(Element::F32, *source, count);
  auto out = operands.output(0, count * 2, false);
  if (!out) return std::unexpected(out.error());
  store(Element::F16, values, *out);
  return {};
}

// The transformer's F32 kernels. Activations of a row shard are stored as
// consecutive rows x 64 column blocks: element (row, column) of a buffer of
// `rows` rows lies at (column / 64) * rows * 64 + row * 64 + column % 64.

[[nodiscard]] std::uint64_t block_major(std::uint64_t rows, std::uint64_t row, std::uint64_t column) noexcept {
  return (column / 64) * rows * 64 + row * 64 + column % 64;
}

[[nodiscard]] std::expected<std::vector<float>, std::string> load_input(Operands& operands, std::size_t index,
                                                                        std::uint64_t offset, std::uint64_t count) {
  auto bytes = operands.input(index, offset * 4, count * 4);
  if (!bytes) return std::unexpected(bytes.error());
  return load_vector(Element::F32, *bytes, count);
}

// The reference's layer norm of every row of a block-major buffer, its
// epsilon given as the bits of a float argument; `affine` then scales each
// normalised value by its column's gain and adds its bias (inputs 1 and 2).
Status layer_norm(Operands& operands, const LoweredComputeCommand& command, bool affine) {
  const auto [rows, blocks, width] = shape_of<3>(command);
  if (width != 64) return std::unexpected(fmt::format("expects 64-column blocks, got {}", width));
  const float epsilon = std::bit_cast<float>(command.arguments[0]);
  const std::uint64_t columns = blocks * width;
  auto values = load_input(operands, 0, 0, rows * columns);
  if (!values) return std::unexpected(values.error());
  std::vector<float> gain, bias;
  if (affine) {
    auto g = load_input(operands, 1, 0, columns);
    if (!g) return std::unexpected(g.error());
    auto b = load_input(operands, 2, 0, columns);
    if (!b) return std::unexpected(b.error());
    gain = std::move(*g);
    bias = std::move(*b);
  }
  const float count = static_cast<float>(columns);
  std::vector<float> out(rows * columns);
  for (std::uint64_t r = 0; r < rows; ++r) {
    auto at = [&](std::uint64_t c) { return block_major(rows, r, c); };
    float sum = 0.0f;
    for (std::uint64_t c = 0; c < columns; ++c) sum += (*values)[at(c)];
    const float mean = sum / count;
    float squares = 0.0f;
    for (std::uint64_t c = 0; c < columns; ++c) {
      const float deviation = (*values)[at(c)] - mean;
      squares += deviation * deviation;
    }
    const float variance = squares / count;
    const float root = std::sqrt(variance + epsilon);
    const float scale = 1.0f / root;
    for (std::uint64_t c = 0; c < columns; ++c) {
      float y = ((*values)[at(c)] - mean) * scale;
      if (affine) y = y * gain[c] + bias[c];
      out[at(c)] = y;
    }
  }
  auto destination = operands.output(0, rows * columns * 4, false);
  if (!destination) return std::unexpected(destination.error());
  store(Element::F32, out, *destination);
  return {};
}

// out = first + second, element by element.
Status residual_add(Operands& operands, const LoweredComputeCommand& command) {
  const std::uint64_t count = shape_of<1>(command)[0];
  auto a = load_input(operands, 0, 0, count);
  if (!a) return std::unexpected(a.error());
  auto b = load_input(operands, 1, 0, count);
  if (!b) return std::unexpected(b.error());
  for (std::uint64_t i = 0; i < count; ++i) (*a)[i] = (*a)[i] + (*b)[i];
  auto destination = operands.output(0, count * 4, false);
  if (!destination) return std::unexpected(destination.error());
  store(Element::F32, *a, *destination);
  return {};
}

// out (rows x columns) = x + the bias row (input 1, `columns` values).
Status bias_add(Operands& operands, const LoweredComputeCommand& command) {
  const auto [rows, columns] = shape_of<2>(command);
  auto values = load_input(operands, 0, 0, rows * columns);
  if (!values) return std::unexpected(values.error());
  auto bias = load_input(operands, 1, 0, columns);
  if (!bias) return std::unexpected(bias.error());
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < columns; ++c) (*values)[r * columns + c] = (*values)[r * columns + c] + (*bias)[c];
  }
  auto destination = operands.output(0, rows * columns * 4, false);
  if (!destination) return std::unexpected(destination.error());
  store(Element::F32, *values, *destination);
  return {};
}

// The exact GeLU, ((erf(x / 1.4142135) + 1) * x) * 0.5, or ReLU (x below 0
// becomes +0), on every element of a rows x columns block.
Status activation(Operands& operands, const LoweredComputeCommand& command, bool relu) {
  const auto [rows, columns] = shape_of<2>(command);
  auto values = load_input(operands, 0, 0, rows * columns);
  if (!values) return std::unexpected(values.error());
  for (float& x : *values) {
    if (relu) {
      x = x < 0.0f ? 0.0f : x;
    } else {
      const float scaled = x / 1.4142135f;
      x = ((std::erf(scaled) + 1.0f) * x) * 0.5f;
    }
  }
  auto destination = operands.output(0, rows * columns * 4, false);
  if (!destination) return std::unexpected(destination.error());
  store(Element::F32, *values, *destination);
  return {};
}

// The attention kernels of one task: `heads` heads of `head_size` columns
// side by side in `blocks` = heads * head_size / 64 column blocks of the
// task's rows, and scores of each head as `query_rows` rows of the whole
// `sequence` (head j's row i at (j * query_rows + i) * sequence).
struct AttentionShape {
  std::uint64_t query_rows, key_rows, head_size, heads, sequence, blocks, key_row_start;
};

[[nodiscard]] std::expected<AttentionShape, std::string> attention_shape(const LoweredComputeCommand& command) {
  const auto [query_rows, key_rows, head_size, heads, sequence] = shape_of<5>(command);
  if ((heads * head_size) % 64 != 0) {
    return std::unexpected(fmt::format("{} heads of {} columns do not fill whole 64-column blocks", heads, head_size));
  }
  const std::uint64_t blocks = heads * head_size / 64;
  const std::uint64_t start = command.arguments[0];
  if (start + key_rows > sequence) {
    return std::unexpected(fmt::format("key rows {}..{} pass the sequence of {}", start, start + key_rows, sequence));
  }
  if (command.input_addresses.size() != 1 + blocks) {
    return std::unexpected(fmt::format("expects {} inputs, got {}", 1 + blocks, command.input_addresses.size()));
  }
  return AttentionShape{query_rows, key_rows, head_size, heads, sequence, blocks, start};
}

// Scores of the key rows start .. start + key_rows of every head:
// (sum over the head's columns, ascending, of query x key) / sqrt(head_size).
// Input 0: the task's query (blocks x query_rows x 64); inputs 1..: the key
// shard's blocks (key_rows x 64 each).
Status attention_scores(Operands& operands, const LoweredComputeCommand& command) {
  auto shape = attention_shape(command);
  if (!shape) return std::unexpected(shape.error());
  const AttentionShape a = *shape;
  auto query = load_input(operands, 0, 0, a.blocks * a.query_rows * 64);
  if (!query) return std::unexpected(query.error());
  std::vector<std::vector<float>> keys;
  for (std::uint64_t b = 0; b < a.blocks; ++b) {
    auto key = load_input(operands, 1 + b, 0, a.key_rows * 64);
    if (!key) return std::unexpected(key.error());
    keys.push_back(std::move(*key));
  }
  const float divisor = std::sqrt(static_cast<float>(a.head_size));
  std::vector<float> row_scores(a.key_rows);
  for (std::uint64_t j = 0; j < a.heads; ++j) {
    for (std::uint64_t i = 0; i < a.query_rows; ++i) {
      for (std::uint64_t key = 0; key < a.key_rows; ++key) {
        float sum = 0.0f;
        for (std::uint64_t t = 0; t < a.head_size; ++t) {
          const std::uint64_t column = j * a.head_size + t;
          const float product =
              (*query)[block_major(a.query_rows, i, column)] * keys[column / 64][key * 64 + column % 64];
          sum += product;
        }
        row_scores[key] = sum / divisor;
      }
      auto out = operands.output(((j * a.query_rows + i) * a.sequence + a.key_row_start) * 4, a.key_rows * 4, false);
      if (!out) return std::unexpected(out.error());
      store(Element::F32, row_scores, *out);
    }
  }
  return {};
}

// The reference's row softmax of rows x sequence scores, in place.
Status attention_row_softmax(Operands& operands, const LoweredComputeCommand& command) {
  const auto [rows, columns] = shape_of<2>(command);
  auto values = load_input(operands, 0, 0, rows * columns);
  if (!values) return std::unexpected(values.error());
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::span<float> row(values->data() + r * columns, columns);
    float maximum = -std::numeric_limits<float>::infinity();
    for (const float value : row) {
      if (value > maximum) maximum = value;
    }
    float sum = 0.0f;
    for (float& value : row) {
      value = std::exp(value - maximum);
      sum += value;
    }
    for (float& value : row) value = value / sum;
  }
  auto destination = operands.output(0, rows * columns * 4, false);
  if (!destination) return std::unexpected(destination.error());
  store(Element::F32, *values, *destination);
  return {};
}

// Context of the value rows start .. start + key_rows: for every head, row
// and column, the running sum (from +0 with `init`, else from the stored
// value) adds probability x value over the value rows in ascending order.
// Input 0: the task's probabilities; inputs 1..: the value shard's blocks;
// output: blocks x query_rows x 64.
Status attention_context(Operands& operands, const LoweredComputeCommand& command, bool accumulate) {
  auto shape = attention_shape(command);
  if (!shape) return std::unexpected(shape.error());
  const AttentionShape a = *shape;
  std::vector<float> probabilities(a.heads * a.query_rows * a.key_rows);
  for (std::uint64_t row = 0; row < a.heads * a.query_rows; ++row) {
    auto part = load_input(operands, 0, row * a.sequence + a.key_row_start, a.key_rows);
    if (!part) return std::unexpected(part.error());
    std::ranges::copy(*part, probabilities.begin() + static_cast<std::ptrdiff_t>(row * a.key_rows));
  }
  std::vector<std::vector<float>> values;
  for (std::uint64_t b = 0; b < a.blocks; ++b) {
    auto value = load_input(operands, 1 + b, 0, a.key_rows * 64);
    if (!value) return std::unexpected(value.error());
    values.push_back(std::move(*value));
  }
  const std::uint64_t count = a.blocks * a.query_rows * 64;
  auto out = operands.output(0, count * 4, accumulate);
  if (!out) return std::unexpected(out.error());
  std::vector<float> context = accumulate ? load_vector(Element::F32, *out, count) : std::vector<float>(count, 0.0f);
  for (std::uint64_t j = 0; j < a.heads; ++j) {
    for (std::uint64_t i = 0; i < a.query_rows; ++i) {
      const float* p = probabilities.data() + (j * a.query_rows + i) * a.key_rows;
      for (std::uint64_t t = 0; t < a.head_size; ++t) {
        const std::uint64_t column = j * a.head_size + t;
        const std::vector<float>& value = values[column / 64];
        float sum = context[block_major(a.query_rows, i, column)];
        for (std::uint64_t key = 0; key < a.key_rows; ++key) {
          const float product = p[key] * value[key * 64 + column % 64];
          sum += product;
        }
        context[block_major(a.query_rows, i, column)] = sum;
      }
    }
  }
  store(Element::F32, context, *out);
  return {};
}

}  // namespace

bool is_known_kernel(std::string_view operation) noexcept { return vorn_compiler::find_kernel(operation) != nullptr; }

namespace {

std::expected<void, std::string> run(TileMemory& memory, const LoweredComputeCommand& command,
                                     std::optional<std::span<const ByteRange>> writable) {
  const KernelSpec* spec = vorn_compiler::find_kernel(command.specialization.operation);
  if (spec == nullptr) return std::unexpected(std::string("unknown kernel"));
  VORN_TRY_STATUS(check_command(*spec, command));
  Operands operands(memory, command, writable);
  const vorn_compiler::KernelVariant& kind = spec->variant;
  using enum vorn_compiler::KernelFamily;
  switch (kind.family) {
    case MatrixProduct: return matrix_product(operands, command, kind.element, kind.accumulate);
    case Copy: return copy_u64(operands, command);
    case Gelu: return gelu_block(operands, command, kind.element);
    case Softmax: return attention_softmax(operands, command);
    case ProbabilityValue: return matrix_product(operands, command, Element::F16, false);
    case Merge: return attention_merge(operands, command, kind.role);
    case Finalize: return attention_finalize(operands, command);
    case LayerNorm: return layer_norm(operands, command, false);
    case AffineLayerNorm: return layer_norm(operands, command, true);
    case ResidualAdd: return residual_add(operands, command);
    case BiasAdd: return bias_add(operands, command);
    case GeluErf: return activation(operands, command, false);
    case Relu: return activation(operands, command, true);
    case AttentionScores: return attention_scores(operands, command);
    case RowSoftmax: return attention_row_softmax(operands, command);
    case AttentionContext: return attention_context(operands, command, kind.accumulate);
  }
  return std::unexpected(std::string("unknown kernel"));
}

}  // namespace

std::expected<void, std::string> run_kernel(TileMemory& memory, const LoweredComputeCommand& command,
                                            std::span<const ByteRange> writable) {
  return run(memory, command, writable);
}

std::expected<void, std::string> run_kernel(TileMemory& memory, const LoweredComputeCommand& command) {
  return run(memory, command, std::nullopt);
}

}  // namespace vorn_emulator
