// vornc exchange point-to-point|multicast: one transfer encoded by the
// exchange library.
#include <memory>

#include "command_families.hpp"
#include "vorn_json/writer.hpp"
#include "vorn_exchange/plan.hpp"
#include "vorn_exchange/topology.hpp"

namespace vornc {

namespace {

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
  std::string offset = "0";
  std::string output;
};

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
  deliver_plan(p.output, require(vorn_exchange::Topology::tarsk().point_to_point(sender, receiver, words)));
  return 0;
}

int run_multicast(const MulticastFlags& m) {
  const auto sender = number<std::uint16_t>("--sender", m.sender);
  const auto receivers = parse_number_list<std::uint16_t>("--receivers", m.receivers);
  if (!receivers) throw UsageError(receivers.error());
  const auto words = number<std::uint32_t>("--words", m.words);
  const auto offset = number<std::uint32_t>("--offset", m.offset);
  deliver_plan(m.output, require(vorn_exchange::Topology::tarsk().multicast(sender, *receivers, words, offset)));
  return 0;
}

}  // namespace

Command exchange_command() {
  return {
      "exchange", "encode one transfer with the exchange library", [](CLI::App& command) -> Runner {
        command.require_subcommand(1);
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

        return [p, m, point_to_point] { return point_to_point->parsed() ? run_point_to_point(*p) : run_multicast(*m); };
      }};
}

}  // namespace vornc
