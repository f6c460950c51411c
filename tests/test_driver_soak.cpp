// The driver's soak: which runs of resource figures count as growth, and a short soak of
// real looping guests that passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver_test.hpp"
#include "guest.hpp"
#include "judges/growth.hpp"
#include "owned_dir.hpp"

namespace {

using suite::judges::Resources;

// `count` snapshots whose figures run from `first` by `step` each, one figure at a time.
std::vector<Resources> series(int count, Resources first, Resources step, Resources wobble = {}) {
  std::vector<Resources> all;
  for (int i = 0; i < count; ++i) {
    long odd = i % 2;
    all.push_back({first.descriptors + i * step.descriptors + odd * wobble.descriptors,
                   first.threads + i * step.threads + odd * wobble.threads,
                   first.residentKiB + i * step.residentKiB + odd * wobble.residentKiB,
                   first.zombies + i * step.zombies + odd * wobble.zombies});
  }
  return all;
}

// 40 snapshots of one thread, then sometimes two, then always two.
std::vector<Resources> slowFlap() {
  auto all = series(40, {4, 1, 1600, 0}, {});
  for (int i = 10; i < 40; ++i) all[i].threads = i >= 30 || i % 3 == 0 ? 2 : 1;
  return all;
}

struct GrowthCase {
  std::string name;
  std::vector<Resources> samples;
  std::string growth;
};

void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.name; }

class SoakGrowth : public testing::TestWithParam<GrowthCase> {};

TEST_P(SoakGrowth, IsNamed) {
  EXPECT_EQ(suite::judges::resourceGrowth(GetParam().samples), GetParam().growth);
}

INSTANTIATE_TEST_SUITE_P(
    Figures, SoakGrowth,
    testing::Values(GrowthCase{"Flat", series(40, {5, 1, 900, 0}, {}), ""},
                    // popen-relay: descriptors and children come and go within every pass.
                    GrowthCase{"RiseAndFallWithinAPass", series(40, {4, 1, 900, 0}, {}, {6, 0, 100, 2}), ""},
                    GrowthCase{"DescriptorsLeak", series(40, {5, 1, 900, 0}, {1, 0, 0, 0}),
                               "open descriptors grew from 14 to 35"},
                    GrowthCase{"ThreadsPileUp", series(40, {5, 1, 900, 0}, {0, 1, 0, 0}),
                               "threads grew from 10 to 31"},
                    GrowthCase{"ZombiesPileUp", series(40, {5, 1, 900, 0}, {0, 0, 0, 1}),
                               "zombie children grew from 9 to 30"},
                    GrowthCase{"MemoryWithinSlack", series(40, {5, 1, 900, 0}, {0, 0, 5, 0}), ""},
                    GrowthCase{"MemoryLeaks", series(40, {5, 1, 900, 0}, {0, 0, 20, 0}),
                               "resident memory (KiB) grew from 1080 to 1500"},
                    GrowthCase{"TooShortToTell", series(6, {5, 1, 900, 0}, {1, 0, 0, 0}), ""},
                    // thread-own-stack on a loaded machine: its second thread never caught at
                    // first, caught now and then, then always (the thread starved meanwhile).
                    GrowthCase{"AThreadThatComesAndGoesSlowly", slowFlap(), ""}),
    [](const auto& info) { return info.param.name; });

// A short soak of guests that loop with threads, children and descriptors of their own.
class Soak : public suite::test::DriverTest {};

TEST_F(Soak, LoopingGuestsStayFlat) {
  SKIP_WITHOUT_DRIVER();
  suite::OwnedDir owned = suite::makeOwnedTempDir("driver-soak");
  const std::filesystem::path& tmp = owned.path();
  suite::Guest& driver = startDriver(
      {"run", "thread-own-stack", "popen-relay", "atfork-thread", "-j", "3", "--soak", "0.25"}, tmp);
  auto status = driver.waitForExit(std::chrono::seconds(60));
  EXPECT_EQ(status, suite::ExitStatus::exitedWith(0));
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the soak left something behind";
}

}  // namespace
