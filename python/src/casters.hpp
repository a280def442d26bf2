// The module's own argument casters. This header comes before any binding
// in every file that binds or takes a record or an integer (the module's
// headers include it first).
//
// Integers: an argument declared py::int_ takes a Python int or any integer
// that says so through __index__ (numpy's integer scalars: shapes computed
// with numpy are ints), and refuses bools (True is an int to Python, but
// rows=True is a mistake, not 1), numpy's bools included.
//
// Records: the records' Python objects are held by shared pointers, and pybind11 hands
// a function that takes one an empty pointer for None. No function of this
// module takes None where it takes a record, so the casters below refuse it:
// `vorn.verify(None)` or `vorn.Schedule.phases.fget(None)` raise TypeError
// ("incompatible function arguments") instead of dereferencing nothing.
//
// Every type bound with a shared-pointer holder is named once here (or, for
// the plans, by their template).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "vorn_ir/lowered_exchange.hpp"
#include "vorn_compiler/planners/attention.hpp"
#include "vorn_compiler/planners/gemm.hpp"
#include "vorn_compiler/planners/transformer.hpp"
#include "vorn_ir/schedule.hpp"
#include "vorn_ir/tile_program.hpp"
#include "vorn_verify/verify.hpp"

namespace vorn_python {
template <typename Config, typename Plan>
struct Planned;
}  // namespace vorn_python

namespace vorn_python {

// `given` as a Python int when it is an integer and not a bool (see above);
// nullopt otherwise.
inline std::optional<pybind11::int_> integer_of(pybind11::handle given) {
  if (PyBool_Check(given.ptr())) return std::nullopt;
  if (PyLong_Check(given.ptr())) return pybind11::reinterpret_borrow<pybind11::int_>(given);
  // numpy.bool_ has __index__ in older numpy; it is a bool all the same.
  if (std::string_view(Py_TYPE(given.ptr())->tp_name) == "numpy.bool_" || !PyIndex_Check(given.ptr())) {
    return std::nullopt;
  }
  PyObject* index = PyNumber_Index(given.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return pybind11::reinterpret_steal<pybind11::int_>(index);
}

}  // namespace vorn_python

namespace pybind11::detail {

template <>
struct type_caster<pybind11::int_> {
  PYBIND11_TYPE_CASTER(pybind11::int_, const_name("int"));

  bool load(handle source, bool) {
    auto integer = vorn_python::integer_of(source);
    if (!integer) return false;
    value = std::move(*integer);
    return true;
  }
  static handle cast(const pybind11::int_& integer, return_value_policy, handle) { return integer.inc_ref(); }
};

template <typename T>
class none_refusing_holder_caster : public copyable_holder_caster<T, std::shared_ptr<T>> {
 public:
  bool load(handle source, bool convert) {
    if (source.is_none()) return false;
    return copyable_holder_caster<T, std::shared_ptr<T>>::load(source, convert);
  }
};

}  // namespace pybind11::detail

#define VORN_PYTHON_REFUSE_NONE(T)                                                  \
  namespace pybind11::detail {                                                      \
  template <>                                                                       \
  class type_caster<std::shared_ptr<T>> : public none_refusing_holder_caster<T> {}; \
  }

VORN_PYTHON_REFUSE_NONE(vorn_compiler::Schedule)
VORN_PYTHON_REFUSE_NONE(vorn_compiler::Layout)
VORN_PYTHON_REFUSE_NONE(vorn_compiler::SpecializationKey)
VORN_PYTHON_REFUSE_NONE(vorn_compiler::KernelCommand)
VORN_PYTHON_REFUSE_NONE(vorn_compiler::Transfer)
VORN_PYTHON_REFUSE_NONE(vorn_compiler::Phase)
VORN_PYTHON_REFUSE_NONE(vorn_compiler::Allocation)
VORN_PYTHON_REFUSE_NONE(vorn_compiler::ExchangeCost)
VORN_PYTHON_REFUSE_NONE(vorn_compiler::LoweredExchangeGroup)
VORN_PYTHON_REFUSE_NONE(vorn_compiler::LoweredExchangeEpoch)
VORN_PYTHON_REFUSE_NONE(vorn_compiler::LoweredExchangePhase)
VORN_PYTHON_REFUSE_NONE(vorn_compiler::LoweredComputeCommand)
VORN_PYTHON_REFUSE_NONE(vorn_compiler::LoweredTileStep)
VORN_PYTHON_REFUSE_NONE(vorn_compiler::LoweredTileProgram)
VORN_PYTHON_REFUSE_NONE(vorn_compiler::BlockPlacement)
VORN_PYTHON_REFUSE_NONE(vorn_compiler::attention::AttentionTaskPlacement)
VORN_PYTHON_REFUSE_NONE(vorn_compiler::attention::AttentionKeyValuePlacement)
VORN_PYTHON_REFUSE_NONE(vorn_compiler::transformer::TransformerStage)
VORN_PYTHON_REFUSE_NONE(vorn_compiler::transformer::TransformerLayerPlacement)
VORN_PYTHON_REFUSE_NONE(vorn_verify::Violation)
VORN_PYTHON_REFUSE_NONE(vorn_verify::ExchangeVerification)

// The plans: every Planned<Config, Plan> of planners.hpp.
namespace pybind11::detail {
template <typename Config, typename Plan>
class type_caster<std::shared_ptr<vorn_python::Planned<Config, Plan>>>
    : public none_refusing_holder_caster<vorn_python::Planned<Config, Plan>> {};
}  // namespace pybind11::detail
