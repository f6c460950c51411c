// thread-own-stack: silent for as long as it lives, every worker on the one region the
// program mapped, memory flat over many passes, and the two failures it can be driven to.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "guest.hpp"
#include "guest_test.hpp"
#include "procfs.hpp"

namespace {

using namespace suite;
using namespace suite::test;

constexpr std::uintptr_t kStackSize = 0x100000;

struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string perms;
  std::string path;  // empty for an anonymous mapping
};

std::optional<Mapping> mappingHolding(pid_t pid, std::uintptr_t address) {
  auto maps = proc::readText("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return std::nullopt;
  std::istringstream lines(*maps);
  for (std::string line; std::getline(lines, line);) {
    Mapping m;
    char perms[8] = {};
    char path[512] = {};
    unsigned long start = 0, end = 0;
    if (sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %511[^\n]", &start, &end, perms, path) < 3) continue;
    if (address < start || address >= end) continue;
    m.start = start;
    m.end = end;
    m.perms = perms;
    m.path = path;
    return m;
  }
  return std::nullopt;
}

// The user stack pointer of a thread that is not running, from the last words of
// /proc/PID/task/TID/syscall ("nr args... sp pc", or "-1 sp pc" outside a system call).
std::optional<std::uintptr_t> stackPointer(pid_t pid, pid_t tid) {
  auto text = proc::readText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  if (!text) return std::nullopt;
  std::istringstream words(*text);
  std::vector<std::string> fields;
  for (std::string w; words >> w;) fields.push_back(w);
  if (fields.size() < 3) return std::nullopt;  // "running"
  return std::stoull(fields[fields.size() - 2], nullptr, 16);
}

struct WorkerSample {
  pid_t tid;
  pid_t nsTid;  // its id inside the guest's PID namespace
  std::uintptr_t sp;
};

// Stops the whole process and, if a worker exists at that moment, reads where its stack
// pointer is; then lets the process go on. Stop signals run no handler and the stopped
// calls restart, so the guest does not notice.
std::optional<WorkerSample> sampleWorker(Guest& guest) {
  const pid_t pid = guest.pid();
  guest.signal(SIGSTOP);
  std::optional<WorkerSample> sample;
  // A worker that is already ending does not stop; it is gone a moment later.
  bool stopped = guest.waitUntil(
      [&] {
        for (pid_t tid : proc::threads(pid)) {
          auto state = proc::state(tid);
          if (state && *state != 'T') return false;
        }
        return true;
      },
      5s);
  if (stopped) {
    for (pid_t tid : proc::threads(pid)) {
      if (tid == pid) continue;
      auto sp = stackPointer(pid, tid);
      auto nspid = proc::statusField(tid, "NSpid");
      if (sp && nspid)
        sample = WorkerSample{
            tid, static_cast<pid_t>(std::stol(nspid->substr(nspid->find_last_of(" \t") + 1))), *sp};
    }
  }
  guest.signal(SIGCONT);
  return sample;
}

using ThreadOwnStack = GuestTest;

TEST_F(ThreadOwnStack, EveryWorkerRunsOnTheOneRegionItMapped) {
  // A thread on a stack of the threads library's own would sit in a region of the
  // default stack size, 8 MiB here, with a guard page below it.
  auto& guest = start("thread-own-stack", {.limits = {{RLIMIT_STACK, 8 << 20}}});
  std::set<pid_t> workers;
  std::optional<Mapping> region;
  ASSERT_TRUE(guest.waitUntil(
      [&] {
        auto sample = sampleWorker(guest);
        if (!sample || workers.count(sample->tid)) return false;
        auto m = mappingHolding(guest.pid(), sample->sp);
        EXPECT_TRUE(m) << "worker stack pointer " << std::hex << sample->sp << " is in no mapping";
        if (!m) return true;
        if (!region) region = m;
        EXPECT_EQ(m->start, region->start) << "workers run on different regions";
        workers.insert(sample->tid);
        return workers.size() >= 3;
      },
      20s))
      << "saw " << workers.size() << " workers stopped on their stack";
  ASSERT_TRUE(region);
  EXPECT_EQ(region->perms, "rw-p");
  EXPECT_EQ(region->path, "") << "the stack region is anonymous";
  // Neighbouring anonymous mappings of the same protection may merge into it.
  EXPECT_GE(region->end - region->start, kStackSize);
  EXPECT_LT(region->end - region->start, 2 * kStackSize);
  auto below = mappingHolding(guest.pid(), region->start - 1);
  EXPECT_FALSE(below && below->perms == "---p") << "a guard page lies below the stack region";
  auto mainSp = stackPointer(guest.pid(), guest.pid());
  if (mainSp) {
    EXPECT_FALSE(*mainSp >= region->start && *mainSp < region->end) << "the main thread is on the region";
  }
}

// Counts passes: each pass creates one thread, and nothing else in the guest's PID
// namespace takes an id, so the namespace ids of workers seen one after the other tell
// how many were created in between. Ids wrap from pid_max back to 300; the samples come
// often enough that fewer passes than that range go by between two of them.
class PassCounter {
 public:
  PassCounter() {
    auto text = proc::readText("/proc/sys/kernel/pid_max");
    range_ = (text ? std::stol(*text) : 32768) - 300;
  }
  void see(const WorkerSample& sample) {
    if (last_) passes_ += ((sample.nsTid - *last_) % range_ + range_) % range_;
    last_ = sample.nsTid;
  }
  long passes() const { return passes_; }

 private:
  long range_;
  long passes_ = 0;
  std::optional<pid_t> last_;
};

// A block of either thread left unfreed on every pass would add at least 32 bytes a pass,
// a quarter of a megabyte over the passes watched here.
TEST_F(ThreadOwnStack, StaysAliveSilentAndFlat) {
  auto& guest = start("thread-own-stack");
  PassCounter counter;
  auto runUntil = [&](long passes) {
    return guest.waitUntil(
        [&] {
          if (auto sample = sampleWorker(guest)) counter.see(*sample);
          if (counter.passes() >= passes) return true;
          guest.readFor(100ms);
          return false;
        },
        90s);
  };
  // The first passes touch the stack pages and the heap arenas for good.
  ASSERT_TRUE(runUntil(1000)) << counter.passes() << " passes seen";
  auto before = proc::residentKiB(guest.pid());
  const long passesBefore = counter.passes();
  ASSERT_TRUE(runUntil(passesBefore + 8000)) << counter.passes() - passesBefore << " passes seen";
  auto after = proc::residentKiB(guest.pid());
  EXPECT_EQ(guest.output(), "");
  EXPECT_EQ(guest.errors(), "");
  EXPECT_FALSE(guest.exitStatus());
  ASSERT_TRUE(before && after);
  EXPECT_LT(*after - *before, 64) << "resident memory grew from " << *before << " KiB to " << *after
                                  << " KiB over " << counter.passes() - passesBefore << " passes";
}

// RLIMIT_NPROC binds only an unprivileged user: at 1 the process itself is all it may have.
TEST_F(ThreadOwnStack, RefusedThreadCreationEndsWithOneLineAndStatus255) {
  const SpareUser user;
  auto& guest = start(user.guest("thread-own-stack"),
                      {.uid = user.id(), .gid = user.id(), .limits = {{RLIMIT_NPROC, 1}}});
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(255),
                         std::string("error creating thread: ") + strerror(EAGAIN) + "\n"));
  EXPECT_EQ(guest.output(), "");
}

// The address space a run needs before main differs with the environment, so the limit
// is found by raising it step by step: below what the loader needs, the program never
// starts; just above it, only the 1 MiB mapping cannot be made. At the very edge even the
// assertion's report cannot be allocated ("Unexpected error." and the same abort); the
// next step up must give the whole report. Each step's guest is the loop's own until it
// is the one judged: only that one is handed to the fixture, so only its transcript shows.
TEST_F(ThreadOwnStack, FailedMappingAssertsAndAborts) {
  const std::regex report(
      "^thread-own-stack: [^\n]*thread-own-stack\\.cpp:[0-9]+: int main\\(\\): "
      "Assertion `stackaddr != MAP_FAILED' failed\\.\n$");
  for (rlim_t limit = 1 << 20; limit < 32 << 20; limit += 64 << 10) {
    auto step = Guest::start("thread-own-stack", {.limits = {{RLIMIT_AS, limit}}});
    auto status = step.waitForExit(10s);
    step.kill();  // what it wrote before it ended is all read
    if (status && step.errors().find("error while loading shared libraries") != std::string::npos) continue;
    if (status && step.errors() == "Unexpected error.\n" && *status == ExitStatus::killedBy(SIGABRT))
      continue;
    auto& guest = watch(std::move(step));
    ASSERT_TRUE(status) << "still running with " << limit << " bytes of address space";
    EXPECT_TRUE(std::regex_search(guest.errors(), report))
        << "with " << limit << " bytes of address space, standard error is not the assertion's report";
    EXPECT_EQ(status->signaled() ? status->signal() : 0, SIGABRT) << status->describe();
    EXPECT_EQ(guest.output(), "");
    return;
  }
  FAIL() << "no address-space limit let the program start";
}

}  // namespace
