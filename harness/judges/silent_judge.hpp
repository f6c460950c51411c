// The judge of guests that print nothing and are judged by staying alive, silent, busy
// and whole (maps-scan, sigchld-guard, thread-own-stack). A snapshot in which the guest
// has its expected processes and has used processor time since the last one counts as
// progress.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "judge.hpp"

namespace suite::judges {

class SilentJudge : public Judge {
 public:
  // `name` names the guest in reasons; it runs as `processes` processes of at most
  // `maxThreads` threads each. Output is a fault, but for `report`, the text the guest
  // prints for the fault `reportMeans` describes.
  SilentJudge(std::string name, std::size_t processes, int maxThreads, std::string_view report = {},
              std::string reportMeans = {});

  void feed(std::string_view bytes) override;
  void observe(const Facts& facts) override;
  void restored() override;
  void finish() override;

 private:
  std::string name_;
  std::size_t processes_;
  int maxThreads_;
  std::string report_;
  std::string reportMeans_;
  std::string output_;
  long cpu_ = 0;
  int crowded_ = 0;  // snapshots in a row with too many threads
  bool seen_ = false;
  bool whole_ = false;
};

}  // namespace suite::judges
