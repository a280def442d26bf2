// reserve_one_more: room for one more element of a growing list, so that the
// push_back that follows cannot fail half-way (strong guarantee for callers
// that append to several lists together).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vorn_support {

// Grows the capacity geometrically when the list is full.
template <typename T>
void reserve_one_more(std::vector<T>& list) {
  if (list.size() == list.capacity()) list.reserve(std::max<std::size_t>(8, list.size() * 2));
}

}  // namespace vorn_support
