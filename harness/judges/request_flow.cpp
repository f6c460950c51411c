// ckpt-request, and libckpt-request called by ckpt-host: each run of the request flow
// writes its banner, then the texts of one of its outcomes, and the process ends with
// status 0. Natively the outcome is the not-launched notice and the not-running report;
// under a checkpointer it may be the checkpoint-taken report with the restart hint, or,
// in a process restored from that checkpoint, the restarting report. Output that departs
// from every flow, where what came since a restore is a flow from its banner on, is the
// program started anew.
#include "request_flow.hpp"

#include <algorithm>
#include <set>

namespace suite::judges {

namespace {

constexpr std::string_view notLaunched =
    "\n *** velto_is_enabled: executable seems to not be running under velto_launch.\n\n";
constexpr std::string_view taken =
    "*** velto_checkpoint: This program has now invoked a checkpoint.\n      It will resume its execution "
    "next.\n";
constexpr std::string_view restarting = "*** velto_checkpoint: This program is now restarting.\n";
constexpr std::string_view notRunning =
    " *** velto_checkpoint: VELTO is not running.  Skipping checkpoint.\n";
constexpr std::string_view finalLine = "\n*** Process done executing.  Successfully exiting.\n";
constexpr std::string_view hint = "*** Execute ./velto_restart_script.sh to restart.\n";

// Every whole output of one run of the flow.
std::vector<std::string> flows(std::string_view banner) {
  std::string b(banner);
  std::string bn = b + std::string(notLaunched);
  std::vector<std::string> all;
  for (const std::string& start : {b, bn}) {
    all.push_back(start + std::string(notRunning) + std::string(finalLine));
    all.push_back(start + std::string(finalLine));
    all.push_back(start + std::string(taken) + std::string(finalLine) + std::string(hint));
    all.push_back(start + std::string(restarting) + std::string(finalLine));
    // The process that asked carries on and ends while its restored copy also writes;
    // on a pipe the copy writes again what was still in its buffer at the checkpoint.
    for (const std::string& again : {std::string(), b, bn}) {
      all.push_back(start + std::string(taken) + std::string(finalLine) + std::string(hint) + again +
                    std::string(restarting) + std::string(finalLine));
    }
  }
  return all;
}

class RequestFlowJudge : public Judge {
 public:
  RequestFlowJudge(std::string_view banner, int calls) : bannerSize_(banner.size()) {
    std::vector<std::string> one = flows(banner);
    std::set<std::string> whole = {""};
    for (int i = 0; i < calls; ++i) {
      std::set<std::string> longer;
      for (const auto& start : whole) {
        for (const auto& flow : one) longer.insert(start + flow);
      }
      whole = std::move(longer);
    }
    whole_.assign(whole.begin(), whole.end());
  }

  void feed(std::string_view bytes) override {
    if (faulted()) return;
    for (char c : bytes) {
      if (c != '\r') text_ += c;  // a terminal's carriage returns
    }
    std::size_t best = 0;
    for (const auto& w : whole_) {
      std::size_t n = 0;
      while (n < text_.size() && n < w.size() && text_[n] == w[n]) ++n;
      if (n == text_.size()) {
        countFlows();
        return;
      }
      best = std::max(best, n);
    }
    // Shown once enough of what departs has arrived to tell, or at the end.
    if (text_.size() - best >= 50) depart(best);
  }

  void depart(std::size_t best) {
    fault("output departs from the request flow after " + quote(tail(best)) + ": " +
          quote(std::string_view(text_).substr(best), 50) + afterRestore() + anew());
  }

  void restored() override {
    Judge::restored();
    restoredAt_ = text_.size();
  }

  void observe(const Facts& facts) override {
    for (const auto& e : facts.ended) {
      if (!e.status.exited() || e.status.code() != 0) {
        return fault(std::string(e.main ? "the client " : "a process of the client ") + e.status.describe() +
                     errorNote());
      }
    }
    if (!facts.ended.empty() && facts.processes.empty()) ended_ = true;
  }

  void finish() override {
    if (faulted()) return;
    std::size_t best = matched(text_);
    if (best < text_.size()) return depart(best);
    if (!ended_) return fault("the client had not ended");
    if (std::find(whole_.begin(), whole_.end(), text_) == whole_.end()) {
      fault("the client ended with its output incomplete after " + quote(tail(text_.size())));
    }
  }

 private:
  // The longest start of `text` that some whole output shares.
  std::size_t matched(std::string_view text) const {
    std::size_t best = 0;
    for (const auto& w : whole_) {
      std::size_t n = 0;
      while (n < text.size() && n < w.size() && text[n] == w[n]) ++n;
      best = std::max(best, n);
    }
    return best;
  }

  // When the output since the last restore, read as a run of its own from the banner on,
  // goes further than it does as the continuation of what came before, the flow was
  // started over by a program run anew: says so.
  std::string anew() const {
    if (restoredAt_ == 0 || restoredAt_ >= text_.size()) return "";
    std::string_view since = std::string_view(text_).substr(restoredAt_);
    std::size_t asContinuation = matched(text_) - std::min(matched(text_), restoredAt_);
    std::size_t asRun = matched(since);
    if (asRun <= asContinuation || asRun < bannerSize_) return "";
    return ": the output since the restore starts the flow over" + startedAfresh(true);
  }

  std::string tail(std::size_t end) const {
    std::size_t from = end > 40 ? end - 40 : 0;
    return text_.substr(from, end - from);
  }

  void countFlows() {
    std::int64_t done = 0;
    for (std::size_t at = text_.find(finalLine); at != std::string::npos; at = text_.find(finalLine, at + 1))
      ++done;
    if (done > progress()) advance(done - progress());
  }

  const std::size_t bannerSize_;
  std::vector<std::string> whole_;
  std::string text_;
  std::size_t restoredAt_ = 0;  // how much of the output came before the last restore
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<Judge> requestFlowJudge(std::string_view banner, int runs) {
  return std::make_unique<RequestFlowJudge>(banner, runs);
}

}  // namespace suite::judges
