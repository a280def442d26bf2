// BucketIndex: the positions 0..count-1 of a list grouped by a small integer
// key (a tile number, a phase index) with a counting sort, each bucket in
// ascending position order. Two passes over the list and no per-bucket
// container, so a full-chip list of millions of entries is grouped in a few
// flat arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "vorn_support/assert.hpp"

namespace vorn_support {

struct BucketIndex {
  // Bucket k holds order[start[k] .. start[k + 1]).
  std::vector<std::size_t> start;
  std::vector<std::uint32_t> order;

  [[nodiscard]] std::size_t bucket_count() const noexcept { return start.empty() ? 0 : start.size() - 1; }

  [[nodiscard]] std::span<const std::uint32_t> bucket(std::size_t key) const noexcept {
    return std::span<const std::uint32_t>(order).subspan(start[key], start[key + 1] - start[key]);
  }
};

// Groups `count` items into the buckets 0..key_limit-1. `for_each_key(i,
// emit)` calls `emit(key)` once for every bucket item i belongs to (an item
// may belong to several); keys at or above `key_limit` are dropped. It is
// called twice per item and must give the same keys both times.
template <typename ForEachKey>
[[nodiscard]] BucketIndex bucket_by_keys(std::size_t count, std::size_t key_limit, ForEachKey&& for_each_key) {
  VORN_ASSERT(count < std::numeric_limits<std::uint32_t>::max(), "list too long to bucket");
  BucketIndex index;
  index.start.assign(key_limit + 1, 0);
  for (std::size_t i = 0; i < count; ++i) {
    for_each_key(i, [&](std::size_t key) {
      if (key < key_limit) ++index.start[key + 1];
    });
  }
  for (std::size_t k = 0; k < key_limit; ++k) index.start[k + 1] += index.start[k];
  index.order.resize(index.start[key_limit]);
  std::vector<std::size_t> fill(index.start.begin(), index.start.end() - 1);
  for (std::size_t i = 0; i < count; ++i) {
    for_each_key(i, [&](std::size_t key) {
      if (key < key_limit) index.order[fill[key]++] = static_cast<std::uint32_t>(i);
    });
  }
  return index;
}

// The same with one key per item, `key_of(i)`.
template <typename KeyOf>
[[nodiscard]] BucketIndex bucket_by_key(std::size_t count, std::size_t key_limit, KeyOf&& key_of) {
  return bucket_by_keys(count, key_limit, [&](std::size_t i, auto&& emit) { emit(key_of(i)); });
}

}  // namespace vorn_support
