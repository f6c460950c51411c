/*
 * Reads a whole file into a string, returning nullopt with the cause in why on failure; why is
 * left untouched on success.
 */
#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace driver {

std::optional<std::string> readFile(const std::string& path, std::string& why) {
  std::error_code error;
  // The error_code overload does not throw; a missing path goes on to open, which supplies the
  // reason.
  if (std::filesystem::is_directory(path, error)) {
    why = strerror(EISDIR);
    return std::nullopt;
  }
  int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why = strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = strerror(errno);
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace driver
