// Guests that print nothing and are judged by staying alive, silent, busy and whole:
// maps-scan (a parent and a child reading one shared descriptor), sigchld-guard (one
// process that must never see SIGCHLD) and thread-own-stack (one process whose workers,
// at most one at a time, run on its own stack). A snapshot in which the guest has its
// expected processes and has used processor time since the last one counts as progress.
#include "judges.hpp"

namespace suite::judges {

namespace {

class SilentJudge : public Judge {
 public:
  SilentJudge(std::string name, std::size_t processes, int maxThreads, std::string_view report = {},
              std::string reportMeans = {})
      : name_(std::move(name)),
        processes_(processes),
        maxThreads_(maxThreads),
        report_(report),
        reportMeans_(std::move(reportMeans)) {}

  void feed(std::string_view bytes) override {
    if (faulted() || bytes.empty()) return;
    for (char c : bytes) {
      if (c != '\r') output_ += c;  // a terminal's carriage returns
    }
    if (!report_.empty() && output_.find(report_) != std::string::npos)
      return fault(reportMeans_ + afterRestore());
    if (!report_.empty() && report_.substr(0, output_.size()) == output_)
      return;  // the report may be arriving
    fault(name_ + " printed " + quote(output_) + afterRestore());
  }

  void observe(const Facts& facts) override {
    if (!output_.empty() && !report_.empty() && report_.substr(0, output_.size()) == output_) {
      // A report cut short by the end of the process is still the report.
      if (!facts.ended.empty()) fault(reportMeans_ + afterRestore());
    }
    faultOnEnd(facts, name_, processes_ > 1 ? "its child" : "a process of " + name_);
    if (faulted()) return;
    long cpu = 0;
    bool tooMany = false;
    for (const auto& p : facts.processes) {
      cpu += p.cpuTicks;
      tooMany = tooMany || p.threads > maxThreads_;
      // An exiting worker can still show for a moment beside the next one: only a count
      // that stays too high is a fault.
      if (p.threads > maxThreads_ && ++crowded_ >= 3) {
        return fault(p.main ? name_ + " has " + std::to_string(p.threads) + " threads, at most " +
                                  std::to_string(maxThreads_) + " allowed"
                            : "a process of " + name_ + " has " + std::to_string(p.threads) + " threads");
      }
    }
    if (!tooMany) crowded_ = 0;
    if (facts.processes.size() == processes_) {
      whole_ = true;
      bool stopped = false;
      for (const auto& p : facts.processes) stopped = stopped || p.state == 'T' || p.state == 't';
      if (cpu > cpu_ && !stopped && seen_) advance();
      seen_ = true;
    } else if (whole_ && !facts.processes.empty()) {
      return fault(name_ + " has " + std::to_string(facts.processes.size()) + " processes, expected " +
                   std::to_string(processes_) + afterRestore());
    }
    cpu_ = cpu;
  }

  void restored() override {
    Judge::restored();
    seen_ = false;  // processor time counts afresh in restored processes
  }

  void finish() override {
    if (!faulted() && !whole_) fault(name_ + " never had its " + std::to_string(processes_) + " process(es)");
  }

 private:
  std::string name_;
  std::size_t processes_;
  int maxThreads_;
  std::string_view report_;
  std::string reportMeans_;
  std::string output_;
  long cpu_ = 0;
  int crowded_ = 0;  // snapshots in a row with too many threads
  bool seen_ = false;
  bool whole_ = false;
};

}  // namespace

std::unique_ptr<Judge> mapsScanJudge() { return std::make_unique<SilentJudge>("maps-scan", 2, 1); }

std::unique_ptr<Judge> sigchldGuardJudge() {
  return std::make_unique<SilentJudge>("sigchld-guard", 1, 1,
                                       "VELTO is a guest.  It should never generate a SIGCHLD for "
                                       "user.\n*************************** This is a VELTO "
                                       "bug.\n",
                                       "SIGCHLD reached the guest");
}

std::unique_ptr<Judge> threadOwnStackJudge() {
  return std::make_unique<SilentJudge>("thread-own-stack", 1, 2);
}

}  // namespace suite::judges
