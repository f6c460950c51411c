// A guest's transcript: its output, errors and statuses so far, for failure messages.
#include <cstdio>
#include <string>

#include "guest.hpp"

namespace suite {

namespace {

// The last `limit` bytes of `text` (saying how many came before), readable: a line
// break as it is, a carriage return as \r, any other byte outside printable ASCII as
// \xNN.
std::string printable(const std::string& text, size_t limit) {
  std::string shown;
  size_t from = text.size() > limit ? text.size() - limit : 0;
  if (from > 0) shown = "[... " + std::to_string(from) + " bytes before]\n";
  for (size_t i = from; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || (c >= 32 && c < 127)) {
      shown += static_cast<char>(c);
    } else if (c == '\r') {
      shown += "\\r";
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    }
  }
  return shown;
}

}  // namespace

std::string Guest::transcript() const {
  std::string text = "guest " + program_ + " (pid " + std::to_string(pid_) + ")\n";
  text += "--- standard output ---\n" + printable(out_.text, 4000) + "\n";
  text += limitNote(out_, "standard output", outputKind_);
  if (err_.fd || !err_.text.empty()) {
    text += "--- standard error ---\n" + printable(err_.text, 2000) + "\n";
    text += limitNote(err_, "standard error", Output::Pipe);
  }
  text += "--- main process: " + (exit_ ? exit_->describe() : std::string("running")) + "\n";
  for (auto& r : orphans_) {
    text += "--- orphan " + std::to_string(r.nspid) + ": " + r.status.describe() + "\n";
  }
  return text;
}

// What the limit did to a channel, for the transcript; empty while it is below it.
std::string Guest::limitNote(const Channel& channel, const char* name, Output kind) const {
  const bool file = kind == Output::File;
  if (!(file && killedAtLimit_) && channel.text.size() < outputLimit_) return {};
  std::string note =
      "--- " + std::string(name) + " reached the limit of " + std::to_string(outputLimit_) + " bytes kept: ";
  if (file) return note + "a file cannot hold its writer up, so every process of the guest was killed\n";
  return note + "no more is read until some is taken, and the guest is held up once its " +
         (kind == Output::Terminal ? "terminal" : "pipe") + " is full\n";
}

}  // namespace suite
