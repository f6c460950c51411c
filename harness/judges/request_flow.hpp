// The judge of the checkpoint request clients (ckpt-request, and libckpt-request in
// ckpt-host): `runs` runs of the request flow, each starting with `banner`.
#pragma once

#include <memory>
#include <string_view>

#include "judge.hpp"

namespace suite::judges {

std::unique_ptr<Judge> requestFlowJudge(std::string_view banner, int runs);

}  // namespace suite::judges
