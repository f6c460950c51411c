#include "growth.hpp"

#include <algorithm>

namespace suite::judges {

Resources resourcesOf(const Facts& facts) {
  Resources r;
  for (const auto& p : facts.processes) {
    if (p.zombie) {
      ++r.zombies;
      continue;
    }
    r.descriptors += p.descriptors;
    r.threads += p.threads;
    r.residentKiB += p.residentKiB;
  }
  return r;
}

std::string resourceGrowth(const std::vector<Resources>& samples) {
  if (samples.size() < 8) return "";
  // The first and last quarters, but at least six samples each where there are enough: a
  // figure that flaps (a worker thread that comes and goes) must not pass for growth in a
  // short soak because a few samples happened to catch it high at the end.
  std::size_t quarter = std::max(samples.size() / 4, std::min<std::size_t>(6, samples.size() / 2));
  struct Figure {
    const char* what;
    long (*field)(const Resources&);
    long slack;
  };
  const Figure figures[] = {
      {"open descriptors", [](const Resources& r) { return r.descriptors; }, 0},
      {"threads", [](const Resources& r) { return r.threads; }, 0},
      {"zombie children", [](const Resources& r) { return r.zombies; }, 0},
      {"resident memory (KiB)", [](const Resources& r) { return r.residentKiB; }, 256},
  };
  for (const auto& f : figures) {
    long early = f.field(samples.front());
    for (std::size_t i = 0; i < quarter; ++i) early = std::max(early, f.field(samples[i]));
    long late = f.field(samples.back());
    for (std::size_t i = samples.size() - quarter; i < samples.size(); ++i)
      late = std::min(late, f.field(samples[i]));
    // A figure that was as high before the last quarter flaps, however the quarters caught
    // it (a worker thread starved for a while on a loaded machine): growth climbs past all.
    long before = early;
    for (std::size_t i = 0; i < samples.size() - quarter; ++i) before = std::max(before, f.field(samples[i]));
    if (late > early + f.slack && late > before) {
      return std::string(f.what) + " grew from " + std::to_string(early) + " to " + std::to_string(late);
    }
  }
  return "";
}

}  // namespace suite::judges
