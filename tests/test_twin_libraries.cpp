// The twin libraries, loaded at run time by a loader that calls them by handle: each
// fnc bumps only its own cell and wraps in two's complement, the global scope holds at
// most one fnc, loading and unloading are silent, and print_constructor announces its
// library through the shell, straight to the inherited descriptor, then pauses.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "guest.hpp"
#include "guest_test.hpp"

namespace {

using namespace suite;
using namespace suite::test;

struct Pair {
  const char* name;
  const char* a;
  const char* b;
};

const Pair kCellPair{"libcell", "libcell-a.so", "libcell-b.so"};
const Pair kCtorPair{"libctor", "libctor-a.so", "libctor-b.so"};

// Runs the loader over `pair` with the given steps (see tests/helpers/twins-loader.cpp),
// from the build or from a spare user's copies of it.
Guest runLoader(const Pair& pair, const std::vector<std::string>& steps, Options options = {},
                const SpareUser* user = nullptr) {
  auto guest = [&](const char* name) { return user ? user->guest(name) : suiteBinary(name).string(); };
  options.args = {guest(pair.a), guest(pair.b)};
  options.args.insert(options.args.end(), steps.begin(), steps.end());
  return Guest::start(user ? user->helper("twins-loader") : helperBinary("twins-loader").string(),
                      std::move(options));
}

// Both pairs carry the same fnc; these cases run on each.
struct CellCase {
  const char* name;
  std::vector<std::string> steps;
  const char* expected;
};

const CellCase kCellCases[] = {
    {"EachCallBumpsOnlyItsOwnCell",
     {"local:a", "local:b", "fnc:a", "cells", "fnc:b", "cells", "fnc:a", "fnc:a", "cells"},
     "a: 1\ncells: 1 0\nb: 1\ncells: 1 1\na: 2\na: 3\ncells: 3 1\n"},
    {"WrapsFromTheLargestValueToTheSmallest",
     {"set:0=2147483647", "set:1=2147483647", "local:a", "local:b", "fnc:a", "cells", "fnc:b", "cells",
      "fnc:a"},
     "a: -2147483648\ncells: -2147483648 2147483647\nb: -2147483648\ncells: -2147483648 -2147483648\n"
     "a: -2147483647\n"},
    {"CarriesOnFromWhatTheArrayHolds",
     {"set:0=-1", "set:1=41", "local:a", "local:b", "fnc:a", "fnc:b", "unload:a", "local:a", "fnc:a",
      "cells"},
     "a: 0\nb: 42\na: 1\ncells: 1 42\n"},
    {"LocalLoadsLeaveTheGlobalScopeWithoutFnc",
     {"local:a", "local:b", "fnc:any", "cells"},
     "any: none\ncells: 0 0\n"},
    {"GlobalLoadsShowOnlyTheFirstFnc",
     {"global:a", "global:b", "fnc:any", "cells", "fnc:b", "cells"},
     "any is a: 1\ncells: 1 0\nb: 1\ncells: 1 1\n"},
    {"GlobalLoadsInTheOtherOrderShowOnlyTheOtherFnc",
     {"global:b", "global:a", "fnc:any", "cells"},
     "any is b: 1\ncells: 0 1\n"},
    {"LoadingAndUnloadingPrintNothingAndLeaveTheArray",
     {"set:0=5", "set:1=6", "local:a", "global:b", "unload:b", "unload:a", "local:b", "unload:b", "cells"},
     "cells: 5 6\n"},
};

void PrintTo(const CellCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(const Pair& p, std::ostream* out) { *out << p.name; }

class TwinCells : public GuestTestWithParam<std::tuple<Pair, CellCase>> {};

// The loader also checks, at its end, that no cell around the two was touched: it reports
// a changed guard on stderr with status 3.
TEST_P(TwinCells, CallsReachTheirOwnLibrary) {
  const auto& [pair, c] = GetParam();
  auto& guest = watch(runLoader(pair, c.steps));
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(0), ""));
  EXPECT_EQ(guest.output(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, TwinCells, testing::Combine(testing::Values(kCellPair, kCtorPair), testing::ValuesIn(kCellCases)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// print_constructor: each case's whole output, on a pipe, where the loader's own stdout
// is fully buffered and goes out only when flushed or at exit, while the shell's line goes
// straight to the shared descriptor.
struct CtorCase {
  const char* name;
  std::vector<std::string> steps;
  const char* expectedOutput;
  const char* expectedErrors;
  // Run where the loader can start no process at all: as an unprivileged user of its own
  // (root ignores RLIMIT_NPROC) allowed one process, the loader itself, which runs the
  // user's copies of the loader and the libraries.
  bool noNewProcesses = false;
};

const CtorCase kCtorCases[] = {
    {"FirstTwinPrintsLib3",
     {"local:a", "ctor:a"},
     "    In LIB3::print_constructor\na returned 0 after at least 1 s\n",
     ""},
    {"SecondTwinPrintsLib4",
     {"local:b", "ctor:b"},
     "    In LIB4::print_constructor\nb returned 0 after at least 1 s\n",
     ""},
    {"EachTwinAnswersForItself",
     {"local:a", "local:b", "ctor:b", "ctor:a"},
     "    In LIB4::print_constructor\n    In LIB3::print_constructor\n"
     "b returned 0 after at least 1 s\na returned 0 after at least 1 s\n",
     ""},
    {"ShellLineOvertakesUnflushedText",
     {"local:a", "text:before", "ctor:a"},
     "    In LIB3::print_constructor\nbefore\na returned 0 after at least 1 s\n",
     ""},
    {"FlushedTextStaysAhead",
     {"local:a", "text:before", "flush", "ctor:a"},
     "before\n    In LIB3::print_constructor\na returned 0 after at least 1 s\n",
     ""},
    // With SIGCHLD ignored the kernel reaps the shell itself, so system cannot collect its
    // status and returns -1: the failure is reported, and the call still pauses and
    // returns 0.
    {"StatusThatCannotBeCollectedIsReported",
     {"ignore-sigchld", "local:b", "ctor:b"},
     "    In LIB4::print_constructor\nb returned 0 after at least 1 s\n",
     "system failed.: No child processes\n"},
    // The shell cannot be started: system gives a failure status, which is ignored. The
    // line is missing, nothing is reported, and the call still pauses and returns 0.
    {"ShellThatCannotStartIsIgnored", {"local:a", "ctor:a"}, "a returned 0 after at least 1 s\n", "", true},
};

void PrintTo(const CtorCase& c, std::ostream* out) { *out << c.name; }

class PrintConstructor : public GuestTestWithParam<CtorCase> {};

TEST_P(PrintConstructor, AnnouncesItsLibraryThroughTheShell) {
  const CtorCase& c = GetParam();
  Options options;
  std::optional<SpareUser> user;
  if (c.noNewProcesses) {
    user.emplace();
    options.uid = user->id();
    options.gid = user->id();
    options.limits = {{RLIMIT_NPROC, 1}};
  }
  auto& guest = watch(runLoader(kCtorPair, c.steps, std::move(options), user ? &*user : nullptr));
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(0), c.expectedErrors, 15s));
  EXPECT_EQ(guest.output(), c.expectedOutput);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrintConstructor, testing::ValuesIn(kCtorCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
