// The strict one-pass JSON reader behind read_schedule_text and parse_json:
// a pull lexer over the whole text in memory, driving readers of described
// records (vorn_support/describe.hpp) without a document tree.
//
// Its verdicts are those of nlohmann::json plus the strictness rules vornc
// adds: malformed text first (with nlohmann's own message, asked for only
// once the text is known to be malformed), then the first key repeated in an
// object, then the first error of the record reader, where "first" is the
// order of the old document reader: within an object, an unknown field (in
// text order) before a missing field (in field order) before an error inside
// a field (in field order); within a list, the lowest index.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vornc::json_reader {

// Why a text was refused.
struct Refusal {
  std::string message;
  // The document is an object with a "schedule" field (a plan, for instance).
  bool has_schedule_field = false;
};

// Reads a T from `text`; T is any record with a JSON form that the reader
// knows (a Schedule, for vornc).
template <typename T>
[[nodiscard]] std::expected<T, Refusal> read(std::string_view text);

// Checks that `text` is well-formed JSON without repeated keys.
[[nodiscard]] std::expected<void, std::string> validate(std::string_view text);

}  // namespace vornc::json_reader
