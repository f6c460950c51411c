// mapped-counter: the start-up line names the temporary file, then the reader prints
// "%d " for each value of the shared word above the last one it printed. Values may skip
// (the reader samples, and a restore may find the writer further on) but never repeat
// or fall. The start-up line again after a restore, or the first value again, is the
// program started anew.
#include <cctype>
#include <charconv>

#include "judges/entries.hpp"

namespace suite::judges {

namespace {

constexpr std::string_view startLine = "creating temporary file in local directory: ";
constexpr std::string_view fileTemplate = "velto-shared-memory.";

bool isStartLine(std::string_view line) {
  if (line.substr(0, startLine.size()) != startLine) return false;
  line.remove_prefix(startLine.size());
  if (line.size() != fileTemplate.size() + 6 || line.substr(0, fileTemplate.size()) != fileTemplate)
    return false;
  for (char c : line.substr(fileTemplate.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

class MappedCounterJudge : public Judge {
 public:
  void feed(std::string_view bytes) override {
    if (faulted()) return;
    pending_.append(bytes);
    std::string_view text = pending_;
    if (!started_) {
      auto end = text.find('\n');
      if (end == std::string_view::npos) {
        if (text.size() > 200 || startLine.substr(0, text.size()) != text.substr(0, startLine.size())) {
          fault("output does not begin with " + quote(startLine));
        }
        return;
      }
      std::string_view line = text.substr(0, end);
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!isStartLine(line)) return fault("unexpected start-up line " + quote(line));
      started_ = true;
      text.remove_prefix(end + 1);
    }
    bool startLineDue = false;  // the start of a start-up line, waiting for its end
    while (!faulted()) {
      if (restores() > 0 && !text.empty() && text.front() == startLine.front()) {
        // The start-up line again after a restore: the program started anew.
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (end != std::string_view::npos && isStartLine(line)) return fault(startUpAgain(line));
        std::size_t common = std::min(text.size(), startLine.size());
        if (end == std::string_view::npos && text.size() <= 200 &&
            text.substr(0, common) == startLine.substr(0, common)) {
          startLineDue = true;
          break;
        }
      }
      auto space = text.find(' ');
      if (space == std::string_view::npos) break;
      onValue(text.substr(0, space));
      text.remove_prefix(space + 1);
    }
    if (!startLineDue && text.size() > 12) fault("unexpected output " + quote(text));
    pending_ = std::string(text);
  }

  void observe(const Facts& facts) override { faultOnEnd(facts, "writer", "reader"); }

 private:
  void onValue(std::string_view token) {
    long value = 0;
    auto parsed = std::from_chars(token.data(), token.data() + token.size(), value);
    if (token.empty() || parsed.ec != std::errc() || parsed.ptr != token.data() + token.size()) {
      return fault("unexpected output " + quote(token) + afterRestore());
    }
    if (progress() == 0 && value < 0) return fault("first value was " + std::to_string(value));
    if (progress() > 0 && value == last_)
      return fault("value " + std::to_string(value) + " repeated" + afterRestore());
    if (progress() > 0 && value < last_) {
      return fault("value went from " + std::to_string(last_) + " to " + std::to_string(value) +
                   afterRestore() + startedAfresh(value == first_));
    }
    if (progress() == 0) first_ = value;
    last_ = value;
    advance();
  }

  std::string pending_;
  bool started_ = false;
  long first_ = -1;  // the first value printed
  long last_ = -1;
};

}  // namespace

GuestEntry mappedCounterEntry() {
  using namespace std::chrono_literals;
  return {.name = "mapped-counter",
          .description = "shared mappings of an unlinked temporary file holding a counter",
          .program = "mapped-counter",
          .window = 9s,
          .minProgress = 3,
          .judge = [] { return std::make_unique<MappedCounterJudge>(); },
          .states = {"sleep"}};
}

}  // namespace suite::judges
