// vornc exchange point-to-point|multicast: one transfer encoded by the
// exchange library.
#include <memory>

#include "command_families.hpp"
#include "vorn_json/writer.hpp"
#include "vorn_exchange/plan.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_exchange/words.hpp"

namespace vornc {

namespace {

// Values stay text until the run parses them, so each parse can be given the name of its flag.
struct PointToPointFlags {
  std::string sender;
  std::string receiver;
  std::string words;
  std::string output;
};

struct MulticastFlags {
  std::string sender;
  std::string receivers;
  std::string words;
  // With no --offset the multicast is planned at zero cycles after the earliest start.
  std::string offset = "0";
  std::string output;
};

// The flags' own rules, checked before the library sees them so that each
// refusal names its flag: tiles of the board, word counts of one transfer.
void check_tile(std::string_view flag, std::uint16_t tile, const vorn_exchange::Topology& topology) {
  // Tiles are numbered from zero, so a board of N tiles accepts 0..N-1; with 16 tiles, `--sender
  // 16` is refused with "--sender 16 is not a tile of the board, whose tiles are 0..15".
  if (tile >= topology.tile_count()) {
    throw UsageError(
        fmt::format("{} {} is not a tile of the board, whose tiles are 0..{}", flag, tile, topology.tile_count() - 1));
  }
}

void check_words(std::uint32_t words) {
  // Zero words and any count above the library's per-transfer maximum are both refused here,
  // before the library is asked.
  if (words < 1 || words > vorn_exchange::MAX_TRANSFER_WORDS) {
    throw UsageError(fmt::format("--words must be 1..{} (the words of one transfer), got {}",
                                 vorn_exchange::MAX_TRANSFER_WORDS, words));
  }
}

// The plan's JSON and a newline.
template <typename Plan>
void deliver_plan(const std::string& output, const Plan& plan) {
  deliver(output, [&](Output& out) {
    vorn_json::write_value(out, plan);
    out.write('\n');
  });
}

int run_point_to_point(const PointToPointFlags& p) {
  const auto sender = number<std::uint16_t>("--sender", p.sender);
  const auto receiver = number<std::uint16_t>("--receiver", p.receiver);
  const auto words = number<std::uint32_t>("--words", p.words);
  // Both commands plan on the tarsk topology, whose tile count bounds every tile check below.
  const vorn_exchange::Topology topology = vorn_exchange::Topology::tarsk();
  check_tile("--sender", sender, topology);
  check_tile("--receiver", receiver, topology);
  if (receiver == sender) throw UsageError(fmt::format("--receiver {} is the sender's own tile", receiver));
  check_words(words);
  // The plan is requested and written only after every flag check has passed.
  deliver_plan(p.output, require(topology.point_to_point(sender, receiver, words)));
  return 0;
}

int run_multicast(const MulticastFlags& m) {
  const auto sender = number<std::uint16_t>("--sender", m.sender);
  const auto receivers = parse_number_list<std::uint16_t>("--receivers", m.receivers);
  // parse_number_list returns an expected; its error text becomes the usage error as it is.
  if (!receivers) throw UsageError(receivers.error());
  const auto words = number<std::uint32_t>("--words", m.words);
  const auto offset = number<std::uint32_t>("--offset", m.offset);
  const vorn_exchange::Topology topology = vorn_exchange::Topology::tarsk();
  check_tile("--sender", sender, topology);
  if (receivers->empty()) throw UsageError("--receivers must name at least one tile");
  // One slot per board tile marks the receivers seen so far, so a duplicate is found in one pass;
  // the tile check runs first, which keeps the index inside the vector.
  std::vector<bool> named(topology.tile_count(), false);
  for (const std::uint16_t receiver : *receivers) {
    // The colon in the flag name makes the message read, for tile 40, "--receivers: 40 is not a
    // tile of the board ...".
    check_tile("--receivers:", receiver, topology);
    if (receiver == sender) throw UsageError(fmt::format("--receivers: {} is the sender's own tile", receiver));
    if (named[receiver]) throw UsageError(fmt::format("--receivers: tile {} is named twice", receiver));
    named[receiver] = true;
  }
  check_words(words);
  deliver_plan(m.output, require(topology.multicast(sender, *receivers, words, offset)));
  return 0;
}

}  // namespace

Command exchange_command() {
  return {
      "exchange", "encode one transfer with the exchange library", [](CLI::App& command) -> Runner {
        // Exactly one of point-to-point and multicast must be given, which is why the runner can
        // treat "not point-to-point" as multicast.
        command.require_subcommand(1);
        // The flags are shared so that the returned runner, which outlives this setup lambda,
        // keeps alive the strings CLI11 parses into.
        auto p = std::make_shared<PointToPointFlags>();
        CLI::App* point_to_point =
            command.add_subcommand("point-to-point", "the Plan of a transfer from one tile to another");
        point_to_point->add_option("--sender", p->sender, "sending logical tile")->required();
        point_to_point->add_option("--receiver", p->receiver, "receiving logical tile")->required();
        point_to_point->add_option("--words", p->words, "32-bit words sent")->required();
        add_output_flag(*point_to_point, p->output);

        auto m = std::make_shared<MulticastFlags>();
        CLI::App* multicast = command.add_subcommand("multicast", "the MulticastPlan of a transfer to several tiles");
        multicast->add_option("--sender", m->sender, "sending logical tile")->required();
        multicast->add_option("--receivers", m->receivers, "receiving logical tiles, A,B,C")->required();
        multicast->add_option("--words", m->words, "32-bit words sent")->required();
        multicast->add_option("--offset", m->offset, "cycles after the earliest start")->capture_default_str();
        add_output_flag(*multicast, m->output);

        // The runner captures point_to_point only to ask, after parsing, which subcommand was
        // given.
        return [p, m, point_to_point] { return point_to_point->parsed() ? run_point_to_point(*p) : run_multicast(*m); };
      }};
}

}  // namespace vornc
