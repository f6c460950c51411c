// mapped-counter: the reader's rising values through the shared word, in real time (the
// writer's 2-second and the reader's 1-second pace decide what is printed), the start-up
// line left in the stream buffer at the fork, the unlinked file and its two mappings, the
// reader's rule of printing only what exceeds its last value, and the failures to make
// the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "guest.hpp"
#include "guest_test.hpp"
#include "owned_dir.hpp"
#include "procfs.hpp"

namespace {

using namespace suite;
using namespace suite::test;

const std::regex kStartLine(
    "^creating temporary file in local directory: (velto-shared-memory\\.[A-Za-z0-9]{6})\r?\n");

// The generated file name from the start-up line, or "".
std::string fileName(const std::string& output) {
  std::smatch match;
  return std::regex_search(output, match, kStartLine) ? match[1].str() : "";
}

// The values the reader printed, after the start-up line.
std::vector<long> values(const std::string& output) {
  std::smatch match;
  std::vector<long> found;
  if (!std::regex_search(output, match, kStartLine)) return found;
  std::istringstream rest(match.suffix().str());
  for (long value; rest >> value;) found.push_back(value);
  return found;
}

struct Channel {
  const char* name;
  Output output;
  const char* newline;
};
void PrintTo(const Channel& c, std::ostream* out) { *out << c.name; }

class MappedCounterOutput : public GuestTestWithParam<Channel> {};

// On a pipe or a file the start-up line is still buffered at the fork: the reader writes
// its copy with its first value and the writer never writes its own, so it appears once,
// as it does on a terminal, where it went out before the fork.
TEST_P(MappedCounterOutput, ReaderPrintsEachNewValueOnOneLine) {
  const Channel& channel = GetParam();
  auto& guest = start("mapped-counter", {.output = channel.output});
  ASSERT_TRUE(guest.waitForOutput("2 ", 15s));
  const std::string name = fileName(guest.output());
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(guest.output(),
            "creating temporary file in local directory: " + name + channel.newline + "0 1 2 ");
  EXPECT_EQ(guest.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Channels, MappedCounterOutput,
                         testing::Values(Channel{"Pipe", Output::Pipe, "\n"},
                                         Channel{"File", Output::File, "\n"},
                                         Channel{"Terminal", Output::Terminal, "\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The lines of /proc/PID/maps that map `name`.
std::vector<std::string> mappingsOf(pid_t pid, const std::string& name) {
  std::istringstream maps(proc::readText("/proc/" + std::to_string(pid) + "/maps").value_or(""));
  std::vector<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) != std::string::npos) found.push_back(line);
  }
  return found;
}

using MappedCounter = GuestTest;

// The file has no name left in the working directory; each process holds the inherited
// descriptor and a 4-byte shared mapping of its own, writable in the writer only, and
// the word holds the writer's latest count.
TEST_F(MappedCounter, SharesOneUnlinkedFileThroughTwoMappings) {
  auto& guest = start("mapped-counter");
  ASSERT_TRUE(guest.waitForOutput("1 ", 10s));
  const std::string name = fileName(guest.output());
  ASSERT_FALSE(name.empty());
  EXPECT_TRUE(std::filesystem::is_empty(guest.workdir())) << "the file still has its name";
  auto pids = guest.processes();
  ASSERT_EQ(pids.size(), 2u);

  const std::string target = (guest.workdir() / name).string() + " (deleted)";
  struct Role {
    const char* name;
    pid_t pid;
    const char* protection;
  };
  for (const Role& role : {Role{"writer", pids[0], "rw-s"}, Role{"reader", pids[1], "r--s"}}) {
    bool holdsDescriptor = false;
    for (auto& [fd, file] : proc::openFiles(role.pid)) holdsDescriptor |= file == target;
    EXPECT_TRUE(holdsDescriptor) << role.name << " holds no descriptor on " << target;
    auto mappings = mappingsOf(role.pid, name);
    ASSERT_EQ(mappings.size(), 1u) << role.name << " maps the file " << mappings.size() << " times";
    std::istringstream fields(mappings[0]);
    std::string range, protection, offset;
    fields >> range >> protection >> offset;
    EXPECT_EQ(protection, role.protection) << role.name << ": " << mappings[0];
    EXPECT_EQ(std::stoul(offset, nullptr, 16), 0u) << role.name << ": " << mappings[0];
  }

  // The reader's mapping, read through /proc/PID/map_files, holds the latest count.
  const std::string mapping = mappingsOf(pids[1], name)[0];
  const std::string range = mapping.substr(0, mapping.find(' '));
  std::ifstream file("/proc/" + std::to_string(pids[1]) + "/map_files/" + range, std::ios::binary);
  std::int32_t word = 0;
  ASSERT_TRUE(file.read(reinterpret_cast<char*>(&word), sizeof word)) << "cannot read the shared word";
  EXPECT_GE(word, values(guest.output()).back());
}

struct Pause {
  const char* name;
  size_t role;  // 0: the writer, 1: the reader
  bool gap;     // whether the value after the pause skips past the next count
};
void PrintTo(const Pause& p, std::ostream* out) { *out << p.name; }

class MappedCounterPause : public GuestTestWithParam<Pause> {};

// One process stopped for 5 seconds. A stopped writer leaves the word as it was, and the
// reader, seeing no greater value, prints nothing until the writer goes on with the next
// count. A stopped reader misses counts: it then prints only the current one. Either
// way the values only ever rise.
TEST_P(MappedCounterPause, PrintsOnlyValuesAboveTheLastOne) {
  const Pause& pause = GetParam();
  auto& guest = start("mapped-counter");
  ASSERT_TRUE(guest.waitForOutput("1 ", 10s));
  auto pids = guest.processes();
  ASSERT_EQ(pids.size(), 2u);
  ASSERT_EQ(kill(pids[pause.role], SIGSTOP), 0);
  guest.readFor(5s);
  const long before = values(guest.output()).back();
  ASSERT_EQ(kill(pids[pause.role], SIGCONT), 0);
  ASSERT_TRUE(guest.waitUntil([&] { return values(guest.output()).back() > before; }, 10s));

  const auto printed = values(guest.output());
  for (size_t i = 1; i < printed.size(); ++i) {
    EXPECT_LT(printed[i - 1], printed[i]) << "not rising at value " << i;
  }
  if (pause.gap) {
    EXPECT_GT(printed.back(), before + 1);
  } else {
    EXPECT_EQ(printed.back(), before + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Roles, MappedCounterPause,
                         testing::Values(Pause{"WriterStopped", 0, false}, Pause{"ReaderStopped", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The test build's writer starts at 2147483646. After 2147483647 the count wraps to
// -2147483648, which is below the last value printed: the reader prints nothing more,
// while both processes keep running.
TEST_F(MappedCounter, FallsSilentAfterTheCountWraps) {
  auto& guest = start(helperBinary("mapped-counter-near-wrap"));
  ASSERT_TRUE(guest.waitForOutput("2147483647 ", 10s));
  guest.readFor(5s);  // two more counts, both negative
  const std::string name = fileName(guest.output());
  EXPECT_EQ(guest.output(),
            "creating temporary file in local directory: " + name + "\n2147483646 2147483647 ");
  EXPECT_EQ(guest.processes().size(), 2u);
}

// A directory of root's, mode 0755, removed at the end of the test (or by the next sweep
// should it die).
struct RootDirectory {
  OwnedDir owned = makeOwnedTempDir("chan-a-unwritable");
  std::filesystem::path path = owned.path();
  RootDirectory() { chmod(path.c_str(), 0755); }
};

// The file cannot be made in a directory the guest's user may not write to, and the
// initial value cannot be written under a file-size limit of 0 (with SIGXFSZ ignored, so
// the write fails with EFBIG): each ends with a report and status 1 instead of running
// on without a shared word. The start-up line is printed only once the file exists, and
// goes out at the exit.
TEST_F(MappedCounter, ReportsAnUnwritableDirectory) {
  RootDirectory directory;
  ASSERT_FALSE(directory.path.empty());
  const SpareUser user;
  auto& guest =
      start(user.guest("mapped-counter"), {.workdir = directory.path, .uid = user.id(), .gid = user.id()});
  ASSERT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(1), "mkstemp: Permission denied\n"));
  EXPECT_EQ(guest.output(), "");
  EXPECT_EQ(guest.processes().size(), 0u);
}

TEST_F(MappedCounter, ReportsAnInitialWriteThatFails) {
  auto& guest = start(helperBinary("chan-a-ignore-sigxfsz"),
                      {.args = {suiteBinary("mapped-counter").string()}, .limits = {{RLIMIT_FSIZE, 0}}});
  ASSERT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(1), "write: File too large\n"));
  EXPECT_FALSE(fileName(guest.output()).empty());
  EXPECT_EQ(values(guest.output()), std::vector<long>{});
  EXPECT_TRUE(std::filesystem::is_empty(guest.workdir())) << "the file still has its name";
  EXPECT_EQ(guest.processes().size(), 0u);
}

}  // namespace
