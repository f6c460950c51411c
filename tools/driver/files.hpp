// Reading a whole file, for the commands that read results and verdicts.
#pragma once

#include <optional>
#include <string>

namespace driver {

// The text of the file at `path`, or nullopt with the system's reason in `why`.
std::optional<std::string> readFile(const std::string& path, std::string& why);

}  // namespace driver
