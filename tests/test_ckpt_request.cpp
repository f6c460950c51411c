// ckpt-request and libckpt-request (hosted by ckpt-host): what each writes for every
// answer the checkpointer's interface can give, with the interface absent, partial, or
// scripted through the interface stand-in. The stand-in's trace and a sleep() tracer, both
// on standard error, show which interface calls the client makes, in what order, and where
// it sleeps between them.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "guest.hpp"
#include "guest_test.hpp"

namespace {

using namespace suite;
using namespace suite::test;

// The client's texts, each with the newline that puts adds.
const std::string programBanner = "\n\n\n\n\n\n CHECKPOINT PROGRAM CALLED \n\n\n\n\n\n\n\n";
const std::string libraryBanner = "\n\n\n\nCHECKPOINT\n\n\n\n";
const std::string notLaunched =
    "\n *** velto_is_enabled: executable seems to not be running under velto_launch.\n\n";
const std::string taken =
    "*** velto_checkpoint: This program has now invoked a checkpoint.\n      It will resume its execution "
    "next.\n";
const std::string restarting = "*** velto_checkpoint: This program is now restarting.\n";
const std::string notRunning = " *** velto_checkpoint: VELTO is not running.  Skipping checkpoint.\n";
const std::string finalLine = "\n*** Process done executing.  Successfully exiting.\n";
const std::string restartHint = "*** Execute ./velto_restart_script.sh to restart.\n";

// Lines of the stand-in's and the sleep tracer's traces.
std::string isEnabled(int value) { return "velto_is_enabled() = " + std::to_string(value) + "\n"; }
std::string generation(int value) { return "velto_get_generation() = " + std::to_string(value) + "\n"; }
std::string checkpoint(int value) { return "velto_checkpoint() = " + std::to_string(value) + "\n"; }
const std::string sleptOneSecond = "sleep(1)\n";

std::string helperPath(const char* name) { return helperBinary(name).string(); }

// The interface the client finds in its process: nothing, a partial one, or the stand-in
// with a script. The sleep tracer is always preloaded.
Options withInterface(const char* library, std::map<std::string, std::optional<std::string>> script = {}) {
  Options options;
  std::string preload = helperPath("ckpt-sleep-trace.so");
  if (library) preload = helperPath(library) + ":" + preload;
  options.env = std::move(script);
  options.env["LD_PRELOAD"] = preload;
  options.env["VELTO_STANDIN_TRACE"] = "1";
  return options;
}

Options standin(std::map<std::string, std::optional<std::string>> script) {
  return withInterface("interface-standin.so", std::move(script));
}

// The program runs on its own; the library's main is called by ckpt-host, which finds the
// library on the loader's search path.
struct Client {
  const char* name;
  bool library;
  std::string banner;
};

void PrintTo(const Client& client, std::ostream* out) { *out << client.name; }

const Client kClients[] = {{"ckpt_request", false, programBanner}, {"libckpt_request", true, libraryBanner}};

Guest startClient(const Client& client, Options options, const char* calls = "1") {
  if (!client.library) return Guest::start("ckpt-request", std::move(options));
  options.args = {calls};
  options.env["LD_LIBRARY_PATH"] = guestDir().string();
  return Guest::start(helperPath("ckpt-host"), std::move(options));
}

// One answer of the interface, and what the client writes after its banner and calls.
struct RequestCase {
  const char* name;
  Options interface;
  std::string afterBanner;
  std::string calls;  // standard error: the interface calls and sleeps
};

void PrintTo(const RequestCase& request, std::ostream* out) { *out << request.name; }

std::vector<RequestCase> requestCases() {
  const std::string absent = notLaunched + notRunning + finalLine;
  return {
      {"InterfaceAbsent", withInterface(nullptr), absent, ""},
      // A partial interface counts as absent: none of its functions is called.
      {"WithoutIsEnabled", withInterface("ckpt-without-is-enabled.so"), absent, ""},
      {"WithoutGetGeneration", withInterface("ckpt-without-get-generation.so"), absent, ""},
      {"WithoutCheckpoint", withInterface("ckpt-without-checkpoint.so"), absent, ""},
      // Result 1: the generation is read once before the request, and polled after it
      // at once, then once a second until it moves.
      {"TakenAtOnce", standin({{"VELTO_STANDIN_RESULT", "1"}}), taken + finalLine + restartHint,
       isEnabled(1) + generation(1) + checkpoint(1) + generation(2)},
      {"TakenAfterTwoSeconds", standin({{"VELTO_STANDIN_UNCHANGED_READS", "2"}}),
       taken + finalLine + restartHint,
       isEnabled(1) + generation(1) + checkpoint(1) + generation(1) + sleptOneSecond + generation(1) +
           sleptOneSecond + generation(2)},
      // Only a change counts, not its direction.
      {"TakenAsTheGenerationWraps", standin({{"VELTO_STANDIN_GENERATION", "2147483647"}}),
       taken + finalLine + restartHint,
       isEnabled(1) + generation(2147483647) + checkpoint(1) + generation(-2147483647 - 1)},
      // The generation is read before the request even when the enabled flag is 0, so the
      // wait has a value to compare with.
      {"TakenThoughNotEnabled", standin({{"VELTO_STANDIN_ENABLED", "0"}}),
       notLaunched + taken + finalLine + restartHint,
       isEnabled(0) + generation(1) + checkpoint(1) + generation(2)},
      {"Restarting", standin({{"VELTO_STANDIN_RESULT", "2"}}), restarting + finalLine,
       isEnabled(1) + generation(1) + checkpoint(2)},
      {"NotRunning", standin({{"VELTO_STANDIN_RESULT", "3"}}), notRunning + finalLine,
       isEnabled(1) + generation(1) + checkpoint(3)},
      {"NotRunningNotEnabled", standin({{"VELTO_STANDIN_ENABLED", "0"}, {"VELTO_STANDIN_RESULT", "3"}}),
       notLaunched + notRunning + finalLine, isEnabled(0) + generation(1) + checkpoint(3)},
      // Other results: the final line alone; any non-zero flag counts as enabled.
      {"ResultZero", standin({{"VELTO_STANDIN_RESULT", "0"}}), finalLine,
       isEnabled(1) + generation(1) + checkpoint(0)},
      {"ResultFour", standin({{"VELTO_STANDIN_ENABLED", "-7"}, {"VELTO_STANDIN_RESULT", "4"}}), finalLine,
       isEnabled(-7) + generation(1) + checkpoint(4)},
      {"ResultNegativeNotEnabled", standin({{"VELTO_STANDIN_ENABLED", "0"}, {"VELTO_STANDIN_RESULT", "-1"}}),
       notLaunched + finalLine, isEnabled(0) + generation(1) + checkpoint(-1)},
  };
}

class Request : public GuestTestWithParam<std::tuple<Client, RequestCase>> {};

TEST_P(Request, WritesTheReportForTheAnswer) {
  const auto& [client, request] = GetParam();
  auto& guest = watch(startClient(client, request.interface));
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(0), request.calls));
  EXPECT_EQ(guest.output(), client.banner + request.afterBanner);
}

INSTANTIATE_TEST_SUITE_P(Answers, Request,
                         testing::Combine(testing::ValuesIn(kClients), testing::ValuesIn(requestCases())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

class EitherClient : public GuestTestWithParam<Client> {};

// When the generation never moves, the client polls once a second without end. On a
// pipe nothing has left its output buffer meanwhile: not even the banner was flushed
// before the request.
TEST_P(EitherClient, WaitsWithoutEndWhileTheGenerationStays) {
  auto& guest = watch(startClient(GetParam(), standin({{"VELTO_STANDIN_UNCHANGED_READS", "-1"}})));
  const std::string polling = generation(1) + sleptOneSecond;
  const std::string calls = isEnabled(1) + generation(1) + checkpoint(1) + polling + polling + generation(1);
  ASSERT_TRUE(guest.waitForErrors(calls, 10s));
  EXPECT_EQ(guest.errors().substr(0, calls.size()), calls);
  EXPECT_FALSE(guest.exitStatus());
  EXPECT_EQ(guest.output(), "");
}

// On a terminal every line leaves at once, so the banner shows its place among the
// interface calls: after velto_is_enabled in the program, before it in the library.
TEST_P(EitherClient, WritesTheBannerInItsPlace) {
  const Client& client = GetParam();
  Options options = standin({{"VELTO_STANDIN_ENABLED", "0"}, {"VELTO_STANDIN_RESULT", "3"}});
  options.output = Output::Terminal;
  options.errors = Errors::SameAsOutput;
  auto& guest = watch(startClient(client, std::move(options)));
  ASSERT_TRUE(guest.waitForExit(10s));
  guest.readFor(50ms);
  std::string expected = client.library ? client.banner + isEnabled(0) : isEnabled(0) + client.banner;
  expected += notLaunched + generation(1) + checkpoint(3) + notRunning + finalLine;
  std::string onTerminal;
  for (char c : expected) onTerminal += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(guest.output(), onTerminal);
}

INSTANTIATE_TEST_SUITE_P(Clients, EitherClient, testing::ValuesIn(kClients),
                         [](const auto& info) { return std::string(info.param.name); });

using LibckptRequest = GuestTest;

// libckpt-request's main run twice in one process: the whole flow twice, each time with a
// fresh request and a fresh saved generation.
TEST_F(LibckptRequest, RunsTheWholeFlowOnEveryCall) {
  const std::string once = libraryBanner + taken + finalLine + restartHint;
  auto& guest = watch(startClient(kClients[1], standin({}), "2"));
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(0),
                         isEnabled(1) + generation(1) + checkpoint(1) + generation(2) + isEnabled(1) +
                             generation(2) + checkpoint(1) + generation(3)));
  EXPECT_EQ(guest.output(), once + once);
}

TEST_F(LibckptRequest, LoadingAloneDoesNothing) {
  auto& guest = watch(startClient(kClients[1], standin({}), "0"));
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(0), ""));
  EXPECT_EQ(guest.output(), "");
}

// ckpt-host's command line and exit status, for any library exporting main.
struct HostCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string errors;  // standard error, or its start
};

void PrintTo(const HostCase& host, std::ostream* out) { *out << host.name; }

std::vector<HostCase> hostCases() {
  const std::string counter = helperPath("ckpt-main-counter.so");
  const std::string noMain = helperPath("ckpt-sleep-trace.so");
  const std::string badCount =
      "ckpt-host: COUNT must be a whole number from 0\nusage: ckpt-host [COUNT [LIBRARY]]\n";
  return {
      {"LastOfThreeCalls", {"3", counter}, 3, ""},
      {"NoCall", {"0", counter}, 0, ""},
      {"CountNotANumber", {"x"}, 2, badCount},
      {"CountNegative", {"-1"}, 2, badCount},
      {"CountEmpty", {""}, 2, badCount},
      {"TooManyArguments", {"1", "a", "b"}, 2, "ckpt-host: too many arguments\n"},
      {"LibraryMissing", {"1", "/nonexistent/lib.so"}, 127, "ckpt-host: cannot load /nonexistent/lib.so: "},
      {"LibraryWithoutMain", {"1", noMain}, 127, "ckpt-host: " + noMain + " exports no main\n"},
  };
}

class Host : public GuestTestWithParam<HostCase> {};

TEST_P(Host, ReportsItsOwnFailuresAndPassesOnTheLastResult) {
  const HostCase& host = GetParam();
  auto& guest = start(helperPath("ckpt-host"), {.args = host.args});
  // Failures are compared up to the end of the expected text (the loader's own words
  // and the rest of the usage follow); a success writes nothing at all.
  const testing::Matcher<const std::string&> errors =
      host.errors.empty() ? testing::Matcher<const std::string&>(testing::IsEmpty())
                          : testing::StartsWith(host.errors);
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(host.status), errors));
  EXPECT_EQ(guest.output(), "");
}

INSTANTIATE_TEST_SUITE_P(CommandLines, Host, testing::ValuesIn(hostCases()),
                         [](const auto& info) { return std::string(info.param.name); });

using InterfaceStandin = GuestTest;

// A mistyped script stops the process instead of passing for an answer.
TEST_F(InterfaceStandin, RefusesAValueThatIsNotANumber) {
  auto& guest = start("ckpt-request", standin({{"VELTO_STANDIN_RESULT", "one"}}));
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(125),
                         isEnabled(1) + generation(1) +
                             "interface-standin: VELTO_STANDIN_RESULT=one is not a whole number from "
                             "-2147483648 to 2147483647\n"));
}

}  // namespace
