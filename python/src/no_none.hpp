// The records' Python objects are held by shared pointers, and pybind11 hands
// a function that takes one an empty pointer for None. No function of this
// module takes None where it takes a record, so the casters below refuse it:
// `vorn.verify(None)` or `vorn.Schedule.phases.fget(None)` raise TypeError
// ("incompatible function arguments") instead of dereferencing nothing.
//
// Every type bound with a shared-pointer holder is named once here (or, for
// the plans, by their template); this header comes before any binding in
// every file that binds or takes one (views.hpp includes it first).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "vorn_ir/lowered_exchange.hpp"
#include "vorn_compiler/planners/attention.hpp"
#include "vorn_compiler/planners/gemm.hpp"
#include "vorn_ir/schedule.hpp"
#include "vorn_ir/tile_program.hpp"
#include "vorn_verify/verify.hpp"

namespace vorn_python {
template <typename Config, typename Plan>
struct Planned;
}  // namespace vorn_python

namespace pybind11::detail {

template <typename T>
class none_refusing_holder_caster : public copyable_holder_caster<T, std::shared_ptr<T>> {
 public:
  bool load(handle source, bool convert) {
    if (source.is_none()) return false;
    return copyable_holder_caster<T, std::shared_ptr<T>>::load(source, convert);
  }
};

}  // namespace pybind11::detail

#define VORN_PYTHON_REFUSE_NONE(T)                                                                       \
  namespace pybind11::detail {                                                                          \
  template <>                                                                                           \
  class type_caster<std::shared_ptr<T>> : public none_refusing_holder_caster<T> {};                      \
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
VORN_PYTHON_REFUSE_NONE(vorn_verify::Violation)
VORN_PYTHON_REFUSE_NONE(vorn_verify::ExchangeVerification)

// The plans: every Planned<Config, Plan> of planners.hpp.
namespace pybind11::detail {
template <typename Config, typename Plan>
class type_caster<std::shared_ptr<vorn_python::Planned<Config, Plan>>>
    : public none_refusing_holder_caster<vorn_python::Planned<Config, Plan>> {};
}  // namespace pybind11::detail
