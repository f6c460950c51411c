#include "command_checkpointer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "adapters.hpp"
#include "fd.hpp"
#include "procfs.hpp"
#include "spawn.hpp"
#include "text.hpp"

namespace driver {

namespace {

// How the shell reads the place a placeholder stands in: bare, or inside single or double
// quotes.
enum class Quoting { bare, single, dbl };

struct Placeholder {
  std::size_t at = 0;    // where its '{' is
  std::size_t size = 0;  // braces included
  std::string name;
  Quoting quoting = Quoting::bare;
};

// The placeholders of a template: each {name} (a letter or '_', then letters, digits or
// '_') that is not a parameter's ${name} or escaped with a backslash, with the quoting
// /bin/sh reads it in. A command substitution, $(...) or `...`, starts bare again, even
// inside double quotes.
std::vector<Placeholder> placeholdersIn(const std::string& text) {
  enum class Kind { bare, substitution, backquotes, single, dbl };
  struct Frame {
    Kind kind;
    int parens = 0;  // open parentheses of a $(...) not yet closed
  };
  std::vector<Frame> frames{{Kind::bare}};
  std::vector<Placeholder> found;
  auto isStart = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
  auto isName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    Frame& frame = frames.back();
    char c = text[i];
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '{' && (i == 0 || text[i - 1] != '$') && isStart(next)) {
      std::size_t end = i + 1;
      while (end < text.size() && isName(text[end])) ++end;
      if (end < text.size() && text[end] == '}') {
        Quoting quoting = frame.kind == Kind::single ? Quoting::single
                          : frame.kind == Kind::dbl  ? Quoting::dbl
                                                     : Quoting::bare;
        found.push_back({i, end + 1 - i, text.substr(i + 1, end - i - 1), quoting});
        i = end;
        continue;
      }
    }
    if (frame.kind == Kind::single) {
      if (c == '\'') frames.pop_back();
      continue;
    }
    if (c == '\\') {
      ++i;  // the next character stands for itself
    } else if (c == '$' && next == '(') {
      frames.push_back({Kind::substitution});
      ++i;
    } else if (c == '`') {
      if (frame.kind == Kind::backquotes) {
        frames.pop_back();
      } else {
        frames.push_back({Kind::backquotes});
      }
    } else if (frame.kind == Kind::dbl) {
      if (c == '"') frames.pop_back();
    } else if (c == '\'') {
      frames.push_back({Kind::single});
    } else if (c == '"') {
      frames.push_back({Kind::dbl});
    } else if (c == '(') {
      ++frame.parens;
    } else if (c == ')') {
      if (frame.parens > 0) {
        --frame.parens;
      } else if (frame.kind == Kind::substitution) {
        frames.pop_back();
      }
    }
  }
  return found;
}

// What a placeholder stands for: `text`, and whether it is one word that is quoted where
// it stands bare (a path), rather than shell words of its own (a command line, numbers).
struct Value {
  std::string text;
  bool quoted = false;
};

using Values = std::map<std::string, Value>;

// `text` as it is written inside double quotes to stand for itself.
std::string doubleQuoted(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '$' || c == '`' || c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// `text` as it is written inside single quotes to stand for itself.
std::string singleQuoted(const std::string& text) {
  std::string escaped;
  for (char c : text) escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return escaped;
}

// The template with each placeholder replaced so that it stands for the same words
// wherever it is written: bare, "inside double quotes" or 'inside single quotes'.
// Placeholders without a value stay as they are (checkTemplate refuses them up front).
std::string expandTemplate(const std::string& pattern, const Values& values) {
  std::string text;
  std::size_t from = 0;
  for (const auto& p : placeholdersIn(pattern)) {
    auto value = values.find(p.name);
    if (value == values.end()) continue;
    text.append(pattern, from, p.at - from);
    const Value& v = value->second;
    switch (p.quoting) {
      case Quoting::bare:
        text += v.quoted ? suite::shellWord(v.text) : v.text;
        break;
      case Quoting::dbl:
        text += doubleQuoted(v.text);
        break;
      case Quoting::single:
        text += singleQuoted(v.text);
        break;
    }
    from = p.at + p.size;
  }
  text.append(pattern, from);
  return text;
}

// The placeholders each template has.
const std::vector<std::string> launchPlaceholders{"guest", "images", "workdir"};
const std::vector<std::string> cyclePlaceholders{"pid", "pids", "images", "workdir", "cycle", "cgroup"};

// Throws std::invalid_argument for a placeholder `option`'s template does not have.
void checkTemplate(const std::string& option, const std::string& pattern,
                   const std::vector<std::string>& known) {
  for (const auto& p : placeholdersIn(pattern)) {
    if (std::find(known.begin(), known.end(), p.name) != known.end()) continue;
    std::string list;
    for (const auto& name : known) list += (list.empty() ? "{" : ", {") + name + "}";
    throw std::invalid_argument(
        fmt::format("{}: unknown placeholder {{{}}} (known here: {})", option, p.name, list));
  }
}

// The last 300 characters of a command's messages, for a reason on one line: its final
// line breaks dropped, and "..." in front when some was cut.
std::string lastOf(std::string text) {
  if (text.size() > 300) text = "..." + std::string(tailOf(text, 300));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// What a command run keeps from the launch on, closed with the run: the guest's PID and
// IPC namespaces, which the checkpoint and restart commands join, and the guest's own
// standard output and error, the restart command's, which what it restores writes to.
struct CommandRun : RunContext::State {
  suite::Fd pidNamespace;
  suite::Fd ipcNamespace;
  suite::Fd output;
  suite::Fd errors;
};

// Descriptor `fd` of the guest's main process, taken through a process descriptor: the
// same open file description, with its access mode, status flags and offset, shared from
// then on (a flag the guest sets later is seen here too). Throws std::runtime_error.
suite::Fd guestDescriptor(const suite::Guest& guest, int fd) {
  suite::Fd process(static_cast<int>(syscall(SYS_pidfd_open, guest.pid(), 0)));
  suite::Fd taken;
  if (process) taken.reset(static_cast<int>(syscall(SYS_pidfd_getfd, process.get(), fd, 0)));
  if (!taken) {
    throw std::runtime_error(
        fmt::format("cannot take the guest's fd {} for the restart command: {}", fd, strerror(errno)));
  }
  return taken;
}

CommandRun& commandRunOf(RunContext& run) {
  auto* state = dynamic_cast<CommandRun*>(run.state.get());
  if (!state) throw std::logic_error("the command adapter was not given the guest's launch");
  return *state;
}

class CommandCheckpointer : public Checkpointer {
 public:
  CommandCheckpointer(CommandTemplates templates, AdapterSetup setup)
      : t_(std::move(templates)), setup_(setup) {}

  std::string name() const override { return "command"; }
  RunLabel label() const override {
    return {.name = name(), .note = "(its templates as run in commands.txt)"};
  }
  bool checkpoints() const override { return true; }

  suite::Guest launch(RunContext& run, suite::Options options) override {
    std::string command = suite::shellWord(suite::judges::programPath(run.entry));
    for (const auto& arg : options.args) {
      command += ' ';
      command += suite::shellWord(arg);
    }
    options.args = {"-c", expand(t_.launch, run, nullptr, 0, command)};
    run.noteCommand("launch", {"/bin/sh", "-c", options.args.back()});
    // Held before its exec, so that the standard output and error taken below are the
    // ones the guest was started with, before the launch command can redirect either.
    const bool callerHolds = options.stopAtStart;
    options.stopAtStart = true;
    suite::Guest guest = suite::Guest::start("/bin/sh", std::move(options));
    // The namespaces the checkpoint and restart commands join, held from the namespace's
    // init, which lives as long as the guest does.
    auto held = std::make_unique<CommandRun>();
    std::string init = "/proc/" + std::to_string(guest.initPid());
    held->pidNamespace.reset(open((init + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC));
    held->ipcNamespace.reset(open((init + "/ns/ipc").c_str(), O_RDONLY | O_CLOEXEC));
    if (!held->pidNamespace || !held->ipcNamespace) {
      throw std::runtime_error("cannot hold the guest's namespaces: " + std::string(strerror(errno)));
    }
    // The guest's own pipe write ends or terminal slave, not the same files opened anew:
    // a terminal read-write as the guest has it, a pipe or file with the guest's flags
    // and offset. A checkpointer that hands these back to the restored processes
    // restores them as they were, in every cycle, since a faithful restore gives the
    // processes these same descriptions again.
    held->output = guestDescriptor(guest, 1);
    held->errors = guestDescriptor(guest, 2);
    run.state = std::move(held);
    if (!callerHolds) guest.resume();
    return guest;
  }

  CheckpointTaken checkpoint(RunContext& run, suite::Guest& guest, int cycle) override {
    auto log = run.images / fmt::format("checkpoint-{}.log", cycle);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw CheckpointError(fmt::format("cannot create {}: {}", log.string(), strerror(errno)));
    std::string command = expand(t_.checkpoint, run, &guest, cycle, "");
    run.noteCommand(fmt::format("checkpoint {}", cycle), {"/bin/sh", "-c", command});
    std::string failure = runInside(command, run, fd, fd);
    close(fd);
    if (!failure.empty()) {
      std::string text = suite::proc::readText(log).value_or("");
      if (text.size() > 300) text = "..." + std::string(tailOf(text, 300));
      while (!text.empty() && text.back() == '\n') text.pop_back();
      throw CheckpointError(fmt::format("checkpoint {} failed: the command {}{}", cycle, failure,
                                        text.empty() ? "" : ": " + text));
    }
    // A checkpoint command that takes the tree from its cgroup saves it as it was handed
    // over; one that does not name the cgroup may have let it run first.
    return {.savedAsHanded = guest.freezer() && t_.checkpoint.find("{cgroup}") != std::string::npos};
  }

  void restart(RunContext& run, suite::Guest& guest, int cycle) override {
    const CommandRun& held = commandRunOf(run);
    // The command's standard output and error are the guest's own (see launch), so that
    // what it leaves running inherits them as they are. What the guest's side reads from
    // the error channel while the command runs is the command's say, for the reason when
    // it fails (with anything the guest's own processes, when still running, write
    // meanwhile).
    const std::size_t before = guest.errors().size();
    std::string command = expand(t_.restart, run, &guest, cycle, "");
    run.noteCommand(fmt::format("restart {}", cycle), {"/bin/sh", "-c", command});
    std::string failure = runInside(command, run, held.output.get(), held.errors.get());
    if (!failure.empty()) {
      std::string said = guest.errors();
      said.erase(0, std::min(before, said.size()));
      std::string tail = lastOf(said);
      throw CheckpointError(fmt::format("restart {} failed: the command {}{}", cycle, failure,
                                        tail.empty() ? "" : ": " + tail));
    }
  }

 private:
  std::string expand(const std::string& pattern, const RunContext& run, suite::Guest* guest, int cycle,
                     const std::string& command) const {
    Values values{{"images", {run.images.string(), true}}, {"workdir", {run.workdir.string(), true}}};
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
      values["pids"] = {pids};
      values["pid"] = {std::to_string(main)};
      values["cycle"] = {std::to_string(cycle)};
      // The freezer cgroup the tree is held in, frozen while the checkpoint command runs;
      // empty where the guest runs without one.
      values["cgroup"] = {guest->freezer() ? guest->freezer()->path().string() : std::string(), true};
    } else {
      values["guest"] = {command};
    }
    return expandTemplate(pattern, values);
  }

  // Runs `command` with /bin/sh inside the guest's namespaces; "" when it succeeded, else
  // what went wrong ("exited with status 1").
  std::string runInside(const std::string& command, RunContext& run, int out, int err) const {
    const CommandRun& held = commandRunOf(run);
    auto result = suite::spawn({.argv = {"sh", "-c", command},
                                .program = "/bin/sh",
                                .workdir = run.workdir,
                                .output = suite::Sink::to(out),
                                .errors = suite::Sink::to(err),
                                .ipcNamespace = held.ipcNamespace.get(),
                                .pidNamespace = held.pidNamespace.get(),
                                .timeout = setup_.timeout,
                                .interrupt = setup_.interrupt});
    if (result.launchError) {
      if (result.launchError->step == suite::LaunchError::Step::Namespaces)
        return "could not enter the guest's namespaces";
      return "could not be started: " + result.launchError->text;
    }
    if (result.timedOut) return "did not return within " + suite::seconds(setup_.timeout);
    if (result.interrupted) return "was interrupted";
    if (result.succeeded()) return "";
    return result.status.describe();
  }

  CommandTemplates t_;
  AdapterSetup setup_;
};

}  // namespace

std::unique_ptr<Checkpointer> makeCommand(const CommandTemplates& templates, const AdapterSetup& setup) {
  if (templates.checkpoint.empty() || templates.restart.empty()) {
    throw std::invalid_argument("--checkpointer command needs --checkpoint-command and --restart-command");
  }
  checkTemplate("--launch-command", templates.launch, launchPlaceholders);
  checkTemplate("--checkpoint-command", templates.checkpoint, cyclePlaceholders);
  checkTemplate("--restart-command", templates.restart, cyclePlaceholders);
  auto launch = placeholdersIn(templates.launch);
  if (std::none_of(launch.begin(), launch.end(), [](const auto& p) { return p.name == "guest"; })) {
    throw std::invalid_argument("--launch-command needs {guest}, where the guest's command line goes");
  }
  return std::make_unique<CommandCheckpointer>(templates, setup);
}

namespace {

class CommandKind : public AdapterKind {
 public:
  CommandKind() : AdapterKind("command", "any checkpointer, driven by three shell command templates") {}

  void addOptions(CLI::App& run) override {
    own(run.add_option("--launch-command", templates_.launch,
                       "command template: start {guest} under the checkpointer (command)")
            ->capture_default_str());
    own(run.add_option("--checkpoint-command", templates_.checkpoint,
                       "command template: checkpoint {pid}/{pids} into {images} (command)"));
    own(run.add_option("--restart-command", templates_.restart,
                       "command template: restart the guest from {images} (command)"));
    run.footer(
        "The command templates (--checkpointer command) run with /bin/sh -c once their placeholders are "
        "replaced:\n"
        "  {guest}    the guest's command line (launch only, and needed there)\n"
        "  {pid}      the guest's main process, {pids} all of its processes (checkpoint and restart)\n"
        "  {images}   the run's image directory, {workdir} the guest's working directory\n"
        "  {cycle}    the number of the checkpoint, from 1 (checkpoint and restart)\n"
        "  {cgroup}   the guest's freezer cgroup (checkpoint and restart)\n"
        "The checkpoint command gets the guest's tree frozen in {cgroup}, as it was read just before (a "
        "checkpointer that freezes trees itself is to take it from there: criu's --freeze-cgroup {cgroup}); "
        "the driver thaws it once the command has returned. A restart command that leaves the restored tree "
        "stopped (criu's --leave-stopped) has it read exactly as restored; the driver continues it.\n"
        "The values come quoted for the shell already: write {images}, not '{images}'. One written inside "
        "quotes anyway (\"{images}/pids\") still stands for the same single word.\n"
        "The restart command's standard input is /dev/null; its standard output and error are the guest's "
        "own descriptors, as it was started with them (a pipe's write end, or its terminal read-write), to "
        "hand to the restored processes as they are.");
  }

  std::unique_ptr<Checkpointer> make(const AdapterSetup& setup) const override {
    return makeCommand(templates_, setup);
  }

 private:
  CommandTemplates templates_;
};

}  // namespace

std::unique_ptr<AdapterKind> commandKind() { return std::make_unique<CommandKind>(); }

}  // namespace driver
