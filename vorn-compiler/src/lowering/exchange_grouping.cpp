#include "lowering/exchange_grouping.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <limits>
#include <queue>
#include <unordered_map>

#include "vorn_compiler/lowering/exchanges.hpp"
#include "vorn_support/assert.hpp"
#include "vorn_support/bucket_index.hpp"
#include "vorn_support/pair_table.hpp"

namespace vorn_compiler::lowering_detail {

namespace {

using vorn_support::pair_hash;

struct GroupKey {
  std::uint16_t source = 0;
  std::uint64_t tensor = 0;
  std::uint32_t bytes = 0;
  bool operator==(const GroupKey&) const = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const noexcept {
    return static_cast<std::size_t>(pair_hash(key.tensor, key.source) ^
                                    (std::uint64_t{key.bytes} * 0x9E3779B97F4A7C15ull));
  }
};

// A (tensor, tile) pair: "this tile holds this tensor".
struct Holding {
  std::uint64_t tensor = 0;
  std::uint16_t tile = 0;
  bool operator==(const Holding&) const = default;
};

struct HoldingHash {
  std::size_t operator()(const Holding& key) const noexcept {
    return static_cast<std::size_t>(pair_hash(key.tensor, key.tile));
  }
};

// The conflict graph in compressed rows: the neighbours of group g are
// neighbours[offsets[g] .. offsets[g + 1]).
struct ConflictGraph {
  std::vector<std::size_t> offsets;
  std::vector<std::uint32_t> neighbours;

  [[nodiscard]] std::span<const std::uint32_t> of(std::size_t group) const {
    return std::span<const std::uint32_t>(neighbours).subspan(offsets[group], offsets[group + 1] - offsets[group]);
  }
};

// Two groups conflict exactly when their tile sets {source} + destinations
// intersect, so the neighbours of a group are the other groups met on its
// tiles. Tiles met by many groups keep a bitset of those groups; a group
// whose tiles are crowded gathers its neighbours by OR-ing bitsets instead of
// walking every incidence, which keeps dense phases (all-to-all) near the
// size of the conflict graph itself.
class ConflictGraphBuilder {
 public:
  explicit ConflictGraphBuilder(std::span<const PendingGroup> groups)
      : groups_(groups), words_((groups.size() + 63) / 64) {
    const std::size_t tile_limit = tile_limit_of(groups);
    // Incidence lists: the groups met on each tile, in group order.
    incidence_ = vorn_support::bucket_by_keys(groups.size(), tile_limit,
                                              [&](std::size_t g, auto&& emit) { for_each_tile(g, emit); });
    dense_slot_.assign(tile_limit, none);
    for (std::size_t t = 0; t < tile_limit; ++t) {
      const auto on = incidence_.bucket(t);
      if (on.size() <= words_) continue;
      dense_slot_[t] = dense_bits_.size();
      dense_bits_.resize(dense_bits_.size() + words_, 0);
      for (std::uint32_t g : on) dense_bits_[dense_slot_[t] + g / 64] |= std::uint64_t{1} << (g % 64);
    }
  }

  ConflictGraph build() {
    const std::size_t group_count = groups_.size();
    graph_.offsets.assign(group_count + 1, 0);
    stamp_.assign(group_count, none);
    scratch_.assign(words_, 0);
    for (std::size_t g = 0; g < group_count; ++g) {
      if (walking_is_cheaper(g)) {
        walk_neighbours(g);
      } else {
        or_neighbours(g);
      }
      graph_.offsets[g + 1] = graph_.neighbours.size();
    }
    return std::move(graph_);
  }

 private:
  static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

  // Tiles of a group, each tile once: the source and every destination
  // (destinations are ascending and unique).
  template <typename Visit>
  void for_each_tile(std::size_t g, Visit&& visit) const {
    const PendingGroup& group = groups_[g];
    visit(group.source);
    for (std::uint16_t d : group.destinations) {
      if (d != group.source) visit(d);
    }
  }

  // The same, stopping at the first tile for which `visit` returns true.
  template <typename Visit>
  void for_each_tile_until(std::size_t g, Visit&& visit) const {
    const PendingGroup& group = groups_[g];
    if (visit(group.source)) return;
    for (std::uint16_t d : group.destinations) {
      if (d != group.source && visit(d)) return;
    }
  }

  // Whether walking g's incidences costs no more than OR-ing bitsets. Each
  // tile adds at least as much to the walk as to the bitsets, so the walk's
  // excess never shrinks: once it is positive, the rest of the tiles need
  // not be looked at.
  [[nodiscard]] bool walking_is_cheaper(std::size_t g) const {
    std::size_t walk_cost = 0;
    std::size_t bitset_cost = words_;
    for_each_tile_until(g, [&](std::uint16_t t) {
      const std::size_t n = incidence_.bucket(t).size();
      walk_cost += n;
      bitset_cost += std::min(n, words_);
      return walk_cost > bitset_cost;
    });
    return walk_cost <= bitset_cost;
  }

  // The neighbours of g met on its tiles, each once, in the order met.
  void walk_neighbours(std::size_t g) {
    for_each_tile(g, [&](std::uint16_t t) {
      for (std::uint32_t h : incidence_.bucket(t)) {
        if (h == g || stamp_[h] == g) continue;
        stamp_[h] = g;
        graph_.neighbours.push_back(h);
      }
    });
  }

  // The neighbours of g gathered in a bitset, then listed in group order.
  void or_neighbours(std::size_t g) {
    // Every group may already be a neighbour after a few tiles (an
    // all-to-all phase: the source's tile alone meets every group), so the
    // bitset is tested for fullness after 1, 2, 4, 8, ... tiles.
    std::fill(scratch_.begin(), scratch_.end(), 0);
    std::size_t visited = 0;
    std::size_t next_test = 1;
    bool full = false;
    for_each_tile_until(g, [&](std::uint16_t t) {
      if (dense_slot_[t] != none) {
        const std::uint64_t* bits = dense_bits_.data() + dense_slot_[t];
        for (std::size_t w = 0; w < words_; ++w) scratch_[w] |= bits[w];
      } else {
        for (std::uint32_t h : incidence_.bucket(t)) scratch_[h / 64] |= std::uint64_t{1} << (h % 64);
      }
      if (++visited == next_test) {
        next_test *= 2;
        std::size_t count = 0;
        for (std::uint64_t w : scratch_) count += static_cast<std::size_t>(std::popcount(w));
        full = count == groups_.size();
      }
      return full;
    });
    scratch_[g / 64] &= ~(std::uint64_t{1} << (g % 64));
    for (std::size_t w = 0; w < words_; ++w) {
      std::uint64_t bits = scratch_[w];
      while (bits != 0) {
        const auto bit = static_cast<std::size_t>(std::countr_zero(bits));
        graph_.neighbours.push_back(static_cast<std::uint32_t>(w * 64 + bit));
        bits &= bits - 1;
      }
    }
  }

  std::span<const PendingGroup> groups_;
  std::size_t words_;
  vorn_support::BucketIndex incidence_;
  // Per tile, the position of its bitset in dense_bits_, or none.
  std::vector<std::size_t> dense_slot_;
  std::vector<std::uint64_t> dense_bits_;
  ConflictGraph graph_;
  std::vector<std::size_t> stamp_;
  std::vector<std::uint64_t> scratch_;
};

// The groups in ascending order of the static part of the colouring key:
// degree (larger wins), source (smaller wins), tensor (smaller wins), index
// (larger wins). The group of rank r beats every group of a smaller rank at
// equal saturation.
template <typename Degree>
std::vector<std::uint32_t> rank_groups(std::span<const PendingGroup> groups, Degree&& degree) {
  std::vector<std::uint32_t> by_rank(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) by_rank[g] = static_cast<std::uint32_t>(g);
  std::sort(by_rank.begin(), by_rank.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (degree(a) != degree(b)) return degree(a) < degree(b);
    if (groups[a].source != groups[b].source) return groups[a].source > groups[b].source;
    if (groups[a].tensor.value != groups[b].tensor.value) return groups[a].tensor.value > groups[b].tensor.value;
    return a < b;
  });
  return by_rank;
}

}  // namespace

// Destinations are ascending, so a group's last is its largest.
std::size_t tile_limit_of(std::span<const PendingGroup> groups) {
  std::size_t tile_limit = 0;
  for (const PendingGroup& group : groups) {
    tile_limit = std::max<std::size_t>(tile_limit, std::size_t{group.source} + 1);
    if (!group.destinations.empty()) {
      tile_limit = std::max<std::size_t>(tile_limit, std::size_t{group.destinations.back()} + 1);
    }
  }
  return tile_limit;
}

std::vector<std::uint32_t> groups_per_tile(std::span<const PendingGroup> groups) {
  std::vector<std::uint32_t> met(tile_limit_of(groups), 0);
  for (const PendingGroup& group : groups) {
    ++met[group.source];
    for (const std::uint16_t d : group.destinations) {
      if (d != group.source) ++met[d];
    }
  }
  return met;
}

std::vector<PendingGroup> coalesce_transfers(std::span<const Transfer> transfers) {
  VORN_ASSERT(transfers.size() < std::numeric_limits<std::uint32_t>::max(), "transfer list too long to group");
  std::vector<PendingGroup> groups;
  std::unordered_map<GroupKey, std::size_t, GroupKeyHash> index;
  auto key_of = [&](std::size_t i) {
    return GroupKey{transfers[i].source_tile, transfers[i].tensor.value, transfers[i].bytes};
  };
  // The transfers of one send usually stand together, or alternate with
  // those of a few other sends: each run of them is looked up once, first
  // among the groups of the last few runs. A first pass numbers the groups
  // and counts their transfers, so that each group's lists are made once at
  // their full size.
  constexpr std::size_t recent_count = 4;
  std::array<std::pair<GroupKey, std::uint32_t>, recent_count> recent{};
  std::size_t recent_size = 0;
  std::size_t recent_next = 0;
  auto group_of = [&](const GroupKey& key) -> std::uint32_t {
    for (std::size_t r = 0; r < recent_size; ++r) {
      if (recent[r].first == key) return recent[r].second;
    }
    auto [it, inserted] = index.try_emplace(key, groups.size());
    if (inserted) groups.push_back(PendingGroup{key.source, TensorId{key.tensor}, key.bytes, {}, {}});
    const auto group = static_cast<std::uint32_t>(it->second);
    recent[recent_next] = {key, group};
    recent_next = (recent_next + 1) % recent_count;
    recent_size = std::min(recent_size + 1, recent_count);
    return group;
  };
  // Each run: its group and the position after its last transfer. The
  // destinations are gathered on the same pass, so that the transfers are
  // read once.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint16_t> destinations(transfers.size());
  for (std::size_t begin = 0; begin < transfers.size();) {
    const GroupKey key = key_of(begin);
    destinations[begin] = transfers[begin].destination_tile;
    std::size_t end = begin + 1;
    for (; end < transfers.size() && key_of(end) == key; ++end) destinations[end] = transfers[end].destination_tile;
    const std::uint32_t group = group_of(key);
    if (sizes.size() <= group) sizes.resize(std::size_t{group} + 1, 0);
    sizes[group] += static_cast<std::uint32_t>(end - begin);
    runs.emplace_back(group, static_cast<std::uint32_t>(end));
    begin = end;
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    groups[g].destinations.reserve(sizes[g]);
    groups[g].transfers.reserve(sizes[g]);
  }
  std::uint32_t begin = 0;
  for (const auto& [g, end] : runs) {
    PendingGroup& group = groups[g];
    group.destinations.insert(group.destinations.end(), destinations.begin() + begin, destinations.begin() + end);
    for (std::uint32_t i = begin; i < end; ++i) group.transfers.push_back(i);
    begin = end;
  }
  // Destinations ascending, each once (the first transfer to it kept).
  std::vector<std::pair<std::uint16_t, std::uint32_t>> sorted;
  for (PendingGroup& group : groups) {
    const bool ascending = std::adjacent_find(group.destinations.begin(), group.destinations.end(),
                                              std::greater_equal<>()) == group.destinations.end();
    if (ascending) continue;
    sorted.clear();
    for (std::size_t k = 0; k < group.destinations.size(); ++k) {
      sorted.emplace_back(group.destinations[k], group.transfers[k]);
    }
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(
        std::unique(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
        sorted.end());
    group.destinations.clear();
    group.transfers.clear();
    for (const auto& [destination, transfer] : sorted) {
      group.destinations.push_back(destination);
      group.transfers.push_back(transfer);
    }
  }
  return groups;
}

Result<ExchangeColoring> color_exchange_groups(std::span<const PendingGroup> groups,
                                               std::span<const std::uint32_t> tile_groups) {
  const std::size_t group_count = groups.size();
  ExchangeColoring coloring;
  if (group_count == 0) return coloring;
  if (group_count >= std::numeric_limits<std::uint32_t>::max()) return graph_error("exchange coloring failed");

  if (std::ranges::find(tile_groups, group_count) != tile_groups.end()) {
    // One tile meets every group, so every group is every other's
    // neighbour: at each pick all the uncoloured groups have seen every
    // colour given so far, so the picks go by rank alone, and the k-th pick
    // takes colour k.
    const std::vector<std::uint32_t> by_rank = rank_groups(groups, [](std::size_t) { return 0; });
    coloring.colors.resize(group_count);
    for (std::size_t step = 0; step < group_count; ++step) {
      coloring.colors[by_rank[group_count - 1 - step]] = static_cast<std::uint32_t>(step);
    }
    coloring.color_count = static_cast<std::uint32_t>(group_count);
    return coloring;
  }
  const ConflictGraph graph = ConflictGraphBuilder(groups).build();

  const std::vector<std::uint32_t> by_rank =
      rank_groups(groups, [&](std::size_t g) { return graph.offsets[g + 1] - graph.offsets[g]; });
  std::vector<std::uint32_t> rank(group_count);
  for (std::size_t r = 0; r < group_count; ++r) rank[by_rank[r]] = static_cast<std::uint32_t>(r);

  // A max tournament over ranks holding (saturation + 1, rank) for every
  // uncoloured group and 0 for coloured ones; its root is the next pick.
  std::size_t leaves = 1;
  while (leaves < group_count) leaves *= 2;
  std::vector<std::uint64_t> tree(2 * leaves, 0);
  std::vector<std::uint32_t> saturation(group_count, 0);
  auto entry = [&](std::size_t g) { return (std::uint64_t{saturation[g]} + 1) << 32 | rank[g]; };
  for (std::size_t g = 0; g < group_count; ++g) tree[leaves + rank[g]] = entry(g);
  for (std::size_t i = leaves - 1; i >= 1; --i) tree[i] = std::max(tree[2 * i], tree[2 * i + 1]);
  auto set_leaf = [&](std::size_t r, std::uint64_t value) {
    std::size_t i = leaves + r;
    tree[i] = value;
    for (i /= 2; i >= 1; i /= 2) tree[i] = std::max(tree[2 * i], tree[2 * i + 1]);
  };
  // A raised leaf changes its ancestors only up to the first that already
  // holds as much.
  auto raise_leaf = [&](std::size_t r, std::uint64_t value) {
    for (std::size_t i = leaves + r; i >= 1 && tree[i] < value; i /= 2) tree[i] = value;
  };

  // The colours held by each group's coloured neighbours, as a growing bitset.
  std::vector<std::vector<std::uint64_t>> neighbour_colors(group_count);
  constexpr std::uint32_t uncolored = std::numeric_limits<std::uint32_t>::max();
  coloring.colors.assign(group_count, uncolored);
  std::uint32_t largest = 0;

  for (std::size_t step = 0; step < group_count; ++step) {
    const std::uint64_t best = tree[1];
    if (best == 0) return graph_error("exchange coloring failed");
    const std::uint32_t picked = by_rank[static_cast<std::uint32_t>(best & 0xFFFFFFFFu)];

    const std::vector<std::uint64_t>& taken = neighbour_colors[picked];
    std::size_t color = taken.size() * 64;
    for (std::size_t w = 0; w < taken.size(); ++w) {
      if (taken[w] != ~std::uint64_t{0}) {
        color = w * 64 + static_cast<std::size_t>(std::countr_one(taken[w]));
        break;
      }
    }
    if (color >= uncolored) return graph_error("exchange color overflow");
    const auto c = static_cast<std::uint32_t>(color);
    coloring.colors[picked] = c;
    largest = std::max(largest, c);
    set_leaf(rank[picked], 0);
    neighbour_colors[picked] = {};

    const std::size_t word = c / 64;
    const std::uint64_t mask = std::uint64_t{1} << (c % 64);
    for (std::uint32_t u : graph.of(picked)) {
      if (coloring.colors[u] != uncolored) continue;
      std::vector<std::uint64_t>& held = neighbour_colors[u];
      if (held.size() <= word) held.resize(word + 1, 0);
      if ((held[word] & mask) != 0) continue;
      held[word] |= mask;
      ++saturation[u];
      raise_leaf(rank[u], entry(u));
    }
  }
  coloring.color_count = largest + 1;
  return coloring;
}

Result<std::vector<std::vector<std::size_t>>> order_exchange_slots(std::span<const PendingGroup> groups,
                                                                   const ExchangeColoring& coloring,
                                                                   const std::vector<bool>& ready_before) {
  const std::size_t group_count = groups.size();
  VORN_ASSERT(ready_before.size() == group_count && coloring.colors.size() == group_count,
              "slot ordering needs one colour and one readiness per group");

  // Colour classes in group-index order.
  std::vector<std::vector<std::size_t>> classes(coloring.color_count);
  for (std::size_t g = 0; g < group_count; ++g) {
    const std::uint32_t color = coloring.colors[g];
    if (color >= coloring.color_count) return graph_error("uncolored exchange group");
    classes[color].push_back(g);
  }

  // Groups whose source receives the tensor in this phase wait for it.
  std::vector<std::size_t> waiting_in_class(classes.size(), 0);
  std::unordered_map<Holding, std::vector<std::uint32_t>, HoldingHash> waiting;
  for (std::size_t g = 0; g < group_count; ++g) {
    if (ready_before[g]) continue;
    ++waiting_in_class[coloring.colors[g]];
    waiting[Holding{groups[g].tensor.value, groups[g].source}].push_back(static_cast<std::uint32_t>(g));
  }

  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t c = 0; c < classes.size(); ++c) {
    if (waiting_in_class[c] == 0) ready.push(c);
  }

  std::vector<std::vector<std::size_t>> slots;
  slots.reserve(classes.size());
  while (slots.size() < classes.size()) {
    if (ready.empty()) return graph_error("exchange staging dependencies contain a cycle");
    const std::size_t c = ready.top();
    ready.pop();
    if (!waiting.empty()) {
      for (std::size_t g : classes[c]) {
        for (std::uint16_t d : groups[g].destinations) {
          auto it = waiting.find(Holding{groups[g].tensor.value, d});
          if (it == waiting.end()) continue;
          for (std::uint32_t released : it->second) {
            if (--waiting_in_class[coloring.colors[released]] == 0) ready.push(coloring.colors[released]);
          }
          waiting.erase(it);
        }
      }
    }
    slots.push_back(std::move(classes[c]));
  }
  return slots;
}

}  // namespace vorn_compiler::lowering_detail

namespace vorn_compiler {

bool exchange_groups_conflict(std::uint16_t left_source, std::span<const std::uint16_t> left_destinations,
                              std::uint16_t right_source, std::span<const std::uint16_t> right_destinations) {
  auto contains = [](std::span<const std::uint16_t> tiles, std::uint16_t tile) {
    return std::find(tiles.begin(), tiles.end(), tile) != tiles.end();
  };
  if (left_source == right_source) return true;
  if (contains(left_destinations, right_source)) return true;
  if (contains(right_destinations, left_source)) return true;
  return std::any_of(left_destinations.begin(), left_destinations.end(),
                     [&](std::uint16_t tile) { return contains(right_destinations, tile); });
}

}  // namespace vorn_compiler
