// What atfork-echo and atfork-thread print, shared by their tests: both programs print
// the same, so one description serves both.
#pragma once

#include <filesystem>
#include <string>

#include "guest.hpp"

namespace threads_atfork {

// The library is found only through the loader's search path: the build's directory of
// deliverables, or a copy of it.
inline suite::Options withLibrary(suite::Options options = {},
                                  const std::filesystem::path& directory = suite::guestDir()) {
  options.env["LD_LIBRARY_PATH"] = directory.string();
  return options;
}

// The child's progress item for one count: " %2d ".
inline std::string item(int count) {
  char text[16];
  snprintf(text, sizeof text, " %2d ", count);
  return text;
}

// The child's items from 0 on, as many as fill `length` characters (or just past it).
inline std::string itemsFilling(size_t length) {
  std::string items;
  for (int count = 0; items.size() < length; ++count) items += item(count);
  return items;
}

// What the child has written by the time its items fill `text` after the handler lines:
// its copy of "Before fork", its own handler line and its items from 0 on.
inline std::string childOutput(const std::string& text, const char* newline = "\n") {
  std::string head = std::string("Before fork") + newline + "After fork in child" + newline;
  return head + itemsFilling(text.size() > head.size() ? text.size() - head.size() : 1);
}

// `text` with the first `part` taken out.
inline std::string without(std::string text, const std::string& part) {
  auto at = text.find(part);
  if (at != std::string::npos) text.erase(at, part.size());
  return text;
}

// The one process of the guest that is not its main process, once it is there.
inline pid_t childOf(suite::Guest& guest) {
  pid_t child = -1;
  guest.waitUntil(
      [&] {
        auto pids = guest.processes();
        if (pids.size() != 2) return false;
        child = pids[1];
        return true;
      },
      std::chrono::seconds(10));
  return child;
}

}  // namespace threads_atfork
