// Checkpoint and restore through CRIU: a guest's tree is saved, ended and restored, and
// its output carries on into the same Guest. Skipped where no criu 4 is available.
#include <gtest/gtest.h>

#include "criu.hpp"
#include "guest.hpp"
#include "procfs.hpp"

namespace {

using namespace suite;

class CriuRoundTrip : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    criu_ = Criu::find(&why);
    if (!criu_) GTEST_SKIP() << why;
    images_ = std::filesystem::temp_directory_path() / ("criu-test-" + std::to_string(getpid()));
  }
  void TearDown() override {
    std::error_code ignored;
    if (!images_.empty()) std::filesystem::remove_all(images_, ignored);
  }
  std::optional<Criu> criu_;
  std::filesystem::path images_;
};

struct ChannelCase {
  Output output;
  Errors errors;
};

class CriuChannels : public CriuRoundTrip, public testing::WithParamInterface<ChannelCase> {};

TEST_P(CriuChannels, CounterCarriesOnAfterRestore) {
  // As the driver runs them (with the host's /proc criu's code in the guest would mount
  // one at a fixed place, and dumps side by side would collide).
  Options options{.output = GetParam().output, .errors = GetParam().errors, .privateIpc = true};
  Criu::prepare(options);
  auto guest = Guest::start("tick-slow", std::move(options));
  ASSERT_TRUE(guest.waitForOutput("  2 ", 10s)) << guest.transcript();
  pid_t before = guest.pid();
  auto saved = criu_->dump(guest, images_);
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(before) + "/exe"))
      << "dump left the guest running";
  auto restored = criu_->restore(guest, images_);
  ASSERT_TRUE(restored.ok) << restored.error;
  EXPECT_GT(guest.pid(), 0) << "the restored main process was not found";
  ASSERT_TRUE(guest.waitForOutput("  4 ", 10s)) << guest.transcript();
  EXPECT_EQ(guest.output().substr(0, 16), "  1   2   3   4 ") << guest.transcript();
  guest.kill();
}

INSTANTIATE_TEST_SUITE_P(Channels, CriuChannels,
                         testing::Values(ChannelCase{Output::File, Errors::SameAsOutput},
                                         ChannelCase{Output::Pipe, Errors::Pipe},
                                         ChannelCase{Output::Terminal, Errors::SameAsOutput}));

}  // namespace
