#include "owned_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

namespace suite {

namespace {

// Whether `name` is STEM-PID-XXXXXX: the stem, a dash, the owner's pid, a dash and the
// six characters mkdtemp chose.
bool isOwnedName(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem) || name.size() <= stem.size() || name[stem.size()] != '-') return false;
  std::size_t digits = stem.size() + 1;
  std::size_t end = digits;
  while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
  return end > digits && name.size() == end + 7 && name[end] == '-';
}

// Takes the lock of the directory `dir` without waiting: its descriptor, or none when
// another process holds it (or the directory cannot be opened).
Fd lockDirectory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd && flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.reset();
  return fd;
}

// Whether the directory locked through `fd` is the one at `path` still: another
// process's sweep may have taken it between its making and its locking here and
// removed it.
bool locksPath(const Fd& fd, const std::filesystem::path& path) {
  struct stat held {
  }, named{};
  return fstat(fd.get(), &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
         held.st_dev == named.st_dev;
}

}  // namespace

OwnedDir OwnedDir::make(const std::filesystem::path& parent, std::string_view stem, pid_t owner) {
  for (int attempt = 0; attempt <= 10; ++attempt) {
    std::string pattern = (parent / (std::string(stem) + "-" + std::to_string(owner) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a directory in " + parent.string() + ": " + std::strerror(errno));
    OwnedDir dir;
    dir.lock_ = lockDirectory(pattern);
    if (dir.lock_ && locksPath(dir.lock_, pattern)) {
      dir.path_ = std::move(pattern);
      return dir;
    }
  }
  throw std::runtime_error("cannot hold a directory in " + parent.string());
}

OwnedDir::OwnedDir(OwnedDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

OwnedDir& OwnedDir::operator=(OwnedDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void OwnedDir::remove() noexcept {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }
  lock_.reset();
}

std::vector<std::filesystem::path> sweepOwnedDirs(const std::filesystem::path& parent,
                                                  std::string_view stem) {
  std::vector<std::filesystem::path> swept;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    struct stat st {};
    if (!isOwnedName(entry.path().filename().string(), stem) || lstat(entry.path().c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
      continue;
    Fd lock = lockDirectory(entry.path());
    if (!lock) continue;  // its owner is alive
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
    swept.push_back(entry.path());
  }
  return swept;
}

OwnedDir makeOwnedTempDir(std::string_view stem) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::string>> sweptAlready;
  std::filesystem::path parent = std::filesystem::temp_directory_path();
  {
    std::lock_guard lock(mutex);
    if (sweptAlready.emplace(parent.string(), stem).second) sweepOwnedDirs(parent, stem);
  }
  return OwnedDir::make(parent, stem);
}

}  // namespace suite
