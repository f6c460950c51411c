// criu's own options that a run adds to its dumps and restores (run --criu-option OPT):
// the registry of those the driver knows, each with where criu takes it (the dumps, the
// restores, or both), and of those the criu adapter sets itself, each refused with the
// reason: given twice or otherwise, they would break what the adapter relies on.
#pragma once

#include <string>
#include <vector>

#include "criu.hpp"

namespace driver {

// Why `option` cannot be given to criu through the driver, or "". It is written as criu
// takes it, one word: "--tcp-established", "--ghost-limit=1M", "--no-tcp-established",
// or a short form of a flag ("-j").
std::string criuOptionRefusal(const std::string& option);

// Each of `options` (none refused) where criu takes it: the dumps (and pre-dumps), the
// restores, or both; written as criu's long option ("-j" as "--shell-job").
suite::Criu::ExtraOptions placeCriuOptions(const std::vector<std::string>& options);

}  // namespace driver
