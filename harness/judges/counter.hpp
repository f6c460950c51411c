// The judge of the counting guests (tick-slow and tick-fast): every item is the
// successor of the one before, across restores too, and the one process never ends.
#pragma once

#include <memory>
#include <string_view>

#include "judge.hpp"

namespace suite::judges {

std::unique_ptr<Judge> counterJudge(std::string_view lead, char end);

}  // namespace suite::judges
