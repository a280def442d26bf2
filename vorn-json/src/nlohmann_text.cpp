// nlohmann::json earns its place here, and only here. Its messages for
// malformed text name the line, the column and what was read, and users have
// seen them since vornc's first reader; it is asked for them through its
// public SAX interface after the lexer has refused a text. Its digits of a
// double are the bytes of every float vornc has written (a schedule has no
// float; the encoder reference's output and the operand files do).
#include "nlohmann_text.hpp"

#include <nlohmann/json.hpp>

namespace vorn_json::detail {

std::string malformed_message(std::string_view text) {
  using nlohmann::json;
  struct Verdict : nlohmann::json_sax<json> {
    std::string message;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const json::exception& error) override {
      message = error.what();
      return false;
    }
  } verdict;
  json::sax_parse(text, &verdict);
  std::string message = verdict.message.empty() ? "the text is not valid JSON" : verdict.message;
  // Drop the library's "[json.exception.parse_error.101] " prefix.
  if (const std::size_t bracket = message.find("] ");
      message.starts_with("[json.exception") && bracket != std::string::npos) {
    message.erase(0, bracket + 2);
  }
  return "malformed JSON: " + message;
}

std::string number_text(double value) { return nlohmann::json(value).dump(); }

}  // namespace vorn_json::detail
