// guest-driver against adversary checkpointers, each given as the three command
// templates of `--checkpointer command` and run over every built guest side by side.
// Two are faithful and every guest must pass under them with every cycle done: one only
// stops and continues the guest, the other takes its tree through CRIU (the scripts in
// tests/adversaries/). The others lose the guest, and every guest must fail under them:
// one starts the guest afresh, one restores nothing (which must be seen as soon as the
// restore has returned, not after the grace a restored guest has to show progress), and
// one restores faithfully but kills the guest two seconds later (where a guest that ends
// by itself is judged by its end). The driver itself runs as a guest, so nothing it
// starts can outlive a test.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "criu.hpp"
#include "driver_test.hpp"
#include "guest.hpp"
#include "judges/catalog.hpp"
#include "platform_check.hpp"
#include "spawn.hpp"

namespace {

using namespace suite;
using namespace suite::test;

// The guests an expected-verdicts file lists as failing ("NAME fail REASON" lines).
std::set<std::string> listedAsFailing(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::set<std::string> failing;
  std::string line;
  while (std::getline(in, line)) {
    line.erase(std::min(line.find('#'), line.size()));
    std::istringstream words(line);
    std::string name;
    std::string verdict;
    if (words >> name >> verdict && verdict == "fail") failing.insert(name);
  }
  return failing;
}

// What every guest of a row must come to.
enum class Outcome {
  Pass,          // passes, with every cycle done
  AsListed,      // fails if the row's expected-verdicts file lists it, else as Pass
  Fail,          // fails
  FailAtOnce,    // fails, and not by waiting out the restore grace
  LoopingFails,  // a guest that loops fails; one that ends by itself is judged by its end
};

struct Adversary {
  std::string name;
  // Templates; @adversaries@ stands for tests/adversaries, @criu@ for the criu to run and
  // @request@ for the set-up of the request clients (see withRequests).
  std::string launch = "exec {guest}";
  std::string checkpoint;
  std::string restart;
  int cycles = 2;
  Outcome outcome = Outcome::Pass;
  bool criu = false;
  std::filesystem::path expected;  // Outcome::AsListed: the known failures
};

void PrintTo(const Adversary& a, std::ostream* out) { *out << a.name; }

class DriverAdversary : public DriverTestWithParam<Adversary> {};

TEST_P(DriverAdversary, EveryGuest) {
  if (std::string(DRIVER_BINARY).empty()) GTEST_SKIP() << "built without the tools";
  const Adversary& row = GetParam();
  Scratch scratch("adversary-test");
  std::string criu;
  // The templates' criu inherits the driver's environment: it gets the way around a
  // fault of this platform the platform check took there.
  std::map<std::string, std::optional<std::string>> env = {{"TMPDIR", scratch.path.string()}};
  if (row.criu) {
    std::string why;
    auto found = usableCriu(&why);
    if (!found) GTEST_SKIP() << why;
    criu = found->path();
    env = platformCheck().withCriuEnvironment(std::move(env));
  }
  auto expand = [&](const std::string& pattern) {
    // The request clients end within a tenth of a second by themselves: the stand-in of
    // the checkpointer's interface keeps them inside their first request until the
    // restart of the last cycle says the checkpoints are over (see `released`). The
    // client's own time runs on in each restore's tail (criu returns once the tree runs),
    // which the window does not count, so its limit of 60 s only guards against a release
    // that never comes.
    std::string request =
        "case $(printf %s {guest}) in *ckpt*) export LD_PRELOAD=" +
        shellWord(helperBinary("interface-standin.so").string()) +
        " VELTO_STANDIN_FIRST_DELAY_MS=60000 VELTO_STANDIN_RELEASE_FILE={images}/released;; esac; ";
    return replaceAll(replaceAll(replaceAll(pattern, "@adversaries@", shellWord(ADVERSARIES_DIR)), "@criu@",
                                 shellWord(criu)),
                      "@request@", request);
  };

  auto json = scratch.path / "r.json";
  // Every guest fails under the cheats: no directory is kept of any.
  std::vector<std::string> args = {"run",       "--all",          "-j",      "8",
                                   "--no-keep", "--checkpointer", "command", "--json"};
  // After the last cycle's restart the request clients may end.
  const std::string released = "\nstatus=$?; if [ {cycle} -ge " + std::to_string(row.cycles) +
                               " ]; then : > {images}/released; fi; exit $status";
  args.insert(args.end(), {json.string(), "--cycles", std::to_string(row.cycles), "--checkpoint-command",
                           expand(row.checkpoint), "--restart-command", expand(row.restart) + released});
  args.insert(args.end(), {"--launch-command", expand("@request@" + row.launch)});
  if (!row.expected.empty()) args.insert(args.end(), {"--expect", row.expected.string()});
  // The driver's transcript (the seed, for a replay, and every guest's verdict and
  // reason) is printed once should the test fail.
  Guest& driver = startDriver(args, scratch.path, {.env = std::move(env)});
  auto status = driver.waitForExit(540s);
  driver.readFor(50ms);
  ASSERT_TRUE(status) << "the driver did not end within 540 s";
  driver.kill();

  std::ifstream in(json);
  auto doc = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << "no JSON results";
  std::map<std::string, nlohmann::json> verdicts;
  for (const auto& g : doc["guests"]) verdicts[g["name"].get<std::string>()] = g;

  std::set<std::string> knownFailures;
  if (row.outcome == Outcome::AsListed) knownFailures = listedAsFailing(row.expected);
  // Each guest that did not come to what the row demands, with what it came to.
  std::string wrong;
  for (const auto& entry : judges::catalog()) {
    if (!judges::isBuilt(entry)) continue;
    auto at = verdicts.find(entry.name);
    if (at == verdicts.end()) {
      wrong += "\n  " + entry.name + ": no verdict";
      continue;
    }
    const auto& g = at->second;
    bool passed = g["verdict"] == "pass";
    std::string reason = g["reason"];
    int cycles = g["cycles"];
    bool mustPass = row.outcome == Outcome::Pass ||
                    (row.outcome == Outcome::AsListed && !knownFailures.count(entry.name));
    bool mustFail = row.outcome == Outcome::Fail || row.outcome == Outcome::FailAtOnce ||
                    (row.outcome == Outcome::AsListed && knownFailures.count(entry.name)) ||
                    (row.outcome == Outcome::LoopingFails && !entry.endsByItself);
    if (mustPass && !passed) {
      wrong += "\n  " + entry.name + " failed, and must pass: " + reason;
    } else if (mustPass && cycles != row.cycles) {
      wrong += "\n  " + entry.name + " passed after " + std::to_string(cycles) + " of " +
               std::to_string(row.cycles) + " cycle(s)";
    } else if (mustFail && passed) {
      wrong += "\n  " + entry.name + " passed (progress " + g["progress"].dump() + ", " +
               std::to_string(cycles) + " cycle(s)), and must fail";
    } else if (row.outcome == Outcome::FailAtOnce && reason.starts_with("no progress within ")) {
      // The driver's reason for a guest that showed nothing for the whole grace.
      wrong += "\n  " + entry.name + " failed only once the restore grace was over: " + reason;
    }
  }
  EXPECT_TRUE(wrong.empty()) << "under " << row.name << ":" << wrong;
  bool allMustPass = row.outcome == Outcome::Pass || row.outcome == Outcome::AsListed;
  EXPECT_EQ(status->describe(), ExitStatus::exitedWith(allMustPass ? 0 : 1).describe());
  EXPECT_EQ(leftIn(scratch.path), (std::set<std::string>{"r.json"})) << "something was left behind";
}

// Stops every process of the guest and notes them; the restore continues them.
const std::string stopAll = "kill -STOP {pids}; echo {pids} > {images}/pids";
const std::string continueAll = "kill -CONT $(cat {images}/pids)";

INSTANTIATE_TEST_SUITE_P(
    Checkpointers, DriverAdversary,
    testing::Values(
        Adversary{.name = "FaithfulStopContinue", .checkpoint = stopAll, .restart = continueAll},
        // criu's dump ends the tree below the guest's main process; its restore brings it
        // back inside the guest's namespaces, re-parented to the namespace's init.
        Adversary{.name = "CriuDumpRestore",
                  .launch = "exec sh @adversaries@/criu-launch.sh {guest}",
                  .checkpoint = "sh @adversaries@/criu-dump.sh @criu@ {pid} {images} {cycle} {cgroup}",
                  .restart = "sh @adversaries@/criu-restore.sh @criu@ {images} {cycle}",
                  .cycles = 3,
                  .outcome = Outcome::AsListed,
                  .criu = true,
                  .expected = EXPECTED_VERDICTS_DIR "/criu-templates.txt"},
        // Kills the guest; the restore starts its command line again, in the environment
        // it was launched with.
        Adversary{.name = "FreshStart",
                  .launch = "export -p > {images}/env; printf '%s\\n' {guest} > {images}/cmd; exec {guest}",
                  .checkpoint = "kill -KILL {pids}",
                  .restart = ". {images}/env; set --; while IFS= read -r word; do set -- \"$@\" \"$word\"; "
                             "done < {images}/cmd; (\"$@\" </dev/null &)",
                  .outcome = Outcome::Fail},
        Adversary{.name = "KillAndRestoreNothing",
                  .checkpoint = "kill -KILL {pids}",
                  .restart = "true",
                  .outcome = Outcome::FailAtOnce},
        // The killer must not hold the guest's output open.
        Adversary{.name = "KilledTwoSecondsAfterRestore",
                  .checkpoint = stopAll,
                  .restart = continueAll + "; (sleep 2; kill -KILL {pids}) </dev/null >/dev/null 2>&1 &",
                  .outcome = Outcome::LoopingFails}),
    [](const testing::TestParamInfo<Adversary>& info) { return info.param.name; });

// A descriptor as its fdinfo shows it: the open file description's status flags (close-on-
// exec, which is the descriptor's own, left out) and the file's inode.
struct DescriptorInfo {
  unsigned flags = 0;
  std::string inode;
};

std::optional<DescriptorInfo> descriptorInfo(const std::filesystem::path& fdinfo) {
  std::ifstream in(fdinfo);
  std::optional<unsigned> flags;
  DescriptorInfo info;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("flags:")) flags = static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
    if (line.starts_with("ino:")) info.inode = line.substr(line.find_first_not_of(" \t", 4));
  }
  if (!flags) return std::nullopt;
  info.flags = *flags & ~static_cast<unsigned>(O_CLOEXEC);
  return info;
}

std::string octal(unsigned flags) {
  std::ostringstream text;
  text << '0' << std::oct << flags;
  return text.str();
}

class RestartDescriptors : public DriverTest {};

// The restart command's standard output and error are the guest's own open file
// descriptions, in every cycle: what a checkpointer hands the restored processes for the
// guest's pipe or terminal has the guest's access mode and flags (a terminal read-write, no
// O_APPEND added). The launch command records the descriptors the guest starts with, the
// restart command its own, each read from the fdinfo of a duplicate made for it (3>&1).
TEST_F(RestartDescriptors, AreTheGuestsOwn) {
  if (std::string(DRIVER_BINARY).empty()) GTEST_SKIP() << "built without the tools";
  struct Case {
    std::string guest;
    int accessMode;  // of its standard output
  };
  const std::vector<Case> cases = {{"maps-scan", O_WRONLY}, {"signal-storm", O_RDWR}};
  Scratch scratch("adversary-test");
  const auto records = scratch.path / "fds";
  std::filesystem::create_directory(records);
  // Each record is RECORDS/GUEST-WHEN-FD; the restart command finds the guest's name in
  // the images directory.
  auto record = [&](const std::string& when) {
    return "for fd in 1 2; do cat /proc/self/fdinfo/3 3>&$fd > " + shellWord(records.string()) +
           "/\"$name\"-" + when + "-$fd; done";
  };
  const std::string launch =
      "set -- {guest}; name=${1##*/}; echo \"$name\" > {images}/name; " + record("launch") + "; exec \"$@\"";
  const std::string restart =
      "kill -CONT $(cat {images}/pids) && name=$(cat {images}/name) && " + record("restart{cycle}");
  std::vector<std::string> args = {"run", "-j", "2", "--checkpointer", "command", "--cycles", "2"};
  for (const auto& c : cases) args.push_back(c.guest);
  args.insert(args.end(),
              {"--launch-command", launch, "--checkpoint-command", stopAll, "--restart-command", restart});
  auto run = runDriver(args, scratch.path);
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0));

  for (const auto& c : cases) {
    for (int fd : {1, 2}) {
      auto name = [&](const std::string& when) { return c.guest + "-" + when + "-" + std::to_string(fd); };
      auto launched = descriptorInfo(records / name("launch"));
      ASSERT_TRUE(launched) << "no record of " << name("launch");
      if (fd == 1) {
        EXPECT_EQ(launched->flags & O_ACCMODE, static_cast<unsigned>(c.accessMode)) << name("launch");
      }
      for (int cycle : {1, 2}) {
        auto restarted = descriptorInfo(records / name("restart" + std::to_string(cycle)));
        ASSERT_TRUE(restarted) << "no record of " << name("restart" + std::to_string(cycle));
        EXPECT_EQ(octal(restarted->flags), octal(launched->flags))
            << c.guest << "'s fd " << fd << " in the restart command of cycle " << cycle;
        EXPECT_EQ(restarted->inode, launched->inode)
            << c.guest << "'s fd " << fd << " in the restart command of cycle " << cycle
            << " is another file";
      }
    }
  }
}

}  // namespace
