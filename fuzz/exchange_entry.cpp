// Fuzz entry of the exchange library: the word encoders, point-to-point and
// multicast plans on the tarsk board or on a topology decoded from the input,
// row patching and offsets, and the per-tile program builder. Besides not
// crashing, every operation that promises to leave its operand unchanged on
// failure must do so.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "byte_reader.hpp"
#include "entries.hpp"
#include "vorn_exchange/decode.hpp"
#include "vorn_exchange/plan.hpp"
#include "vorn_exchange/program_builder.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_exchange/words.hpp"

namespace vorn_fuzz {

namespace {

using vorn_exchange::ExchangeRow;
using vorn_exchange::PlanProgramBuilder;
using vorn_exchange::Topology;

constexpr std::string_view exchange_target = "exchange";

void expect(bool holds, std::string_view what) {
  if (!holds) fuzz_failure(exchange_target, what);
}

// Every word decodes, and its fields encode back to the same word.
void expect_round_trip(std::uint32_t word) {
  const auto encoded = vorn_exchange::encode(vorn_exchange::decode(word));
  expect(encoded && *encoded == word, "a decoded word does not encode back to itself");
}

void words(ByteReader& bytes) {
  const auto a = bytes.take<std::uint32_t>();
  const auto b = bytes.take<std::uint32_t>();
  const auto c = bytes.take<std::uint32_t>();
  for (const std::uint32_t word : {vorn_exchange::delay(a), vorn_exchange::delay_pic(a, b, c),
                                   vorn_exchange::delay_xpic(a, b, c), vorn_exchange::send_off(a, b, c)}) {
    std::uint32_t rewritten = word;
    const auto advanced = vorn_exchange::set_instruction_advance(rewritten, b);
    if (!advanced) expect(rewritten == word, "set_instruction_advance changed a word it rejected");
    (void)vorn_exchange::instruction_advance(rewritten);
  }
  if (const auto send = vorn_exchange::encode_send(a, b, c)) (void)vorn_exchange::instruction_advance(*send);
  (void)vorn_exchange::validate_count(a);
  (void)vorn_exchange::route_displacement(a, b);
  (void)vorn_exchange::direction(a, b);
  (void)vorn_exchange::time_to_mux(a, b);
  std::uint32_t any_word = c;
  if (!vorn_exchange::set_instruction_advance(any_word, a)) expect(any_word == c, "rejected advance changed a word");
  for (const std::uint32_t word : {a, b, c}) expect_round_trip(word);
}

// A topology of up to 64 tiles from the input, or the tarsk board.
Topology topology(ByteReader& bytes) {
  if (!bytes.flag()) return Topology::tarsk();
  std::vector<std::uint16_t> map(bytes.below<std::uint8_t>(65));
  for (std::uint16_t& id : map) id = bytes.take<std::uint16_t>();
  auto decoded = Topology::from_list(std::move(map));
  return decoded ? *std::move(decoded) : Topology::tarsk();
}

// Patches and shifts a row as the lowering does, checking that a rejected
// change leaves the row as it was.
void patch(ByteReader& bytes, ExchangeRow& row, bool sender) {
  const ExchangeRow before = row;
  const auto address = bytes.take<std::uint32_t>();
  const auto patched =
      sender ? vorn_exchange::patch_sender_address(row, address) : vorn_exchange::patch_receiver_address(row, address);
  if (!patched) expect(row == before, "a rejected address patch changed the row");
  const ExchangeRow patched_row = row;
  if (!vorn_exchange::offset_plan(row, bytes.take<std::uint32_t>() % 600000)) {
    expect(row == patched_row, "a rejected offset changed the row");
  }
}

// Joins rows into one program as the lowering does; a rejected row leaves
// the builder as it was.
void build(ByteReader& bytes, const std::vector<ExchangeRow>& rows) {
  PlanProgramBuilder builder;
  for (const ExchangeRow& row : rows) {
    const PlanProgramBuilder before = builder;
    if (!builder.append_scheduled_row(row)) expect(builder == before, "a rejected row changed the builder");
    (void)vorn_exchange::plan_event_cycles(row);
  }
  (void)vorn_exchange::plan_event_cycles(builder.words());
  for (const std::uint32_t word : builder.words()) expect_round_trip(word);
  const std::uint32_t horizon = builder.event_cycles() + bytes.take<std::uint16_t>() - 1000U;
  (void)std::move(builder).finish(horizon);
}

void plans(ByteReader& bytes) {
  const Topology board = topology(bytes);
  const auto tiles = static_cast<std::uint32_t>(board.tile_count()) + 4;  // a few beyond the board
  const auto sender = static_cast<std::uint16_t>(bytes.below<std::uint32_t>(tiles));
  const auto count = bytes.below<std::uint32_t>(vorn_exchange::MAX_TRANSFER_WORDS + 2);
  std::vector<ExchangeRow> rows;
  if (bytes.flag()) {
    const auto receiver = static_cast<std::uint16_t>(bytes.below<std::uint32_t>(tiles));
    auto plan = board.point_to_point(sender, receiver, count);
    if (!plan) return;
    patch(bytes, plan->sender, true);
    rows.push_back(plan->sender);
    const auto source = board.physical(sender);
    expect(source.has_value(), "a planned sender has no physical id");
    auto receiver_row = vorn_exchange::finalize_point_receiver(plan->receiver, *source);
    if (!receiver_row)
      fuzz_failure(exchange_target, fmt::format("point receiver does not finalize: {}", receiver_row.error()));
    patch(bytes, *receiver_row, false);
    rows.push_back(*receiver_row);
  } else {
    std::vector<std::uint16_t> receivers(bytes.below<std::uint8_t>(17));
    for (std::uint16_t& receiver : receivers) receiver = static_cast<std::uint16_t>(bytes.below<std::uint32_t>(tiles));
    auto plan = board.multicast(sender, receivers, count, bytes.take<std::uint32_t>() % 600000);
    if (!plan) return;
    expect(plan->receivers.size() == receivers.size(), "one multicast row per receiver");
    patch(bytes, plan->sender, true);
    rows.push_back(plan->sender);
    for (ExchangeRow& row : plan->receivers) {
      patch(bytes, row, false);
      rows.push_back(row);
    }
  }
  build(bytes, rows);
}

// Rows of arbitrary words into the builder.
void arbitrary_rows(ByteReader& bytes) {
  std::vector<ExchangeRow> rows(bytes.below<std::uint8_t>(9));
  for (ExchangeRow& row : rows) {
    for (std::uint32_t& word : row) word = bytes.take<std::uint32_t>();
  }
  build(bytes, rows);
  if (!rows.empty()) {
    (void)vorn_exchange::finalize_point_receiver(rows.front(), bytes.take<std::uint16_t>());
    patch(bytes, rows.front(), bytes.flag());
  }
}

}  // namespace

void exchange(std::span<const std::uint8_t> input) {
  ByteReader bytes(input);
  switch (bytes.below<std::uint8_t>(3)) {
    case 0: words(bytes); break;
    case 1: plans(bytes); break;
    default: arbitrary_rows(bytes); break;
  }
}

}  // namespace vorn_fuzz
