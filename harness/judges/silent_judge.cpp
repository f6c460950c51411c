#include "silent_judge.hpp"

namespace suite::judges {

SilentJudge::SilentJudge(std::string name, std::size_t processes, int maxThreads, std::string_view report,
                         std::string reportMeans)
    : name_(std::move(name)),
      processes_(processes),
      maxThreads_(maxThreads),
      report_(report),
      reportMeans_(std::move(reportMeans)) {}

void SilentJudge::feed(std::string_view bytes) {
  if (faulted() || bytes.empty()) return;
  for (char c : bytes) {
    if (c != '\r') output_ += c;  // a terminal's carriage returns
  }
  if (!report_.empty() && output_.find(report_) != std::string::npos)
    return fault(reportMeans_ + afterRestore());
  if (!report_.empty() && report_.substr(0, output_.size()) == output_) return;  // the report may be arriving
  fault(name_ + " printed " + quote(output_) + afterRestore());
}

void SilentJudge::observe(const Facts& facts) {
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

void SilentJudge::restored() {
  Judge::restored();
  seen_ = false;  // processor time counts afresh in restored processes
}

void SilentJudge::finish() {
  if (!faulted() && !whole_) fault(name_ + " never had its " + std::to_string(processes_) + " process(es)");
}

}  // namespace suite::judges
