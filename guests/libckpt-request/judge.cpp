// libckpt-request: the same request flow in a library, whose main ckpt-host calls three
// times (see harness/judges/request_flow.hpp).
#include "judges/entries.hpp"
#include "judges/request_flow.hpp"

namespace suite::judges {

namespace {

constexpr std::string_view libraryBanner = "\n\n\n\nCHECKPOINT\n\n\n\n";
// How often ckpt-host calls the library's main.
constexpr int libraryCalls = 3;

}  // namespace

GuestEntry libckptRequestEntry() {
  using namespace std::chrono_literals;
  return {.name = "libckpt-request",
          .description = "libckpt-request's main, the same request flow, called three times by ckpt-host",
          .program = "ckpt-host",
          .helper = true,
          .args = {std::to_string(libraryCalls)},
          .needs = {"libckpt-request.so"},
          .output = Output::Terminal,
          .libraryPath = true,
          .window = 10s,
          .minProgress = libraryCalls,
          .endsByItself = true,
          .judge = [] { return requestFlowJudge(libraryBanner, libraryCalls); }};
}

}  // namespace suite::judges
