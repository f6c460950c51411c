// Running a helper program to its end, with a deadline.
//
// Every process the tools start for their own work (criu, a checkpointer's commands)
// goes through spawn(): it runs in a process group of its own, optionally inside another
// process's IPC and PID namespaces, with its standard output and error captured or sent
// to given descriptors. When the deadline passes, or the caller is asked to stop, the
// whole group is killed and the process reaped. The process is killed as well when the
// calling process dies, however it dies (SIGKILL included), so no helper outlives the
// tools: call spawn() from a thread that lives until it returns. The callers have other threads, so the
// forked child makes only plain system calls: everything it needs is prepared first.
//
// Captured output is read while the process runs, so a full pipe never stalls it. A
// process that ends but leaves a descendant holding the pipe (a daemon) does not keep
// spawn() waiting: once the process itself has ended, reading stops as soon as a short
// drain finds no more data.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "guest.hpp"

namespace suite {

// `text` as one word for /bin/sh: in single quotes, each quote in it closed, escaped and
// opened again.
inline std::string shellWord(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Where standard output or standard error goes.
struct Sink {
  enum class Kind {
    Capture,       // a pipe read into SpawnResult::output (or errors)
    Descriptor,    // a descriptor of this process, given as it is
    Null,          // /dev/null
    SameAsOutput,  // standard error only: wherever standard output goes
  };
  Kind kind = Kind::Capture;
  int fd = -1;  // Kind::Descriptor

  static Sink capture() { return {Kind::Capture, -1}; }
  static Sink to(int fd) { return {Kind::Descriptor, fd}; }
  static Sink null() { return {Kind::Null, -1}; }
  static Sink sameAsOutput() { return {Kind::SameAsOutput, -1}; }
};

struct SpawnOptions {
  // argv[0] names the program: a path when it holds a '/', else looked up on the PATH of
  // the environment the program gets.
  std::vector<std::string> argv;
  // When set, the file executed; argv[0] is then only the name the program sees.
  std::filesystem::path program;
  // The environment, "NAME=value" each; nullopt: this process's own.
  std::optional<std::vector<std::string>> env;
  // Variables set on top of that environment, "NAME=value" each, in place of any of the
  // same name there.
  std::vector<std::string> setEnv;
  std::filesystem::path workdir;  // empty: this process's
  int input = -1;                 // standard input; -1: /dev/null
  Sink output = Sink::capture();
  Sink errors = Sink::sameAsOutput();
  // Descriptors (3 and above) inherited as they are, at the same numbers; every other
  // descriptor of this process is closed in the program.
  std::vector<int> keep;
  // Namespaces to enter first, as descriptors on /proc/PID/ns/ipc and /proc/PID/ns/pid.
  // In a PID namespace the program is a grandchild: the child that entered it stays
  // outside, waits for the program and hands its wait status on.
  int ipcNamespace = -1;
  int pidNamespace = -1;
  // Given any, the program gets a private mount namespace of its own with a new devpts
  // instance mounted at each of these directories: terminals of its own, which no other
  // process sees (nor, mounted, catches half torn down).
  std::vector<std::filesystem::path> devpts;
  // How long the program may run; then its process group is killed.
  Duration timeout = 60s;
  // Checked while waiting: once it holds, the process group is killed.
  const std::atomic<bool>* interrupt = nullptr;
};

// Why a program did not start.
struct LaunchError {
  enum class Step { Prepare, Namespaces, Workdir, Exec };
  Step step = Step::Prepare;
  int error = 0;     // errno
  std::string text;  // "cannot run criu: No such file or directory"
};

struct SpawnResult {
  // The program's wait status; SIGKILL after a timeout or an interrupt. Not meaningful
  // with a launch error.
  ExitStatus status;
  std::string output;  // captured standard output (and standard error when it goes there)
  std::string errors;  // captured standard error
  bool timedOut = false;
  bool interrupted = false;
  std::optional<LaunchError> launchError;
  std::chrono::milliseconds took{0};

  // Started, ended by itself within the deadline, with status 0.
  bool succeeded() const {
    return !launchError && !timedOut && !interrupted && status == ExitStatus::exitedWith(0);
  }
};

SpawnResult spawn(const SpawnOptions& options);

// A duration as a message shows it: "120 s", "0.5 s".
std::string seconds(std::chrono::milliseconds duration);

}  // namespace suite
