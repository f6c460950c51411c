// The suite installed by `cmake --install build/release --prefix DIR` into a scratch
// prefix: every deliverable links as the link rules say (the rules' own test, run on the
// installed files), and the installed driver, with the checkout and the build tree hidden
// behind an empty mount of its own, finds its guests and helpers under the prefix and runs
// a few of them natively and, where criu can be had, through criu. The driver runs as a
// guest, so nothing it starts outlives the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "driver_test.hpp"
#include "guest.hpp"
#include "platform_check.hpp"
#include "spawn.hpp"

namespace {

using namespace suite;
using namespace suite::test;
namespace fs = std::filesystem;

const fs::path checkout = SUITE_SOURCE_DIR;
const fs::path buildTree = SUITE_BUILD_DIR;

// Whether `path` is `dir` or lies inside it.
bool inside(const fs::path& path, const fs::path& dir) {
  auto rel = fs::weakly_canonical(path).lexically_relative(fs::weakly_canonical(dir));
  return !rel.empty() && *rel.begin() != "..";
}

// The build installed into a prefix of the test's own, removed with it.
class Installed : public DriverTest {
 protected:
  void SetUp() override {
    if (std::string(DRIVER_BINARY).empty()) GTEST_SKIP() << "built without the tools";
    if (inside(scratch_.path, checkout) || inside(scratch_.path, buildTree))
      GTEST_SKIP() << "the temporary directory " << scratch_.path
                   << " lies in the checkout or the build tree, which the installed suite must do without";
    auto install = spawn({.argv = {CMAKE_COMMAND_PATH, "--install", buildTree.string(), "--prefix", prefix()},
                          .timeout = 120s});
    ASSERT_TRUE(install.succeeded()) << "cmake --install " << install.status.describe() << ":\n"
                                     << install.output;
  }

  std::string prefix() const { return (scratch_.path / "prefix").string(); }
  fs::path driver() const { return fs::path(prefix()) / "bin" / "guest-driver"; }
  fs::path guests() const { return fs::path(prefix()) / "lib/checkpoint-guests/suite"; }
  fs::path output(const std::string& name) const { return scratch_.path / name; }

  // Runs the installed driver with `args`, in a mount namespace of its own where an
  // empty file system lies over the checkout and the build tree, so that nothing of
  // theirs can be read; no variable names the guests' or helpers' directories.
  DriverRun runInstalled(const std::vector<std::string>& args, Duration timeout) {
    std::string script =
        "set -e; for dir in \"$1\" \"$2\"; do\n"
        "  if [ -d \"$dir\" ]; then mount -t tmpfs hidden \"$dir\"; fi\n"
        "done\n"
        "[ -z \"$(ls -A \"$1\")\" ] || { echo 'the checkout is still there' >&2; exit 125; }\n"
        "shift 2; exec \"$@\"";
    std::vector<std::string> words = {
        "-c", script, "sh", checkout.string(), buildTree.string(), driver().string()};
    words.insert(words.end(), args.begin(), args.end());
    Guest& run = watch(Guest::start("/bin/sh", {.args = std::move(words),
                                                .env = {{"TMPDIR", scratch_.path.string()},
                                                        {"SUITE_GUEST_DIR", std::nullopt},
                                                        {"SUITE_HELPER_DIR", std::nullopt}},
                                                .ownProc = true}));
    DriverRun done = finishDriver(run, timeout);
    run.kill();
    return done;
  }

  // The verdict of every guest in the JSON results at `path`, by name.
  static std::map<std::string, std::string> verdictsIn(const fs::path& path) {
    std::map<std::string, std::string> verdicts;
    auto doc = nlohmann::json::parse(readFile(path), nullptr, false);
    if (!doc.is_object() || !doc["guests"].is_array()) return verdicts;
    for (const auto& g : doc["guests"]) verdicts[g.value("name", "")] = g.value("verdict", "");
    return verdicts;
  }

  Scratch scratch_{"install-test"};
};

// The link rules of every deliverable, as test_link_rules checks them on the build tree,
// hold for the installed files.
TEST_F(Installed, DeliverablesLinkAsTheRulesSay) {
  auto rules = spawn({.argv = {LINK_RULES_BINARY, "--gtest_filter=Deliverables/LinkRules.*:LinkRulesTable.*",
                               "--gtest_brief=1"},
                      .setEnv = {"SUITE_GUEST_DIR=" + guests().string()},
                      .timeout = 120s});
  EXPECT_TRUE(rules.succeeded()) << "the link rules on " << guests() << ": " << rules.status.describe()
                                 << "\n"
                                 << rules.output;
}

// A program with its library, the twin pair and libckpt-request in their hosts, and the
// request client, each found under the prefix; every guest listed as built.
TEST_F(Installed, DriverRunsGuestsNatively) {
  auto list = runInstalled({"list", "--json"}, 30s);
  ASSERT_EQ(list.status, ExitStatus::exitedWith(0));
  auto guests = nlohmann::json::parse(list.output, nullptr, false);
  ASSERT_TRUE(guests.is_array()) << "list --json printed no array";
  for (const auto& g : guests)
    EXPECT_EQ(g.value("built", false), true) << g.value("name", "") << " not built";

  auto run = runInstalled({"run", "tick-fast", "atfork-echo", "libcell", "ckpt-request", "libckpt-request",
                           "-j", "5", "--json", output("r.json").string()},
                          120s);
  EXPECT_EQ(run.status, ExitStatus::exitedWith(0));
  const std::map<std::string, std::string> passed = {{"tick-fast", "pass"},
                                                     {"atfork-echo", "pass"},
                                                     {"libcell", "pass"},
                                                     {"ckpt-request", "pass"},
                                                     {"libckpt-request", "pass"}};
  EXPECT_EQ(verdictsIn(output("r.json")), passed);
  EXPECT_EQ(leftIn(scratch_.path), (std::set<std::string>{"prefix", "r.json"}))
      << "the run left something behind";
}

// criu's probe tree, and the request client through the interface backed by criu (the
// launcher and the library it preloads), from the prefix.
TEST_F(Installed, DriverRunsGuestsThroughCriu) {
  SKIP_UNLESS_CRIU_USABLE();
  auto run = runInstalled({"run", "tick-slow", "ckpt-request", "-j", "2", "--checkpointer", "criu",
                           "--cycles", "1", "--json", output("r.json").string()},
                          platformCheck().criuDeadline(240s));
  EXPECT_EQ(run.status, ExitStatus::exitedWith(0));
  const std::map<std::string, std::string> passed = {{"tick-slow", "pass"}, {"ckpt-request", "pass"}};
  EXPECT_EQ(verdictsIn(output("r.json")), passed);
  EXPECT_EQ(leftIn(scratch_.path), (std::set<std::string>{"prefix", "r.json"}))
      << "the run left something behind";
}

}  // namespace
