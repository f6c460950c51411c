#include "checkpointer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "procfs.hpp"
#include "spawn.hpp"

namespace driver {

RunContext::~RunContext() {
  for (int fd : {pidNamespace, ipcNamespace, output, errors}) {
    if (fd >= 0) close(fd);
  }
}

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

namespace {

std::string replaceAll(std::string text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

class NoCheckpointer : public Checkpointer {
 public:
  std::string name() const override { return "none"; }
  bool checkpoints() const override { return false; }
  suite::Guest launch(RunContext& run, suite::Options options) override {
    return suite::Guest::start(suite::judges::programPath(run.entry), std::move(options));
  }
  void checkpoint(RunContext&, suite::Guest&, int) override {}
  void restart(RunContext&, suite::Guest&, int) override {}
};

class CommandCheckpointer : public Checkpointer {
 public:
  explicit CommandCheckpointer(CommandTemplates templates) : t_(std::move(templates)) {}

  std::string name() const override { return "command"; }
  bool checkpoints() const override { return true; }

  suite::Guest launch(RunContext& run, suite::Options options) override {
    std::string command = shellQuote(suite::judges::programPath(run.entry));
    for (const auto& arg : options.args) {
      command += ' ';
      command += shellQuote(arg);
    }
    options.args = {"-c", expand(t_.launch, run, nullptr, 0, command)};
    suite::Guest guest = suite::Guest::start("/bin/sh", std::move(options));
    // The namespaces the checkpoint and restart commands join, held from the namespace's
    // init, which lives as long as the guest does.
    std::string init = "/proc/" + std::to_string(guest.initPid());
    run.pidNamespace = open((init + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
    run.ipcNamespace = open((init + "/ns/ipc").c_str(), O_RDONLY | O_CLOEXEC);
    if (run.pidNamespace < 0 || run.ipcNamespace < 0) {
      throw std::runtime_error("cannot hold the guest's namespaces: " + std::string(strerror(errno)));
    }
    // The channels restored processes write to, held while the launched process has them
    // (a guest that has already ended needs no restart).
    std::string main = "/proc/" + std::to_string(guest.pid());
    run.output = open((main + "/fd/1").c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    run.errors = open((main + "/fd/2").c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    return guest;
  }

  void checkpoint(RunContext& run, suite::Guest& guest, int cycle) override {
    auto log = run.images / fmt::format("checkpoint-{}.log", cycle);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw CheckpointError(fmt::format("cannot create {}: {}", log.string(), strerror(errno)));
    std::string failure = runInside(expand(t_.checkpoint, run, &guest, cycle, ""), run, fd, fd);
    close(fd);
    if (!failure.empty()) {
      std::string text = suite::proc::readText(log).value_or("");
      if (text.size() > 300) text = "..." + text.substr(text.size() - 300);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      throw CheckpointError(fmt::format("checkpoint {} failed: the command {}{}", cycle, failure,
                                        text.empty() ? "" : ": " + text));
    }
  }

  void restart(RunContext& run, suite::Guest& guest, int cycle) override {
    int out = run.output >= 0 ? run.output : open("/dev/null", O_WRONLY | O_CLOEXEC);
    int err = run.errors >= 0 ? run.errors : out;
    std::string failure = runInside(expand(t_.restart, run, &guest, cycle, ""), run, out, err);
    if (out != run.output) close(out);
    if (!failure.empty())
      throw CheckpointError(fmt::format("restart {} failed: the command {}", cycle, failure));
  }

 private:
  std::string expand(const std::string& pattern, const RunContext& run, suite::Guest* guest, int cycle,
                     const std::string& command) const {
    std::string text = replaceAll(pattern, "{guest}", command);
    text = replaceAll(text, "{images}", shellQuote(run.images.string()));
    text = replaceAll(text, "{workdir}", shellQuote(run.workdir.string()));
    text = replaceAll(text, "{cycle}", std::to_string(cycle));
    if (guest) {
      std::string pids;
      pid_t main = 0;
      for (pid_t pid : guest->processes()) {  // the main process first, when it lives
        pid_t inner = suite::proc::namespacePid(pid);
        if (inner <= 0) continue;
        if (main == 0) main = inner;
        if (!pids.empty()) pids += ' ';
        pids += std::to_string(inner);
      }
      text = replaceAll(text, "{pids}", pids);
      text = replaceAll(text, "{pid}", std::to_string(main));
    }
    return text;
  }

  // Runs `command` with /bin/sh inside the guest's namespaces; "" when it succeeded, else
  // what went wrong ("exited with status 1").
  std::string runInside(const std::string& command, const RunContext& run, int out, int err) const {
    auto result = suite::spawn({.argv = {"sh", "-c", command},
                                .program = "/bin/sh",
                                .workdir = run.workdir,
                                .output = suite::Sink::to(out),
                                .errors = suite::Sink::to(err),
                                .ipcNamespace = run.ipcNamespace,
                                .pidNamespace = run.pidNamespace,
                                .timeout = t_.timeout});
    if (result.launchError) {
      if (result.launchError->step == suite::LaunchError::Step::Namespaces)
        return "could not enter the guest's namespaces";
      return "could not be started: " + result.launchError->text;
    }
    if (result.timedOut) return "did not return within " + suite::seconds(t_.timeout);
    if (result.succeeded()) return "";
    return result.status.describe();
  }

  CommandTemplates t_;
};

}  // namespace

std::unique_ptr<Checkpointer> makeNone() { return std::make_unique<NoCheckpointer>(); }

std::unique_ptr<Checkpointer> makeCommand(CommandTemplates templates) {
  return std::make_unique<CommandCheckpointer>(std::move(templates));
}

std::unique_ptr<Checkpointer> makeCheckpointer(const std::string& name, const CommandTemplates& templates) {
  if (name == "none") return makeNone();
  if (name == "command") {
    if (templates.checkpoint.empty() || templates.restart.empty()) {
      throw std::invalid_argument("--checkpointer command needs --checkpoint-command and --restart-command");
    }
    return makeCommand(templates);
  }
  if (name == "criu") return makeCriu();
  throw std::invalid_argument("unknown checkpointer " + name + " (none, command or criu)");
}

}  // namespace driver
