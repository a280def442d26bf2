#include "vorn_exchange/plan.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <optional>

#include "vorn_exchange/decode.hpp"
#include "vorn_exchange/words.hpp"
#include "vorn_support/assert.hpp"
#include "vorn_support/checked.hpp"
#include "vorn_support/log.hpp"
#include "vorn_support/try.hpp"
#include "word_fields.hpp"

namespace vorn_exchange {

namespace {

// The last word address of the receive window.
constexpr std::uint32_t RECEIVE_WINDOW_LAST_WORD = RECEIVE_WINDOW_WORD_MASK;
// Every point-to-point receiver listens from the end of its first XPIC
// delay, which spans cycles 0..POINT_MUX_CYCLE.
constexpr std::uint32_t POINT_MUX_CYCLE = 112u;
// Position of the patched XPIC delay in an executable point-receiver row.
constexpr std::uint32_t POINT_PATCH_INDEX = 1u;
// Largest start and receive cycle of a multicast (the XPIC advance field).
constexpr std::int64_t MULTICAST_CYCLE_LIMIT = 4095;

using word_fields::DELAY_FIELD_MAX;
using word_fields::is_pic;
using word_fields::is_send;
using word_fields::SEND_BASE_FIELD_MAX;
using word_fields::SEND_BASE_SHIFT;

// Appends words to a row left to right; the layouts below never exceed nine.
class RowWriter {
 public:
  void push(std::uint32_t word) {
    VORN_ASSERT(length_ < row_.size(), "exchange row layout exceeds nine words");
    row_[length_++] = word;
  }
  [[nodiscard]] const ExchangeRow& row() const noexcept { return row_; }

 private:
  ExchangeRow row_{};
  std::size_t length_ = 0;
};

// The sender row: optional leading delay, send word, optional continuation,
// optional trailing delay, return word. `sender_delay` is -1 when the send
// starts at cycle 0.
std::expected<ExchangeRow, ExchangeError> sender_row(std::int64_t sender_delay, std::uint32_t count,
                                                     std::uint32_t send_direction,
                                                     std::uint32_t continuation_direction) {
  VORN_ASSERT(sender_delay >= -1 && sender_delay <= DELAY_FIELD_MAX, "sender delay outside the delay field");
  RowWriter writer;
  writer.push(ENTRY_WORD);
  if (sender_delay >= 0) writer.push(delay(static_cast<std::uint32_t>(sender_delay)));
  VORN_TRY(const std::uint32_t send, encode_send(std::min<std::uint32_t>(count, 64) - 1, send_direction, 0));
  writer.push(send);
  if (count > 64) writer.push(send_off(count - 65, continuation_direction, 0));
  const std::int64_t trailing = 4 - sender_delay - static_cast<std::int64_t>(count);
  if (trailing >= 0) writer.push(delay(static_cast<std::uint32_t>(trailing)));
  writer.push(RETURN_WORD);
  return writer.row();
}

// The receiver's words after its first XPIC delay, up to and including the
// return word; they span count + 57 + phase cycles. `control` is the PIC
// receive-control field; a one-word multicast folds the closing XPIC into the
// PIC delay.
void receiver_tail(RowWriter& writer, std::uint32_t count, std::uint32_t phase, std::uint32_t control,
                   bool fold_single_word) {
  if (count == 1 && fold_single_word) {
    writer.push(delay_pic(phase + 51, 0, control));
    writer.push(delay(5));
  } else if (count <= 51) {
    writer.push(delay_xpic(count - 1, 0, CLOSING_SELECTOR));
    writer.push(delay_pic(51 - count + phase, 0, control));
    writer.push(delay(count + 4));
  } else if (count == 52) {
    writer.push(delay_pic(phase + 50, 0, control));
    writer.push(delay_xpic(0, 0, CLOSING_SELECTOR));
    writer.push(delay(56));
  } else {
    writer.push(delay_pic(phase + 51, 0, control));
    writer.push(delay_xpic(count - 53, 0, CLOSING_SELECTOR));
    writer.push(delay(56));
  }
  writer.push(RETURN_WORD);
}

// Receive phase of a physical tile: twice its row.
constexpr std::uint32_t receiver_phase(std::uint32_t physical) noexcept { return 2 * (physical >> 6); }

std::expected<std::uint32_t, ExchangeError> fabric_tile(const Topology& topology, std::uint16_t logical) {
  VORN_TRY(const std::uint16_t physical, topology.physical(logical));
  // Every topology holds only ids that fit the fabric's position field.
  VORN_ASSERT(physical <= MAX_PHYSICAL_ID);
  return physical;
}

}  // namespace

std::expected<Plan, ExchangeError> Topology::point_to_point(std::uint16_t sender_logical,
                                                            std::uint16_t receiver_logical, std::uint32_t count) const {
  VORN_TRY_VOID(validate_count(count));
  if (sender_logical == receiver_logical) return std::unexpected(ExchangeError::duplicate_tile());
  VORN_TRY(const std::uint32_t sender, fabric_tile(*this, sender_logical));
  VORN_TRY(const std::uint32_t receiver, fabric_tile(*this, receiver_logical));

  const std::uint32_t send_direction = direction(sender, receiver);
  const std::int32_t mux_time = time_to_mux(sender, receiver);
  const std::uint32_t phase = receiver_phase(receiver);
  const std::int64_t sender_delay = static_cast<std::int64_t>(POINT_MUX_CYCLE) - 1 - mux_time;
  if (sender_delay < -1 || sender_delay > DELAY_FIELD_MAX)
    return std::unexpected(ExchangeError::schedule("sender delay"));

  VORN_TRY(const ExchangeRow sender_words, sender_row(sender_delay, count, send_direction, send_direction));

  RowWriter receiver_words;
  receiver_words.push(POINT_PATCH_INDEX);
  receiver_words.push(ENTRY_WORD);
  receiver_words.push(delay_xpic(POINT_MUX_CYCLE, 0, 0));
  receiver_tail(receiver_words, count, phase, 0, false);

  VORN_LOG(Debug, vorn_exchange, "assembled point-to-point exchange", field("sender_logical", sender_logical),
           field("receiver_logical", receiver_logical), field("count", count));
  return Plan{sender_words, receiver_words.row()};
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(std::uint16_t sender_logical,
                                                                std::span<const std::uint16_t> receiver_logical,
                                                                std::uint32_t count,
                                                                std::uint32_t schedule_offset) const {
  MulticastPlan plan;
  plan.receivers.resize(receiver_logical.size());
  VORN_TRY_VOID(multicast_into(sender_logical, receiver_logical, count, schedule_offset, plan.sender, plan.receivers));
  return plan;
}

namespace {

// What every row of a multicast derives from: the sender's physical id, the
// cycle its send starts and the direction of its send.
struct MulticastStart {
  std::uint32_t source = 0;
  std::uint32_t start_cycle = 0;
  std::uint32_t send_direction = 0;
  // The latest time from the send to a receiver's multiplexer.
  std::int32_t latest_mux = 0;
  // The times from the send to each receiver's multiplexer.
  word_fields::MuxTimes mux_times{0};
};

// Checks the count and the tiles of a multicast and finds its start.
std::expected<MulticastStart, ExchangeError> start_multicast(const Topology& topology, std::uint16_t sender_logical,
                                                             std::span<const std::uint16_t> receiver_logical,
                                                             std::uint32_t count, std::uint32_t schedule_offset) {
  VORN_TRY_VOID(validate_count(count));
  VORN_TRY(const std::uint32_t source, fabric_tile(topology, sender_logical));
  if (receiver_logical.empty()) return std::unexpected(ExchangeError::receiver_set());

  // Every tile at most once, the sender not among the receivers. Physical ids
  // are distinct exactly when logical ones are, so an ascending logical list
  // without the sender needs no sorting.
  const std::span<const std::uint16_t> to_physical = topology.logical_to_physical();
  static_assert(MAX_PHYSICAL_ID < word_fields::mux_terms::POSITIONS);
  const word_fields::MuxTimes mux_times(source);
  std::int32_t minimum_mux = std::numeric_limits<std::int32_t>::max();
  std::int32_t maximum_mux = std::numeric_limits<std::int32_t>::min();
  bool ascending = true;
  for (std::size_t i = 0; i < receiver_logical.size(); ++i) {
    const std::uint16_t logical = receiver_logical[i];
    if (logical >= to_physical.size()) return std::unexpected(ExchangeError::receiver_set());
    const std::int32_t mux = mux_times.to(to_physical[logical]);
    minimum_mux = std::min(minimum_mux, mux);
    maximum_mux = std::max(maximum_mux, mux);
    ascending = ascending && logical != sender_logical && (i == 0 || receiver_logical[i - 1] < logical);
  }
  if (!ascending) {
    std::vector<std::uint32_t> taking_part;
    taking_part.reserve(receiver_logical.size() + 1);
    for (const std::uint16_t logical : receiver_logical) taking_part.push_back(to_physical[logical]);
    taking_part.push_back(source);
    std::ranges::sort(taking_part);
    if (std::ranges::adjacent_find(taking_part) != taking_part.end()) {
      return std::unexpected(ExchangeError::receiver_set());
    }
  }

  const auto natural_start = static_cast<std::uint32_t>(std::max(-minimum_mux, 0));
  const auto start_cycle = vorn_support::checked_add(natural_start, schedule_offset);
  if (!start_cycle || *start_cycle > MULTICAST_CYCLE_LIMIT) {
    return std::unexpected(ExchangeError::schedule("multicast start cycle"));
  }
  const std::uint32_t send_direction =
      receiver_logical.size() == 1 ? direction(source, to_physical[receiver_logical.front()]) : 3u;
  return MulticastStart{source, *start_cycle, send_direction, maximum_mux, mux_times};
}

std::expected<ExchangeRow, ExchangeError> multicast_sender_row(const MulticastStart& start, std::uint32_t count) {
  return sender_row(static_cast<std::int64_t>(start.start_cycle) - 1, count, start.send_direction, 3u);
}

// The cycle at which a receiver whose time to its multiplexer is `mux`
// starts receiving.
std::expected<std::uint32_t, ExchangeError> receive_cycle(const MulticastStart& start, std::int32_t mux) {
  const std::int64_t cycle = static_cast<std::int64_t>(start.start_cycle) + mux;
  if (cycle < 0 || cycle > MULTICAST_CYCLE_LIMIT) {
    return std::unexpected(ExchangeError::schedule("multicast receive cycle"));
  }
  return static_cast<std::uint32_t>(cycle);
}

// A multicast receiver's row without its XPIC delay (word 1, left zero): the
// entry word, that delay and a tail that depends only on the count and the
// receiver's phase.
ExchangeRow receiver_row_without_selector(std::uint32_t count, std::uint32_t phase) {
  RowWriter writer;
  writer.push(ENTRY_WORD);
  writer.push(0);
  receiver_tail(writer, count, phase, RECEIVE_ENABLE_FLAGS, true);
  return writer.row();
}

// The receive window word of `byte_address`, when the address may be patched
// into a receiver row.
std::expected<std::uint32_t, ExchangeError> receive_window_word(std::uint32_t byte_address) {
  if (byte_address < RECEIVE_WINDOW_BASE || byte_address % 4 != 0) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  const std::uint32_t window_word = (byte_address - RECEIVE_WINDOW_BASE) / 4;
  if (window_word > RECEIVE_WINDOW_LAST_WORD) return std::unexpected(ExchangeError::address(byte_address));
  return window_word;
}

// The PIC delay word of a receiver row with the receive window word of its
// buffer written in: the same bits patch_receiver_address writes.
constexpr std::uint32_t with_window_word(std::uint32_t pic, std::uint32_t window_word) noexcept {
  return (pic & ~0x15FFFu) | RECEIVE_ENABLE_FLAGS | window_word;
}

// The receiver rows of one placed multicast, one template per receive phase:
// that phase's row, delayed and given the receive flags by the general
// operations once; each receiver's row is its template with the XPIC delay
// (receive cycle and source) and the window word of its buffer stamped in.
// Relies on the receiver rows of one count and phase differing only in
// those two words. A row's timing follows from its template's in the same
// way: only the XPIC delay's advance (receive cycle + 1) differs.
class ReceiverTemplates {
 public:
  ReceiverTemplates(std::uint32_t count, std::uint32_t schedule_offset)
      : count_(count), schedule_offset_(schedule_offset) {}

  // Appends the row of a receiver that starts receiving at `cycle` (at most
  // MULTICAST_CYCLE_LIMIT), and its timing when `timings` is given.
  std::expected<void, ExchangeError> append(std::vector<ExchangeRow>& rows, std::vector<RowTiming>* timings,
                                            std::uint32_t receiver_physical, std::uint32_t cycle, std::uint32_t source,
                                            std::uint32_t window_word) {
    const std::uint32_t phase = receiver_phase(receiver_physical);
    std::optional<Template>& slot = templates_[phase / 2];
    if (!slot) {
      VORN_TRY(slot, make(phase));
    }
    ExchangeRow& row = rows.emplace_back(slot->row);
    row[slot->selector] = word_fields::xpic_word(cycle, 0, source);
    row[slot->pic] |= window_word;
    if (timings != nullptr) {
      RowTiming& timing = timings->emplace_back(slot->timing);
      timing.cycles += cycle + 1;
      if (timing.first_timed == slot->selector) timing.first_advance = cycle + 1;
    }
    return {};
  }

 private:
  struct Template {
    ExchangeRow row;
    std::size_t selector = 0;  // position of the XPIC delay, left zero
    std::size_t pic = 0;       // position of the PIC delay, its window word zero
    // The row's timing without its XPIC delay's advance; when that delay is
    // the first timed word, first_advance is left to be set per row.
    RowTiming timing;
  };

  std::expected<Template, ExchangeError> make(std::uint32_t phase) const {
    Template result{receiver_row_without_selector(count_, phase), 1, 0, {}};
    VORN_TRY_VOID(offset_plan(result.row, schedule_offset_));
    // A delay inserted after the entry word moves the XPIC delay one word on.
    if (schedule_offset_ != 0) result.selector = 2;
    result.pic = static_cast<std::size_t>(std::ranges::find_if(result.row, is_pic) - result.row.begin());
    VORN_ASSERT(result.row[result.selector] == 0 && result.pic < result.row.size(), "receiver row layout");
    result.row[result.pic] = with_window_word(result.row[result.pic], 0);
    // Timed with an XPIC delay of one cycle in place, then without it.
    ExchangeRow timed = result.row;
    timed[result.selector] = word_fields::xpic_word(0, 0, 0);
    VORN_TRY(result.timing, row_timing(timed));
    result.timing.cycles -= 1;
    return result;
  }

  std::uint32_t count_;
  std::uint32_t schedule_offset_;
  std::array<std::optional<Template>, (MAX_PHYSICAL_ID >> 6) + 1> templates_;
};

}  // namespace

std::expected<void, ExchangeError> Topology::multicast_into(std::uint16_t sender_logical,
                                                            std::span<const std::uint16_t> receiver_logical,
                                                            std::uint32_t count, std::uint32_t schedule_offset,
                                                            ExchangeRow& sender,
                                                            std::span<ExchangeRow> receivers) const {
  VORN_ASSERT(receivers.size() == receiver_logical.size(), "one receiver row per receiver");
  VORN_TRY(const MulticastStart start,
           start_multicast(*this, sender_logical, receiver_logical, count, schedule_offset));
  VORN_TRY(sender, multicast_sender_row(start, count));

  // A receiver's row is the entry word, its XPIC delay and a tail that
  // depends only on the count and the receiver's phase; each tail is built
  // once per phase.
  std::array<std::optional<ExchangeRow>, (MAX_PHYSICAL_ID >> 6) + 1> tails;
  for (std::size_t i = 0; i < receiver_logical.size(); ++i) {
    const std::uint32_t receiver = logical_to_physical_[receiver_logical[i]];
    VORN_TRY(const std::uint32_t cycle, receive_cycle(start, start.mux_times.to(receiver)));
    const std::uint32_t phase = receiver_phase(receiver);
    std::optional<ExchangeRow>& tail = tails[phase / 2];
    if (!tail) tail = receiver_row_without_selector(count, phase);
    receivers[i] = *tail;
    receivers[i][1] = delay_xpic(cycle, 0, start.source);
  }

  VORN_LOG(Debug, vorn_exchange, "assembled multicast exchange", field("sender_logical", sender_logical),
           field("receiver_logical", receiver_logical), field("count", count),
           field("schedule_offset", schedule_offset));
  return {};
}

std::expected<void, ExchangeError> Topology::placed_multicast_into(
    std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical, std::uint32_t count,
    const MulticastPlacement& placement, ExchangeRow& sender, std::vector<ExchangeRow>& receivers,
    std::vector<RowTiming>* receiver_timings) const {
  VORN_ASSERT(placement.receiver_addresses.size() == receiver_logical.size(), "one receive address per receiver");
  VORN_TRY(const MulticastStart start, start_multicast(*this, sender_logical, receiver_logical, count, 0));
  VORN_TRY(sender, multicast_sender_row(start, count));
  // Every receive cycle lies between the start and the latest one.
  VORN_TRY_VOID(receive_cycle(start, start.latest_mux));
  // Receiver rows are shorter than the sender's, so they can be delayed
  // whenever the sender can.
  VORN_TRY_VOID(offset_plan(sender, placement.schedule_offset));
  VORN_TRY_VOID(patch_sender_address(sender, placement.source_address));
  for (const std::uint32_t address : placement.receiver_addresses) {
    VORN_TRY_VOID(receive_window_word(address));
    // The whole receive, not only its first word, lies in the window.
    if (std::uint64_t{address} + std::uint64_t{4} * count > RECEIVE_WINDOW_END) {
      return std::unexpected(ExchangeError::address(address));
    }
  }

  ReceiverTemplates templates(count, placement.schedule_offset);
  receivers.clear();
  receivers.reserve(receiver_logical.size());
  if (receiver_timings != nullptr) {
    receiver_timings->clear();
    receiver_timings->reserve(receiver_logical.size());
  }
  for (std::size_t i = 0; i < receiver_logical.size(); ++i) {
    const std::uint32_t receiver = logical_to_physical_[receiver_logical[i]];
    const auto cycle =
        static_cast<std::uint32_t>(static_cast<std::int64_t>(start.start_cycle) + start.mux_times.to(receiver));
    const std::uint32_t window_word = (placement.receiver_addresses[i] - RECEIVE_WINDOW_BASE) / 4;
    VORN_TRY_VOID(templates.append(receivers, receiver_timings, receiver, cycle, start.source, window_word));
  }
  return {};
}

std::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row, std::uint32_t byte_address) {
  const std::uint32_t word_address = byte_address / 4;
  if (byte_address % 4 != 0 || word_address > SEND_BASE_FIELD_MAX)
    return std::unexpected(ExchangeError::address(byte_address));
  const auto send = std::find_if(row.begin(), row.end(), [](std::uint32_t w) { return is_send(w); });
  if (send == row.end()) return std::unexpected(ExchangeError::address(byte_address));
  *send = (*send & ~(SEND_BASE_FIELD_MAX << SEND_BASE_SHIFT)) | (word_address << SEND_BASE_SHIFT);
  return {};
}

std::expected<void, ExchangeError> patch_receiver_address(ExchangeRow& row, std::uint32_t byte_address) {
  VORN_TRY(const std::uint32_t window_word, receive_window_word(byte_address));
  const auto pic = std::find_if(row.begin(), row.end(), [](std::uint32_t w) { return is_pic(w); });
  if (pic == row.end()) return std::unexpected(ExchangeError::address(byte_address));
  *pic = with_window_word(*pic, window_word);
  return {};
}

std::expected<ExchangeRow, ExchangeError> finalize_point_receiver(const ExchangeRow& row,
                                                                  std::uint16_t source_physical) {
  const std::uint32_t patch_index = row[0];
  if (patch_index >= 8 || source_physical > 0x1FFFu) {
    return std::unexpected(ExchangeError::schedule("point receiver patch index"));
  }
  ExchangeRow result{};
  std::copy(row.begin() + 1, row.end(), result.begin());
  result[patch_index] = (result[patch_index] & ~0x1FFFu) | source_physical;
  return result;
}

std::expected<void, ExchangeError> offset_plan(ExchangeRow& row, std::uint32_t cycles) {
  if (cycles == 0) return {};
  if (row[0] != ENTRY_WORD) return std::unexpected(ExchangeError::schedule("plan offset entry"));
  const auto end = static_cast<std::size_t>(std::find(row.begin(), row.end(), RETURN_WORD) - row.begin());
  if (end == row.size()) return std::unexpected(ExchangeError::schedule("plan offset return"));
  if (end + 1 >= row.size() || cycles > DELAY_FIELD_MAX + 1) {
    return std::unexpected(ExchangeError::schedule("plan offset range"));
  }
  std::copy_backward(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(end) + 1,
                     row.begin() + static_cast<std::ptrdiff_t>(end) + 2);
  row[1] = delay(cycles - 1);
  return {};
}

}  // namespace vorn_exchange
