// Record descriptions: every record names its fields once, as pairs of a name
// and a member pointer, and every form of the record is derived from that one
// list (the debug form here, and any serialisation a tool builds on top), in
// the spirit of LLVM's yaml::MappingTraits.
//
// A record is described by a `describe` function found by argument-dependent
// lookup, next to the record's definition:
//
//   constexpr auto describe(std::type_identity<Transfer>) {
//     using namespace vorn_support::describing;
//     return record<Transfer>("Transfer", member("source_tile", &Transfer::source_tile), ...);
//   }
//
// Four kinds of description exist:
// - record(): `Name { a: 1, b: [2] }` (or just `Name` with no fields);
// - wrapper(): one field shown as `Name(value)` in the debug form;
// - identifier(): a newtype around an integer, `Name(n)` in the debug form and
//   the bare number elsewhere;
// - alternatives(): a record holding a std::variant of described records,
//   shown as the active alternative;
// and enumeration() gives the one name table of an enumeration.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorn_support/debug.hpp"

namespace vorn_support {

template <typename Record, typename Member>
struct Field {
  using record_type = Record;
  using member_type = Member;
  std::string_view name;
  Member Record::* member;
};

template <typename Record, typename Member>
[[nodiscard]] constexpr Field<Record, Member> member(std::string_view name, Member Record::* pointer) {
  return {name, pointer};
}

// How the debug form shows a record.
enum class RecordForm {
  Fields,      // Name { a: 1, b: 2 }, or Name without fields
  Wrapper,     // Name(value) of its only field
  Identifier,  // Name(n) of its only field; the bare value outside debug forms
};

template <typename Record, typename... Fields>
struct RecordDescription {
  using record_type = Record;
  std::string_view name;
  RecordForm form;
  std::tuple<Fields...> fields;

  static constexpr std::size_t size = sizeof...(Fields);

  // Calls `visit(field)` for every field, in order.
  template <typename Visit>
  constexpr void each(Visit&& visit) const {
    std::apply([&](const auto&... f) { (visit(f), ...); }, fields);
  }
};

template <typename Record, typename... Members>
[[nodiscard]] constexpr auto record(std::string_view name, Field<Record, Members>... fields) {
  return RecordDescription<Record, Field<Record, Members>...>{name, RecordForm::Fields, {fields...}};
}

template <typename Record, typename Member>
[[nodiscard]] constexpr auto wrapper(std::string_view name, Field<Record, Member> only) {
  return RecordDescription<Record, Field<Record, Member>>{name, RecordForm::Wrapper, {only}};
}

template <typename Record, typename Member>
[[nodiscard]] constexpr auto identifier(std::string_view name, Member Record::* member) {
  return RecordDescription<Record, Field<Record, Member>>{
      name, RecordForm::Identifier, {Field<Record, Member>{"value", member}}};
}

// A record that is one of several described records.
template <typename Record, typename Variant>
struct AlternativesDescription {
  using record_type = Record;
  using variant_type = Variant;
  Variant Record::* member;
};

template <typename Record, typename... Alternatives>
[[nodiscard]] constexpr auto alternatives(std::variant<Alternatives...> Record::* member) {
  return AlternativesDescription<Record, std::variant<Alternatives...>>{member};
}

// The name table of an enumeration.
template <typename Enum, std::size_t N>
struct EnumDescription {
  using enum_type = Enum;
  std::array<std::pair<Enum, std::string_view>, N> names;

  [[nodiscard]] constexpr std::string_view name_of(Enum value) const {
    for (const auto& [v, name] : names) {
      if (v == value) return name;
    }
    return "?";
  }
  [[nodiscard]] constexpr std::optional<Enum> from_name(std::string_view text) const {
    for (const auto& [v, name] : names) {
      if (name == text) return v;
    }
    return std::nullopt;
  }
};

template <typename Enum>
[[nodiscard]] constexpr std::pair<Enum, std::string_view> named(Enum value, std::string_view name) {
  return {value, name};
}

template <typename Enum, typename... More>
[[nodiscard]] constexpr auto enumeration(std::pair<Enum, std::string_view> first, More... more) {
  return EnumDescription<Enum, 1 + sizeof...(More)>{{first, more...}};
}

// The builders above, for a `using namespace` inside describe functions.
namespace describing {
using vorn_support::alternatives;
using vorn_support::enumeration;
using vorn_support::identifier;
using vorn_support::member;
using vorn_support::named;
using vorn_support::record;
using vorn_support::wrapper;
}  // namespace describing

// The description of T, found next to T by argument-dependent lookup.
template <typename T>
concept Described = requires { describe(std::type_identity<T>{}); };

template <Described T>
inline constexpr auto description_of = describe(std::type_identity<T>{});

template <typename T>
inline constexpr bool is_record_description = false;
template <typename Record, typename... Fields>
inline constexpr bool is_record_description<RecordDescription<Record, Fields...>> = true;

template <typename T>
inline constexpr bool is_alternatives_description = false;
template <typename Record, typename Variant>
inline constexpr bool is_alternatives_description<AlternativesDescription<Record, Variant>> = true;

template <typename T>
inline constexpr bool is_enum_description = false;
template <typename Enum, std::size_t N>
inline constexpr bool is_enum_description<EnumDescription<Enum, N>> = true;

template <typename T>
concept DescribedRecord = Described<T> && is_record_description<std::remove_cvref_t<decltype(description_of<T>)>>;
template <typename T>
concept DescribedAlternatives =
    Described<T> && is_alternatives_description<std::remove_cvref_t<decltype(description_of<T>)>>;
template <typename T>
concept DescribedEnum = Described<T> && is_enum_description<std::remove_cvref_t<decltype(description_of<T>)>>;

// Writes the debug form of one field value: texts quoted, anything else by
// its own formatter.
template <typename T>
fmt::format_context::iterator format_debug_value(const T& value, fmt::format_context::iterator out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format_to(out, "{:?}", value);
  } else {
    return fmt::format_to(out, "{}", value);
  }
}

// The debug form of any described value.
template <Described T>
fmt::format_context::iterator format_described(const T& value, fmt::format_context::iterator out) {
  constexpr auto d = description_of<T>;
  using D = std::remove_cvref_t<decltype(d)>;
  if constexpr (is_enum_description<D>) {
    return fmt::format_to(out, "{}", d.name_of(value));
  } else if constexpr (is_alternatives_description<D>) {
    return std::visit([&](const auto& alternative) { return format_described(alternative, out); }, value.*(d.member));
  } else if constexpr (D::size == 0) {
    return fmt::format_to(out, "{}", d.name);
  } else if (d.form != RecordForm::Fields) {
    out = fmt::format_to(out, "{}(", d.name);
    d.each([&](const auto& f) { out = format_debug_value(value.*(f.member), out); });
    return fmt::format_to(out, ")");
  } else {
    out = fmt::format_to(out, "{} {{ ", d.name);
    bool first = true;
    d.each([&](const auto& f) {
      out = fmt::format_to(out, "{}{}: ", first ? "" : ", ", f.name);
      out = format_debug_value(value.*(f.member), out);
      first = false;
    });
    return fmt::format_to(out, " }}");
  }
}

}  // namespace vorn_support

// Every described value has its debug form.
template <vorn_support::Described T>
struct fmt::formatter<T> : vorn_support::DebugFormatter {
  fmt::format_context::iterator format(const T& value, fmt::format_context& ctx) const {
    return vorn_support::format_described(value, ctx.out());
  }
};
