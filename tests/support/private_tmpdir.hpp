// A temporary directory of a test's own, made the process's TMPDIR for as long as it
// lives (what the code under test puts in the temporary directory lands there), and
// removed after, TMPDIR as it was; owned, so that one left by a test that died goes with
// the next sweep.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "owned_dir.hpp"

namespace suite::testing_support {

class PrivateTmpDir {
 public:
  explicit PrivateTmpDir(std::string_view stem) : owned_(makeOwnedTempDir(stem)) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", owned_.path().c_str(), 1);
  }
  ~PrivateTmpDir() {
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  PrivateTmpDir(const PrivateTmpDir&) = delete;
  PrivateTmpDir& operator=(const PrivateTmpDir&) = delete;

  const std::filesystem::path& path() const { return owned_.path(); }

 private:
  OwnedDir owned_;
  std::optional<std::string> old_;
};

}  // namespace suite::testing_support
