#include "guest_test.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "procfs.hpp"

namespace suite::test {

Guest& GuestTest::start(const std::string& program, Options options) {
  return watch(Guest::start(program, std::move(options)));
}

Guest& GuestTest::watch(Guest guest) { return guests_.emplace_back(std::move(guest)); }

void GuestTest::TearDown() {
  if (HasFailure()) {
    for (Guest& guest : guests_) {
      // Whatever has arrived by now belongs in the transcript.
      guest.output();
      guest.errors();
      std::printf("%s", guest.transcript().c_str());
    }
    std::fflush(stdout);
  }
  for (Guest& guest : guests_) guest.kill();
}

Options fastSleep(Options options, long microseconds) {
  options.env["LD_PRELOAD"] = helperBinary("fast-sleep.so").string();
  options.env["FAST_SLEEP_US"] = std::to_string(microseconds);
  return options;
}

::testing::AssertionResult endsAtOnce(Guest& guest, const ExitStatus& status,
                                      const ::testing::Matcher<const std::string&>& errors,
                                      Duration timeout) {
  auto ended = guest.waitForExit(timeout);
  if (!ended) {
    return ::testing::AssertionFailure()
           << guest.program() << " is still running after " << timeout.count() << " ms";
  }
  // The last of the report may arrive after the exit: wait for it, and a moment for
  // anything written after it.
  guest.waitUntil([&] { return errors.Matches(guest.errors()); }, 2s);
  guest.readFor(50ms);
  ::testing::StringMatchResultListener why;
  const bool reported = errors.MatchAndExplain(guest.errors(), &why);
  if (*ended == status && reported) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  if (*ended != status)
    failure << guest.program() << " " << ended->describe() << ", not " << status.describe();
  if (*ended != status && !reported) failure << "; ";
  if (!reported) {
    failure << "standard error " << ::testing::PrintToString(guest.errors())
            << (why.str().empty() ? "" : " (" + why.str() + ")")
            << ", expected: " << ::testing::DescribeMatcher<const std::string&>(errors);
  }
  return failure;
}

Writes writesOf(pid_t pid) {
  Writes w;
  auto text = proc::readText("/proc/" + std::to_string(pid) + "/io");
  if (!text) return w;
  std::sscanf(text->c_str() + text->find("wchar:"), "wchar: %ld", &w.bytes);
  std::sscanf(text->c_str() + text->find("syscw:"), "syscw: %ld", &w.calls);
  return w;
}

uid_t spareUid() {
  // 100 ids for each process from 1,000,000,000 on, picked by its pid: no two processes
  // alive at the same time share a pid, and pids stay below 2^22, so every id stays
  // below 2^31 and far from the system's own users.
  constexpr uid_t kBase = 1'000'000'000;
  constexpr unsigned kPerProcess = 100;
  static std::atomic<unsigned> handedOut{0};
  const unsigned n = handedOut++;
  if (n >= kPerProcess) throw std::logic_error("spareUid: more than 100 user ids asked for in one process");
  return kBase + static_cast<uid_t>(getpid()) * kPerProcess + n;
}

namespace {

void giveTo(const std::filesystem::path& path, uid_t user) {
  if (lchown(path.c_str(), user, user) != 0)
    throw std::system_error(errno, std::generic_category(), "chown " + path.string());
}

// Copies every file of `from` into `to` (made here), all given to `user`. The
// deliverables and helpers lie flat in their directories, so one level is all there is.
void copyFor(const std::filesystem::path& from, const std::filesystem::path& to, uid_t user) {
  std::filesystem::create_directory(to);
  giveTo(to, user);
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    const auto copy = to / entry.path().filename();
    std::filesystem::copy_file(entry.path(), copy);
    giveTo(copy, user);
  }
}

}  // namespace

SpareUser::SpareUser() : id_(spareUid()), dir_(makeOwnedTempDir("spare-user")), home_(dir_.path() / "home") {
  // The user passes through the owned directory to its home, which is its alone. Should
  // a step throw, the owned directory goes with all made in it.
  if (chmod(dir_.path().c_str(), 0711) != 0 || mkdir(home_.c_str(), 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "make " + home_.string());
  giveTo(home_, id_);
  copyFor(suite::guestDir(), guestDir(), id_);
  copyFor(suite::helperDir(), helperDir(), id_);
}

}  // namespace suite::test
