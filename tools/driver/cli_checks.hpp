// The checks of the command line's numeric options, shared by every command and adapter
// that takes numbers.
#pragma once

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace driver {

// The checks of numeric options. CLI11 runs them on the text as given, before it converts
// it, so that a value out of range, not finite or not a number is refused in plain words.

// A decimal number (as in 2, 0.5 or 1e3) from `low` to `high`; `zero` is also accepted
// as "none" when it is not empty, and says what 0 means.
inline CLI::Validator numberFrom(double low, double high, const std::string& unit,
                                 const std::string& zero = "") {
  std::string expected = fmt::format("expected {}a number of {} from {} to {}",
                                     zero.empty() ? "" : "0 (" + zero + ") or ", unit, low, high);
  return CLI::Validator(
      [=](const std::string& text) -> std::string {
        double value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        bool number = error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
        if (number && ((value >= low && value <= high) || (!zero.empty() && value == 0))) return "";
        return fmt::format("{}, got {}", expected, text);
      },
      fmt::format("{}{} to {}", zero.empty() ? "" : "0, or ", low, high));
}

// A whole number from `low` to `high`, written in decimal digits.
template <typename Number>
CLI::Validator wholeFrom(Number low, Number high, const std::string& what = "a whole number") {
  return CLI::Validator(
      [=](const std::string& text) -> std::string {
        Number value{};
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        bool digits = !text.empty() &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits && error == std::errc() && end == text.data() + text.size() && value >= low &&
            value <= high)
          return "";
        return fmt::format("expected {} from {} to {}, got {}", what, low, high, text);
      },
      fmt::format("{} to {}", low, high));
}

}  // namespace driver
