/*
 * Evaluates ONNX nodes whose inputs are all known constants, and reads initializer and attribute
 * tensors into the in-memory Tensor form, where float data lives in `floats` and int64, int32 and
 * bool data all live widened in `ints`. read_tensor turns a TensorProto into a Tensor, and
 * fold_node checks the op against the foldable list, then sends it to one helper per operator
 * family. Each helper returns a vector of one result tensor or an error string. The shape-moving
 * helpers share one pattern: they compute output dims, walk every output element with a row-major
 * odometer to find its flat index in the input, and hand those indices to pick. Every folded
 * result is capped in size by folded_count.
 */
#include "tensor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "attributes.hpp"
#include "vorn_support/checked.hpp"

namespace vorn_onnx::detail {

namespace {

// raw_values copies raw bytes straight into host values, so a big-endian host would read every
// multi-byte value byte-swapped; the build stops instead.
static_assert(std::endian::native == std::endian::little, "raw tensor data is read as little-endian");

using vorn_support::checked_mul;
using Fold = std::expected<std::vector<Tensor>, std::string>;

// Tensors of these three types keep their values as int64 in `ints`, with bool held as 0 or 1, so
// integer-only checks treat them alike.
bool is_integer_type(std::int32_t type) {
  return type == onnx::TensorProto::INT64 || type == onnx::TensorProto::INT32 || type == onnx::TensorProto::BOOL;
}

// Requires the raw byte string to hold exactly `count` values of T. The checked product refuses a
// count whose byte size overflows 64 bits: for example, 6 floats need 24 bytes, and 23 or 25 bytes
// is an error.
template <typename T>
std::expected<std::vector<T>, std::string> raw_values(const std::string& raw, std::uint64_t count) {
  const auto bytes = checked_mul<std::uint64_t>(count, sizeof(T));
  if (!bytes || raw.size() != *bytes) {
    return std::unexpected(fmt::format("its raw data holds {} bytes, its dimensions need {} values of {} bytes",
                                       raw.size(), count, sizeof(T)));
  }
  std::vector<T> values(count);
  // With zero elements, the copy is skipped, so memcpy is never handed the data pointer of an
  // empty vector.
  if (count > 0) std::memcpy(values.data(), raw.data(), raw.size());
  return values;
}

// The typed repeated field (float_data, int64_data, int32_data) must hold exactly one value per
// element of the declared dims.
template <typename Repeated>
std::expected<void, std::string> check_count(const Repeated& list, std::uint64_t count) {
  if (static_cast<std::uint64_t>(list.size()) != count) {
    return std::unexpected(fmt::format("it holds {} values, its dimensions need {}", list.size(), count));
  }
  return {};
}

// Builds an integer tensor with the given dims; Shape and the integer forms of Constant use it
// with the default INT64 type.
Tensor int_tensor(std::vector<std::int64_t> dims, std::vector<std::int64_t> values,
                  std::int32_t type = onnx::TensorProto::INT64) {
  Tensor t;
  t.type = type;
  t.dims = std::move(dims);
  t.ints = std::move(values);
  return t;
}

// Strides of a row-major tensor.
std::vector<std::uint64_t> strides_of(std::span<const std::int64_t> dims) {
  std::vector<std::uint64_t> strides(dims.size(), 1);
  // Walks from the last axis back, and each stride is the next stride times the next dimension:
  // dims [2, 3, 4] give strides [12, 4, 1]. A rank-0 tensor gets an empty vector.
  for (std::size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * static_cast<std::uint64_t>(dims[i]);
  return strides;
}

// A tensor of the elements of `source` at `indices`, with `dims`.
Tensor pick(const Tensor& source, std::span<const std::uint64_t> indices, std::vector<std::int64_t> dims) {
  Tensor out;
  out.type = source.type;
  out.dims = std::move(dims);
  // Reads `floats` or `ints` by the source's type. Each index must lie inside that storage, and
  // the product of `dims` must equal indices.size(); every caller derives both from the same
  // count.
  if (source.is_float()) {
    out.floats.reserve(indices.size());
    for (const std::uint64_t i : indices) out.floats.push_back(source.floats[i]);
  } else {
    out.ints.reserve(indices.size());
    for (const std::uint64_t i : indices) out.ints.push_back(source.ints[i]);
  }
  return out;
}

// A negative axis counts from the end. With rank 3, axis -1 becomes 2, and axis 3 or -4 is an
// error. `inclusive` widens the range by one on each side.
std::expected<std::int64_t, std::string> normalise_axis(std::int64_t axis, std::size_t rank, bool inclusive = false) {
  const auto r = static_cast<std::int64_t>(rank) + (inclusive ? 1 : 0);
  if (axis < -r || axis >= r) return std::unexpected(fmt::format("axis {} is outside rank {}", axis, rank));
  return axis < 0 ? axis + r : axis;
}

// Accepts an integer tensor of rank 0 or 1 and returns its values as int64. An absent input
// becomes an error that names `what`.
std::expected<std::vector<std::int64_t>, std::string> int_list(const std::optional<Tensor>& t, std::string_view what) {
  if (!t) return std::unexpected(fmt::format("{} is missing", what));
  if (!is_integer_type(t->type)) return std::unexpected(fmt::format("{} is not an integer tensor", what));
  if (t->dims.size() > 1) return std::unexpected(fmt::format("{} has rank {}", what, t->dims.size()));
  return t->ints;
}

// The broadcast of several shapes, numpy style.
std::expected<std::vector<std::int64_t>, std::string> broadcast(std::span<const std::vector<std::int64_t>> shapes) {
  // Shapes are aligned on the right, and a dimension must equal the running one or be 1. Tracing
  // [3, 1] and [4]: out starts [1, 1], the first shape makes it [3, 1], and the second sets out[1]
  // from 1 to 4, giving [3, 4]. By contrast, [2] and [3] fail.
  std::size_t rank = 0;
  for (const auto& s : shapes) rank = std::max(rank, s.size());
  std::vector<std::int64_t> out(rank, 1);
  for (const auto& s : shapes) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      std::int64_t& o = out[rank - s.size() + i];
      if (s[i] == o || s[i] == 1) continue;
      if (o != 1) return std::unexpected(fmt::format("shapes {} do not broadcast", fmt::join(shapes, " and ")));
      o = s[i];
    }
  }
  return out;
}

// For each element of the broadcast shape `out`, the index into a tensor of
// shape `in`.
std::vector<std::uint64_t> broadcast_indices(std::span<const std::int64_t> in, std::span<const std::int64_t> out,
                                             std::uint64_t count) {
  // Axes that `in` lacks on the left are skipped through `offset`, and axes where `in` has size 1
  // add nothing, so their values repeat. For in [3, 1] and out [3, 4], the in strides are [1, 1],
  // and output element (r, c) reads index r.
  const std::vector<std::uint64_t> in_strides = strides_of(in);
  std::vector<std::uint64_t> indices(count);
  std::vector<std::int64_t> position(out.size(), 0);
  const std::size_t offset = out.size() - in.size();
  for (std::uint64_t e = 0; e < count; ++e) {
    std::uint64_t index = 0;
    for (std::size_t d = 0; d < in.size(); ++d) {
      if (in[d] != 1) index += static_cast<std::uint64_t>(position[offset + d]) * in_strides[d];
    }
    indices[e] = index;
    // Odometer step in row-major order: the last axis moves fastest, and each axis that wraps to 0
    // carries into the one before it.
    for (std::size_t d = out.size(); d-- > 0;) {
      if (++position[d] < out[d]) break;
      position[d] = 0;
    }
  }
  return indices;
}

// Refuses negative or overflowing dims, and any result above MAX_FOLDED_ELEMENTS, before a folded
// result is allocated.
std::expected<std::uint64_t, std::string> folded_count(std::span<const std::int64_t> dims) {
  const auto count = element_count(dims, MAX_FOLDED_ELEMENTS);
  if (!count) {
    return std::unexpected(fmt::format("a result of shape {} is not a shape or holds more than {} elements",
                                       dims_text(dims), MAX_FOLDED_ELEMENTS));
  }
  return *count;
}

// Broadcasts all inputs to one shape. index[k][e] is the flat position in input k of output
// element e. Three inputs mean Where, one input means Sqrt or Neg, and two mean one of the binary
// operators that fold_node routes here.
Fold elementwise(const std::string& op, std::span<const std::optional<Tensor>> inputs) {
  std::vector<std::vector<std::int64_t>> shapes;
  for (const auto& in : inputs) {
    if (!in) return std::unexpected("an input is missing");
    shapes.push_back(in->dims);
  }
  auto dims = broadcast(shapes);
  if (!dims) return std::unexpected(dims.error());
  const auto count = folded_count(*dims);
  if (!count) return std::unexpected(count.error());
  std::vector<std::vector<std::uint64_t>> index;
  for (const auto& in : inputs) index.push_back(broadcast_indices(in->dims, *dims, *count));

  if (op == "Where") {
    const Tensor& c = *inputs[0];
    const Tensor& a = *inputs[1];
    const Tensor& b = *inputs[2];
    // The condition must be bool, stored as 0/1 in `ints`, and both branches must share one type;
    // the result takes that type.
    if (c.type != onnx::TensorProto::BOOL || a.type != b.type) return std::unexpected("Where takes a bool condition");
    Tensor out;
    out.type = a.type;
    out.dims = *dims;
    for (std::uint64_t e = 0; e < *count; ++e) {
      const bool take_a = c.ints[index[0][e]] != 0;
      if (a.is_float()) {
        out.floats.push_back(take_a ? a.floats[index[1][e]] : b.floats[index[2][e]]);
      } else {
        out.ints.push_back(take_a ? a.ints[index[1][e]] : b.ints[index[2][e]]);
      }
    }
    return std::vector<Tensor>{std::move(out)};
  }

  const Tensor& a = *inputs[0];
  // With one input, the broadcast shape is that input's own, so its storage is walked in order.
  // Negating the lowest int64 has no int64 result and is refused.
  if (inputs.size() == 1) {
    Tensor out;
    out.type = a.type;
    out.dims = *dims;
    if (a.is_float()) {
      for (const float x : a.floats) out.floats.push_back(op == "Sqrt" ? std::sqrt(x) : -x);
    } else {
      if (op == "Sqrt") return std::unexpected("Sqrt of integers");
      for (const std::int64_t x : a.ints) {
        if (x == std::numeric_limits<std::int64_t>::min()) return std::unexpected("Neg overflows");
        out.ints.push_back(-x);
      }
    }
    return std::vector<Tensor>{std::move(out)};
  }
  const Tensor& b = *inputs[1];
  if (a.type != b.type) {
    return std::unexpected(fmt::format("its inputs are {} and {}", type_name(a.type), type_name(b.type)));
  }
  Tensor out;
  // Equal yields a bool tensor (0/1 in `ints`) even for float inputs, while every other operator
  // keeps the input type.
  out.type = op == "Equal" ? static_cast<std::int32_t>(onnx::TensorProto::BOOL) : a.type;
  out.dims = *dims;
  for (std::uint64_t e = 0; e < *count; ++e) {
    if (a.is_float()) {
      const float x = a.floats[index[0][e]];
      const float y = b.floats[index[1][e]];
      if (op == "Equal") {
        out.ints.push_back(x == y ? 1 : 0);
      } else {
        // Float arithmetic is done in float. The only binary operators that reach this point are
        // Add, Sub, Mul, Div, Pow and Equal, so the last arm is Pow.
        out.floats.push_back(op == "Add"   ? x + y
                             : op == "Sub" ? x - y
                             : op == "Mul" ? x * y
                             : op == "Div" ? x / y
                                           : std::pow(x, y));
      }
      continue;
    }
    const std::int64_t x = a.ints[index[0][e]];
    const std::int64_t y = b.ints[index[1][e]];
    // `r` stays empty when a checked builtin reports overflow, and that becomes the 64-bit
    // overflow error below. Pow of integers has no integer path and is refused.
    std::optional<std::int64_t> r;
    if (op == "Equal") {
      r = x == y ? 1 : 0;
    } else if (op == "Add") {
      if (std::int64_t v = 0; !__builtin_add_overflow(x, y, &v)) r = v;
    } else if (op == "Sub") {
      if (std::int64_t v = 0; !__builtin_sub_overflow(x, y, &v)) r = v;
    } else if (op == "Mul") {
      if (std::int64_t v = 0; !__builtin_mul_overflow(x, y, &v)) r = v;
    } else if (op == "Div") {
      if (y == 0) return std::unexpected("integer division by zero");
      // The lowest int64 divided by -1 has no int64 result, so it is refused before the division.
      if (x == std::numeric_limits<std::int64_t>::min() && y == -1)
        return std::unexpected("integer division overflows");
      // Integer division truncates toward zero: -7 / 2 gives -3.
      r = x / y;
    } else {
      return std::unexpected(fmt::format("{} of integers", op));
    }
    if (!r) return std::unexpected(fmt::format("{} overflows 64 bits", op));
    // INT32 values are held in 64 bits, so a result can fit int64 yet not int32. For example,
    // 2147483647 + 1 is refused here.
    if (a.type == onnx::TensorProto::INT32 &&
        (*r < std::numeric_limits<std::int32_t>::min() || *r > std::numeric_limits<std::int32_t>::max())) {
      return std::unexpected(fmt::format("{} overflows 32 bits", op));
    }
    out.ints.push_back(*r);
  }
  return std::vector<Tensor>{std::move(out)};
}

// A missing `to` becomes -1, which is neither float nor an integer type, so it is refused. Float
// to float copies the values, and integer to float converts each value.
Fold cast(const onnx::NodeProto& node, const Tensor& in) {
  const std::int64_t to = attribute_int(node, "to").value_or(-1);
  if (to != onnx::TensorProto::FLOAT && !is_integer_type(static_cast<std::int32_t>(to))) {
    return std::unexpected(fmt::format("Cast to {}", type_name(static_cast<std::int32_t>(to))));
  }
  Tensor out;
  out.type = static_cast<std::int32_t>(to);
  out.dims = in.dims;
  if (out.is_float()) {
    if (in.is_float()) {
      out.floats = in.floats;
    } else {
      for (const std::int64_t x : in.ints) out.floats.push_back(static_cast<float>(x));
    }
    return std::vector<Tensor>{std::move(out)};
  }
  // Bool keeps only zero or nonzero. Int32 wraps modulo 2^32 through the unsigned cast, so
  // 4294967301 becomes 5 and 2147483648 becomes -2147483648. Int64 is unchanged.
  const auto narrow = [&](std::int64_t x) -> std::int64_t {
    if (out.type == onnx::TensorProto::BOOL) return x != 0 ? 1 : 0;
    if (out.type == onnx::TensorProto::INT32) return static_cast<std::int32_t>(static_cast<std::uint32_t>(x));
    return x;
  };
  if (in.is_float()) {
    for (const float x : in.floats) {
      if (out.type == onnx::TensorProto::BOOL) {
        out.ints.push_back(x != 0.0f ? 1 : 0);
        continue;
      }
      // Truncation toward zero; a value outside 64 bits has no cast.
      if (!std::isfinite(x) || std::fabs(x) >= 0x1p63f) return std::unexpected(fmt::format("Cast of {}", x));
      out.ints.push_back(narrow(static_cast<std::int64_t>(x)));
    }
  } else {
    for (const std::int64_t x : in.ints) out.ints.push_back(narrow(x));
  }
  return std::vector<Tensor>{std::move(out)};
}

// Without `perm`, the axes are reversed, so rank 3 gets [2, 1, 0]. Sorting a copy and comparing it
// with 0, 1, ... proves that perm has exactly `rank` distinct entries, each an axis.
Fold transpose(const onnx::NodeProto& node, const Tensor& in) {
  const std::size_t rank = in.dims.size();
  std::vector<std::int64_t> perm = attribute_ints(node, "perm").value_or(std::vector<std::int64_t>{});
  if (perm.empty()) {
    for (std::size_t i = rank; i-- > 0;) perm.push_back(static_cast<std::int64_t>(i));
  }
  std::vector<std::int64_t> sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted.size() != rank || sorted[i] != static_cast<std::int64_t>(i)) {
      return std::unexpected(fmt::format("perm {} is not a permutation of {} axes", perm, rank));
    }
  }
  std::vector<std::int64_t> dims(rank);
  // Output axis i takes input axis perm[i]: dims [2, 3, 4] with perm [1, 0, 2] give [3, 2, 4].
  for (std::size_t i = 0; i < rank; ++i) dims[i] = in.dims[static_cast<std::size_t>(perm[i])];
  const std::vector<std::uint64_t> in_strides = strides_of(in.dims);
  const std::uint64_t count = in.size();
  std::vector<std::uint64_t> indices(count);
  std::vector<std::int64_t> position(rank, 0);
  // Output element at `position` reads the input at the sum of position[d] times the input stride
  // of axis perm[d]. For in [2, 3] with perm [1, 0], the in strides are [3, 1], so output (j, i)
  // reads j + 3 * i.
  for (std::uint64_t e = 0; e < count; ++e) {
    std::uint64_t index = 0;
    for (std::size_t d = 0; d < rank; ++d) {
      index += static_cast<std::uint64_t>(position[d]) * in_strides[static_cast<std::size_t>(perm[d])];
    }
    indices[e] = index;
    for (std::size_t d = rank; d-- > 0;) {
      if (++position[d] < dims[d]) break;
      position[d] = 0;
    }
  }
  return std::vector<Tensor>{pick(in, indices, std::move(dims))};
}

// The output dims are the data dims before the axis, then the indices' dims, then the data dims
// after the axis. For data [4, 5], axis 1 and indices [3, -1], the dims are [4, 2], with outer 4,
// inner 1 and extent 5. Each row o picks o*5+3 and o*5+4.
Fold gather(const onnx::NodeProto& node, const Tensor& data, const Tensor& indices) {
  if (!is_integer_type(indices.type)) return std::unexpected("Gather indices are not integers");
  if (data.dims.empty()) return std::unexpected("Gather of a scalar");
  const auto axis = normalise_axis(attribute_int(node, "axis").value_or(0), data.dims.size());
  if (!axis) return std::unexpected(axis.error());
  const auto a = static_cast<std::size_t>(*axis);
  std::vector<std::int64_t> dims(data.dims.begin(), data.dims.begin() + *axis);
  dims.insert(dims.end(), indices.dims.begin(), indices.dims.end());
  dims.insert(dims.end(), data.dims.begin() + *axis + 1, data.dims.end());
  const auto count = folded_count(dims);
  if (!count) return std::unexpected(count.error());
  std::uint64_t outer = 1;
  for (std::size_t d = 0; d < a; ++d) outer *= static_cast<std::uint64_t>(data.dims[d]);
  std::uint64_t inner = 1;
  for (std::size_t d = a + 1; d < data.dims.size(); ++d) inner *= static_cast<std::uint64_t>(data.dims[d]);
  const std::int64_t extent = data.dims[a];
  std::vector<std::uint64_t> picked;
  picked.reserve(*count);
  for (std::uint64_t o = 0; o < outer; ++o) {
    for (std::int64_t i : indices.ints) {
      // An index in [-extent, extent) is accepted, and a negative one counts from the end. Any
      // index outside that range fails the whole fold.
      if (i < -extent || i >= extent) return std::unexpected(fmt::format("Gather index {} is outside {}", i, extent));
      if (i < 0) i += extent;
      for (std::uint64_t n = 0; n < inner; ++n) {
        picked.push_back((o * static_cast<std::uint64_t>(extent) + static_cast<std::uint64_t>(i)) * inner + n);
      }
    }
  }
  return std::vector<Tensor>{pick(data, picked, std::move(dims))};
}

// inputs[1] and inputs[2] give starts and ends. The optional axes default to 0, 1, ... in order,
// and the optional steps default to 1. Each listed axis gets its first index, step and length,
// while unlisted axes keep their full extent with step 1.
Fold slice(const Tensor& data, std::span<const std::optional<Tensor>> inputs) {
  auto starts = int_list(inputs[1], "starts");
  if (!starts) return std::unexpected(starts.error());
  auto ends = int_list(inputs[2], "ends");
  if (!ends) return std::unexpected(ends.error());
  std::vector<std::int64_t> axes;
  if (inputs.size() > 3 && inputs[3]) {
    auto a = int_list(inputs[3], "axes");
    if (!a) return std::unexpected(a.error());
    axes = *a;
  } else {
    for (std::size_t i = 0; i < starts->size(); ++i) axes.push_back(static_cast<std::int64_t>(i));
  }
  std::vector<std::int64_t> steps(starts->size(), 1);
  if (inputs.size() > 4 && inputs[4]) {
    auto s = int_list(inputs[4], "steps");
    if (!s) return std::unexpected(s.error());
    steps = *s;
  }
  if (ends->size() != starts->size() || axes.size() != starts->size() || steps.size() != starts->size()) {
    return std::unexpected("Slice starts, ends, axes and steps differ in length");
  }
  const std::size_t rank = data.dims.size();
  std::vector<std::int64_t> first(rank, 0);
  std::vector<std::int64_t> step(rank, 1);
  std::vector<std::int64_t> dims = data.dims;
  std::vector<bool> seen(rank, false);
  for (std::size_t i = 0; i < starts->size(); ++i) {
    const auto axis = normalise_axis(axes[i], rank);
    if (!axis) return std::unexpected(axis.error());
    const auto a = static_cast<std::size_t>(*axis);
    if (seen[a]) return std::unexpected("Slice names an axis twice");
    seen[a] = true;
    const std::int64_t n = data.dims[a];
    const std::int64_t s = steps[i];
    if (s == 0) return std::unexpected("Slice step 0");
    // Clamping as the operator defines it; a negative bound counts from the
    // end. Every value stays within [-1, n] before any product is formed.
    const auto clamp_bound = [&](std::int64_t v) {
      if (v < 0) v = v < -n ? -1 : v + n;
      return s > 0 ? std::clamp<std::int64_t>(v, 0, n) : std::clamp<std::int64_t>(v, -1, n - 1);
    };
    const std::int64_t b = clamp_bound((*starts)[i]);
    const std::int64_t e = clamp_bound((*ends)[i]);
    std::int64_t length = 0;
    // The length is the ceiling of the span divided by the step. With n = 10, start 2, end 100
    // (clamped to 10) and step 3, it is ceil(8 / 3) = 3, picking 2, 5 and 8. With start -1
    // (becoming 9), end -100 (becoming -1) and step -1, it is 10, the whole axis reversed.
    if (s > 0 && e > b) length = (e - b + s - 1) / s;
    if (s < 0 && b > e) length = (b - e + (-s) - 1) / (-s);
    first[a] = b;
    step[a] = s;
    dims[a] = length;
  }
  const auto count = folded_count(dims);
  if (!count) return std::unexpected(count.error());
  const std::vector<std::uint64_t> in_strides = strides_of(data.dims);
  std::vector<std::uint64_t> indices(*count);
  std::vector<std::int64_t> position(rank, 0);
  for (std::uint64_t e = 0; e < *count; ++e) {
    std::uint64_t index = 0;
    for (std::size_t d = 0; d < rank; ++d) {
      // Because `length` bounds position[d], first[d] + position[d] * step[d] stays within [0, n -
      // 1], so the cast to unsigned never sees a negative value.
      index += static_cast<std::uint64_t>(first[d] + position[d] * step[d]) * in_strides[d];
    }
    indices[e] = index;
    for (std::size_t d = rank; d-- > 0;) {
      if (++position[d] < dims[d]) break;
      position[d] = 0;
    }
  }
  return std::vector<Tensor>{pick(data, indices, std::move(dims))};
}

// A 0 copies the data's dimension at the same position unless `allowzero` is set, and a single -1
// is inferred from the element count. Data [2, 3, 4] with shape [0, -1] gives [2, 12].
Fold reshape(const onnx::NodeProto& node, const Tensor& data, const std::optional<Tensor>& shape_input) {
  const auto shape = int_list(shape_input, "shape");
  if (!shape) return std::unexpected(shape.error());
  const bool allow_zero = attribute_int(node, "allowzero").value_or(0) != 0;
  std::vector<std::int64_t> dims = *shape;
  std::optional<std::size_t> inferred;
  std::uint64_t known = 1;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] == 0 && !allow_zero) {
      if (i >= data.dims.size()) return std::unexpected("Reshape copies a dimension the data does not have");
      dims[i] = data.dims[i];
    }
    if (dims[i] == -1) {
      if (inferred) return std::unexpected("Reshape infers two dimensions");
      inferred = i;
      continue;
    }
    if (dims[i] < 0) return std::unexpected(fmt::format("Reshape dimension {}", dims[i]));
    const auto product = checked_mul<std::uint64_t>(known, static_cast<std::uint64_t>(dims[i]));
    if (!product) return std::unexpected("Reshape shape overflows");
    known = *product;
  }
  const std::uint64_t count = data.size();
  if (inferred) {
    // If the known dimensions multiply to 0, or do not divide the count, there is no single value
    // for the -1, so it is refused.
    if (known == 0 || count % known != 0) return std::unexpected("Reshape cannot infer its dimension");
    dims[*inferred] = static_cast<std::int64_t>(count / known);
  } else if (known != count) {
    return std::unexpected(fmt::format("Reshape of {} elements to {}", count, dims_text(dims)));
  }
  // Only the dims change; the element order of a row-major tensor is the same under any reshape.
  Tensor out = data;
  out.dims = std::move(dims);
  return std::vector<Tensor>{std::move(out)};
}

// Unsqueeze and Squeeze take their axes from an input from opset 13 on.
Fold squeeze(const onnx::NodeProto& node, const Tensor& data, const std::optional<Tensor>& axes_input, bool unsqueeze) {
  std::vector<std::int64_t> axes;
  if (axes_input) {
    auto a = int_list(axes_input, "axes");
    if (!a) return std::unexpected(a.error());
    axes = *a;
  } else if (auto attribute_axes = attribute_ints(node, "axes")) {
    axes = *attribute_axes;  // before opset 13 the axes are an attribute
  } else if (unsqueeze) {
    return std::unexpected("Unsqueeze without axes");
  }
  // Axes come from the input, otherwise from the attribute. With neither, Squeeze drops every
  // size-1 dimension, while Unsqueeze was refused above.
  std::vector<std::int64_t> dims;
  if (unsqueeze) {
    // Unsqueeze axes are normalised against the output rank. Data [3, 4] with axes [0, -1] gives
    // rank 4 with 0 and 3 inserted, so the result is [1, 3, 4, 1]. Distinct axes leave exactly
    // data.dims.size() positions for `next` to fill.
    const std::size_t rank = data.dims.size() + axes.size();
    std::vector<bool> inserted(rank, false);
    for (const std::int64_t axis : axes) {
      const auto a = normalise_axis(axis, rank);
      if (!a) return std::unexpected(a.error());
      if (inserted[static_cast<std::size_t>(*a)]) return std::unexpected("Unsqueeze names an axis twice");
      inserted[static_cast<std::size_t>(*a)] = true;
    }
    std::size_t next = 0;
    for (std::size_t d = 0; d < rank; ++d) dims.push_back(inserted[d] ? 1 : data.dims[next++]);
  } else {
    std::vector<bool> removed(data.dims.size(), false);
    for (const std::int64_t axis : axes) {
      const auto a = normalise_axis(axis, data.dims.size());
      if (!a) return std::unexpected(a.error());
      if (data.dims[static_cast<std::size_t>(*a)] != 1) return std::unexpected("Squeeze of a dimension other than 1");
      removed[static_cast<std::size_t>(*a)] = true;
    }
    for (std::size_t d = 0; d < data.dims.size(); ++d) {
      // Listed axes must have size 1, and listing one twice marks it once.
      const bool drop = axes.empty() ? data.dims[d] == 1 : removed[d];
      if (!drop) dims.push_back(data.dims[d]);
    }
  }
  Tensor out = data;
  out.dims = std::move(dims);
  return std::vector<Tensor>{std::move(out)};
}

// The axis and type come from the first input, and every input must match its rank and every
// dimension but the axis. For each outer index (the product of the dims before the axis), each
// input's next contiguous block of size/outer elements is appended in input order. A [2, 3] and B
// [2, 1] on axis 1 give rows A0 B0 A1 B1, with shape [2, 4].
Fold concat(const onnx::NodeProto& node, std::span<const std::optional<Tensor>> inputs) {
  if (inputs.empty() || !inputs[0]) return std::unexpected("Concat without inputs");
  const Tensor& first = *inputs[0];
  const auto axis = normalise_axis(attribute_int(node, "axis").value_or(0), first.dims.size());
  if (!axis) return std::unexpected(axis.error());
  const auto a = static_cast<std::size_t>(*axis);
  std::vector<std::int64_t> dims = first.dims;
  dims[a] = 0;
  for (const auto& in : inputs) {
    if (!in || in->type != first.type || in->dims.size() != first.dims.size()) {
      return std::unexpected("Concat inputs differ in type or rank");
    }
    for (std::size_t d = 0; d < dims.size(); ++d) {
      if (d != a && in->dims[d] != first.dims[d]) return std::unexpected("Concat inputs differ in shape");
    }
    dims[a] += in->dims[a];
  }
  const auto count = folded_count(dims);
  if (!count) return std::unexpected(count.error());
  std::uint64_t outer = 1;
  for (std::size_t d = 0; d < a; ++d) outer *= static_cast<std::uint64_t>(dims[d]);
  Tensor out;
  out.type = first.type;
  out.dims = dims;
  for (std::uint64_t o = 0; o < outer; ++o) {
    for (const auto& in : inputs) {
      const std::uint64_t block = outer == 0 ? 0 : in->size() / outer;
      if (in->is_float()) {
        out.floats.insert(out.floats.end(), in->floats.begin() + static_cast<std::ptrdiff_t>(o * block),
                          in->floats.begin() + static_cast<std::ptrdiff_t>((o + 1) * block));
      } else {
        out.ints.insert(out.ints.end(), in->ints.begin() + static_cast<std::ptrdiff_t>(o * block),
                        in->ints.begin() + static_cast<std::ptrdiff_t>((o + 1) * block));
      }
    }
  }
  return std::vector<Tensor>{std::move(out)};
}

// The shape input gives the output dims. Without a `value` attribute, the fill starts from a
// single 0.0f held in `floats`, and a given value must be exactly one element, whose storage is
// then repeated.
Fold constant_of_shape(const onnx::NodeProto& node, const std::optional<Tensor>& shape_input) {
  const auto shape = int_list(shape_input, "shape");
  if (!shape) return std::unexpected(shape.error());
  const auto count = folded_count(*shape);
  if (!count) return std::unexpected(count.error());
  Tensor value;
  value.floats = {0.0f};
  if (const onnx::TensorProto* proto = attribute_tensor(node, "value")) {
    auto read = read_tensor(*proto);
    if (!read) return std::unexpected(read.error());
    if (read->size() != 1) return std::unexpected("ConstantOfShape value is not one element");
    value = *read;
  }
  Tensor out;
  out.type = value.type;
  out.dims = *shape;
  if (value.is_float()) {
    out.floats.assign(*count, value.floats[0]);
  } else {
    out.ints.assign(*count, value.ints[0]);
  }
  return std::vector<Tensor>{std::move(out)};
}

// Exactly one attribute is accepted. A `value` tensor is read whole, the scalar forms give rank 0,
// and the list forms give rank 1 with their length. Any other attribute name is refused.
Fold constant(const onnx::NodeProto& node) {
  if (node.attribute_size() != 1) return std::unexpected("Constant without exactly one value attribute");
  const onnx::AttributeProto& a = node.attribute(0);
  if (a.name() == "value") {
    auto t = read_tensor(a.t());
    if (!t) return std::unexpected(t.error());
    return std::vector<Tensor>{std::move(*t)};
  }
  Tensor out;
  if (a.name() == "value_float") {
    out.floats = {a.f()};
  } else if (a.name() == "value_floats") {
    out.dims = {a.floats_size()};
    out.floats.assign(a.floats().begin(), a.floats().end());
  } else if (a.name() == "value_int") {
    out = int_tensor({}, {a.i()});
  } else if (a.name() == "value_ints") {
    out = int_tensor({a.ints_size()}, std::vector<std::int64_t>(a.ints().begin(), a.ints().end()));
  } else {
    return std::unexpected(fmt::format("Constant {}", a.name()));
  }
  return std::vector<Tensor>{std::move(out)};
}

}  // namespace

std::optional<std::uint64_t> element_count(std::span<const std::int64_t> dims, std::uint64_t limit) {
  // Empty dims give 1, the element count of a scalar. A negative dimension or an overflowing
  // product gives nullopt.
  std::uint64_t count = 1;
  for (const std::int64_t d : dims) {
    if (d < 0) return std::nullopt;
    const auto product = checked_mul<std::uint64_t>(count, static_cast<std::uint64_t>(d));
    if (!product) return std::nullopt;
    count = *product;
  }
  // A zero dimension makes the product 0 whatever the others are; the
  // overflow check above still refuses absurd shapes.
  if (count > limit) return std::nullopt;
  return count;
}

std::expected<Tensor, std::string> read_tensor(const onnx::TensorProto& proto) {
  if (proto.data_location() == onnx::TensorProto::EXTERNAL) {
    return std::unexpected("its data is stored outside the model (external data is not read)");
  }
  Tensor t;
  t.type = proto.data_type();
  t.dims.assign(proto.dims().begin(), proto.dims().end());
  // Here the limit is the largest uint64, so only negative or overflowing dims are refused.
  const auto count = element_count(t.dims, std::numeric_limits<std::uint64_t>::max());
  if (!count) return std::unexpected(fmt::format("its dimensions {} are not a shape", dims_text(t.dims)));
  // When raw_data is present, it is read instead of the typed field. INT32 and BOOL are widened
  // into `ints`, and any type other than these four is refused.
  const bool raw = proto.has_raw_data();
  switch (t.type) {
    case onnx::TensorProto::FLOAT: {
      if (raw) {
        auto v = raw_values<float>(proto.raw_data(), *count);
        if (!v) return std::unexpected(v.error());
        t.floats = std::move(*v);
      } else {
        if (auto c = check_count(proto.float_data(), *count); !c) return std::unexpected(c.error());
        t.floats.assign(proto.float_data().begin(), proto.float_data().end());
      }
      return t;
    }
    case onnx::TensorProto::INT64: {
      if (raw) {
        auto v = raw_values<std::int64_t>(proto.raw_data(), *count);
        if (!v) return std::unexpected(v.error());
        t.ints = std::move(*v);
      } else {
        if (auto c = check_count(proto.int64_data(), *count); !c) return std::unexpected(c.error());
        t.ints.assign(proto.int64_data().begin(), proto.int64_data().end());
      }
      return t;
    }
    case onnx::TensorProto::INT32: {
      if (raw) {
        auto v = raw_values<std::int32_t>(proto.raw_data(), *count);
        if (!v) return std::unexpected(v.error());
        t.ints.assign(v->begin(), v->end());
      } else {
        if (auto c = check_count(proto.int32_data(), *count); !c) return std::unexpected(c.error());
        t.ints.assign(proto.int32_data().begin(), proto.int32_data().end());
      }
      return t;
    }
    case onnx::TensorProto::BOOL: {
      if (raw) {
        // Raw bool data is one byte per element, and any nonzero byte becomes 1.
        auto v = raw_values<std::uint8_t>(proto.raw_data(), *count);
        if (!v) return std::unexpected(v.error());
        for (const std::uint8_t b : *v) t.ints.push_back(b != 0 ? 1 : 0);
      } else {
        // The typed form of bool data is held in int32_data.
        if (auto c = check_count(proto.int32_data(), *count); !c) return std::unexpected(c.error());
        for (const std::int32_t b : proto.int32_data()) t.ints.push_back(b != 0 ? 1 : 0);
      }
      return t;
    }
    default: return std::unexpected(fmt::format("its element type {} is not read", type_name(t.type)));
  }
}

// Names the 21 operators that fold_node evaluates, using a linear search over a fixed table.
bool foldable(const std::string& op) {
  static constexpr std::string_view ops[] = {
      "Add",      "Cast", "Concat",    "Constant",  "ConstantOfShape", "Div",   "Equal", "Gather",
      "Identity", "Mul",  "Neg",       "Pow",       "Reshape",         "Shape", "Slice", "Sqrt",
      "Squeeze",  "Sub",  "Transpose", "Unsqueeze", "Where",
  };
  return std::find(std::begin(ops), std::end(ops), op) != std::end(ops);
}

// Constant, ConstantOfShape and Concat are handled before the first input is required, because
// they take none or check their own. `input(i)` yields an empty optional for an index past the
// end.
std::expected<std::vector<Tensor>, std::string> fold_node(const onnx::NodeProto& node,
                                                          std::span<const std::optional<Tensor>> inputs,
                                                          std::int64_t opset) {
  const std::string& op = node.op_type();
  if (!foldable(op)) return std::unexpected(fmt::format("{} is not folded", op));
  if (op == "Constant") return constant(node);
  if (op == "ConstantOfShape") return constant_of_shape(node, inputs.empty() ? std::nullopt : inputs[0]);
  if (op == "Concat") return concat(node, inputs);
  if (inputs.empty() || !inputs[0]) return std::unexpected(fmt::format("{} without its first input", op));
  const Tensor& data = *inputs[0];
  const auto input = [&](std::size_t i) { return i < inputs.size() ? inputs[i] : std::optional<Tensor>{}; };
  if (op == "Identity") return std::vector<Tensor>{data};
  if (op == "Shape") {
    // From opset 15 on, start and end pick a range of the dimensions.
    const auto rank = static_cast<std::int64_t>(data.dims.size());
    std::int64_t start = attribute_int(node, "start").value_or(0);
    std::int64_t end = attribute_int(node, "end").value_or(rank);
    // The start and end attributes are refused on graphs whose opset is older than 15.
    if (opset < 15 && (attribute_int(node, "start") || attribute_int(node, "end"))) {
      return std::unexpected("Shape start and end before opset 15");
    }
    // Negative bounds count from the end and are then clamped, so out-of-range bounds give a
    // shorter or empty result instead of an error. With rank 4, start -3 and end -1 become 1 and
    // 3, returning dims 1 and 2.
    if (start < 0) start += rank;
    if (end < 0) end += rank;
    start = std::clamp<std::int64_t>(start, 0, rank);
    end = std::clamp<std::int64_t>(end, 0, rank);
    std::vector<std::int64_t> dims;
    for (std::int64_t d = start; d < end; ++d) dims.push_back(data.dims[static_cast<std::size_t>(d)]);
    const auto length = static_cast<std::int64_t>(dims.size());
    return std::vector<Tensor>{int_tensor({length}, std::move(dims))};
  }
  if (op == "Cast") return cast(node, data);
  if (op == "Transpose") return transpose(node, data);
  if (op == "Gather") {
    if (!input(1)) return std::unexpected("Gather without indices");
    return gather(node, data, *input(1));
  }
  if (op == "Slice") {
    if (inputs.size() < 3) return std::unexpected("Slice without its bounds");
    return slice(data, inputs);
  }
  if (op == "Reshape") return reshape(node, data, input(1));
  if (op == "Unsqueeze" || op == "Squeeze") return squeeze(node, data, input(1), op == "Unsqueeze");
  // Sqrt and Neg read only the first input; inputs is known to be non-empty here.
  if (op == "Sqrt" || op == "Neg") return elementwise(op, inputs.first(1));
  if (op == "Where") {
    if (inputs.size() != 3) return std::unexpected("Where takes three inputs");
    return elementwise(op, inputs);
  }
  // Only Add, Sub, Mul, Div, Pow and Equal remain at this point, and each takes exactly two
  // inputs.
  if (inputs.size() != 2) return std::unexpected(fmt::format("{} takes two inputs", op));
  return elementwise(op, inputs);
}

// Gives names for error messages; a type not listed is shown by its number.
std::string type_name(std::int32_t type) {
  switch (type) {
    case onnx::TensorProto::FLOAT: return "float";
    case onnx::TensorProto::INT64: return "int64";
    case onnx::TensorProto::INT32: return "int32";
    case onnx::TensorProto::BOOL: return "bool";
    case onnx::TensorProto::DOUBLE: return "double";
    case onnx::TensorProto::FLOAT16: return "float16";
    case onnx::TensorProto::UINT8: return "uint8";
    case onnx::TensorProto::INT8: return "int8";
    default: return fmt::format("type {}", type);
  }
}

// Formats dims as a bracketed list, for example [2, 3].
std::string dims_text(std::span<const std::int64_t> dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

// Gives a short label such as "constant float [2, 3]".
std::string describe_constant(const Tensor& tensor) {
  return fmt::format("constant {} {}", type_name(tensor.type), dims_text(tensor.dims));
}

}  // namespace vorn_onnx::detail
