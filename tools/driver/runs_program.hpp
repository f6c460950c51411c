// Whether a process of a guest runs the guest's own program: a launch through a shell
// does not until its exec, nor does a command the guest started. What asks is told which
// processes are the guest's own program (a judge of the guest's own state, the hold of a
// state in it); nothing is left out of the ledger's comparison for it.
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
