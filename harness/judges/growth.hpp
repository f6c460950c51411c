// Whether a guest's resources grow over a long run (the driver's soak): descriptors,
// threads, resident memory and zombie children, summed over its processes.
#pragma once

#include <string>
#include <vector>

#include "judge.hpp"

namespace suite::judges {

struct Resources {
  long descriptors = 0;
  long threads = 0;
  long residentKiB = 0;
  long zombies = 0;
};

Resources resourcesOf(const Facts& facts);

// What grew over a run's snapshots, in words ("open descriptors grew from 5 to 9"), or
// "": a figure whose lowest value in the last quarter of the run is above its highest
// value in the first quarter (resident memory with 256 KiB of slack) and above every value
// before the last quarter. Comparing quarters
// rather than single snapshots lets figures that rise and fall within each pass of a
// guest (popen-relay's descriptors and children) pass as flat.
std::string resourceGrowth(const std::vector<Resources>& samples);

}  // namespace suite::judges
