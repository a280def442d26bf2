// Structured log events. An event has a level, a target (the library that
// emits it), a message and named fields. Hosts install a Sink to receive
// events; the libraries never install one. With no sink installed, or with the
// sink not interested in an event's level and target, VORN_LOG costs one
// branch: its field expressions are never evaluated.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace vorn_support::log {

enum class Level : std::uint8_t { Info, Debug };
enum class Target : std::uint8_t { vorn_compiler, vorn_exchange };

[[nodiscard]] std::string_view level_name(Level level) noexcept;
[[nodiscard]] std::string_view target_name(Target target) noexcept;

// One named field, its value already rendered as text.
struct Field {
  std::string_view name;
  std::string value;
};

struct Event {
  Level level;
  Target target;
  std::string_view message;
  std::span<const Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Whether events of this level and target are wanted; called before any
  // field is rendered.
  [[nodiscard]] virtual bool enabled(Level level, Target target) const noexcept = 0;
  virtual void emit(const Event& event) = 0;
};

namespace detail {
extern std::atomic<Sink*> installed_sink;
}

// Installs `sink` (nullptr removes it) and returns the previous one. The sink
// must outlive its installation and be safe to call from several threads.
Sink* install_sink(Sink* sink) noexcept;

// Installs a sink for the lifetime of the guard, then restores the previous.
class ScopedSink {
 public:
  explicit ScopedSink(Sink& sink) noexcept : previous_(install_sink(&sink)) {}
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;
  ~ScopedSink() { install_sink(previous_); }

 private:
  Sink* previous_;
};

// The sink that wants this event, or nullptr.
[[nodiscard]] inline Sink* sink_for(Level level, Target target) noexcept {
  Sink* sink = detail::installed_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->enabled(level, target)) [[likely]]
    return nullptr;
  return sink;
}

void dispatch(Sink& sink, Level level, Target target, std::string_view message, std::initializer_list<Field> fields);

// Renders a field's value with its debug form.
template <typename T>
[[nodiscard]] Field field(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}

}  // namespace vorn_support::log

// VORN_LOG(Info, vorn_compiler, "message", field("name", value), ...)
// The field arguments are only evaluated when a sink wants the event.
#define VORN_LOG(level, target, message, ...)                                                                        \
  do {                                                                                                               \
    using namespace ::vorn_support::log;                                                                             \
    if (::vorn_support::log::Sink* vorn_log_sink_ =                                                                  \
            ::vorn_support::log::sink_for(::vorn_support::log::Level::level, ::vorn_support::log::Target::target)) { \
      ::vorn_support::log::dispatch(*vorn_log_sink_, ::vorn_support::log::Level::level,                              \
                                    ::vorn_support::log::Target::target, message, {__VA_ARGS__});                    \
    }                                                                                                                \
  } while (false)
