// The judge of twin-host, the host process of the twin libraries (libcell and libctor);
// with `announces`, the constructor-print twins' LIB3 and LIB4 lines come first in each
// pass.
#pragma once

#include <memory>
#include <string_view>

#include "judge.hpp"

namespace suite::judges {

std::unique_ptr<Judge> twinHostJudge(bool announces);

}  // namespace suite::judges
