// The judge of the System V ping-pong guests (shm-pingpong and msgq-pingpong): "Server:
// %d" and "Client: %d" lines alternate, the numbers growing by `step` up to `last`;
// with `header`, a "Shmid: %d" line comes first; with `childEnds`, the child too ends
// with status 0 after the last exchange.
#pragma once

#include <memory>
#include <string_view>

#include "judge.hpp"

namespace suite::judges {

std::unique_ptr<Judge> pingPongJudge(long step, long last, bool header, bool childEnds);

}  // namespace suite::judges
