// What nlohmann::json says, where vorn_json repeats it: why a malformed text
// is malformed (with its line and column), asked for only once the lexer has
// refused a text, so nlohmann's parser never runs on a well-formed one; and
// the text of a double, in refusals and in the floats the writer writes.
#pragma once

#include <string>
#include <string_view>

namespace vorn_json::detail {

// "malformed JSON: syntax error while parsing value - ..." for a text the
// lexer refused.
[[nodiscard]] std::string malformed_message(std::string_view text);

// A double as nlohmann::json writes it ("64.5", "1e+39", "-0.0", "1.0"):
// usually its shortest decimal, for some values 17 significant digits.
[[nodiscard]] std::string number_text(double value);

}  // namespace vorn_json::detail
