// The judge of the fork-handler guests (atfork-echo and atfork-thread) on a terminal; with
// `threadInChild`, the child also keeps the thread its fork handler started.
#pragma once

#include <memory>
#include <string_view>

#include "judge.hpp"

namespace suite::judges {

std::unique_ptr<Judge> atforkJudge(bool threadInChild);

}  // namespace suite::judges
