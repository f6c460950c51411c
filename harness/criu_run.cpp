// Running one criu command: its command line noted in the image directory
// (noteCriuCommand), the run within its time limit, killed once its log stops growing
// or the run is interrupted, what criu left in /tmp removed after it, and its result
// with the reason of a failure read from the log (the lines criu writes here without any
// fault left out, as in Criu::logTail). Every dump, pre-dump and restore is run through
// criu_detail::runCriu.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "criu_detail.hpp"
#include "spawn.hpp"

namespace suite {

namespace {

// Whether a line of a criu log is one criu writes here without any fault, and goes on:
// never the reason for a failure. Every reason taken from a criu log leaves these out.
bool harmless(const std::string& line) {
  // Raising RLIMIT_NOFILE needs CAP_SYS_RESOURCE, which the driver need not have.
  return line.find("Can't setup RLIMIT_NOFILE") != std::string::npos;
}

// The size of the file at `path`, 0 while there is none.
std::uintmax_t sizeOf(const std::filesystem::path& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

}  // namespace

namespace criu_detail {

// The error lines of a criu log.
std::string errorLines(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string line;
  std::string errors;
  while (std::getline(in, line)) {
    if (line.find("Error") != std::string::npos && !harmless(line)) errors += line + "\n";
  }
  return errors;
}

}  // namespace criu_detail

std::string noteTime() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  char when[32] = "";
  if (gmtime_r(&seconds, &utc)) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%s.%03dZ", when, static_cast<int>(ms));
  return stamp;
}

namespace {

// `text` as one word for /bin/sh, quoted only where it needs to be.
std::string noteWord(const std::string& text) {
  bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || std::strchr("_@%+=:,./-", c);
  });
  return plain ? text : shellWord(text);
}

}  // namespace

void noteCriuCommand(const std::filesystem::path& dir, const std::vector<std::string>& env,
                     const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& setting : env) {
    // NAME=value, its value quoted where it needs to be.
    auto equals = setting.find('=');
    line +=
        (equals == std::string::npos ? noteWord(setting)
                                     : setting.substr(0, equals + 1) + noteWord(setting.substr(equals + 1))) +
        " ";
  }
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += noteWord(argv[i]);
  }
  std::ofstream(dir / kCriuCommandsFile, std::ios::app) << "# " << noteTime() << "\n" << line << "\n";
}

namespace {

// Runs `options` (its interrupt replaced) while another thread watches `log`: once it
// has not grown for limits.stall the run is killed and `stalled` set. The run stays in
// this thread, whose end a restored tree's parent-death signal would follow.
SpawnResult spawnWatchingLog(SpawnOptions options, const CriuLimits& limits, const std::filesystem::path& log,
                             bool& stalled) {
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  options.interrupt = &stop;
  auto watch = std::async(std::launch::async, [&] {
    auto size = sizeOf(log);
    auto grew = std::chrono::steady_clock::now();
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto now = std::chrono::steady_clock::now();
      if (auto grown = sizeOf(log); grown != size) {
        size = grown;
        grew = now;
      }
      if (limits.interrupt && *limits.interrupt) stop = true;
      if (now - grew >= limits.stall && !stop) {
        stalled = true;
        stop = true;
      }
    }
  });
  auto run = spawn(options);
  done = true;
  watch.get();
  return run;
}

// Removes what this criu run left of its own directories in /tmp. criu makes them there
// by a fixed name whatever TMPDIR says (/tmp/.criu.mntns.XXXXXX, where a restore builds
// the guest's mounts), and removes them itself, unless it is killed first (its run limit,
// a stalled log, an interrupt) or fails on the way. Only the directories its own log
// names are taken, once it has ended: those of other criu runs on the machine, which
// may still be in use, are none of this run's. A directory that is a mount here is left.
void removeWhatCriuLeft(const std::filesystem::path& log) {
  static const std::regex made(R"(/tmp/\.criu\.[a-z_]+\.[A-Za-z0-9]{6}\b)");
  std::ifstream in(log);
  std::vector<std::string> named;
  for (std::string line; std::getline(in, line);) {
    if (line.find("/tmp/.criu.") == std::string::npos) continue;
    for (std::sregex_iterator at(line.begin(), line.end(), made), end; at != end; ++at) {
      if (std::find(named.begin(), named.end(), at->str()) == named.end()) named.push_back(at->str());
    }
  }
  struct stat tmp {};
  if (named.empty() || stat("/tmp", &tmp) != 0) return;
  for (const auto& dir : named) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != tmp.st_dev) continue;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

}  // namespace

namespace criu_detail {

Criu::Result runCriu(const std::string& criu, const std::vector<std::string>& env, const std::string& mode,
                     std::vector<std::string> args, std::vector<int> keep, const CriuLimits& limits,
                     const std::filesystem::path& log) {
  args.insert(args.begin(), {criu, mode});
  args.push_back("-v4");
  noteCriuCommand(log.parent_path(), env, args);
  SpawnOptions options{.argv = std::move(args),
                       .setEnv = env,
                       .keep = std::move(keep),
                       .timeout = limits.run,
                       .interrupt = limits.interrupt};
  Criu::Result result;
  auto run =
      limits.stall > Duration{0} ? spawnWatchingLog(options, limits, log, result.stalled) : spawn(options);
  removeWhatCriuLeft(log);
  result.took = run.took;
  result.ok = run.succeeded();
  if (run.launchError) {
    result.error = run.launchError->text;
  } else if (run.timedOut) {
    result.error = "criu " + mode + " did not return within " + seconds(limits.run);
  } else if (result.stalled) {
    result.error = "criu " + mode + " stalled: its log did not grow for " + seconds(limits.stall);
  } else if (run.interrupted) {
    result.error = "criu " + mode + " was interrupted";
  } else if (!result.ok) {
    result.error = errorLines(log);
    if (result.error.empty()) {
      // A criu that fails before its log is open says why on its standard error.
      while (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
      result.error = "criu " + run.status.describe() + " and wrote no error to its log" +
                     (run.output.empty() ? "" : ": " + run.output);
    }
  }
  // A dump's statistics come on its standard output: "Memory pages written: 30 (0x1e)".
  static const std::string written = "Memory pages written: ";
  if (auto at = run.output.find(written); result.ok && at != std::string::npos)
    result.pagesWritten = std::strtol(run.output.c_str() + at + written.size(), nullptr, 10);
  return result;
}

}  // namespace criu_detail

std::string Criu::logTail(const std::filesystem::path& log, std::size_t lines) {
  std::ifstream in(log);
  std::vector<std::string> last;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || harmless(line)) continue;
    last.push_back(std::move(line));
    if (last.size() > lines) last.erase(last.begin());
  }
  std::string text;
  for (const auto& line : last) text += (text.empty() ? "" : "\n") + line;
  return text;
}

}  // namespace suite
