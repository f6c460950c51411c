// A stream of counted items printed with one format ("%2d\n", " %2d "): each must be the
// successor of the one before, the count wrapping in 32-bit two's complement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace suite::judges {

class CountItems {
 public:
  // Items look like `lead`, the count right-aligned in `width` columns, then `end`.
  CountItems(std::string_view lead, int width, char end, std::int32_t first)
      : lead_(lead), width_(width), end_(end), first_(first), next_(first) {}

  enum class Step { Item, NeedMore, Wrong };
  // Looks at the start of `text`: a whole expected item is taken off it (Item); a start
  // that could still become one asks for more (NeedMore); anything else is Wrong, and
  // wrongText() tells what stands there instead.
  Step take(std::string_view& text);
  std::string wrongText(std::string_view text) const;
  // Whether the wrong item at the start of `text` is the first count again, after others.
  bool backToFirst(std::string_view text) const;

  std::int32_t first() const { return first_; }
  std::int32_t next() const { return next_; }
  std::int64_t seen() const { return seen_; }
  // The text of the item for `count`.
  std::string item(std::int32_t count) const;

 private:
  enum class Scan { Number, Incomplete, Other };
  Scan scan(std::string_view text, long long& value) const;

  std::string lead_;
  int width_;
  char end_;
  std::int32_t first_;
  std::int32_t next_;
  std::int64_t seen_ = 0;
};

// The count that follows `count`, wrapping.
inline std::int32_t successor(std::int32_t count) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u);
}

}  // namespace suite::judges
