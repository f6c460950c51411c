// twin-host, the host process of the twin libraries: each pass calls `fnc` of the first
// twin, then of the second, and prints "cells %d %d" with the caller's two cells, so pass
// n prints n and n (each call reached its own library, and both stayed loaded). With the
// constructor-print twins each pass first calls `print_constructor` of both, whose
// shells print the LIB3 line and then the LIB4 line. Cells back at 1 after a restore are
// the host started anew: the cells live only in its memory.
#include "twin_host.hpp"

#include <cstdio>

namespace suite::judges {

namespace {

constexpr std::string_view lib3 = "    In LIB3::print_constructor";
constexpr std::string_view lib4 = "    In LIB4::print_constructor";

class TwinHostJudge : public Judge {
 public:
  explicit TwinHostJudge(bool announces) : announces_(announces) {}

  void feed(std::string_view bytes) override {
    lines_.feed(bytes, [&](std::string_view line) { onLine(line); });
  }

  void observe(const Facts& facts) override {
    // system's shell is a child of the host for a moment, and a zombie until reaped.
    faultOnEnd(mainOnly(facts), "twin-host", "a shell");
  }

  void finish() override {
    if (!passBegunAgain_.empty()) fault(passBegunAgain_);
  }

 private:
  void onLine(std::string_view line) {
    if (faulted()) return;
    std::string_view due = !announces_ || step_ == 2 ? std::string_view("cells") : step_ == 0 ? lib3 : lib4;
    if (announces_ && step_ < 2) {
      if (line != due) {
        std::string reason = quote(line) + " where " + quote(due) + " was due" + afterRestore();
        if (line == lib3 && passAgain(reason)) return;
        return fault(reason);
      }
      ++step_;
      return;
    }
    long pass = progress() + 1;
    int a = 0;
    int b = 0;
    char end = 0;
    std::string text(line);
    if (sscanf(text.c_str(), "cells %d %d%c", &a, &b, &end) != 2) {
      std::string reason = "unexpected output " + quote(line) + afterRestore();
      if (announces_ && line == lib3 && passAgain(reason)) return;
      return fault(reason);
    }
    if (a != b) {
      return fault("cells " + std::to_string(a) + " and " + std::to_string(b) +
                   " differ: a call reached the wrong twin" + afterRestore());
    }
    if (a != pass) {
      return fault("cells went from " + std::to_string(pass - 1) + " to " + std::to_string(a) +
                   afterRestore() + startedAfresh(a == 1));
    }
    // In the first pass the cells are at 1 whether the host carried on or started anew;
    // with the pass begun again, the whole output since the restore is its start.
    if (!passBegunAgain_.empty()) return fault(passBegunAgain_ + startedAfresh(a == 1));
    step_ = 0;
    advance();
  }

  // A LIB3 line where the rest of a pass was due, first thing after a restore, begins the
  // pass again: a host started anew does so, and shows it by its cells at 1. Until they
  // come the line's fault, `reason`, waits; anything else reports it.
  bool passAgain(const std::string& reason) {
    if (afterRestore().empty() || !passBegunAgain_.empty()) return false;
    passBegunAgain_ = reason;
    step_ = 1;
    return true;
  }

  const bool announces_;
  LineSplitter lines_;
  int step_ = 0;                // announcing twins: lines of this pass seen before the cells
  std::string passBegunAgain_;  // the fault of a LIB3 line after a restore, while it waits
};

}  // namespace

std::unique_ptr<Judge> twinHostJudge(bool announces) { return std::make_unique<TwinHostJudge>(announces); }

}  // namespace suite::judges
