// What the files of suite::Criu share (criu.cpp, criu_probe.cpp, criu_run.cpp,
// criu_dump.cpp, criu_restore.cpp, criu_services.cpp): one criu command run within the
// limits with its log read for the reason of a failure, how criu names a terminal outside
// the saved tree, and the cookie under which a guest's working directory is saved for its
// copies. Internal to the harness: callers use criu.hpp.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "criu.hpp"

namespace suite::criu_detail {

// The error lines of a criu log, one a line, less those criu writes here without any fault.
std::string errorLines(const std::filesystem::path& log);

// Runs `criu mode args...`, with `env` set in its environment and `keep` descriptors
// inherited as they are, within the limits; ok when it returned status 0. Its log is
// written at level 4, which shows where criu stopped (a dump waiting for a task to trap).
// What it left in /tmp is removed once it has ended.
Criu::Result runCriu(const std::string& criu, const std::vector<std::string>& env, const std::string& mode,
                     std::vector<std::string> args, std::vector<int> keep, const CriuLimits& limits,
                     const std::filesystem::path& log);

// How criu names a terminal outside the saved tree: tty[rdev:dev], in hex.
std::string externalTerminal(const TerminalDevice& device);
// The same for the terminal at `path`; empty if it cannot be read.
std::string externalTerminal(const std::string& path);

// The cookie under which a guest's working directory is saved as an external mount, for a
// copy to have its own (DumpMode::forCopies).
inline constexpr const char* workdirCookie = "guest-workdir";

}  // namespace suite::criu_detail
