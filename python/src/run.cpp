#include "run.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "errors.hpp"
#include "planners.hpp"
#include "vorn_emulator/run.hpp"

namespace vorn_python {

namespace {

using vorn_emulator::Matrix;
using Shape = std::vector<py::ssize_t>;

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
  const py::dtype type = array.dtype();
  if (type.kind() != 'f' || (type.itemsize() != 4 && type.itemsize() != 2)) {
    throw py::type_error(
        fmt::format("{}: the elements are {}, not float32 or float16 (convert with "
                    ".astype(numpy.float32))",
                    name, type.attr("name").cast<std::string>()));
  }
  const Shape shape(array.shape(), array.shape() + array.ndim());
  bool fits = false;
  for (const Shape& accepted : shapes) fits = fits || shape == accepted;
  if (!fits) {
    throw py::value_error(fmt::format("{}: shape {} does not fit the plan, which needs {} = {}", name,
                                      shape_text(shape), needs, shape_text(*shapes.begin())));
  }
  const auto floats = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!floats) throw py::error_already_set();
  Matrix matrix{rows, columns, {}};
  matrix.values.assign(floats.data(), floats.data() + floats.size());
  return matrix;
}

// A float32 array of `shape` that owns `matrix`'s values without copying them.
py::array_t<float> array_of(Matrix&& matrix, const Shape& shape) {
  auto values = std::make_unique<std::vector<float>>(std::move(matrix.values));
  const float* data = values->data();
  const py::capsule owner(values.get(), [](void* held) { delete static_cast<std::vector<float>*>(held); });
  values.release();
  return py::array_t<float>(shape, data, owner);
}

py::array_t<float> run_gemm(const GemmPlan& plan, const py::array& left, const py::array& right) {
  const auto shape = unwrap(vorn_emulator::gemm_shape(plan.plan));
  const py::ssize_t rows = shape.rows, inner = shape.inner, columns = shape.columns;
  const Matrix a = matrix_of("left", left, shape.rows, shape.inner, {{rows, inner}}, "rows x inner");
  const Matrix b = matrix_of("right", right, shape.inner, shape.columns, {{inner, columns}}, "inner x columns");
  auto result = without_gil([&] { return vorn_emulator::run_gemm(plan.plan, a, b); });
  return array_of(unwrap(std::move(result)).output, {rows, columns});
}

py::array_t<float> run_mlp(const MlpPlan& plan, const py::array& input, const std::vector<py::array>& weights) {
  const auto shape = unwrap(vorn_emulator::mlp_shape(plan.plan));
  const py::ssize_t batch = shape.batch, width = shape.width;
  const Matrix x = matrix_of("input", input, shape.batch, shape.width, {{batch, width}}, "batch x width");
  if (weights.size() != shape.layers) {
    throw py::value_error(fmt::format("weights: {} matrices for a plan of {} layers", weights.size(), shape.layers));
  }
  std::vector<Matrix> layers;
  layers.reserve(weights.size());
  for (std::size_t layer = 0; layer < weights.size(); ++layer) {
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
  const auto operand = [&](const char* name, const py::array& array) {
    return matrix_of(name, array, shape.batch * shape.sequence, shape.hidden,
                     {{batch, sequence, hidden}, {batch * sequence, hidden}}, "batch x sequence x hidden");
  };
  const Matrix mq = operand("q", q);
  const Matrix mk = operand("k", k);
  const Matrix mv = operand("v", v);
  auto result = without_gil([&] { return vorn_emulator::run_attention(plan.plan, mq, mk, mv); });
  return array_of(unwrap(std::move(result)).output, Shape(q.shape(), q.shape() + q.ndim()));
}

}  // namespace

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
}

}  // namespace vorn_python
