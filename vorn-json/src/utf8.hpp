// UTF-8 as a JSON text may hold it: the sequences RFC 3629 allows, checked
// byte by byte, and code points encoded back into bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn_json::detail {

// The length of the well-formed UTF-8 sequence at the start of `bytes`
// (1 to 4), or 0 when it is not one: a stray continuation byte, an overlong
// form, a surrogate, a code point above U+10FFFF, or a sequence cut short.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view bytes) noexcept;

// Appends the UTF-8 bytes of `code` (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, unsigned code);

}  // namespace vorn_json::detail
