// The registry of checkpointer adapters: every adapter the driver can run guests under,
// each with its name (as --checkpointer takes it), its help, the options of `run` that
// belong to it alone, and how it is made. The command line takes its list of names, its
// adapter's options and the adapter itself from here; an option of one adapter given
// for another is refused by the command line, in one rule for all ("--mode is for
// --checkpointer criu (this run's is none)").
//
// Adding an adapter: its Checkpointer (checkpointer.hpp) and its AdapterKind in a file of
// its own, one line in adapterKinds() (adapters.cpp), the file in tools/driver's
// CMakeLists.txt.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checkpointer.hpp"

namespace driver {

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
  // How it checkpoints, as the reports say (criu's --mode); "" where it has no modes.
  virtual std::string mode() const { return ""; }
  // The fault injected into the checkpointer, as the reports say (criu's --fault); none
  // where it has none.
  virtual std::optional<int> fault() const { return std::nullopt; }
  // The mode its own options named (criu's --mode), or "" where they named none.
  virtual std::string modeGiven() const { return ""; }
  // Makes it checkpoint in `mode` (as the results run again were), where its options
  // named no mode of their own; "" keeps its own. Why it cannot, or "".
  virtual std::string useMode(const std::string& mode) {
    return mode.empty() ? "" : "--checkpointer " + name() + " has no mode " + mode;
  }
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

// Each adapter's own kind, defined beside it.
std::unique_ptr<AdapterKind> noneKind();
std::unique_ptr<AdapterKind> commandKind();
std::unique_ptr<AdapterKind> criuKind();

}  // namespace driver
