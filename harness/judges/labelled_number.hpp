// Lines that carry one number between a fixed label and an optional fixed tail
// ("parent 7", "child read: parent(3)", "Server: 12").
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace suite::judges {

// The number in `line` between `label` and `tail`, or nothing when the line has another
// shape (no digits, or anything else around them).
inline std::optional<long> numberAfter(std::string_view line, std::string_view label,
                                       std::string_view tail = "") {
  if (line.substr(0, label.size()) != label) return std::nullopt;
  line.remove_prefix(label.size());
  if (line.size() <= tail.size() || line.substr(line.size() - tail.size()) != tail) return std::nullopt;
  line.remove_suffix(tail.size());
  long value = 0;
  auto parsed = std::from_chars(line.data(), line.data() + line.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != line.data() + line.size()) return std::nullopt;
  return value;
}

}  // namespace suite::judges
