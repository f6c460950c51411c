// The checkpointer's interface backed by criu (tools/criu-interface), through the
// driver's criu checkpointer: the request clients are checkpointed for real when they ask,
// carry on and end, and come back from the image as restarts, through the driver and
// through the restart script by hand; a process the driver did not start sees the
// interface as not enabled and not running, whatever its environment says. Skipped
// where no criu 4 is available.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../tools/criu-interface/protocol.hpp"
#include "criu.hpp"
#include "guest_test.hpp"
#include "owned_dir.hpp"
#include "procfs.hpp"
#ifndef NO_DRIVER
#include "criu_checkpointer.hpp"
#include "runner.hpp"
#include "states.hpp"
#endif

namespace {

using namespace suite;

// What the clients write (each puts adds a newline).
constexpr char programBanner[] = "\n\n\n\n\n\n CHECKPOINT PROGRAM CALLED \n\n\n\n\n\n\n\n";
constexpr char libraryBanner[] = "\n\n\n\nCHECKPOINT\n\n\n\n";
constexpr char notLaunched[] =
    "\n *** velto_is_enabled: executable seems to not be running under velto_launch.\n\n";
constexpr char taken[] =
    "*** velto_checkpoint: This program has now invoked a checkpoint.\n      It will resume its execution "
    "next.\n";
constexpr char restarting[] = "*** velto_checkpoint: This program is now restarting.\n";
constexpr char notRunning[] = " *** velto_checkpoint: VELTO is not running.  Skipping checkpoint.\n";
constexpr char finalLine[] = "\n*** Process done executing.  Successfully exiting.\n";
constexpr char hint[] = "*** Execute ./velto_restart_script.sh to restart.\n";

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// A process the driver did not start: the interface library preloaded, the launcher's
// variables set, and at the channel's descriptors nothing, plain files, or pipes that
// do not answer as the driver does.
struct Outsider {
  std::string name;
  std::string channel;  // bash redirections for the channel's descriptors
};

void PrintTo(const Outsider& c, std::ostream* out) { *out << c.name; }

class NotStartedByTheDriver : public test::GuestTestWithParam<Outsider> {};

TEST_P(NotStartedByTheDriver, SeesTheInterfaceAsNotEnabledAndNotRunning) {
  Options options;
  options.env["LD_PRELOAD"] = helperBinary("criu-interface.so").string();
  options.env[velto::tokenVariable] = std::string(velto::tokenSize, 'a');
  options.env[velto::launchSocketVariable] = "velto-launch-test";
  options.args = {"-c", "exec " + suiteBinary("ckpt-request").string() + " " + GetParam().channel};
  Guest& guest = start("/bin/bash", std::move(options));
  ASSERT_TRUE(guest.waitForExit(30s)) << "the client did not end";
  EXPECT_EQ(*guest.exitStatus(), ExitStatus::exitedWith(0));
  EXPECT_EQ(guest.output(), std::string(programBanner) + notLaunched + notRunning + finalLine);
}

INSTANTIATE_TEST_SUITE_P(Channels, NotStartedByTheDriver,
                         testing::Values(Outsider{"NoChannel", ""},
                                         Outsider{"FilesInItsPlace", "1000>/dev/null 1001</dev/null"},
                                         Outsider{"PipesThatEnd", "1000> >(cat >/dev/null) 1001< <(:)"},
                                         Outsider{"PipesWithAnotherToken",
                                                  "1000> >(cat >/dev/null) 1001< <(printf 'welcome 1 " +
                                                      std::string(velto::tokenSize, 'b') + " 0\\nwelcome 2 " +
                                                      std::string(velto::tokenSize, 'b') + " 0\\n')"}),
                         [](const auto& info) { return info.param.name; });

TEST(VeltoLaunch, FailsWithoutTheDriver) {
  Options options;
  options.env[velto::launchSocketVariable] = "velto-launch-nobody-listens";
  options.args = {suiteBinary("ckpt-request").string()};
  auto guest = Guest::start(helperBinary("velto_launch").string(), std::move(options));
  EXPECT_TRUE(test::endsAtOnce(guest, ExitStatus::exitedWith(127),
                               testing::StartsWith("velto_launch: connect to the driver: ")));
}

#ifndef NO_DRIVER

// The criu checkpointer run by hand, as the runner runs it: one guest of the catalogue
// in a directory of its own, its requests served until it ends.
class CriuInterface : public test::GuestTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!Criu::find(&why)) GTEST_SKIP() << why;
    checkpointer_ = driver::makeCriu();
    owned_ = makeOwnedTempDir("criu-interface");
    base_ = owned_.path();
  }

  void TearDown() override {
    test::GuestTest::TearDown();
    run_.reset();
    owned_.remove();
  }

  Guest& launch(const std::string& name, Output output) {
    const auto* entry = judges::findGuest(name);
    EXPECT_NE(entry, nullptr) << name << " is not in the catalogue";
    run_.emplace(*entry, base_ / "work", base_ / "images");
    std::filesystem::create_directories(run_->workdir);
    std::filesystem::create_directories(run_->images);
    Options options = judges::optionsFor(*entry, run_->workdir);
    options.output = output;
    return watch(checkpointer_->launch(*run_, std::move(options)));
  }

  // Serves the guest's requests until its main process has ended; the checkpoints taken.
  int serveUntilEnded(Guest& guest) {
    int taken = 0;
    bool ended = guest.waitUntil(
        [&] {
          taken += checkpointer_->serve(*run_, guest);
          return guest.exitStatus().has_value();
        },
        60s);
    EXPECT_TRUE(ended) << "the client did not end";
    return taken;
  }

  std::unique_ptr<driver::Checkpointer> checkpointer_;
  OwnedDir owned_;
  std::filesystem::path base_;
  std::optional<driver::RunContext> run_;
};

// A checkpoint of the driver's own, at once after the launch (the client is starting or
// waits for the driver's first answer), hands the channel back with the rest: the client
// goes on to its request as if nothing had happened.
TEST_F(CriuInterface, ChannelComesBackFromTheDriversOwnCycle) {
  Guest& guest = launch("ckpt-request", Output::Pipe);
  checkpointer_->checkpoint(*run_, guest, 1);
  checkpointer_->restart(*run_, guest, 1);
  driver::continueRestored(guest);  // restored stopped, for the runner to read first
  EXPECT_EQ(serveUntilEnded(guest), 1) << "the request after the restore was not checkpointed";
  EXPECT_EQ(*guest.exitStatus(), ExitStatus::exitedWith(0));
  EXPECT_EQ(guest.output(), std::string(programBanner) + taken + finalLine + hint);
}

// The client's output on a pipe, which it never flushes: the process that asked writes
// everything at its end, and the restored copy writes again what was in its buffer at
// the checkpoint.
struct ClientCase {
  std::string guest;
  int calls;
  std::string banner;
};

void PrintTo(const ClientCase& c, std::ostream* out) { *out << c.guest; }

class RequestClient : public CriuInterface, public testing::WithParamInterface<ClientCase> {};

TEST_P(RequestClient, IsCheckpointedCarriesOnAndComesBackAsARestart) {
  const auto& c = GetParam();
  Guest& guest = launch(c.guest, Output::Pipe);
  EXPECT_EQ(serveUntilEnded(guest), c.calls) << "not every request was checkpointed";
  EXPECT_EQ(*guest.exitStatus(), ExitStatus::exitedWith(0)) << "the process that asked";
  std::string flow = c.banner + taken + finalLine + hint;
  std::string asked = repeated(flow, c.calls);
  EXPECT_EQ(guest.output(), asked) << "the process that asked";
  EXPECT_TRUE(std::filesystem::exists(run_->workdir / velto::restartScript)) << "no restart script";

  ASSERT_TRUE(checkpointer_->restartRequested(*run_, guest, 1)) << "nothing to restore";
  ASSERT_TRUE(guest.waitForExit(30s)) << "the restored process did not end";
  EXPECT_EQ(*guest.exitStatus(), ExitStatus::exitedWith(0)) << "the restored process";
  // Restored from the last request, with everything before it still in its buffer.
  EXPECT_EQ(guest.output(), asked + repeated(flow, c.calls - 1) + c.banner + restarting + finalLine);
  EXPECT_FALSE(checkpointer_->restartRequested(*run_, guest, 2)) << "a second restore of the same checkpoint";
}

INSTANTIATE_TEST_SUITE_P(Clients, RequestClient,
                         testing::Values(ClientCase{"ckpt-request", 1, programBanner},
                                         ClientCase{"libckpt-request", 3, libraryBanner}),
                         [](const auto& info) {
                           return info.param.guest == "ckpt-request" ? "Program" : "Library";
                         });

// On a terminal every line reaches it at once, so the restored copy writes only what
// comes after its request; and the script must run on a terminal too.
class RestartScript : public CriuInterface, public testing::WithParamInterface<Output> {};

std::string onTerminal(std::string text) {
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return crlf;
}

TEST_P(RestartScript, RestoresByHand) {
  Guest& guest = launch("ckpt-request", GetParam());
  ASSERT_EQ(serveUntilEnded(guest), 1);
  guest.kill();
  // The script runs in a namespace of its own, so that whatever it restores goes with it.
  Options options{
      .args = {"./" + std::string(velto::restartScript)}, .output = GetParam(), .workdir = run_->workdir};
  options.ownProc = true;
  Guest& script = start("/bin/bash", std::move(options));
  ASSERT_TRUE(script.waitForExit(60s)) << "the restart script did not end";
  EXPECT_EQ(*script.exitStatus(), ExitStatus::exitedWith(0));
  if (GetParam() == Output::Terminal) {
    EXPECT_EQ(script.output(), onTerminal(std::string(restarting) + finalLine));
  } else {
    EXPECT_EQ(script.output(), std::string(programBanner) + restarting + finalLine);
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, RestartScript, testing::Values(Output::Pipe, Output::Terminal),
                         [](const auto& info) { return info.param == Output::Pipe ? "Pipe" : "Terminal"; });

TEST_F(CriuInterface, IsGivenOnlyToTheRequestClients) {
  Guest& guest = launch("tick-slow", Output::Pipe);
  EXPECT_EQ(run_->state, nullptr) << "tick-slow got a channel";
  for (const auto& variable : proc::environment(guest.pid())) {
    EXPECT_EQ(variable.find("criu-interface"), std::string::npos) << variable;
  }
}

// A shell script standing in for criu (found through $SUITE_CRIU): its dump succeeds
// without saving anything, or fails with an error at the end of its log; its restore
// fails likewise.
class FakeCriu : public CriuInterface {
 protected:
  void SetUp() override {
    owned_ = makeOwnedTempDir("criu-interface");
    base_ = owned_.path();
  }

  void useCriu(bool dumpWorks) {
    auto path = base_ / "criu";
    std::ofstream(path) << "#!/bin/sh\n"
                           "if [ \"$1\" = --version ]; then echo Version: 4.1; exit 0; fi\n"
                           "while [ $# -gt 0 ] && [ \"$1\" != -D ]; do shift; done\n"
                           "log=\"$2/$4\"\n"
                           "echo '(00.001) first line' >\"$log\"\n"
                           "echo '(00.002) Error (criu/files.c:1): cannot dump the file' >>\"$log\"\n"
                           "echo '(00.003) Dumping FAILED.' >>\"$log\"\n"
                        << (dumpWorks ? "case \"$log\" in */dump.log) exit 0;; esac\n" : "") << "exit 1\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    setenv("SUITE_CRIU", path.c_str(), 1);
    checkpointer_ = driver::makeCriu();
  }

  void TearDown() override {
    unsetenv("SUITE_CRIU");
    CriuInterface::TearDown();
  }
};

TEST_F(FakeCriu, FailedDumpIsNoCheckpointAndQuotesTheLog) {
  useCriu(false);
  Guest& guest = launch("ckpt-request", Output::Pipe);
  std::string why;
  ASSERT_TRUE(guest.waitUntil(
      [&] {
        try {
          checkpointer_->serve(*run_, guest);
        } catch (const driver::CheckpointError& e) {
          why = e.what();
        }
        return !why.empty();
      },
      30s))
      << "the dump did not fail";
  EXPECT_THAT(why, testing::HasSubstr("Error (criu/files.c:1): cannot dump the file"));
  EXPECT_THAT(why, testing::HasSubstr("Dumping FAILED."));
  ASSERT_TRUE(guest.waitForExit(30s)) << "the client did not end";
  EXPECT_EQ(*guest.exitStatus(), ExitStatus::exitedWith(0));
  EXPECT_EQ(guest.output(), std::string(programBanner) + finalLine) << "a failed request has no report";
  EXPECT_FALSE(checkpointer_->restartRequested(*run_, guest, 1)) << "a failed dump left something to restore";
}

TEST_F(FakeCriu, FailedRestoreIsNamed) {
  useCriu(true);
  Guest& guest = launch("ckpt-request", Output::Pipe);
  ASSERT_EQ(serveUntilEnded(guest), 1);
  try {
    checkpointer_->restartRequested(*run_, guest, 1);
    ADD_FAILURE() << "the restore did not fail";
  } catch (const driver::CheckpointError& e) {
    EXPECT_THAT(e.what(), testing::StartsWith("restart 1 from the checkpoint the guest asked for failed: "));
    EXPECT_THAT(e.what(), testing::HasSubstr("cannot dump the file"));
  }
}

// Through the runner, as guest-driver runs them: a real cycle each.
class DriverRun : public testing::TestWithParam<std::string> {};

TEST_P(DriverRun, CountsTheRequestedCheckpointAsACycle) {
  std::string why;
  if (!Criu::find(&why)) GTEST_SKIP() << why;
  auto checkpointer = driver::makeCriu();
  const auto* entry = judges::findGuest(GetParam());
  ASSERT_NE(entry, nullptr);
  // No checkpoint moments of the driver's own: only what the client asks for.
  driver::RunConfig config{.cycles = 0};
  auto result = driver::runGuest(*entry, *checkpointer, config, 0);
  EXPECT_TRUE(result.passed()) << result.reason << "\n" << result.outputTail;
  EXPECT_EQ(result.cycles, 1) << "the restore of the last request";
  EXPECT_EQ(result.dumpMs.size(), static_cast<std::size_t>(entry->minProgress)) << "one dump per request";
}

INSTANTIATE_TEST_SUITE_P(Clients, DriverRun, testing::Values("ckpt-request", "libckpt-request"),
                         [](const auto& info) {
                           return info.param == "ckpt-request" ? "Program" : "Library";
                         });

#endif  // NO_DRIVER

}  // namespace
