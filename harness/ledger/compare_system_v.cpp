// The comparison of the System V objects of a guest's IPC namespace, by key (a private
// object, which has none, by id).
#include <fmt/format.h>

#include <algorithm>

#include "ledger/comparison.hpp"
#include "ledger/words.hpp"

namespace suite::ledger::detail {

namespace {

// The type is part of the identity because segments, semaphore sets and queues each have their own
// key space, so one key may name three objects. Key 0 is the private key, which many objects can
// share, so only there must the id match too. A keyed object whose id changed still matches, and
// compareObject reports the id.
bool same(const SystemVObject& x, const SystemVObject& y) {
  return x.type == y.type && x.key == y.key && (x.key != 0 || x.id == y.id);
}

// Keeps queue order, so compareQueue can compare two of these strings to find a change of type or
// order.
std::string types(const std::vector<Message>& messages) {
  std::vector<std::string> each;
  for (const auto& m : messages) each.push_back(std::to_string(m.type));
  return words::list(each);
}

// "no message", "a message of type 7", "messages of types 8 and 7, in this order".
std::string held(const std::vector<Message>& messages) {
  if (messages.empty()) return "no message";
  if (messages.size() == 1) return fmt::format("a message of type {}", messages.front().type);
  return fmt::format("messages of types {}, in this order", types(messages));
}

std::string queued(const SystemVObject& q) {
  return fmt::format("{} ({})", words::count(q.count, "message", "messages"), words::size(q.bytes));
}

// Where what stays of `b` went in `a`, for a queue that advances (QueueChange::Advances)
// or drains: what stays must be the end of `b` and the front of `a`, and a queue that
// drains gains nothing; "" where it is so.
std::string advanced(const std::vector<Message>& b, const std::vector<Message>& a, bool drains) {
  // Collected in the order of `b`, by comparing whole messages and not types alone. With `b`
  // holding A, B, C and `a` holding B, C, D, this is B, C and `taken` is 1.
  std::vector<Message> stays;
  for (const auto& m : b) {
    if (std::find(a.begin(), a.end(), m) != a.end()) stays.push_back(m);
  }
  const std::size_t taken = b.size() - stays.size();
  // Messages may leave only from the front, so what stays must be `b` from index `taken` on. If A,
  // B, C became A, C, `taken` is 1 and B, C is compared with A, C: B left from behind A.
  if (!std::equal(stays.begin(), stays.end(), b.begin() + static_cast<std::ptrdiff_t>(taken)))
    return "a message was taken from behind one that stays";
  if (!std::equal(stays.begin(), stays.end(), a.begin()))
    return "a message came ahead of one that was queued";
  for (std::size_t i = stays.size(); i < a.size(); ++i) {
    if (std::find(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(taken), a[i]) !=
        b.begin() + static_cast<std::ptrdiff_t>(taken))
      return fmt::format("the message of type {} taken from it is queued again", a[i].type);
  }
  // What stays fills the front of `a`, so a longer `a` has arrivals behind it; a queue that merely
  // advances may have them.
  if (drains && a.size() > stays.size()) return "it gained messages, where it only drains";
  return "";
}

void compareQueue(const std::string& name, const SystemVObject& b, const SystemVObject& a, Comparison& c) {
  auto declared = c.allow.queues.find(Queue::SystemV);
  // A declared queue is judged by its declaration alone and doesn't reach the exact comparison
  // below. `Any` accepts every change; the other ways need the messages of both readings.
  if (declared != c.allow.queues.end()) {
    const auto how = declared->second.how;
    if (how == QueueChange::How::Any || !b.messages || !a.messages) return;
    std::string wrong = advanced(*b.messages, *a.messages, how == QueueChange::How::Drains);
    if (!wrong.empty())
      c.add(fmt::format("{} held {}; now {}: {}", name, held(*b.messages), held(*a.messages), wrong));
    return;
  }
  // The totals come first because they are there even when a reading has no messages. Each stage
  // returns once it has reported, so one change isn't told again in finer detail.
  if (b.count != a.count || b.bytes != a.bytes) {
    c.add(fmt::format("{} held {}, now {}", name, queued(b), queued(a)));
    return;
  }
  if (!b.messages || !a.messages || *b.messages == *a.messages) return;
  if (types(*b.messages) != types(*a.messages)) {
    c.add(fmt::format("{} held messages of types {}, in this order; now {}", name, types(*b.messages),
                      types(*a.messages)));
    return;
  }
  // The types agree in order by now, so a difference lies elsewhere in the message. Positions are
  // printed from 1.
  for (std::size_t i = 0; i < b.messages->size(); ++i) {
    if ((*b.messages)[i] != (*a.messages)[i])
      c.add(fmt::format("message {} of {} (of type {}) is not what it was", i + 1, name,
                        (*b.messages)[i].type));
  }
}

void compareObject(const SystemVObject& b, const SystemVObject& a, Comparison& c) {
  const std::string name = words::systemVObject(b);
  // Fires for keyed objects only, as `same` pairs private ones by equal id. The checks here don't
  // exclude one another: an object can get several sentences.
  if (b.id != a.id) c.add(fmt::format("{} had id {}, now {}", name, b.id, a.id));
  if (b.mode != a.mode) c.add(fmt::format("{} had mode {:04o}, now {:04o}", name, b.mode, a.mode));
  if (b.uid != a.uid || b.gid != a.gid)
    c.add(fmt::format("{} was owned by {}:{}, now by {}:{}", name, b.uid, b.gid, a.uid, a.gid));
  if (b.type == SystemVObject::Type::Segment) {
    if (b.size != a.size)
      c.add(fmt::format("{} was {}, now {}", name, words::size(b.size), words::size(a.size)));
    if (b.attachments != a.attachments)
      c.add(fmt::format("{} had {}, now {}", name, words::count(b.attachments, "attachment", "attachments"),
                        a.attachments));
  }
  // `size` counts semaphores here, where for a segment it is bytes.
  if (b.type == SystemVObject::Type::Semaphores && b.size != a.size)
    c.add(fmt::format("{} had {}, now {}", name, words::count(b.size, "semaphore", "semaphores"), a.size));
  if (b.type == SystemVObject::Type::Queue) compareQueue(name, b, a, c);
}

}  // namespace

void compareSystemV(Comparison& c) {
  // A ledger without a System V reading is not an empty one: going on would report every object of
  // the other as gone or new.
  if (!c.before.systemV || !c.after.systemV) return;
  const auto& before = *c.before.systemV;
  const auto& after = *c.after.systemV;
  for (const auto& b : before) {
    auto a = std::find_if(after.begin(), after.end(), [&](const SystemVObject& x) { return same(b, x); });
    if (a == after.end()) {
      c.add(words::systemVObject(b) + " is gone");
    } else {
      compareObject(b, *a, c);
    }
  }
  // Pairs were compared above, so this pass looks only for objects without a partner. A private
  // queue whose id went from 5 to 6 gives two sentences, one gone and one new.
  for (const auto& a : after) {
    if (std::none_of(before.begin(), before.end(), [&](const SystemVObject& x) { return same(x, a); }))
      c.add(words::systemVObject(a) + " is new");
  }
}

}  // namespace suite::ledger::detail
