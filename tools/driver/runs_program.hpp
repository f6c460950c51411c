// Whether a process of a guest runs the guest's own program: until it does (a launch
// through a shell, before its exec), and once it runs another (a command the guest
// started), its state is not the guest's.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "procfs.hpp"

namespace driver {

// Whether `pid` runs `program`, the guest's as its catalog entry names it, made canonical;
// an empty `program` (one that could not be made canonical) is taken as run by any.
inline bool runsProgram(pid_t pid, const std::filesystem::path& program) {
  return program.empty() || suite::proc::executable(pid) == program.string();
}

}  // namespace driver
