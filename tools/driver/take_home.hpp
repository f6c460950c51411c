// What a kept run directory holds for a checkpointer's developer who has not read the
// suite: everything needed to look into a failing run and to run it again.
//
//   run.txt          the verdict, the checkpointer, the seed, every checkpoint's moments
//                    and times, the failing cycle, the platform, and what each file is
//   guest.txt        how the guest was started: program, arguments, environment,
//                    working directory, channels and namespaces
//   commands.txt     every checkpointer command as it ran, in order: the command
//                    adapter's templates as expanded, each criu dump and restore
//   repeat.sh        the guest-driver command line that runs the guest again with the
//                    same checkpointer, mode, fault, cycles, seed and state
//   images/          the failing cycle's images and logs (with what they were dumped
//                    against); every cycle's where the run was asked to keep them
//   ledger-*.json    the ledger read just before each checkpoint and right after each
//                    restore, and ledger-difference-N.txt, what differed, in words
//   output.txt, errors.txt, verdict.txt, work/
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "checkpointer.hpp"
#include "judges/catalog.hpp"
#include "runner.hpp"

namespace driver {

struct TakeHome {
  const suite::judges::GuestEntry& entry;
  const GuestResult& result;
  const RunConfig& config;
  const RunContext* run = nullptr;  // the adapter's commands, where the run got that far
  std::filesystem::path was;        // where the directory was while the guest ran
};

// Writes run.txt, guest.txt, commands.txt and repeat.sh into the kept directory `dir`;
// where `prune`, first removes the images of every cycle but the failing one (and those
// it was dumped against). Throws std::filesystem::filesystem_error when it cannot.
void writeTakeHome(const std::filesystem::path& dir, const TakeHome& facts, bool prune);

// The parts of it, for tests:
// the cycle a failure is kept for: the first checkpoint whose copy failed, else the last
// checkpoint begun (0: none was);
int failingCycle(const GuestResult& result);
// the cycle a directory of a run directory belongs to, by its name: images/cycle-K and
// images/cycle-K-* (criu's, its pre-dumps and page-server dumps), images/K and images/K-*
// (as command templates name them), work-copy-K (a copy's working directory); none for
// anything else;
std::optional<int> cycleOfDirectory(const std::string& name);
// removes from the run directory `dir` the directories of every cycle but `keep` and
// those its images were dumped against (criu's `parent` links): their paths, relative
// to `dir`;
std::vector<std::string> pruneCycles(const std::filesystem::path& dir, int keep);
// every checkpointer command of the run, in the order they started: the adapter's, and
// criu's as noted in each criu-commands.txt under `dir`/images (its step says where:
// "criu, in images/cycle-2"), each as a command line for a POSIX shell;
struct NotedCommand {
  std::string when;  // UTC, to the millisecond
  std::string step;
  std::string line;
};
std::vector<NotedCommand> commandsOf(const std::filesystem::path& dir, const RunContext* run);
// the words of the guest-driver command line after the driver that repeat.sh runs.
std::vector<std::string> repeatWords(const TakeHome& facts);

}  // namespace driver
