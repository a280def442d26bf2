#include "vorn_support/log.hpp"

#include <vector>

namespace vorn_support::log {

namespace detail {
// The one process-wide hook of the logging facility; the libraries only read it.
std::atomic<Sink*> installed_sink{nullptr};
}  // namespace detail

std::string_view level_name(Level level) noexcept { return level == Level::Info ? "info" : "debug"; }

std::string_view target_name(Target target) noexcept {
  return target == Target::vorn_compiler ? "vorn_compiler" : "vorn_exchange";
}

Sink* install_sink(Sink* sink) noexcept { return detail::installed_sink.exchange(sink, std::memory_order_acq_rel); }

void dispatch(Sink& sink, Level level, Target target, std::string_view message, std::initializer_list<Field> fields) {
  sink.emit(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace vorn_support::log
