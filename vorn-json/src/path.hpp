// Where a value sits in a document ("phases[2].commands[0].tile"), kept as a
// chain of frames on the reader's stack and rendered only when an error
// names it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vorn_json::detail {

struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;

  [[nodiscard]] Path field(std::string_view name) const { return Path{this, name, 0, false}; }
  [[nodiscard]] Path at(std::size_t i) const { return Path{this, {}, i, true}; }
  [[nodiscard]] bool is_document() const { return parent == nullptr; }

  // "the document" for the whole document.
  [[nodiscard]] std::string render() const {
    std::vector<const Path*> chain;
    for (const Path* p = this; p != nullptr && p->parent != nullptr; p = p->parent) chain.push_back(p);
    std::string text;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const Path& p = **it;
      if (p.is_index) {
        text += fmt::format("[{}]", p.index);
      } else {
        if (!text.empty()) text += '.';
        text += p.key;
      }
    }
    return text.empty() ? std::string("the document") : text;
  }
};

}  // namespace vorn_json::detail
