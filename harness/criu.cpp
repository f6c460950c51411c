#include "criu.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "procfs.hpp"

namespace suite {

namespace {

using Clock = std::chrono::steady_clock;

// Runs a command with `keep` descriptors inherited as they are; returns its wait status
// and, in `output`, what it printed.
int run(const std::vector<std::string>& command, const std::vector<int>& keep, std::string* output) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv;
  for (auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    for (int fd : keep) fcntl(fd, F_SETFD, 0);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0 && output) output->append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = -1;
  if (pid > 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return status;
}

int majorVersion(const std::string& criu) {
  std::string text;
  if (run({criu, "--version"}, {}, &text) != 0) return 0;
  auto at = text.find("Version:");
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 8);
}

std::string errorLines(const std::filesystem::path& log, const std::string& fallback) {
  std::ifstream in(log);
  std::string line;
  std::string errors;
  while (std::getline(in, line)) {
    // Raising RLIMIT_NOFILE needs CAP_SYS_RESOURCE; criu goes on without it.
    if (line.find("Error") != std::string::npos && line.find("RLIMIT_NOFILE") == std::string::npos) {
      errors += line + "\n";
    }
  }
  return errors.empty() ? fallback : errors;
}

// How criu names a terminal outside the saved tree: tty[rdev:dev], in hex.
std::string externalTerminal(const std::string& path) {
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0) return {};
  char name[64];
  snprintf(name, sizeof name, "tty[%lx:%lx]", static_cast<unsigned long>(sb.st_rdev),
           static_cast<unsigned long>(sb.st_dev));
  return name;
}

}  // namespace

std::optional<Criu> Criu::find(std::string* why) {
  std::vector<std::string> candidates;
  if (const char* chosen = std::getenv("SUITE_CRIU")) candidates.push_back(chosen);
  candidates.push_back("criu");
  const char* cache = std::getenv("SUITE_CACHE_DIR");
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (cache) {
    candidates.push_back(std::string(cache) + "/criu");
  } else if (xdg) {
    candidates.push_back(std::string(xdg) + "/checkpoint-guests/criu");
  } else if (home) {
    candidates.push_back(std::string(home) + "/.cache/checkpoint-guests/criu");
  }
  for (auto& candidate : candidates) {
    if (majorVersion(candidate) >= 4) return Criu(candidate);
  }
  if (why) *why = "no criu of version 4 or later (run scripts/provision-criu.sh, or set SUITE_CRIU)";
  return std::nullopt;
}

void Criu::prepare(Options& options) {
  options.restorable = true;
  options.ownProc = true;
}

Criu::Result Criu::dump(Guest& guest, const std::filesystem::path& images) const {
  Result result;
  std::filesystem::create_directories(images);
  auto begin = Clock::now();
  std::string output;
  std::vector<std::string> command = {path_, "dump",          "-t", std::to_string(guest.initPid()),
                                      "-D",  images.string(), "-o", "dump.log"};
  // The guest's terminal belongs to this side: saved as external, handed back at restore.
  if (!guest.terminalPath().empty()) {
    command.push_back("--external");
    command.push_back(externalTerminal(guest.terminalPath()));
  }
  int status = run(command, {}, &output);
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  result.ok = status == 0;
  if (!result.ok) {
    result.error = errorLines(images / "dump.log", output);
    return result;
  }
  guest.dumped();
  return result;
}

Criu::Result Criu::restore(Guest& guest, const std::filesystem::path& images) const {
  Result result;
  auto pidfile = images / "restored.pid";
  std::filesystem::remove(pidfile);
  std::vector<std::string> command = {path_,    "restore",     "-D",        images.string(),
                                      "-o",     "restore.log", "-d",        "-S",
                                      "--root", "/",           "--pidfile", pidfile.string()};
  std::vector<int> keep;
  for (auto& [fd, name] : guest.keptPipes()) {
    command.push_back("--inherit-fd");
    command.push_back("fd[" + std::to_string(fd) + "]:" + name);
    keep.push_back(fd);
  }
  int terminal = -1;
  if (!guest.terminalPath().empty()) {
    terminal = open(guest.terminalPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    command.push_back("--inherit-fd");
    command.push_back("fd[" + std::to_string(terminal) + "]:" + externalTerminal(guest.terminalPath()));
    keep.push_back(terminal);
  }
  auto begin = Clock::now();
  std::string output;
  int status = run(command, keep, &output);
  if (terminal >= 0) close(terminal);
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  std::ifstream in(pidfile);
  pid_t init = 0;
  in >> init;
  result.ok = status == 0 && init > 0;
  if (!result.ok) {
    result.error = errorLines(images / "restore.log", output);
    return result;
  }
  guest.restored(init);
  return result;
}

}  // namespace suite
