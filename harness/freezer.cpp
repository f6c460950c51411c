#include "freezer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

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
// How old an empty cgroup of ours must be to be taken for one left behind.
constexpr auto kSweepAge = 120s;

struct Root {
  std::filesystem::path mount;
  Freezer::Hierarchy hierarchy = Freezer::Hierarchy::V1;
  std::string why;  // why there is none
};

// The hierarchy to freeze with: cgroup v1's freezer where it is mounted, else the
// unified hierarchy. Read from this process's mounts.
Root findRoot() {
  std::ifstream in("/proc/self/mountinfo");
  std::filesystem::path v1, v2;
  for (std::string line; std::getline(in, line);) {
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [TAGS...] - FSTYPE SOURCE SUPEROPTIONS
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, options, word;
    fields >> id >> parent >> dev >> root >> point >> options;
    while (fields >> word && word != "-") {
    }
    std::string type, source, super;
    fields >> type >> source >> super;
    if (type == "cgroup" && v1.empty()) {
      std::istringstream opts(super);
      for (std::string opt; std::getline(opts, opt, ',');) {
        if (opt == "freezer") v1 = point;
      }
    } else if (type == "cgroup2" && v2.empty()) {
      v2 = point;
    }
  }
  // cgroup v2's first: a task frozen there can still be killed, and traced; one frozen by
  // cgroup v1's waits to be thawed even for SIGKILL.
  if (!v2.empty()) return {v2, Freezer::Hierarchy::V2, ""};
  if (!v1.empty()) return {v1, Freezer::Hierarchy::V1, ""};
  return {{}, Freezer::Hierarchy::V1, "no cgroup freezer is mounted (neither cgroup v1's nor cgroup v2)"};
}

const Root& root() {
  static const Root found = findRoot();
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

// The cgroups left empty by drivers killed before they could remove them: removed once
// they are old enough. A live run's cgroup is empty only between a dump and its restore,
// which a restore that finds it gone makes again.
void sweep(const std::filesystem::path& parent) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    if (!entry.is_directory() || entry.path().filename().string().rfind(std::string(kStem) + "-", 0) != 0)
      continue;
    struct stat made {};
    if (::stat(entry.path().c_str(), &made) != 0) continue;
    if (std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(made.st_ctime) < kSweepAge)
      continue;
    // rmdir refuses a cgroup that holds a process.
    ::rmdir(entry.path().c_str());
  }
}

}  // namespace

std::string Freezer::unavailable() {
  static const std::string why = [] {
    std::string reason;
    auto probe = make(&reason);
    return probe ? std::string() : reason;
  }();
  return why;
}

std::optional<Freezer> Freezer::make(std::string* why) {
  const Root& r = root();
  if (r.mount.empty()) {
    if (why) *why = r.why;
    return std::nullopt;
  }
  const auto parent = r.mount / kParent;
  static std::once_flag swept;
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) {
    if (why) *why = "cannot make the cgroup " + parent.string() + ": " + error.message();
    return std::nullopt;
  }
  std::call_once(swept, [&] { sweep(parent); });
  // Drivers in PID namespaces of their own share pids: a random part keeps the names apart.
  static std::atomic<unsigned> next{0};
  static const unsigned salt = std::random_device{}();
  for (;;) {
    auto path = parent / fmt::format("{}-{}-{:08x}-{}", kStem, getpid(), salt, ++next);
    if (::mkdir(path.c_str(), 0755) == 0) {
      const char* control = r.hierarchy == Hierarchy::V1 ? "freezer.state" : "cgroup.freeze";
      if (!std::filesystem::exists(path / control)) {
        ::rmdir(path.c_str());
        if (why) *why = "the cgroup " + path.string() + " has no " + control;
        return std::nullopt;
      }
      return Freezer(std::move(path), r.hierarchy);
    }
    if (errno == EEXIST) continue;
    // Another process removed the empty parent meanwhile: make it again.
    if (errno == ENOENT && std::filesystem::create_directories(parent, error)) continue;
    if (why) *why = "cannot make the cgroup " + path.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
}

Freezer::Freezer(Freezer&& other) noexcept
    : path_(std::exchange(other.path_, {})), hierarchy_(other.hierarchy_) {}

Freezer& Freezer::operator=(Freezer&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    hierarchy_ = other.hierarchy_;
  }
  return *this;
}

Freezer::~Freezer() { remove(); }

void Freezer::remove() noexcept {
  if (path_.empty()) return;
  thaw();
  removeCgroup(path_, 2000ms);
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
  if (hierarchy_ == Hierarchy::V1) return readControl(path_ / "freezer.state").rfind("FROZEN", 0) == 0;
  return readControl(path_ / "cgroup.events").find("frozen 1") != std::string::npos;
}

bool Freezer::freeze(std::chrono::milliseconds within) const {
  int error = hierarchy_ == Hierarchy::V1 ? writeControl(path_ / "freezer.state", "FROZEN")
                                          : writeControl(path_ / "cgroup.freeze", "1");
  if (error) return false;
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
  if (hierarchy_ == Hierarchy::V1)
    writeControl(path_ / "freezer.state", "THAWED");
  else
    writeControl(path_ / "cgroup.freeze", "0");
}

}  // namespace suite
