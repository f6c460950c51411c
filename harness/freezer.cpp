#include "freezer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace suite {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kParent[] = "checkpoint-guests";
constexpr char kStem[] = "guest";

// Where the unified hierarchy is mounted, read from this process's mounts; empty where it
// is not.
std::filesystem::path findUnified() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [TAGS...] - FSTYPE SOURCE SUPEROPTIONS
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, options, word;
    fields >> id >> parent >> dev >> root >> point >> options;
    while (fields >> word && word != "-") {
    }
    std::string type;
    fields >> type;
    if (type == "cgroup2") return point;
  }
  return {};
}

const std::filesystem::path& unified() {
  static const std::filesystem::path found = findUnified();
  return found;
}

std::runtime_error failure(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

// Writes `text` to the control file `path`; the error number, or 0.
int writeControl(const std::filesystem::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) error = errno;
  ::close(fd);
  return error;
}

std::string readControl(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Removes `dir`, a cgroup, once it is empty: its processes may take a moment to leave
// after their kill.
void removeCgroup(const std::filesystem::path& dir, std::chrono::milliseconds within) {
  auto until = Clock::now() + within;
  while (::rmdir(dir.c_str()) != 0 && errno == EBUSY && Clock::now() < until) poll(nullptr, 0, 5);
}

// Whether nobody holds the cgroup `dir` of ours: its maker holds a lock on it for as
// long as it lives (a driver killed before it could remove its cgroups left them). With
// `remove`, one nobody holds is removed while this process holds its lock, so that a
// maker never takes a cgroup that is going (see make()); what still runs in it (a guest
// of the killed driver, orphaned, or one whose end is still under way) is killed first,
// and waited for a moment.
bool abandoned(const std::filesystem::path& dir, bool remove) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  if (remove) {
    if (!readControl(dir / "cgroup.procs").empty()) writeControl(dir / "cgroup.kill", "1");
    removeCgroup(dir, 2000ms);
  }
  return true;
}

std::vector<std::filesystem::path> abandonedIn(const std::filesystem::path& parent, bool remove) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    if (!entry.is_directory() || entry.path().filename().string().rfind(std::string(kStem) + "-", 0) != 0)
      continue;
    if (abandoned(entry.path(), remove)) found.push_back(entry.path());
  }
  return found;
}

}  // namespace

std::vector<std::filesystem::path> Freezer::leftBehind() {
  if (unified().empty()) return {};
  // A maker locks its cgroup a moment after making it: one nobody holds twice, a little
  // apart, is left behind.
  auto first = abandonedIn(unified() / kParent, /*remove=*/false);
  if (first.empty()) return first;
  poll(nullptr, 0, 100);
  auto second = abandonedIn(unified() / kParent, /*remove=*/false);
  std::vector<std::filesystem::path> both;
  for (const auto& path : first)
    if (std::find(second.begin(), second.end(), path) != second.end()) both.push_back(path);
  return both;
}

std::string Freezer::unavailable() {
  static const std::string why = [] {
    std::string reason;
    auto probe = make(&reason);
    return probe ? std::string() : reason;
  }();
  return why;
}

std::optional<Freezer> Freezer::make(std::string* why) {
  if (unified().empty()) {
    if (why)
      *why =
          "no cgroup v2 hierarchy is mounted (a freezer of cgroup v1 cannot serve: its frozen tasks ignore "
          "SIGKILL)";
    return std::nullopt;
  }
  const auto parent = unified() / kParent;
  static std::once_flag swept;
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) {
    if (why) *why = "cannot make the cgroup " + parent.string() + ": " + error.message();
    return std::nullopt;
  }
  // Those left behind go first, once (their processes died with their driver).
  std::call_once(swept, [&] { abandonedIn(parent, /*remove=*/true); });
  // Drivers in PID namespaces of their own share pids: a random part keeps the names apart.
  static std::atomic<unsigned> next{0};
  static const unsigned salt = std::random_device{}();
  for (;;) {
    auto path = parent / fmt::format("{}-{}-{:08x}-{}", kStem, getpid(), salt, ++next);
    if (::mkdir(path.c_str(), 0755) == 0) {
      // Another process's sweep may take a cgroup for left behind in the moment before it
      // is locked, and removes it holding the lock: then it is gone, or not the one locked
      // here. Another name is tried.
      Fd lock(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!lock && errno == ENOENT) continue;
      if (!lock) {
        if (why) *why = "cannot open the cgroup " + path.string() + ": " + std::strerror(errno);
        ::rmdir(path.c_str());
        return std::nullopt;
      }
      struct stat locked {};
      struct stat there {};
      if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || fstat(lock.get(), &locked) != 0 ||
          ::stat(path.c_str(), &there) != 0 || locked.st_ino != there.st_ino)
        continue;
      if (!std::filesystem::exists(path / "cgroup.freeze")) {
        lock.reset();
        ::rmdir(path.c_str());
        if (why) *why = "the cgroup " + path.string() + " has no cgroup.freeze";
        return std::nullopt;
      }
      return Freezer(std::move(path), std::move(lock));
    }
    if (errno == EEXIST) continue;
    // Another process removed the empty parent meanwhile: make it again (or find it made
    // again by a third).
    const int failed = errno;
    if (failed == ENOENT) {
      std::filesystem::create_directories(parent, error);
      if (!error) continue;
    }
    if (why)
      *why = "cannot make the cgroup " + path.string() + ": " +
             (failed == ENOENT && error ? error.message() : std::strerror(failed));
    return std::nullopt;
  }
}

Freezer::Freezer(Freezer&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

Freezer& Freezer::operator=(Freezer&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

Freezer::~Freezer() { remove(); }

void Freezer::remove() noexcept {
  if (path_.empty()) return;
  thaw();
  // Removed holding its lock: a cgroup nobody holds is one left behind, to any sweep or
  // check meanwhile, and its processes may take a moment to leave.
  removeCgroup(path_, 2000ms);
  lock_.reset();
  // Those left behind since this process's first sweep go too: a killed driver's still
  // held by its processes on their way out when that sweep ran.
  abandonedIn(path_.parent_path(), /*remove=*/true);
  // The parent goes with the last of them (another process may make one in it again).
  ::rmdir(path_.parent_path().c_str());
  path_.clear();
}

void Freezer::add(pid_t pid) const {
  if (int error = writeControl(path_ / "cgroup.procs", std::to_string(pid)))
    throw failure("cannot move process " + std::to_string(pid) + " into the cgroup " + path_.string(), error);
}

std::vector<pid_t> Freezer::processes() const {
  std::vector<pid_t> pids;
  std::ifstream in(path_ / "cgroup.procs");
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

bool Freezer::frozen() const {
  return readControl(path_ / "cgroup.events").find("frozen 1") != std::string::npos;
}

bool Freezer::freeze(std::chrono::milliseconds within) const {
  if (writeControl(path_ / "cgroup.freeze", "1") != 0) return false;
  auto until = Clock::now() + within;
  while (!frozen()) {
    if (Clock::now() >= until) {
      thaw();
      return false;
    }
    poll(nullptr, 0, 1);
  }
  return true;
}

void Freezer::thaw() const {
  if (path_.empty()) return;
  writeControl(path_ / "cgroup.freeze", "0");
}

}  // namespace suite
