// What `guest-driver check` found on this machine, for the tests that need criu: the
// CTest fixture `platform` writes it once (build/<preset>/platform.json) before any of
// them runs; a test run by hand without it runs the check itself, once per program.
// Those tests skip with the check's reason where criu cannot be used here, give criu
// the way around a fault of this platform the check took, and take their deadlines
// that depend on how fast criu is from the check's probe.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "criu.hpp"
#include "guest.hpp"

namespace suite::test {

struct PlatformCheck {
  bool usable = false;
  std::string reason;  // why criu cannot be used here
  // What every criu gets in its environment here (CRIU_FAULT: 130 where hardware
  // breakpoints do not fire), NAME to value.
  std::map<std::string, std::string> environment;
  // The probe's dump and restore of a small tree; 0 where no probe ran.
  Duration probeDump{0};
  Duration probeRestore{0};

  // A deadline for something that waits on criu: the probe's dump and restore, times
  // 100 for a loaded machine and for trees larger than the probe's, and never below
  // `floor`.
  Duration criuDeadline(Duration floor) const;
  // `env` with the environment every criu gets here (for a driver whose templates run
  // criu themselves).
  std::map<std::string, std::optional<std::string>> withCriuEnvironment(
      std::map<std::string, std::optional<std::string>> env = {}) const;
};

const PlatformCheck& platformCheck();

// The criu found as the driver finds it, with the way around a fault of this platform
// the check took; nullopt, with the reason in `why`, where criu cannot be used here.
std::optional<Criu> usableCriu(std::string* why);

}  // namespace suite::test

// Skips the test, with the check's reason, where criu cannot be used here.
#define SKIP_UNLESS_CRIU_USABLE()                                                \
  if (const auto& platform_ = ::suite::test::platformCheck(); !platform_.usable) \
  GTEST_SKIP() << platform_.reason
