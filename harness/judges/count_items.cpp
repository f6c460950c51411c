/*
 * Checks a printed count by rebuilding the exact bytes of the item due and comparing them with the
 * text. A match moves the count on; a mismatch is read loosely by scan(), so that a partial item
 * can wait for more bytes and a whole wrong one can be explained. backToFirst() and wrongText()
 * compare with the count still due, so they belong right after a Wrong, on the text take() left in
 * place.
 */
#include "count_items.hpp"

#include <charconv>
#include <cstring>

#include "judge.hpp"

namespace suite::judges {

CountItems::Scan CountItems::scan(std::string_view text, long long& value) const {
  std::string_view rest = text;
  std::size_t i = 0;
  while (i < lead_.size() && i < rest.size() && rest[i] == lead_[i]) ++i;
  rest.remove_prefix(i);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::size_t digits = 0;
  if (!rest.empty() && rest.front() == '-') digits = 1;
  std::size_t first = digits;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 24) ++digits;
  // Digits that reach the end of the text may go on in the next bytes; at 24 characters the wait
  // is given up.
  if (digits == rest.size()) return rest.size() < 24 ? Scan::Incomplete : Scan::Other;
  if (digits == first || rest[digits] != end_) return Scan::Other;
  value = 0;
  auto parsed = std::from_chars(rest.data(), rest.data() + digits, value);
  return parsed.ec == std::errc() ? Scan::Number : Scan::Other;
}

std::string CountItems::item(std::int32_t count) const {
  char digits[16];
  auto result = std::to_chars(digits, digits + sizeof digits, count);
  std::size_t length = static_cast<std::size_t>(result.ptr - digits);
  std::string text = lead_;
  if (static_cast<int>(length) < width_) text.append(static_cast<std::size_t>(width_) - length, ' ');
  text.append(digits, length);
  text += end_;
  return text;
}

CountItems::Step CountItems::take(std::string_view& text) {
  // Built without allocating: this runs once per line of a guest printing flat out.
  char expected[32];
  // The lead, the padded count (up to 11 characters with its sign) and the end must fit in
  // `expected`.
  std::size_t n = lead_.size();
  std::memcpy(expected, lead_.data(), n);
  char digits[16];
  auto result = std::to_chars(digits, digits + sizeof digits, next_);
  std::size_t length = static_cast<std::size_t>(result.ptr - digits);
  for (std::size_t pad = length; static_cast<int>(pad) < width_; ++pad) expected[n++] = ' ';
  std::memcpy(expected + n, digits, length);
  n += length;
  expected[n++] = end_;
  std::size_t common = std::min(n, text.size());
  if (std::memcmp(expected, text.data(), common) != 0) {
    // Wrong only once the whole item that stands there instead has arrived.
    long long value;
    // With 5 due as "  5 ", the text "  7" still waits, as it may become 70; "  7 " is Wrong.
    if (scan(text, value) == Scan::Incomplete) return Step::NeedMore;
    // Leading spaces are passed over first because the end may itself be a space. The 64-byte
    // bound stops text that never brings an end from waiting forever.
    auto start = text.find_first_not_of(' ');
    bool whole = start != std::string_view::npos && text.find(end_, start) != std::string_view::npos;
    return whole || text.size() >= 64 ? Step::Wrong : Step::NeedMore;
  }
  if (common < n) return Step::NeedMore;
  text.remove_prefix(n);
  next_ = successor(next_);
  ++seen_;
  return Step::Item;
}

bool CountItems::backToFirst(std::string_view text) const {
  long long value = 0;
  return seen_ > 0 && scan(text, value) == Scan::Number && value == first_;
}

std::string CountItems::wrongText(std::string_view text) const {
  long long value = 0;
  auto end = text.find(end_, text.find_first_not_of(' '));
  std::string_view shown = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
  if (scan(text, value) == Scan::Number) {
    std::string found = std::to_string(value);
    // The right number in the wrong layout: at width 2, "5" without its padding space.
    if (value == next_)
      return "count " + found + " printed as " + quote(shown) + ", not " + quote(item(next_));
    if (seen_ == 0) return "count started at " + found + ", not " + std::to_string(next_);
    // Subtracting unsigned keeps the wrap defined: when -2147483648 is due, the count before it is
    // 2147483647.
    return "count went from " +
           std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(next_) - 1u)) + " to " + found;
  }
  if (seen_ == 0)
    return "unexpected output " + quote(shown) + " where count " + std::to_string(next_) + " was due";
  return "unexpected output " + quote(shown) + " after count " +
         std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(next_) - 1u));
}

}  // namespace suite::judges
