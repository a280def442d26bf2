// Instruction words of the exchange fabric: the encoders of every word
// family, the advance rule (how many cycles a word occupies on a tile's
// timeline), the largest single transfer, and the fabric geometry (route
// displacement, send direction and time to the receiver's multiplexer)
// from which every delay of a plan is derived. All functions are pure,
// constant-time and allocation-free.
#pragma once

#include <cstdint>
#include <expected>

#include "vorn_exchange/error.hpp"

namespace vorn_exchange {

// The word every executable row and program starts with (advance 0).
inline constexpr std::uint32_t ENTRY_WORD = 0x41800003u;
// The word that ends every executable row and program (advance 0).
inline constexpr std::uint32_t RETURN_WORD = 0x43A00000u;

// The largest word count of one transfer: one send word of up to 64 words
// plus one continuation send word.
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148u;
// The same limit in bytes.
inline constexpr std::uint32_t MAX_TRANSFER_BYTES = MAX_TRANSFER_WORDS * 4u;

// Delay word: occupies (cycles AND 0x7FFFF) + 1 cycles. Only the low 19 bits
// of `cycles` are used.
[[nodiscard]] std::uint32_t delay(std::uint32_t cycles) noexcept;

// PIC delay word: advance field `a` (7 bits), flag `b` (1 bit), receive-control
// field `c` (18 bits). Excess bits are dropped.
[[nodiscard]] std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept;

// XPIC delay word: advance field `a` (12 bits), flag `b` (1 bit), selector
// field `c` (13 bits). Excess bits are dropped.
[[nodiscard]] std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept;

// Send word of count_minus_one + 1 (1..64) data words starting at word address
// `base_word` of the sending tile. Rejects count_minus_one > 63, direction > 7
// or base_word > 0x3FFFF with Schedule("send instruction operand").
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one,
                                                                      std::uint32_t direction,
                                                                      std::uint32_t base_word) noexcept;

// Continuation send word of count_minus_one + 1 (1..4096) data words. Fields
// are truncated to their widths (12-bit count, 11-bit base, 3-bit direction).
[[nodiscard]] std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                                     std::uint32_t base_word) noexcept;

// Success when 1 <= count <= MAX_TRANSFER_WORDS, else Count(count).
[[nodiscard]] std::expected<void, ExchangeError> validate_count(std::uint32_t count) noexcept;

// Cycles the word occupies on a tile's timeline; 0 for entry, return and any
// word that is not a delay, PIC delay, XPIC delay, send or continuation send.
[[nodiscard]] std::uint32_t instruction_advance(std::uint32_t instruction) noexcept;

// Rewrites the advance of a delay, PIC delay or XPIC delay word, keeping its
// other fields. On failure (a zero advance, an advance the field cannot hold,
// or a word of another family) the word is left unchanged.
[[nodiscard]] std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction,
                                                                         std::uint32_t advance) noexcept;

// Signed route displacement between two physical tiles.
[[nodiscard]] std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) noexcept;

// Send direction from `source` to `destination` (physical): 1 when the route
// displacement is at least 1, else 2.
[[nodiscard]] std::uint32_t direction(std::uint32_t source, std::uint32_t destination) noexcept;

// Cycles (possibly negative) from a send on physical tile `source` to the data
// reaching the receive multiplexer of physical tile `destination`, relative to
// the fixed offsets the plan builders use.
[[nodiscard]] std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) noexcept;

}  // namespace vorn_exchange
