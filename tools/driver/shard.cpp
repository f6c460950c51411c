/*
 * Turns the K/N text of a command line into a range-checked pair, giving nothing for malformed
 * input.
 */
#include "shard.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace driver {

std::optional<Shard> parseShard(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto whole = [](std::string_view digits, int& value) {
    // Three digits at most cannot overflow an int, and allowing digits alone refuses signs, spaces
    // and a second slash, as in 1/2/3.
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return true;
  };
  Shard shard;
  std::string_view view = text;
  if (!whole(view.substr(0, slash), shard.index) || !whole(view.substr(slash + 1), shard.count))
    return std::nullopt;
  if (shard.index < 1 || shard.index > shard.count || shard.count > maxShards) return std::nullopt;
  return shard;
}

std::optional<Shard> shardInCommand(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The first --shard with a value decides: if that value is invalid the result is nothing, even
    // when a valid one follows.
    if (words[i] == "--shard" && i + 1 < words.size()) return parseShard(words[i + 1]);
    if (words[i].starts_with("--shard=")) return parseShard(words[i].substr(8));
  }
  return std::nullopt;
}

}  // namespace driver
