// Text from guests and checkpointers as the driver passes it on: any bytes at all, which
// the reports must carry as valid UTF-8. Pieces are cut on character boundaries, and
// bytes that are not UTF-8 are written escaped ("\xff") instead.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace driver {

// The length of the well-formed UTF-8 character at the start of `text` (1 to 4), or 0
// when it does not start with one: a stray continuation byte, a cut or overlong
// sequence, a surrogate or a code point above U+10FFFF.
inline std::size_t utf8CharAt(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t size = lead >= 0xc2 && lead <= 0xdf   ? 2
                     : lead >= 0xe0 && lead <= 0xef ? 3
                     : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                    : 0;
  if (size == 0 || text.size() < size) return 0;
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
  }
  unsigned char second = byte(1);
  if (lead == 0xe0 && second < 0xa0) return 0;  // overlong
  if (lead == 0xed && second > 0x9f) return 0;  // a surrogate
  if (lead == 0xf0 && second < 0x90) return 0;  // overlong
  if (lead == 0xf4 && second > 0x8f) return 0;  // above U+10FFFF
  return size;
}

// `text` with every byte that is not part of a well-formed UTF-8 character written as
// \xNN; the rest as it is.
inline std::string escapeInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t size = utf8CharAt(text);
    if (size > 0) {
      out.append(text.substr(0, size));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[0]));
      out += hex;
      size = 1;
    }
    text.remove_prefix(size);
  }
  return out;
}

// Whether `at` is where a character starts (or the end): not a continuation byte.
inline bool startsCharacter(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xc0) != 0x80;
}

// The first `max` bytes of `text` at most, without the start of a character cut off at
// the end.
inline std::string_view headOf(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  // Back to the start of the character the cut falls in (at most 3 bytes back).
  for (std::size_t back = 0; back < 3 && end > 0 && !startsCharacter(text, end); ++back) --end;
  if (!startsCharacter(text, end)) end = max;  // not UTF-8 there anyway
  return text.substr(0, end);
}

// The last `max` bytes of `text` at most, without the end of a character cut off at the
// start.
inline std::string_view tailOf(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t from = text.size() - max;
  std::size_t start = from;
  for (std::size_t ahead = 0; ahead < 3 && start + 1 < text.size() && !startsCharacter(text, start); ++ahead)
    ++start;
  if (!startsCharacter(text, start)) start = from;  // not UTF-8 there anyway
  return text.substr(start);
}

}  // namespace driver
