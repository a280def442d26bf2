// Appends JSON string literals to a format buffer, for the writers that
// stream large documents without building a JSON tree. '<' is escaped too, so
// the text can also sit inside an HTML <script> element.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace vornc {

inline void append_json_string(fmt::memory_buffer& buffer, std::string_view text) {
  buffer.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      buffer.push_back('\\');
      buffer.push_back(c);
    } else if (byte < 0x20 || c == '<') {
      fmt::format_to(std::back_inserter(buffer), "\\u{:04x}", byte);
    } else {
      buffer.push_back(c);
    }
  }
  buffer.push_back('"');
}

}  // namespace vornc
