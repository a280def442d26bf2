#include "field_flags.hpp"

#include <array>

namespace vornc {

namespace {

struct FieldFlag {
  std::string_view field;
  std::string_view flag;
};

// Every configuration field a planning command sets, with its flag. A field
// means the same flag in every configuration that has it.
constexpr auto FIELD_FLAGS = std::to_array<FieldFlag>({
    // gemm and mlp
    {"rows", "--rows"},
    {"inner_dimension", "--inner"},
    {"columns", "--columns"},
    {"batch", "--batch"},
    {"width", "--width"},
    {"layers", "--layers"},
    {"block_dimension", "--block"},
    {"inner_block_dimension", "--inner-block"},
    {"row_block_dimension", "--row-block"},
    {"tile_count", "--tiles"},
    {"data_base", "--data-base"},
    {"data_limit", "--data-limit"},
    // attention
    {"batch_size", "--batch"},
    {"sequence_length", "--sequence"},
    {"hidden_size", "--hidden"},
    {"attention_heads", "--heads"},
    {"query_block_rows", "--query-rows"},
    {"key_block_rows", "--key-rows"},
    // encoder and reference
    {"sequence", "--sequence"},
    {"hidden", "--hidden"},
    {"heads", "--heads"},
    {"feed_forward", "--feed-forward"},
    {"exchange_base", "--exchange-base"},
    {"exchange_limit", "--exchange-limit"},
    {"data_arenas", "--arena"},
    // transformer (with sequence, hidden, heads, feed_forward, layers, tile_count,
    // data_base and data_limit above)
    {"row_block", "--row-block"},
    {"norm_epsilon", "--norm-epsilon"},
});

bool is_word_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

const FieldFlag* field_named(std::string_view word) {
  for (const FieldFlag& entry : FIELD_FLAGS) {
    if (entry.field == word) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string with_flags(std::string_view message) {
  std::string out;
  std::size_t i = 0;
  while (i < message.size()) {
    if (!is_word_character(message[i])) {
      out += message[i++];
      continue;
    }
    std::size_t end = i;
    while (end < message.size() && is_word_character(message[end])) ++end;
    const std::string_view word = message.substr(i, end - i);
    const FieldFlag* entry = field_named(word);
    const bool replace = entry != nullptr && (i == 0 || word.find('_') != std::string_view::npos);
    // A flag is not spelt again after its own dashes ("--rows").
    const bool after_dashes = i >= 2 && message.substr(i - 2, 2) == "--";
    out += replace && !after_dashes ? entry->flag : word;
    i = end;
  }
  return out;
}

}  // namespace vornc
