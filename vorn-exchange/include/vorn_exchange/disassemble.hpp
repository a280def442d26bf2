// Disassembly of one tile's exchange program: every word laid out on the
// tile's timeline, the runs of data it sends and the blocks in which it
// receives, and everything in the stream that breaks its shape. Reads only
// the words (through decode) and the tile's physical id; it knows nothing of
// how the stream was produced.
//
// Timing: cycles count from 0 at the start of the stream. A word starting at
// cycle t with advance a occupies t .. t+a-1; entry, return and other words
// without advance take no time.
//
// Receive block: an XPIC whose selector is not CLOSING_SELECTOR selects a
// sender; its last cycle A is the cycle the first data word is taken. It is
// followed by PIC and closing XPIC words up to its trailing plain delay. With
// p = 2 x the receiving tile's physical row the forms are
//   closing XPIC (advance c), PIC (52 - c + p):      count c
//   PIC (p + 51 for count 52, else p + 52), closing XPIC (advance c):
//                                                     count = PIC + c - p
//   PIC alone (p + 52):                               count 1
// and the block, trailing delay included, spans at least count + 57 + p
// cycles after A. The PIC's receive-control field holds the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vorn_exchange/decode.hpp"
#include "vorn_support/debug.hpp"

namespace vorn_exchange {

// Cycles a receive block needs after its first taken word besides its count:
// count + RECEIVE_DRAIN_CYCLES + 2 x physical row.
inline constexpr std::uint32_t RECEIVE_DRAIN_CYCLES = 57u;

// 2 x the physical row of a physical tile id: the extra cycles its receive
// side needs.
[[nodiscard]] constexpr std::uint32_t receive_phase(std::uint16_t physical_tile) noexcept {
  return 2u * ((physical_tile >> 6) & 0x1Fu);
}

// A send word, with the continuation send directly after it if there is one.
struct SendRun {
  std::size_t word = 0;           // index of the send word
  std::uint64_t start_cycle = 0;  // the first data word leaves at this cycle
  std::uint32_t count = 0;        // data words: send advance + continuation advance
  std::uint32_t head_count = 0;   // data words of the send word alone
  std::uint32_t base_word = 0;    // word address of the first data word
  std::uint32_t direction = 0;    // of the send word (words 0 .. head_count-1)
  // Of the continuation (words head_count .. count-1); 0 without one.
  std::uint32_t continuation_direction = 0;

  bool operator==(const SendRun&) const = default;

  [[nodiscard]] std::uint64_t byte_address() const noexcept { return 4ull * base_word; }
};

// A receive block: the selecting XPIC, its PIC and closing XPIC, and its
// trailing delay. The fields after `well_formed` hold only when it is true.
struct ReceiveBlock {
  std::size_t word = 0;               // index of the selecting XPIC
  std::size_t end_word = 0;           // one past the last word of the block
  std::uint64_t first_cycle = 0;      // A: the cycle the first data word is taken
  std::uint64_t end_cycle = 0;        // one past the last cycle of the block
  std::uint16_t sender = 0;           // physical id the selector names
  bool well_formed = false;           // one of the three forms, with a trailing delay
  std::uint32_t count = 0;            // data words taken at A .. A+count-1
  std::uint32_t receive_control = 0;  // the PIC's field
  std::uint32_t window = 0;           // byte address the first word is written to

  bool operator==(const ReceiveBlock&) const = default;

  // The cycles after A the block must span: count + 57 + p.
  [[nodiscard]] std::uint64_t required_span(std::uint16_t physical_tile) const noexcept {
    return std::uint64_t{count} + RECEIVE_DRAIN_CYCLES + receive_phase(physical_tile);
  }
  [[nodiscard]] std::uint64_t span() const noexcept { return end_cycle - first_cycle - 1; }
};

// What is wrong with a stream's shape.
enum class StreamDefectKind : std::uint8_t {
  MissingEntry,        // the first word is not the entry word
  RepeatedEntry,       // an entry word after the first word
  MissingReturn,       // the last word is not the return word
  RepeatedReturn,      // a return word before the last word
  OrphanContinuation,  // a continuation send not directly after a send
  StrayReceiveWord,    // a PIC or closing XPIC outside a receive block
  UnknownWord,         // a non-zero word of no family
  UnterminatedBlock,   // a receive block without its trailing delay
  MalformedBlock,      // receive words in none of the three forms
  BlockPicAdvance,     // the PIC's advance does not fit the block's form
  BlockTooShort,       // the block spans fewer than count + 57 + p cycles
  ReceiveNotEnabled,   // the PIC lacks receive-control bits 14 and 16
};

struct StreamDefect {
  StreamDefectKind kind = StreamDefectKind::UnknownWord;
  std::size_t word = 0;
  std::uint64_t cycle = 0;

  bool operator==(const StreamDefect&) const = default;
};

// Everything a stream does on its timeline.
struct StreamLayout {
  std::vector<SendRun> sends;          // in timeline order
  std::vector<ReceiveBlock> receives;  // in timeline order
  std::vector<StreamDefect> defects;   // in word order
  std::uint64_t cycles = 0;            // total advance of the stream

  bool operator==(const StreamLayout&) const = default;
};

// Lays out the stream of the tile with physical id `physical_tile` (its row
// fixes the receive forms). Any word list is accepted; what breaks the shape
// is listed in `defects`.
[[nodiscard]] StreamLayout layout_stream(std::span<const std::uint32_t> words, std::uint16_t physical_tile);
// The same into `out`, reusing its lists' storage (for callers that lay out
// many streams in turn).
void layout_stream_into(std::span<const std::uint32_t> words, std::uint16_t physical_tile, StreamLayout& out);

// One word of a disassembled stream.
struct DisassembledWord {
  std::size_t index = 0;
  std::uint64_t start_cycle = 0;
  std::uint32_t word = 0;
  Instruction instruction;
  // The send run or receive block this word starts or belongs to, as an
  // index into the layout's lists.
  std::optional<std::size_t> send;
  std::optional<std::size_t> receive;

  bool operator==(const DisassembledWord&) const = default;
};

struct Disassembly {
  std::vector<DisassembledWord> words;
  StreamLayout layout;

  bool operator==(const Disassembly&) const = default;
};

[[nodiscard]] Disassembly disassemble(std::span<const std::uint32_t> words, std::uint16_t physical_tile);

// A short readable phrase for a defect ("continuation send without a send").
[[nodiscard]] std::string_view describe(StreamDefectKind kind) noexcept;

}  // namespace vorn_exchange

template <>
struct fmt::formatter<vorn_exchange::SendRun> : vorn_support::DebugFormatter {
  fmt::format_context::iterator format(const vorn_exchange::SendRun& value, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<vorn_exchange::ReceiveBlock> : vorn_support::DebugFormatter {
  fmt::format_context::iterator format(const vorn_exchange::ReceiveBlock& value, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<vorn_exchange::StreamDefectKind> : vorn_support::DebugFormatter {
  fmt::format_context::iterator format(const vorn_exchange::StreamDefectKind& value, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<vorn_exchange::StreamDefect> : vorn_support::DebugFormatter {
  fmt::format_context::iterator format(const vorn_exchange::StreamDefect& value, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<vorn_exchange::StreamLayout> : vorn_support::DebugFormatter {
  fmt::format_context::iterator format(const vorn_exchange::StreamLayout& value, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<vorn_exchange::DisassembledWord> : vorn_support::DebugFormatter {
  fmt::format_context::iterator format(const vorn_exchange::DisassembledWord& value, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<vorn_exchange::Disassembly> : vorn_support::DebugFormatter {
  fmt::format_context::iterator format(const vorn_exchange::Disassembly& value, fmt::format_context& ctx) const;
};
