/*
 * Walks the word stream of one tile to lay it out in time and check its form. StreamWalker makes
 * one forward pass and adds each word's advance to a running cycle count. It groups a send with
 * the continuation right after it into a SendRun, and a selecting XPIC with its PIC and
 * closing-XPIC words and trailing delay into a ReceiveBlock. It records a StreamDefect for each
 * rule the stream breaks, in a caller's StreamLayout that it clears first. disassemble then lists
 * each word with its start cycle and the indexes of the send run and receive block it belongs to.
 */
#include "vorn_exchange/disassemble.hpp"

#include <array>
#include <cstdint>

#include "vorn_exchange/words.hpp"

namespace vorn_exchange {

namespace {

// Cycles beyond the receive phase that the PIC takes in the PIC-first forms,
// and that the closing XPIC and PIC take together in the closing-first form.
constexpr std::uint32_t PIC_CYCLES = 52u;
// The count at which the PIC-first form's PIC is one cycle shorter.
constexpr std::uint32_t SHORT_PIC_COUNT = 52u;

// Only an XPIC for which closes_receive holds can sit inside a receive block; any other XPIC opens
// a block.
bool is_closing(const Instruction& in) noexcept { return in.opcode == Opcode::Xpic && in.closes_receive(); }

class StreamWalker {
 public:
  StreamWalker(std::span<const std::uint32_t> words, std::uint16_t physical_tile, StreamLayout& out)
      : words_(words), phase_(receive_phase(physical_tile)), physical_tile_(physical_tile), out_(out) {
    // The layout is cleared here, so layout_stream_into can reuse a caller's vectors across
    // streams without keeping stale entries.
    out_.sends.clear();
    out_.receives.clear();
    out_.defects.clear();
    out_.cycles = 0;
  }

  void run() {
    const std::size_t n = words_.size();
    // An empty stream is reported as missing both its entry (here) and its return (after the
    // loop), both at word 0 and cycle 0.
    if (n == 0 || words_[0] != ENTRY_WORD) defect(StreamDefectKind::MissingEntry, 0, 0);
    std::size_t i = 0;
    while (i < n) {
      const Instruction in = decode(words_[i]);
      switch (in.opcode) {
        case Opcode::Entry:
          if (i != 0) defect(StreamDefectKind::RepeatedEntry, i, cycle_);
          break;
        case Opcode::Return:
          if (i + 1 != n) defect(StreamDefectKind::RepeatedReturn, i, cycle_);
          break;
        case Opcode::Unknown:
          // A zero word is passed over with no defect; any other word of no family is reported.
          if (words_[i] != 0) defect(StreamDefectKind::UnknownWord, i, cycle_);
          break;
        case Opcode::Delay: break;
        case Opcode::Pic: defect(StreamDefectKind::StrayReceiveWord, i, cycle_); break;
        // A continuation right after a send is consumed by send_run, so one that reaches this
        // switch has no send right before it; this includes a second continuation after a send.
        case Opcode::ContinuationSend: defect(StreamDefectKind::OrphanContinuation, i, cycle_); break;
        // send_run and receive_block advance the cycle count themselves and return the next index,
        // so the shared increment at the loop's end is skipped.
        case Opcode::Send: i = send_run(i, in); continue;
        case Opcode::Xpic:
          if (in.closes_receive()) {
            defect(StreamDefectKind::StrayReceiveWord, i, cycle_);
            break;
          }
          i = receive_block(i, in);
          continue;
      }
      cycle_ += in.advance;
      ++i;
    }
    // Reported at the last word with the final cycle count; a return word found earlier has
    // already been flagged as repeated.
    if (n == 0 || words_[n - 1] != RETURN_WORD) defect(StreamDefectKind::MissingReturn, n == 0 ? 0 : n - 1, cycle_);
    out_.cycles = cycle_;
  }

 private:
  // Defects are appended in the order the walk meets them; within one block, UnterminatedBlock (at
  // the stopping word) comes before the defects reported at the block's first word.
  void defect(StreamDefectKind kind, std::size_t word, std::uint64_t cycle) {
    out_.defects.push_back({kind, word, cycle});
  }

  // A send word and the continuation directly after it; returns the index
  // after the run.
  std::size_t send_run(std::size_t i, const Instruction& send) {
    // The count starts as the head send's advance: a 64-word send followed by a 4084-word
    // continuation gives count 4148 with head_count 64.
    SendRun run{.word = i,
                .start_cycle = cycle_,
                .count = send.advance,
                .head_count = send.advance,
                .base_word = send.base_word,
                .direction = send.direction};
    cycle_ += send.advance;
    ++i;
    if (i < words_.size()) {
      const Instruction next = decode(words_[i]);
      // Only the one word right after the send is checked, so at most one continuation joins a
      // run.
      if (next.opcode == Opcode::ContinuationSend) {
        run.count += next.advance;
        run.continuation_direction = next.direction;
        cycle_ += next.advance;
        ++i;
      }
    }
    out_.sends.push_back(run);
    return i;
  }

  // A receive block from its selecting XPIC at `i`; returns the index after it.
  std::size_t receive_block(std::size_t i, const Instruction& select) {
    // first_cycle is the last cycle of the selecting XPIC: at cycle 100 with advance 5 it is 104.
    ReceiveBlock block{
        .word = i, .first_cycle = cycle_ + select.advance - 1, .sender = static_cast<std::uint16_t>(select.selector)};
    cycle_ += select.advance;
    // Only the first two middle words are kept for classify; any further one marks the block as
    // malformed, while its advance still counts toward the cycle.
    std::array<Instruction, 2> middle{};
    std::size_t middle_count = 0;
    bool extra = false;
    std::size_t j = i + 1;
    for (; j < words_.size(); ++j) {
      const Instruction in = decode(words_[j]);
      if (in.opcode != Opcode::Pic && !is_closing(in)) break;
      if (middle_count < middle.size()) middle[middle_count++] = in;
      else extra = true;
      cycle_ += in.advance;
    }
    // The block must end with a delay, which is consumed; otherwise the stopping word, or the end
    // of the stream, is left for run() and the block is reported as unterminated.
    const bool terminated = j < words_.size() && decode(words_[j]).opcode == Opcode::Delay;
    if (terminated) {
      cycle_ += decode(words_[j]).advance;
      ++j;
    } else {
      defect(StreamDefectKind::UnterminatedBlock, j, cycle_);
    }
    block.end_word = j;
    block.end_cycle = cycle_;
    // classify also runs on an unterminated block, so its count, window and receive control are
    // filled in, but well_formed requires both checks to pass.
    const bool formed = !extra && classify(block, std::span(middle.data(), middle_count));
    if (!formed) defect(StreamDefectKind::MalformedBlock, i, block.first_cycle);
    block.well_formed = formed && terminated;
    // Only well-formed blocks are compared with the span that required_span gives for this tile.
    if (block.well_formed && block.span() < block.required_span(physical_tile_)) {
      defect(StreamDefectKind::BlockTooShort, i, block.first_cycle);
    }
    out_.receives.push_back(block);
    return j;
  }

  // Fills count, window and receive control from the words between the
  // selecting XPIC and the trailing delay; false when they match no form.
  bool classify(ReceiveBlock& block, std::span<const Instruction> middle) {
    const Instruction* pic = nullptr;
    std::uint64_t expected_pic = 0;
    // Closing-first form: the closing XPIC's advance is the count, and the PIC makes up the rest
    // of phase + 52; with phase 3 and count 10, the expected PIC advance is 45.
    if (middle.size() == 2 && is_closing(middle[0]) && middle[1].opcode == Opcode::Pic) {
      pic = &middle[1];
      block.count = middle[0].advance;
      // A count beyond 51 + p leaves no PIC advance that fits (expected 0).
      const std::uint64_t both = std::uint64_t{PIC_CYCLES} + phase_;
      expected_pic = block.count < both ? both - block.count : 0;
    } else if (middle.size() == 2 && middle[0].opcode == Opcode::Pic && is_closing(middle[1])) {
      // PIC-first form: the two advances together cover phase + count; with phase 3, a PIC of 55
      // and an XPIC of 7 give count 59 and an expected PIC of 55 (54 when the count is 52).
      pic = &middle[0];
      const std::uint64_t total = std::uint64_t{middle[0].advance} + middle[1].advance;
      // A sum no greater than the phase would give a count of zero or less, so the block matches
      // no form.
      if (total <= phase_) return false;
      block.count = static_cast<std::uint32_t>(total - phase_);
      expected_pic = std::uint64_t{phase_} + PIC_CYCLES - (block.count == SHORT_PIC_COUNT ? 1 : 0);
    } else if (middle.size() == 1 && middle[0].opcode == Opcode::Pic) {
      // A lone PIC receives a single word, so the count is 1 with no closing XPIC.
      pic = &middle[0];
      block.count = 1;
      expected_pic = std::uint64_t{phase_} + PIC_CYCLES;
    } else {
      // Anything else is malformed, including an empty middle, two PICs or two closing XPICs.
      return false;
    }
    block.receive_control = pic->receive_control;
    block.window = pic->window_byte_address();
    // These two defects leave the block formed, and its count and window are still reported.
    if (pic->advance != expected_pic) defect(StreamDefectKind::BlockPicAdvance, block.word, block.first_cycle);
    if (!pic->receive_enabled()) defect(StreamDefectKind::ReceiveNotEnabled, block.word, block.first_cycle);
    return true;
  }

  // The words are only viewed, so they must outlive the walker, which layout_stream_into keeps to
  // one call.
  std::span<const std::uint32_t> words_;
  // The tile's receive phase, which classify adds into every expected PIC advance and subtracts in
  // the PIC-first count.
  std::uint32_t phase_;
  std::uint16_t physical_tile_;
  // The running cycle count, summed in 64 bits, wider than any single 32-bit advance.
  std::uint64_t cycle_ = 0;
  StreamLayout& out_;
};

}  // namespace

// Fills out in place and reuses its storage; layout_stream wraps it to return a fresh layout.
void layout_stream_into(std::span<const std::uint32_t> words, std::uint16_t physical_tile, StreamLayout& out) {
  StreamWalker(words, physical_tile, out).run();
}

StreamLayout layout_stream(std::span<const std::uint32_t> words, std::uint16_t physical_tile) {
  StreamLayout out;
  layout_stream_into(words, physical_tile, out);
  return out;
}

Disassembly disassemble(std::span<const std::uint32_t> words, std::uint16_t physical_tile) {
  Disassembly out;
  out.layout = layout_stream(words, physical_tile);
  out.words.reserve(words.size());
  // Start cycles are summed again here, word by word, from the decoded advances.
  std::uint64_t cycle = 0;
  std::size_t next_send = 0;
  std::size_t next_receive = 0;
  const auto& sends = out.layout.sends;
  const auto& receives = out.layout.receives;
  for (std::size_t i = 0; i < words.size(); ++i) {
    DisassembledWord entry{.index = i,
                           .start_cycle = cycle,
                           .word = words[i],
                           .instruction = decode(words[i]),
                           .send = std::nullopt,
                           .receive = std::nullopt};
    while (next_send < sends.size() && sends[next_send].word + 1 < i) ++next_send;
    // Runs are in word order, so next_send only moves forward, past runs ending before word i - 1.
    // A word joins a run when it is the send itself, or the next word and a continuation, which
    // send_run has then joined.
    if (next_send < sends.size() &&
        (sends[next_send].word == i ||
         (sends[next_send].word + 1 == i && entry.instruction.opcode == Opcode::ContinuationSend))) {
      entry.send = next_send;
    }
    while (next_receive < receives.size() && receives[next_receive].end_word <= i) ++next_receive;
    // Blocks are also in word order, so every word from the selecting XPIC up to, but not
    // including, end_word gets the block's index; an unterminated block leaves out the word that
    // stopped it.
    if (next_receive < receives.size() && receives[next_receive].word <= i) entry.receive = next_receive;
    cycle += entry.instruction.advance;
    out.words.push_back(entry);
  }
  return out;
}

// Readable text for each defect kind; the final return covers values outside the enumeration.
std::string_view describe(StreamDefectKind kind) noexcept {
  switch (kind) {
    case StreamDefectKind::MissingEntry: return "the stream does not start with the entry word";
    case StreamDefectKind::RepeatedEntry: return "entry word after the start of the stream";
    case StreamDefectKind::MissingReturn: return "the stream does not end with the return word";
    case StreamDefectKind::RepeatedReturn: return "return word before the end of the stream";
    case StreamDefectKind::OrphanContinuation: return "continuation send without a send before it";
    case StreamDefectKind::StrayReceiveWord: return "PIC or closing XPIC outside a receive block";
    case StreamDefectKind::UnknownWord: return "word of no instruction family";
    case StreamDefectKind::UnterminatedBlock: return "receive block without a trailing delay";
    case StreamDefectKind::MalformedBlock: return "receive block in none of the PIC/XPIC forms";
    case StreamDefectKind::BlockPicAdvance: return "receive block PIC advance does not fit its count";
    case StreamDefectKind::BlockTooShort: return "receive block spans fewer than count + 57 + 2 x row cycles";
    case StreamDefectKind::ReceiveNotEnabled: return "receive block PIC lacks receive-control bits 14 and 16";
  }
  return "unknown defect";
}

}  // namespace vorn_exchange

using fmt::format_context;

format_context::iterator fmt::formatter<vorn_exchange::SendRun>::format(const vorn_exchange::SendRun& v,
                                                                        format_context& ctx) const {
  return fmt::format_to(ctx.out(),
                        "SendRun {{ word: {}, start_cycle: {}, count: {}, head_count: {}, base_word: {}, direction: "
                        "{}, continuation_direction: {} }}",
                        v.word, v.start_cycle, v.count, v.head_count, v.base_word, v.direction,
                        v.continuation_direction);
}

format_context::iterator fmt::formatter<vorn_exchange::ReceiveBlock>::format(const vorn_exchange::ReceiveBlock& v,
                                                                             format_context& ctx) const {
  return fmt::format_to(ctx.out(),
                        "ReceiveBlock {{ word: {}, end_word: {}, first_cycle: {}, end_cycle: {}, sender: {}, "
                        "well_formed: {}, count: {}, receive_control: {}, window: {} }}",
                        v.word, v.end_word, v.first_cycle, v.end_cycle, v.sender, v.well_formed, v.count,
                        v.receive_control, v.window);
}

format_context::iterator fmt::formatter<vorn_exchange::StreamDefectKind>::format(
    const vorn_exchange::StreamDefectKind& v, format_context& ctx) const {
  using K = vorn_exchange::StreamDefectKind;
  std::string_view name = "UnknownWord";
  switch (v) {
    case K::MissingEntry: name = "MissingEntry"; break;
    case K::RepeatedEntry: name = "RepeatedEntry"; break;
    case K::MissingReturn: name = "MissingReturn"; break;
    case K::RepeatedReturn: name = "RepeatedReturn"; break;
    case K::OrphanContinuation: name = "OrphanContinuation"; break;
    case K::StrayReceiveWord: name = "StrayReceiveWord"; break;
    case K::UnknownWord: name = "UnknownWord"; break;
    case K::UnterminatedBlock: name = "UnterminatedBlock"; break;
    case K::MalformedBlock: name = "MalformedBlock"; break;
    case K::BlockPicAdvance: name = "BlockPicAdvance"; break;
    case K::BlockTooShort: name = "BlockTooShort"; break;
    case K::ReceiveNotEnabled: name = "ReceiveNotEnabled"; break;
  }
  return fmt::format_to(ctx.out(), "{}", name);
}

format_context::iterator fmt::formatter<vorn_exchange::StreamDefect>::format(const vorn_exchange::StreamDefect& v,
                                                                             format_context& ctx) const {
  return fmt::format_to(ctx.out(), "StreamDefect {{ kind: {}, word: {}, cycle: {} }}", v.kind, v.word, v.cycle);
}

format_context::iterator fmt::formatter<vorn_exchange::StreamLayout>::format(const vorn_exchange::StreamLayout& v,
                                                                             format_context& ctx) const {
  // The vectors are formatted as whole ranges, each element through the formatters in this file.
  return fmt::format_to(ctx.out(), "StreamLayout {{ sends: {}, receives: {}, defects: {}, cycles: {} }}", v.sends,
                        v.receives, v.defects, v.cycles);
}

format_context::iterator fmt::formatter<vorn_exchange::DisassembledWord>::format(
    const vorn_exchange::DisassembledWord& v, format_context& ctx) const {
  return fmt::format_to(ctx.out(),
                        "DisassembledWord {{ index: {}, start_cycle: {}, word: {}, instruction: {}, send: {}, "
                        "receive: {} }}",
                        v.index, v.start_cycle, v.word, v.instruction, vorn_support::DebugOptional<std::size_t>{v.send},
                        vorn_support::DebugOptional<std::size_t>{v.receive});
}

format_context::iterator fmt::formatter<vorn_exchange::Disassembly>::format(const vorn_exchange::Disassembly& v,
                                                                            format_context& ctx) const {
  return fmt::format_to(ctx.out(), "Disassembly {{ words: {}, layout: {} }}", v.words, v.layout);
}
