/*
 * Turns numpy operands into row-major float matrices, runs a plan's programs on the emulator or
 * the host reference, and wraps each output vector in a numpy array that owns it. Every run
 * function reads the plan's shape first, checks and copies each operand through matrix_of while
 * the GIL is held, then releases the GIL only around the emulator call, which sees plain C++
 * matrices. The transformer functions also go through the parameters table. That table decides
 * which dict keys weights_from accepts, in what order expected names are listed, and which keys
 * weights_list emits.
 */
#include "run.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "errors.hpp"
#include "planners.hpp"
#include "vorn_compiler/reference.hpp"
#include "vorn_emulator/run.hpp"

namespace vorn_python {

namespace {

using vorn_emulator::Matrix;
using Shape = std::vector<py::ssize_t>;

// Prints a shape the way Python prints a tuple: {5} gives "(5,)", with the trailing comma a
// one-element tuple needs, and {3, 4} gives "(3, 4)".
std::string shape_text(const Shape& shape) {
  return shape.size() == 1 ? fmt::format("({},)", shape[0]) : fmt::format("({})", fmt::join(shape, ", "));
}

// The numpy array `array`, argument `name`, as rows x columns floats in
// row-major order. It must hold float32 or float16 (widened exactly; the
// board rounds an F16 plan's operands itself) and have one of `shapes`, each
// of rows x columns elements; `needs` says what the shape stands for.
// TypeError for another element type, ValueError for another shape.
Matrix matrix_of(std::string_view name, const py::array& array, std::uint32_t rows, std::uint32_t columns,
                 std::initializer_list<Shape> shapes, std::string_view needs) {
  // The kind 'f' with an item size of 4 or 2 admits only float32 and float16, so float64 (size 8)
  // is refused with a TypeError rather than narrowed.
  const py::dtype type = array.dtype();
  if (type.kind() != 'f' || (type.itemsize() != 4 && type.itemsize() != 2)) {
    throw py::type_error(
        fmt::format("{}: the elements are {}, not float32 or float16 (convert with "
                    ".astype(numpy.float32))",
                    name, type.attr("name").cast<std::string>()));
  }
  // The shape is compared whole, so the number of dimensions counts too: a (4,) array does not fit
  // an accepted (1, 4).
  const Shape shape(array.shape(), array.shape() + array.ndim());
  bool fits = false;
  // Any one accepted shape is enough, but the error message quotes only the first, which callers
  // list as the preferred form.
  for (const Shape& accepted : shapes) fits = fits || shape == accepted;
  if (!fits) {
    throw py::value_error(fmt::format("{}: shape {} does not fit the plan, which needs {} = {}", name,
                                      shape_text(shape), needs, shape_text(*shapes.begin())));
  }
  // forcecast widens float16 to float32, and c_style yields a C-contiguous buffer, converting when
  // the array is strided or of the other type, so the copy below reads rows x columns floats in
  // row-major order. On failure ensure returns a null handle with the Python error set, which the
  // next line rethrows.
  const auto floats = py::array_t < float, py::array::c_style | py::array::forcecast > ::ensure(array);
  if (!floats) throw py::error_already_set();
  // Every accepted shape holds rows x columns elements, so the copied values fill the matrix
  // exactly.
  Matrix matrix{rows, columns, {}};
  matrix.values.assign(floats.data(), floats.data() + floats.size());
  return matrix;
}

// A float32 array of `shape` that owns `matrix`'s values without copying them.
py::array_t<float> array_of(Matrix&& matrix, const Shape& shape) {
  // The vector moves to the heap so its buffer has a fixed address that numpy can point at after
  // this function returns.
  auto values = std::make_unique<std::vector<float>>(std::move(matrix.values));
  const float* data = values->data();
  // The capsule deletes the vector when the numpy array that holds it as its base is freed.
  const py::capsule owner(values.get(), [](void* held) { delete static_cast<std::vector<float>*>(held); });
  // Ownership passes to the capsule only after the capsule exists; had its construction thrown,
  // the unique_ptr would still free the vector.
  values.release();
  return py::array_t<float>(shape, data, owner);
}

// Example: a plan with rows 64, inner 128 and columns 32 takes left (64, 128) and right (128, 32)
// and returns a (64, 32) array.
py::array_t<float> run_gemm(const GemmPlan& plan, const py::array& left, const py::array& right) {
  const auto shape = unwrap(vorn_emulator::gemm_shape(plan.plan));
  const py::ssize_t rows = shape.rows, inner = shape.inner, columns = shape.columns;
  // Both operands are checked before the GIL is released, since matrix_of uses the Python API and
  // raises Python exceptions.
  const Matrix a = matrix_of("left", left, shape.rows, shape.inner, {{rows, inner}}, "rows x inner");
  const Matrix b = matrix_of("right", right, shape.inner, shape.columns, {{inner, columns}}, "inner x columns");
  // The lambda only reads the C++ matrices a and b, so no Python object is touched while the GIL
  // is released.
  auto result = without_gil([&] { return vorn_emulator::run_gemm(plan.plan, a, b); });
  return array_of(unwrap(std::move(result)).output, {rows, columns});
}

py::array_t<float> run_mlp(const MlpPlan& plan, const py::array& input, const std::vector<py::array>& weights) {
  const auto shape = unwrap(vorn_emulator::mlp_shape(plan.plan));
  const py::ssize_t batch = shape.batch, width = shape.width;
  // The input is checked before the weight count, so a misshapen input is reported first.
  const Matrix x = matrix_of("input", input, shape.batch, shape.width, {{batch, width}}, "batch x width");
  // The plan fixes the layer count: a weight list one longer or shorter is a ValueError before any
  // matrix is read.
  if (weights.size() != shape.layers) {
    throw py::value_error(fmt::format("weights: {} matrices for a plan of {} layers", weights.size(), shape.layers));
  }
  std::vector<Matrix> layers;
  layers.reserve(weights.size());
  for (std::size_t layer = 0; layer < weights.size(); ++layer) {
    // Each weight is named weights[i] so an error points to the offending layer; every weight must
    // be square at width x width.
    layers.push_back(matrix_of(fmt::format("weights[{}]", layer), weights[layer], shape.width, shape.width,
                               {{width, width}}, "width x width"));
  }
  auto result = without_gil([&] { return vorn_emulator::run_mlp(plan.plan, x, layers); });
  return array_of(unwrap(std::move(result)).output, {batch, width});
}

py::array_t<float> run_attention(const AttentionPlan& plan, const py::array& q, const py::array& k,
                                 const py::array& v) {
  const auto shape = vorn_emulator::attention_shape(plan.plan);
  const py::ssize_t batch = shape.batch, sequence = shape.sequence, hidden = shape.hidden;
  // q, k and v may each be given as batch x sequence x hidden or flattened to (batch * sequence) x
  // hidden. Both forms hold the same values in the same order, so each becomes one (batch *
  // sequence) x hidden matrix; for example, batch 2, sequence 8 and hidden 64 accept (2, 8, 64) or
  // (16, 64) and read a 16 x 64 matrix.
  const auto operand = [&](const char* name, const py::array& array) {
    return matrix_of(name, array, shape.batch * shape.sequence, shape.hidden,
                     {{batch, sequence, hidden}, {batch * sequence, hidden}}, "batch x sequence x hidden");
  };
  const Matrix mq = operand("q", q);
  const Matrix mk = operand("k", k);
  const Matrix mv = operand("v", v);
  auto result = without_gil([&] { return vorn_emulator::run_attention(plan.plan, mq, mk, mv); });
  // The result takes q's own shape, so a 3-D q gives a 3-D result and a flattened q a 2-D one,
  // whatever form k and v had.
  return array_of(unwrap(std::move(result)).output, Shape(q.shape(), q.shape() + q.ndim()));
}

// --- The transformer ----------------------------------------------------------

using vorn_compiler::TransformerConfig;
using vorn_compiler::TransformerLayerWeights;
using vorn_compiler::TransformerWeights;

// One parameter of a layer: its member and shape (columns 0: a vector of
// `rows` values), and whether the configuration has it.
struct Parameter {
  // The dict key under which this parameter appears in Python.
  const char* name;
  // A pointer to the member of a layer's weights, so one table can both read and fill any of the
  // sixteen vectors.
  std::vector<float> TransformerLayerWeights::* member;
  std::uint32_t rows;
  // Zero marks a 1-D parameter of `rows` values; otherwise the values form rows x columns in
  // row-major order.
  std::uint32_t columns;
  // The six matrices are always present; the biases follow projection_bias and the norm parameters
  // follow norm_affine.
  bool present;
};

// The table's order is the key order weights_list emits and the order weights_from lists expected
// names in. Example: with hidden 256 and feed_forward 1024, w1 is 256 x 1024, w2 is 1024 x 256 and
// b1 holds 1024 values.
std::vector<Parameter> parameters(const TransformerConfig& c) {
  using L = TransformerLayerWeights;
  const std::uint32_t h = c.hidden, f = c.feed_forward;
  const bool bias = c.projection_bias, norm = c.norm_affine;
  return {{"wq", &L::wq, h, h, true},
          {"wk", &L::wk, h, h, true},
          {"wv", &L::wv, h, h, true},
          {"wo", &L::wo, h, h, true},
          {"w1", &L::w1, h, f, true},
          {"w2", &L::w2, f, h, true},
          {"bq", &L::bq, h, 0, bias},
          {"bk", &L::bk, h, 0, bias},
          {"bv", &L::bv, h, 0, bias},
          {"bo", &L::bo, h, 0, bias},
          {"b1", &L::b1, f, 0, bias},
          {"b2", &L::b2, h, 0, bias},
          {"norm1_gain", &L::norm1_gain, h, 0, norm},
          {"norm1_bias", &L::norm1_bias, h, 0, norm},
          {"norm2_gain", &L::norm2_gain, h, 0, norm},
          {"norm2_bias", &L::norm2_bias, h, 0, norm}};
}

// The (sequence, hidden) input of a stack of `config`.
Matrix transformer_input(const py::array& input, const TransformerConfig& config) {
  const py::ssize_t sequence = config.sequence, hidden = config.hidden;
  // Unlike attention, the transformer input has no flattened alternative: it must be exactly
  // (sequence, hidden).
  return matrix_of("input", input, config.sequence, config.hidden, {{sequence, hidden}}, "sequence x hidden");
}

py::array_t<float> run_transformer(const TransformerPlan& plan, const py::array& input, const py::handle& weights) {
  const TransformerConfig& config = plan.config;
  // The input is checked before the weights, so its shape error comes first.
  const Matrix x = transformer_input(input, config);
  // Converting the weights needs the GIL, so it happens here, before the emulator call releases
  // it.
  const TransformerWeights layers = weights_from(weights, config);
  auto result = without_gil([&] { return vorn_emulator::run_transformer(plan.plan, x, layers); });
  return array_of(unwrap(std::move(result)).output, {config.sequence, config.hidden});
}

py::array_t<float> transformer_reference(const py::handle& config_or_plan, const py::array& input,
                                         const py::handle& weights) {
  // Accepts either a TransformerConfig or a TransformerPlan; only the configuration is used.
  const TransformerConfig config = transformer_config_of(config_or_plan);
  const Matrix x = transformer_input(input, config);
  TransformerWeights layers;
  // With no weights given, the deterministic ones are generated, outside the GIL since no Python
  // object is involved.
  if (weights.is_none()) {
    layers = without_gil([&] { return vorn_compiler::deterministic_weights(config); });
  } else {
    layers = weights_from(weights, config);
  }
  auto output = without_gil([&] { return vorn_compiler::transformer_reference(config, x.values, layers); });
  // The reference returns a flat vector of sequence x hidden values, wrapped here as a matrix so
  // array_of can hand it to numpy.
  Matrix result{config.sequence, config.hidden, unwrap(std::move(output))};
  return array_of(std::move(result), {config.sequence, config.hidden});
}

}  // namespace

// Walks the parameters table once per layer, so the keys of each dict come in the table's order.
py::list weights_list(std::span<const TransformerLayerWeights> weights, const TransformerConfig& config) {
  py::list layers;
  for (const TransformerLayerWeights& layer : weights) {
    py::dict named;
    for (const Parameter& p : parameters(config)) {
      const std::vector<float>& values = layer.*(p.member);
      // An empty vector gets no key, which is how parameters the configuration leaves out
      // disappear from the dict.
      if (values.empty()) continue;
      const auto size = static_cast<py::ssize_t>(values.size());
      // The row count of a matrix is derived from the value count: w1 with 262144 values and 1024
      // columns gives (256, 1024).
      const Shape shape = p.columns == 0 ? Shape{size} : Shape{size / p.columns, p.columns};
      // values is a const reference, so the Matrix takes a copy and array_of moves that copy; the
      // caller's weights stay untouched.
      named[p.name] = array_of(Matrix{0, 0, values}, shape);
    }
    layers.append(named);
  }
  return layers;
}

TransformerWeights weights_from(const py::handle& weights, const TransformerConfig& config, const char* name) {
  // A str is a Python sequence too, so it is refused explicitly; a dict or a non-sequence fails
  // the first test.
  if (!py::isinstance<py::sequence>(weights) || py::isinstance<py::str>(weights)) {
    throw py::type_error(fmt::format("{}: {} is not a list of one dict per layer", name,
                                     std::string(py::repr(py::type::handle_of(weights)))));
  }
  const auto layers = py::reinterpret_borrow<py::sequence>(weights);
  // The stack's layer count must match exactly, with one dict per layer.
  if (layers.size() != config.layers) {
    throw py::value_error(
        fmt::format("{}: {} layers of weights for a stack of {} layers", name, layers.size(), config.layers));
  }
  const std::vector<Parameter> table = parameters(config);
  TransformerWeights result(layers.size());
  // The dict check comes first; then every key is checked; then every present parameter is read.
  // So an unknown key is reported before a missing one.
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const py::object layer = layers[l];
    const std::string at = fmt::format("{}[{}]", name, l);
    if (!py::isinstance<py::dict>(layer)) {
      throw py::type_error(fmt::format("{}: {} is not a dict of the layer's parameters", at,
                                       std::string(py::repr(py::type::handle_of(layer)))));
    }
    const auto named = py::reinterpret_borrow<py::dict>(layer);
    for (const auto& [key, value] : named) {
      // Keys are compared by their str() text, so a non-string key such as 1 is compared as "1"
      // and reported as unknown.
      const auto key_text = std::string(py::str(key));
      bool known = false;
      // A real name of a parameter the configuration leaves out, such as 'bq' without
      // projection_bias, counts as unknown too.
      for (const Parameter& p : table) known = known || (key_text == p.name && p.present);
      if (!known) {
        std::string expected;
        for (const Parameter& p : table) {
          // The message lists the present names, comma-separated, in table order.
          if (p.present) expected += fmt::format("{}{}", expected.empty() ? "" : ", ", p.name);
        }
        throw py::value_error(
            fmt::format("{}: '{}' is not a parameter of this configuration (it has {})", at, key_text, expected));
      }
    }
    for (const Parameter& p : table) {
      if (!p.present) continue;
      const std::string where = fmt::format("{}['{}']", at, p.name);
      // Every present parameter is required; an absent one is a ValueError naming its place, as in
      // weights[0]['wq'].
      if (!named.contains(p.name)) throw py::value_error(fmt::format("{}: missing", where));
      const py::object value = named[p.name];
      // Only numpy arrays are accepted, so a nested Python list raises TypeError instead of being
      // converted.
      if (!py::isinstance<py::array>(value)) {
        throw py::type_error(
            fmt::format("{}: {} is not a numpy array", where, std::string(py::repr(py::type::handle_of(value)))));
      }
      const auto array = py::reinterpret_borrow<py::array>(value);
      const py::ssize_t rows = p.rows, columns = p.columns;
      // A vector must be 1-D with exactly `rows` values; it is read as a one-row matrix only to
      // reuse the checks and the copy.
      Matrix m = p.columns == 0 ? matrix_of(where, array, 1, p.rows, {{rows}}, "values")
                                : matrix_of(where, array, p.rows, p.columns, {{rows, columns}}, "rows x columns");
      // Parameters the configuration leaves out are never assigned and stay empty in the result.
      result[l].*(p.member) = std::move(m.values);
    }
  }
  return result;
}

// Registers the run functions and the weight helpers with their Python docstrings; the pybind11
// stl caster turns the weights argument of run_mlp into a vector of arrays.
void bind_run(py::module_& m) {
  m.def("run_gemm", &run_gemm, py::arg("plan"), py::arg("left"), py::arg("right"),
        R"(Runs a planned matrix product on the emulated board (vornc run gemm): left x right.

plan: a GemmPlan (plan_gemm).
left: rows x inner numpy array.
right: inner x columns numpy array.

The operands must hold float32 or float16 (float16 is widened exactly). An
f32 plan computes in float32, summing each output in ascending inner order;
an f16 plan stores the operands and the partial sums rounded to float16, as
the board does. The per-tile programs the plan lowers to run on the
emulator, and the output blocks are gathered into a new rows x columns
float32 array (an f16 plan's values are float16 values, widened).

Raises TypeError for another element type, ValueError for a shape that does
not fit the plan, EmulatorError (a CompileError) when the plan does not
lower or the machine faults. The GIL is released while running.)");

  m.def("run_mlp", &run_mlp, py::arg("plan"), py::arg("input"), py::arg("weights"),
        R"(Runs a planned multi-layer perceptron on the emulated board (vornc run mlp).

plan: an MlpPlan (plan_mlp).
input: batch x width numpy array.
weights: one width x width numpy array per layer, in layer order (a list, or
    a layers x width x width array).

Computes gelu(... gelu(gelu(input x weights[0]) x weights[1]) ...) with the
element types of run_gemm; returns a new batch x width float32 array.
Raises TypeError, ValueError and EmulatorError as run_gemm does, and
ValueError when the number of weight matrices is not the plan's layer
count. The GIL is released while running.)");

  m.def("run_attention", &run_attention, py::arg("plan"), py::arg("q"), py::arg("k"), py::arg("v"),
        R"(Runs planned (flash) attention on the emulated board (vornc run attention).

plan: an AttentionPlan (plan_attention).
q, k, v: batch x sequence x hidden numpy arrays (or, with the batches one
    after another, (batch * sequence) x hidden); head h takes the columns
    h * head_dimension onward.

Computes softmax(q_h k_h^T / sqrt(head_dimension)) v_h for every batch and
head, with the operands and results stored in float16 on the board.
Returns a new float32 array of q's shape. The operands must hold float32 or
float16; raises TypeError, ValueError and EmulatorError as run_gemm does.
The GIL is released while running.)");

  m.def("run_transformer", &run_transformer, py::arg("plan"), py::arg("input"), py::arg("weights"),
        R"(Runs a planned transformer stack on the emulated board (vornc run transformer).

plan: a TransformerPlan (plan_transformer).
input: sequence x hidden numpy array.
weights: one dict per layer of the stack, from parameter name to numpy array
    (as deterministic_weights returns): 'wq', 'wk', 'wv', 'wo' (hidden x
    hidden), 'w1' (hidden x feed_forward), 'w2' (feed_forward x hidden), and
    with projection_bias 'bq', 'bk', 'bv', 'bo', 'b1', 'b2', with norm_affine
    'norm1_gain', 'norm1_bias', 'norm2_gain', 'norm2_bias' (1-D).

Every layer runs in float32 with every sum in transformer_reference's order,
so the result equals transformer_reference(plan, input, weights) bit for
bit. With streamed weights (stream_weights=True) the layer program runs once
per layer, each layer's weights loaded before its run. Returns a new
sequence x hidden float32 array. Raises TypeError for an operand of another
kind, ValueError for a shape that does not fit the plan or a missing or
unknown parameter, and EmulatorError when the plan does not lower or the
machine faults. The GIL is released while running.)");

  m.def(
      "deterministic_weights",
      [](const py::handle& config_or_plan) {
        // Like transformer_reference, the function accepts a configuration or a plan.
        const TransformerConfig config = transformer_config_of(config_or_plan);
        const TransformerWeights weights = without_gil([&] { return vorn_compiler::deterministic_weights(config); });
        return weights_list(weights, config);
      },
      py::arg("config"),
      R"(The reproducible weights of a stack (vornc run transformer's weights).

config: a TransformerConfig or a TransformerPlan.

Layer l's matrices are the encoder reference's deterministic weights with
every seed raised by 6 l (layer 0 equals them). Returns one dict per layer
as run_transformer takes them.)");

  m.def("transformer_reference", &transformer_reference, py::arg("config"), py::arg("input"),
        py::arg("weights") = py::none(),
        R"(Computes the stack in plain float32 on the host, layer after layer.

config: a TransformerConfig or a TransformerPlan.
input: sequence x hidden numpy array (float32 or float16).
weights: one dict per layer as run_transformer takes them; None for
    deterministic_weights(config).

Returns a new sequence x hidden float32 array. Raises TypeError and
ValueError as run_transformer does, and CompileError when the reference
refuses the configuration. The GIL is released while computing.)");
}

}  // namespace vorn_python
