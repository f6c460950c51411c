/*
 * Feeds a guest's output and errors to its judge and to a listener if there is one, and builds the
 * process facts the judge sees from the guest's reports and its orphans' ends.
 */
#include "judged_guest.hpp"

#include <limits>

namespace driver {

void JudgedGuest::pump() { hear({guest_.takeOutput(), guest_.takeErrors()}); }

void JudgedGuest::hear(const Heard& heard) {
  if (!heard.output.empty()) judge_.feed(heard.output);
  if (!heard.errors.empty()) judge_.feedErrors(heard.errors);
  if (listener_ && (!heard.output.empty() || !heard.errors.empty())) listener_(heard);
}

suite::judges::Facts JudgedGuest::facts(bool withMain) {
  // The orphans are taken from the guest by ends_, after collectFacts has read its reports.
  auto facts = suite::judges::collectFacts(guest_, std::numeric_limits<std::size_t>::max(), withMain);
  if (admit_) admit_(facts);
  ends_.addTo(facts, guest_.orphans());
  return facts;
}

suite::judges::Facts JudgedGuest::observe(bool withMain) {
  // Facts first, then the pump: what a process wrote before an end seen here can then be fed
  // before that end is judged.
  auto now = facts(withMain);
  pump();
  judge_.observe(now);
  return now;
}

void JudgedGuest::restored() {
  ends_.restart(guest_.orphans().size());
  judge_.restored();
}

}  // namespace driver
