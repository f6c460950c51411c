// What the harness and guest-init (pid 1 of every guest's namespace) say to each other:
// the descriptors guest-init is started with, the records it writes on them and its
// argument list. The harness builds the arguments with InitPlan::toArgs(); guest-init
// reads them in place with InitPlanView::parse(), which allocates nothing, so that
// guest-init stays a small program of its own (it links nothing but the C library).
//
// The argument list:
//
//   guest-init WORKDIR TERMINAL UID GID NLIMITS LIMITS... NARGS PROGRAM ARGV0 ARGS... ""
//
// TERMINAL "1" makes standard output the guest's controlling terminal; UID and GID are
// numbers or "-"; each limit is RESOURCE=VALUE; NARGS counts ARGV0 and ARGS; the empty
// word after them ends the guest's argument vector and the list. The guest's environment
// comes on a descriptor of its own (kEnvironmentFd), "NAME=value" each ended by a NUL
// (InitPlan::environmentBlock()): an argument list is there for every user to read, an
// environment only for its owner. guest-init itself runs with an empty environment, so
// that nothing meant for the guest, such as LD_PRELOAD or LD_DEBUG, acts on it.
#pragma once

#include <limits.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../fd.hpp"

namespace suite::init {

// The guest's standard streams are on descriptors 0-2.
constexpr int kReportFd = 3;       // Report records, for as long as the init lives
constexpr int kStartErrorFd = 4;   // one StartError, or closed without a word once the guest runs
constexpr int kEnvironmentFd = 5;  // the guest's environment, read once at the start
constexpr int kFirstFreeFd = 6;

enum class Kind : std::int32_t {
  Started = 0,      // Report: the guest's main process was forked
  Reaped = 1,       // Report: a process of the namespace ended and was reaped
  SetupFailed = 2,  // StartError: preparing the init's namespaces or descriptors failed
  StartFailed = 3,  // StartError: guest-init could not start the guest
};

// On kReportFd: first Started for the main process, then Reaped for every process the
// init reaps, the main process included.
struct Report {
  Kind kind;
  std::int32_t pid;     // inside the guest's namespace
  std::int32_t status;  // Reaped: the wait status
};

// On kStartErrorFd, at most once: the step that failed and its errno value.
struct StartError {
  Kind kind;
  std::int32_t error;
  char what[120];  // "mount /proc", "chdir /some/dir"; NUL-terminated, cut to fit

  // Built without allocating: a cloned child of a multi-threaded process may send it.
  static StartError of(Kind kind, int error, const char* step, const char* subject = nullptr) {
    StartError e{};
    e.kind = kind;
    e.error = error;
    std::size_t at = 0;
    auto append = [&](const char* text) {
      while (*text != '\0' && at + 1 < sizeof e.what) e.what[at++] = *text++;
    };
    append(step);
    if (subject != nullptr) {
      append(" ");
      append(subject);
    }
    return e;
  }
  std::string describe() const { return std::string(what, strnlen(what, sizeof what)); }
};

// A pipe takes writes up to PIPE_BUF whole: a reader gets each record in one piece, as
// suite::writeAll writes it.
static_assert(sizeof(Report) <= PIPE_BUF && sizeof(StartError) <= PIPE_BUF);

struct Limit {
  int resource;
  rlim_t value;  // soft and hard
};

// The guest as the harness asks guest-init to start it.
struct InitPlan {
  std::string workdir;
  bool terminal = false;
  bool stopBeforeExec = false;  // the guest waits for SIGUSR1 just before its exec
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::vector<Limit> limits;
  std::string program;
  std::vector<std::string> argv;  // argv[0] first; never empty
  std::vector<std::string> env;   // "NAME=value" each

  // The argument list, "guest-init" first.
  std::vector<std::string> toArgs() const {
    std::vector<std::string> a = {"guest-init",
                                  workdir,
                                  terminal ? "1" : "0",
                                  stopBeforeExec ? "1" : "0",
                                  uid ? std::to_string(*uid) : "-",
                                  gid ? std::to_string(*gid) : "-",
                                  std::to_string(limits.size())};
    for (const Limit& limit : limits) {
      a.push_back(std::to_string(limit.resource) + "=" + std::to_string(limit.value));
    }
    a.push_back(std::to_string(argv.size()));
    a.push_back(program);
    a.insert(a.end(), argv.begin(), argv.end());
    a.emplace_back();
    return a;
  }

  // What kEnvironmentFd holds: every entry of `env` followed by a NUL.
  std::string environmentBlock() const {
    std::string block;
    for (const std::string& entry : env) {
      block += entry;
      block += '\0';
    }
    return block;
  }
};

// The same plan as guest-init reads it, pointing into its own argument vector.
struct InitPlanView {
  const char* workdir = nullptr;
  bool terminal = false;
  bool stopBeforeExec = false;
  bool setUid = false;
  uid_t uid = 0;
  bool setGid = false;
  gid_t gid = 0;
  int limitCount = 0;
  Limit limits[RLIM_NLIMITS] = {};
  const char* program = nullptr;
  char** argv = nullptr;  // null-terminated: parse() puts the null on the empty word

  // Reads `argv` (argc words and a null, as main gets them); false when it is not an
  // argument list toArgs() makes.
  static bool parse(int argc, char** argv, InitPlanView& into) {
    InitPlanView plan;
    if (argc < 7) return false;
    plan.workdir = argv[1];
    if (!flag(argv[2], plan.terminal) || !flag(argv[3], plan.stopBeforeExec)) return false;
    unsigned long long id = 0;
    if (!optionalId(argv[4], plan.setUid, id)) return false;
    plan.uid = static_cast<uid_t>(id);
    if (!optionalId(argv[5], plan.setGid, id)) return false;
    plan.gid = static_cast<gid_t>(id);
    unsigned long long count = 0;
    if (!number(argv[6], count) || count > RLIM_NLIMITS) return false;
    plan.limitCount = static_cast<int>(count);
    int at = 7;
    for (int i = 0; i < plan.limitCount; ++i, ++at) {
      if (at >= argc || !limit(argv[at], plan.limits[i])) return false;
    }
    unsigned long long nargs = 0;
    if (at >= argc || !number(argv[at], nargs) || nargs < 1 || nargs > static_cast<unsigned>(argc)) {
      return false;
    }
    int end = at + 2 + static_cast<int>(nargs);  // the empty word, the last one
    if (end != argc - 1 || argv[end][0] != '\0') return false;
    plan.program = argv[at + 1];
    plan.argv = argv + at + 2;
    argv[end] = nullptr;
    into = plan;
    return true;
  }

 private:
  static bool flag(const char* text, bool& value) {
    if (std::strcmp(text, "0") != 0 && std::strcmp(text, "1") != 0) return false;
    value = text[0] == '1';
    return true;
  }
  static bool number(const char* text, unsigned long long& value) {
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
  }
  static bool optionalId(const char* text, bool& given, unsigned long long& id) {
    given = std::strcmp(text, "-") != 0;
    id = 0;
    return !given || number(text, id);
  }
  static bool limit(const char* text, Limit& into) {
    const char* eq = std::strchr(text, '=');
    if (eq == nullptr || eq == text) return false;
    unsigned long long resource = 0;
    for (const char* p = text; p < eq; ++p) {
      if (*p < '0' || *p > '9') return false;
      resource = resource * 10 + static_cast<unsigned>(*p - '0');
      if (resource >= RLIM_NLIMITS) return false;
    }
    unsigned long long value = 0;
    if (!number(eq + 1, value)) return false;
    into = {static_cast<int>(resource), static_cast<rlim_t>(value)};
    return true;
  }
};

}  // namespace suite::init
