// The registry of checkpointer adapters: every adapter the driver can run guests under,
// each with its name (as --checkpointer takes it), its help, the options of `run` that
// belong to it alone, and how it is made. The command line takes its list of names, its
// adapter's options and the adapter itself from here; an option of one adapter given
// for another is refused by the command line, in one rule for all ("--mode is for
// --checkpointer criu (this run's is none)").
//
// Each adapter tells the reports its own facts: how a run of it is named (RunLabel), its
// modes, the faults that can be injected into it and what they do; no other part of the
// driver knows them.
//
// Adding an adapter touches 4 files: a file of its own with its Checkpointer
// (checkpointer.hpp) and its AdapterKind, one line in adapterKinds() (adapters.cpp), the
// declaration of its kind below (adapters.hpp), and that file's line in tools/driver's
// CMakeLists.txt.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checkpointer.hpp"

namespace driver {

// A fault that can be injected into a checkpointer, as the reports name it.
struct FaultWords {
  std::string label;  // "fault 3 (dump pages)"
  std::string what;   // what it does; empty where it is not known
};

class AdapterKind {
 public:
  virtual ~AdapterKind() = default;
  AdapterKind(const AdapterKind&) = delete;
  AdapterKind& operator=(const AdapterKind&) = delete;

  const std::string& name() const { return name_; }
  // What it drives, in a phrase, for the help of --checkpointer.
  const std::string& help() const { return help_; }

  // Adds the options of `run` that only it has, each noted with own(); the values go to
  // the kind itself. Called once, before the command line is parsed.
  virtual void addOptions(CLI::App& run) { (void)run; }
  // Its options, as added.
  const std::vector<const CLI::Option*>& options() const { return options_; }
  // Once parsed, with this adapter chosen: why its own options do not go together, or ""
  // ("--pre-dumps is for --mode pre-dump (this run's is dump)").
  virtual std::string refusal() const { return ""; }
  // Whether the preflight of the adapter it makes needs the platform examined (the facts
  // that take a process each: tracing, breakpoints), not only read.
  virtual bool examinesPlatform() const { return false; }
  // Whether the adapter it makes takes checkpoints at all (none does not).
  virtual bool takesCheckpoints() const { return true; }
  // How the reports name a run of it as its options have it, before it is made (a run
  // that cannot be made here is named so too): its mode and fault, where it has them.
  virtual RunLabel label() const { return {.name = name()}; }
  // Makes it checkpoint in `mode` (as the results run again were), where its options
  // named no mode of their own; "" keeps its own. Why it cannot, or "".
  virtual std::string takeMode(const std::string& mode) {
    return mode.empty() ? "" : "--checkpointer " + name() + " has no mode " + mode;
  }
  // The words of `run` that make its runs as they are beyond the options given (the
  // mode a rerun took), for the script that repeats a kept guest's run.
  virtual std::vector<std::string> impliedOptions() const { return {}; }
  // The environment variables that change its runs, which that script sets again.
  virtual std::vector<std::string> environment() const { return {}; }

  // Its modes, in the order the reports list them; none where it has none.
  virtual std::vector<std::string> modes() const { return {}; }
  // Whether a guest checkpointed in `mode` runs on from each checkpoint, with no restore
  // to time.
  virtual bool runsOn(const std::string& mode) const {
    (void)mode;
    return false;
  }
  // A fault that can be injected into it: its label ("fault 3 (dump pages)") and what it
  // does; none for a code it does not know.
  virtual std::optional<FaultWords> faultWords(int code) const {
    (void)code;
    return std::nullopt;
  }
  // What injects its faults, as the results page says ("criu injected into itself
  // (CRIU_FAULT)").
  virtual std::string faultInjector() const { return name() + " had injected into it"; }
  // Makes the adapter with the options given. Throws std::invalid_argument for options
  // that make no sense (the command line's refusal), CheckpointerUnavailable where it
  // cannot be used here.
  virtual std::unique_ptr<Checkpointer> make(const AdapterSetup& setup) const = 0;

 protected:
  AdapterKind(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  // Notes `option` as one of its own; returns it.
  CLI::Option* own(CLI::Option* option) {
    options_.push_back(option);
    return option;
  }

 private:
  std::string name_;
  std::string help_;
  std::vector<const CLI::Option*> options_;
};

// Every adapter the driver knows, fresh, in the order --checkpointer lists them; the
// first is the default.
std::vector<std::unique_ptr<AdapterKind>> adapterKinds();

// What the reports say of checkpointers, from the adapters' facts, for the results of any
// run (read back from a file too):
// a fault injected, as its adapter names it: "fault 99", doing what is not known, for a
// code none knows;
FaultWords faultWords(int code);
std::string faultLabel(int code);
// where `mode` stands among the adapters' modes, in their order; one none has comes after;
std::size_t modeRank(const std::string& mode);
// whether a guest checkpointed in `mode` runs on from each checkpoint (no restore to time);
bool modeRunsOn(const std::string& mode);
// what injects the faults of `checkpointer`, as the results page says it.
std::string faultInjector(const std::string& checkpointer);

// Each adapter's own kind, defined beside it.
std::unique_ptr<AdapterKind> noneKind();
std::unique_ptr<AdapterKind> commandKind();
std::unique_ptr<AdapterKind> criuKind();

}  // namespace driver
