// What a verdict says of a failed criu run: the first error line of its log, and where
// that line says only that criu failed, the lines that show where it stopped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef NO_DRIVER
#include <fstream>

#include "criu_log.hpp"
#include "owned_dir.hpp"

namespace {

struct FailedRun {
  const char* name;
  std::string log;    // the log criu left
  std::string error;  // Criu::Result::error
  std::string says;   // what the sentence must hold
};
void PrintTo(const FailedRun& c, std::ostream* out) { *out << c.name; }

class CriuFailure : public testing::TestWithParam<FailedRun> {};

TEST_P(CriuFailure, SaysWhereCriuStopped) {
  auto scratch = suite::makeOwnedTempDir("criu-log");
  auto log = scratch.path() / "dump.log";
  std::ofstream(log) << GetParam().log;
  suite::Criu::Result result{.error = GetParam().error};
  EXPECT_THAT(driver::failure(result, log), testing::HasSubstr(GetParam().says));
}

INSTANTIATE_TEST_SUITE_P(
    Logs, CriuFailure,
    testing::Values(
        FailedRun{"ErrorLine",
                  "(00.1) seizing\n(00.2) Error (criu/files.c:1): cannot dump the file\n(00.3) Error "
                  "(criu/cr-dump.c:2111): "
                  "Dumping FAILED.\n",
                  "(00.2) Error (criu/files.c:1): cannot dump the file\n(00.3) Error (criu/cr-dump.c:2111): "
                  "Dumping "
                  "FAILED.\n",
                  "(00.2) Error (criu/files.c:1): cannot dump the file"},
        FailedRun{
            "OnlyTheSummary",
            "(00.1) seizing 7\n(00.2) Warn (compel/src/lib/infect.c:1): Unable to interrupt task: 9\n(00.3) "
            "Unfreezing tasks\n(00.4) Error (criu/cr-dump.c:2111): Dumping FAILED.\n(00.5) Unlock network\n",
            "(00.4) Error (criu/cr-dump.c:2111): Dumping FAILED.\n",
            "Dumping FAILED.; before it criu's log says: (00.1) seizing 7 | (00.2) Warn "
            "(compel/src/lib/infect.c:1): Unable to interrupt task: 9 | (00.3) Unfreezing tasks"},
        FailedRun{"NoErrorLine", "(00.1) one\n(00.2) two\n",
                  "criu exited with status 1 and wrote no error to its log",
                  "wrote no error to its log; its log ends: (00.1) one | (00.2) two"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
#endif
