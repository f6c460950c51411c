// The comparison of descriptors and mappings: each process's own, one by one, and what
// ties them together across processes (one open file description, one file, pipe or
// terminal, one socket pair), compared as structure: the numbers a reading gives its
// objects are its own, so only which members share one are compared.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "ledger/comparison.hpp"
#include "ledger/words.hpp"

namespace suite::ledger::detail {

namespace {

const Descriptor* findFd(const ProcessState& p, int fd) {
  auto found = std::find_if(p.descriptors.begin(), p.descriptors.end(),
                            [&](const Descriptor& d) { return d.fd == fd; });
  return found == p.descriptors.end() ? nullptr : &*found;
}

bool isTerminal(Kind kind) { return kind == Kind::TerminalMaster || kind == Kind::TerminalSlave; }

// The objects whose queue is the guest's alone: pipes with a reading and a writing end
// in the ledger, terminal pairs with both sides in it. A queue with its other end
// outside changes with whoever holds that end, and is not compared.
std::set<int> innerObjects(const Ledger& ledger) {
  std::map<int, unsigned> sides;  // bit 0: a reading end or master, bit 1: a writing end or slave
  for (const auto& p : ledger.processes) {
    for (const auto& d : p.descriptors) {
      const unsigned mode = d.flags & O_ACCMODE;
      if (d.kind == Kind::Pipe)
        sides[d.object] |= (mode == O_RDONLY ? 1u : 0u) | (mode == O_WRONLY ? 2u : 0u);
      if (isTerminal(d.kind)) sides[d.object] |= d.kind == Kind::TerminalMaster ? 1u : 2u;
    }
  }
  std::set<int> inner;
  for (const auto& [object, seen] : sides) {
    if (seen == 3u) inner.insert(object);
  }
  return inner;
}

class DescriptorComparison {
 public:
  DescriptorComparison(const ProcessState& b, const ProcessState& a, Comparison& c)
      : b_(b), a_(a), c_(c), innerBefore_(innerObjects(c.before)), innerAfter_(innerObjects(c.after)) {}

  void run() {
    std::set<int> fds;
    for (const auto& d : b_.descriptors) fds.insert(d.fd);
    for (const auto& d : a_.descriptors) fds.insert(d.fd);
    for (int fd : fds) one(findFd(b_, fd), findFd(a_, fd));
  }

 private:
  std::string name(const Descriptor& d) const {
    return fmt::format("{} fd {}", words::possessive(b_.label), d.fd);
  }
  // "the child's fd 3 (/dev/null)", what it stands for as the first ledger names it.
  std::string named(const Descriptor& d) const { return fmt::format("{} ({})", name(d), words::what(d)); }
  bool comesAndGoes(const Descriptor& d) const { return c_.allow.descriptorsComeAndGo.count(d.kind) != 0; }

  // The descriptor whose offset a sentence names: "the child's fd 4 (/tmp/log)", or with
  // the others that share its open file description, "the parent's fd 3 on /proc/2/maps,
  // shared with the child".
  std::string offsetHolder(const Descriptor& d) const {
    std::vector<std::string> others;
    for (const auto& p : c_.before.processes) {
      for (const auto& o : p.descriptors) {
        if (d.description < 0 || o.description != d.description || (p.key == b_.key && o.fd == d.fd))
          continue;
        std::string who = p.key == b_.key ? fmt::format("its fd {}", o.fd) : p.label;
        if (std::find(others.begin(), others.end(), who) == others.end()) others.push_back(std::move(who));
      }
    }
    if (others.empty()) return named(d);
    return fmt::format("{} on {}, shared with {},", name(d), words::what(d), words::list(others));
  }

  void gone(const Descriptor& b) {
    if (!comesAndGoes(b)) c_.add(fmt::format("{} ({}) is gone", name(b), words::whatWithMode(b)));
  }
  void fresh(const Descriptor& a) {
    if (!comesAndGoes(a))
      c_.add(fmt::format("{} has a new fd {} ({})", b_.label, a.fd, words::whatWithMode(a)));
  }

  void one(const Descriptor* b, const Descriptor* a) {
    if (!a) return gone(*b);
    if (!b) return fresh(*a);
    Descriptor was = *b;
    was.target = c_.renamed(b->target);
    if (was.kind != a->kind || words::what(was) != words::what(*a)) {
      if (comesAndGoes(was) || comesAndGoes(*a)) {
        gone(*b);
        fresh(*a);
      } else {
        c_.add(fmt::format("{} was {}, now {}", name(*b), words::what(was), words::what(*a)));
      }
      return;
    }
    compareFile(*b, *a);
    if (b->socket && a->socket) compareSocket(*b, *b->socket, *a->socket);
    if (b->terminal && a->terminal) compareTerminal(*b, *b->terminal, *a->terminal, *a);
  }

  void compareFile(const Descriptor& b, const Descriptor& a) {
    if (b.deleted && !a.deleted) c_.add(named(b) + " was on a deleted file, now on one in place");
    if (!b.deleted && a.deleted) c_.add(named(b) + " is now on a deleted file");
    if ((b.flags & O_ACCMODE) != (a.flags & O_ACCMODE))
      c_.add(
          fmt::format("{} was {}, now {}", named(b), words::accessMode(b.flags), words::accessMode(a.flags)));
    const std::uint32_t others = ~static_cast<std::uint32_t>(O_ACCMODE);
    if (auto lost = b.flags & ~a.flags & others)
      c_.add(fmt::format("{} lost {}", named(b), words::openFlags(lost)));
    if (auto gained = a.flags & ~b.flags & others)
      c_.add(fmt::format("{} gained {}", named(b), words::openFlags(gained)));
    const bool offsetMoves = c_.allow.offsetFds.count(b.fd) || c_.allow.offsetKinds.count(b.kind);
    // Past the end of the file as it was and as it is: a file of /proc shows what it shows
    // now, which a restore need not write out to the byte as it was.
    const bool pastTheEnd =
        offsetMoves && b.size && a.size && b.offset <= *b.size && a.offset > std::max(*b.size, *a.size);
    if ((b.offset != a.offset && !offsetMoves) || pastTheEnd) {
      // An offset is the open file description's: one shared is named once, with who
      // shares it.
      if (c_.offsetsNamed.insert({b.description, a.offset}).second) {
        const std::string offsetOf = offsetHolder(b);
        if (pastTheEnd)
          c_.add(fmt::format("{} is at offset {}, past the end of the file ({} before, {} now); it was at {}",
                             offsetOf, a.offset, words::size(static_cast<std::uint64_t>(*b.size)),
                             words::size(static_cast<std::uint64_t>(*a.size)), b.offset));
        else
          c_.add(fmt::format("{} was at offset {}, now {}", offsetOf, b.offset, a.offset));
      }
    }
    if (b.kind == Kind::Pipe && innerBefore_.count(b.object) && innerAfter_.count(a.object))
      compareQueued(Queue::Pipe, named(b), b.queued, a.queued);
  }

  // The bytes a queue of the guest's own holds to read, before and after, as the guest's
  // declaration for queues of its kind allows them to change.
  void compareQueued(Queue queue, const std::string& what, std::optional<std::uint32_t> before,
                     std::optional<std::uint32_t> after) {
    const std::uint64_t b = before.value_or(0), a = after.value_or(0);
    auto declared = c_.allow.queues.find(queue);
    if (declared == c_.allow.queues.end()) {
      if (b != a) c_.add(fmt::format("{} held {} to read, now {}", what, words::size(b), words::size(a)));
      return;
    }
    const QueueChange& change = declared->second;
    if (change.how == QueueChange::How::Drains && a > b)
      c_.add(fmt::format("{} held {} to read, now {}: more, where its queue only drains", what,
                         words::size(b), words::size(a)));
    if (change.record > 0 && b % change.record == 0 && a % change.record != 0)
      c_.add(fmt::format("{} holds {} to read, not a whole number of {}-byte records", what, words::size(a),
                         change.record));
  }

  void compareSocket(const Descriptor& d, const SocketFacts& b, const SocketFacts& a) {
    if (b.state && a.state && *b.state != *a.state)
      c_.add(fmt::format("{} was {}, now {}", named(d), words::socketState(*b.state),
                         words::socketState(*a.state)));
    if (b.shutdown && a.shutdown && *b.shutdown != *a.shutdown)
      c_.add(fmt::format("{} was {}, now {}", named(d), words::shutdown(*b.shutdown),
                         words::shutdown(*a.shutdown)));
    if (b.peer != a.peer && b.peer != SocketFacts::Peer::Unknown && a.peer != SocketFacts::Peer::Unknown)
      c_.add(fmt::format("{} had {}, now {}", named(d), words::peer(b.peer), words::peer(a.peer)));
    // A queue fed from outside the guest (or from a peer not known) changes with whoever
    // feeds it.
    auto inside = [](SocketFacts::Peer peer) {
      return peer == SocketFacts::Peer::Guest || peer == SocketFacts::Peer::Closed ||
             peer == SocketFacts::Peer::None;
    };
    if (!inside(b.peer) || !inside(a.peer)) return;
    compareQueued(Queue::Socket, named(d), b.toRead, a.toRead);
    if (!c_.allow.queues.count(Queue::Socket) && b.toSend != a.toSend)
      c_.add(fmt::format("{} had {} sent and not yet read, now {}", named(d),
                         words::size(b.toSend.value_or(0)), words::size(a.toSend.value_or(0))));
  }

  void compareTerminal(const Descriptor& d, const TerminalFacts& b, const TerminalFacts& a,
                       const Descriptor& now) {
    if (b.packetMode && a.packetMode && *b.packetMode != *a.packetMode)
      c_.add(fmt::format("{} was {}in packet mode, now it is{}", named(d), *b.packetMode ? "" : "not ",
                         *a.packetMode ? "" : " not"));
    if (innerBefore_.count(d.object) && innerAfter_.count(now.object))
      compareQueued(Queue::Terminal, named(d), b.toRead, a.toRead);
    // The modes are the terminal's: compared once, on the first descriptor of it.
    if (!c_.terminalsCompared.insert(d.object).second) return;
    const std::uint32_t before[] = {b.iflag, b.oflag, b.cflag, b.lflag};
    const std::uint32_t after[] = {a.iflag, a.oflag, a.cflag, a.lflag};
    for (int word = 0; word < 4; ++word) compareModes(d, word, before[word], after[word]);
    for (std::size_t i = 0; i < std::min(b.cc.size(), a.cc.size()); ++i) {
      if (b.cc[i] != a.cc[i])
        c_.add(fmt::format("{} had {} {}, now {}", named(d), words::controlCharacter(i), b.cc[i], a.cc[i]));
    }
    if (b.rows != a.rows || b.columns != a.columns)
      c_.add(fmt::format("{} had a {}x{} window, now {}x{}", named(d), b.columns, b.rows, a.columns, a.rows));
  }

  void compareModes(const Descriptor& d, int word, std::uint32_t b, std::uint32_t a) {
    if (b == a) return;
    std::vector<std::string> lost, gained;
    std::uint32_t named = 0;
    for (const auto& [flag, flagName] : words::terminalFlags(word)) {
      named |= flag;
      if ((b & flag) && !(a & flag)) lost.push_back(flagName);
      if (!(b & flag) && (a & flag)) gained.push_back(flagName);
    }
    const std::string modes = words::terminalModes(word);
    if (!lost.empty())
      c_.add(fmt::format("{} lost {} from its {}", this->named(d), words::list(lost), modes));
    if (!gained.empty())
      c_.add(fmt::format("{} gained {} in its {}", this->named(d), words::list(gained), modes));
    if ((b & ~named) != (a & ~named))
      c_.add(fmt::format("{} had its other {} bits {:#o}, now {:#o}", this->named(d), modes, b & ~named,
                         a & ~named));
  }

  const ProcessState& b_;
  const ProcessState& a_;
  Comparison& c_;
  std::set<int> innerBefore_;
  std::set<int> innerAfter_;
};

// A descriptor or a mapping of one process, as the sharing relations see it.
struct Member {
  pid_t key = 0;
  std::string label;
  int fd = -1;              // a descriptor's
  std::uint64_t start = 0;  // a mapping's (fd -1)
  Kind kind = Kind::Other;
  bool segment = false;
  int description = -1;
  int object = -1;
  std::optional<std::pair<int, int>> socketPair;
  std::string what;  // a descriptor's (words::what), its path as the second ledger should show it
  bool operator<(const Member& o) const { return std::tie(key, fd, start) < std::tie(o.key, o.fd, o.start); }
};

// The members of a ledger's processes, but those of `replaced` (whose image is another's
// by the second ledger).
std::vector<Member> membersOf(const Ledger& ledger, const Comparison& c, bool first) {
  std::vector<Member> members;
  for (const auto& p : ledger.processes) {
    if (c.replaced.count(p.key)) continue;
    for (const auto& d : p.descriptors) {
      Descriptor seen = d;
      if (first) seen.target = c.renamed(d.target);
      Member m{.key = p.key,
               .label = p.label,
               .fd = d.fd,
               .kind = d.kind,
               .description = d.description,
               .object = d.object,
               .what = words::what(seen)};
      if (d.socket && d.socket->peer == SocketFacts::Peer::Guest)
        m.socketPair = std::minmax(d.object, d.socket->peerObject);
      members.push_back(std::move(m));
    }
    for (const auto& mapping : p.mappings) {
      if (mapping.object < 0) continue;
      members.push_back({.key = p.key,
                         .label = p.label,
                         .start = mapping.start,
                         .kind = Kind::File,
                         .segment = mapping.segmentKey.has_value(),
                         .object = mapping.object});
    }
  }
  return members;
}

std::string memberName(const Member& m) {
  if (m.fd >= 0) return fmt::format("{} fd {}", words::possessive(m.label), m.fd);
  return fmt::format("{} mapping at {}", words::possessive(m.label), words::hex(m.start));
}

std::string pairName(const Member& x, const Member& y) {
  if (x.key == y.key && x.fd >= 0 && y.fd >= 0)
    return fmt::format("{} fds {} and {}", words::possessive(x.label), x.fd, y.fd);
  return memberName(x) + " and " + memberName(y);
}

// One way members share something: the key of what a member shares (nullopt: it takes
// no part), and the sentences for a pair that shared and no longer does, and back.
struct Relation {
  std::function<std::optional<std::pair<int, int>>(const Member&)> key;
  std::function<std::string(const Member&)> split;
  std::function<std::string(const Member&)> joined;
};

void compareRelation(const Relation& r, const std::vector<Member>& from, const std::vector<Member>& to,
                     bool splitting, Comparison& c) {
  std::map<Member, const Member*> other;
  for (const auto& m : to) other.emplace(m, &m);
  std::map<std::pair<int, int>, std::vector<const Member*>> groups;
  for (const auto& m : from) {
    if (auto key = r.key(m)) groups[*key].push_back(&m);
  }
  for (const auto& [key, members] : groups) {
    const Member* first = nullptr;
    std::optional<std::pair<int, int>> firstKey;
    for (const Member* m : members) {
      auto there = other.find(*m);
      // A descriptor that is another one by the other ledger (closed and its number taken
      // again) shares nothing it shared: the descriptors' own comparison names it.
      if (there == other.end() || there->second->kind != m->kind || there->second->what != m->what) continue;
      auto keyThere = r.key(*there->second);
      if (!keyThere) continue;
      if (!first) {
        first = m;
        firstKey = keyThere;
      } else if (keyThere != firstKey) {
        c.add(fmt::format("{} {}", pairName(*first, *m), splitting ? r.split(*first) : r.joined(*first)));
      }
    }
  }
}

// Pipes, terminals and files: which of them a member is on.
std::string objectWord(const Member& m, bool one) {
  if (m.kind == Kind::Pipe) return one ? "ends of one pipe, now of two" : "ends of two pipes, now of one";
  if (isTerminal(m.kind)) return one ? "on one terminal, now on two" : "on two terminals, now on one";
  if (m.segment) return one ? "of one System V segment, now of two" : "of two System V segments, now of one";
  return one ? "on one file, now on two" : "on two files, now on one";
}

}  // namespace

void compareDescriptors(const ProcessState& b, const ProcessState& a, Comparison& c) {
  DescriptorComparison(b, a, c).run();
}

void compareSharing(Comparison& c) {
  const auto before = membersOf(c.before, c, true), after = membersOf(c.after, c, false);
  const std::vector<Relation> relations = {
      {[](const Member& m) -> std::optional<std::pair<int, int>> {
         if (m.fd < 0) return std::nullopt;
         return std::pair{m.description, 0};
       },
       [](const Member&) { return std::string("were one open file description, now two"); },
       [](const Member&) { return std::string("were two open file descriptions, now one"); }},
      {[](const Member& m) -> std::optional<std::pair<int, int>> {
         if (m.kind == Kind::Socket || m.kind == Kind::AnonInode || m.kind == Kind::Other)
           return std::nullopt;
         return std::pair{m.object, 0};
       },
       [](const Member& m) { return "were " + objectWord(m, true); },
       [](const Member& m) { return "were " + objectWord(m, false); }},
      {[](const Member& m) { return m.socketPair; },
       [](const Member&) { return std::string("were ends of one socket pair, now they are not"); },
       [](const Member&) { return std::string("were not ends of one socket pair, now they are"); }},
  };
  for (const auto& r : relations) {
    compareRelation(r, before, after, true, c);
    compareRelation(r, after, before, false, c);
  }
}

namespace {

// The mappings as the process sees its memory: neighbours that differ in nothing but the
// kernel's bookkeeping (which a restore does not keep: it merges what was split) are one.
std::vector<Mapping> merged(const std::vector<Mapping>& mappings) {
  std::vector<Mapping> out;
  for (const Mapping& m : mappings) {
    if (!out.empty()) {
      Mapping& last = out.back();
      const bool file = !m.backing.empty() && m.backing[0] != '[';
      if (last.end == m.start && last.perms == m.perms && last.backing == m.backing &&
          last.deleted == m.deleted && last.segmentKey == m.segmentKey && last.object == m.object &&
          (!file || last.offset + (last.end - last.start) == m.offset)) {
        last.end = m.end;
        continue;
      }
    }
    out.push_back(m);
  }
  return out;
}

// The kernel's own mappings, the vDSO and its data pages: where they are is the kernel's
// and the restorer's to choose (a restore onto a kernel whose vDSO differs maps the
// kernel's where it can and leaves trampolines to it where the saved one was), and no
// guest keeps its state in them.
bool kernelsOwn(const Mapping& m) {
  return m.backing == "[vdso]" || m.backing == "[vvar]" || m.backing == "[vvar_vclock]" ||
         m.backing == "[vsyscall]";
}

// Whether `m` lies where the kernel's own mappings were in `before`: a restorer's stand-in
// for them.
bool inKernelsPlace(const Mapping& m, const std::vector<Mapping>& before) {
  return std::any_of(before.begin(), before.end(),
                     [&](const Mapping& k) { return kernelsOwn(k) && m.start < k.end && k.start < m.end; });
}

bool sizeMoves(const Mapping& m, const Allowances& allow) {
  return allow.heapAndStackSize && (m.backing == "[heap]" || m.backing == "[stack]");
}

// A stack grows down from its end; every other mapping is known by its start.
bool sameMapping(const Mapping& x, const Mapping& y) {
  if (x.backing == "[stack]" || y.backing == "[stack]") return x.backing == y.backing && x.end == y.end;
  return x.start == y.start;
}

const Mapping* findMapping(const std::vector<Mapping>& in, const Mapping& m) {
  auto found = std::find_if(in.begin(), in.end(), [&](const Mapping& x) { return sameMapping(x, m); });
  return found == in.end() ? nullptr : &*found;
}

// Whether two mappings of one place, one shared and one private, differ in nothing else:
// the same size, protection and backing (a private copy of a segment is anonymous memory
// to the kernel, and counts as the same backing).
bool sharedOnlyDiffers(const Mapping& b, const Mapping& a) {
  if (b.perms.size() != 4 || a.perms.size() != 4) return false;
  if (b.start != a.start || b.end != a.end || b.perms.compare(0, 3, a.perms, 0, 3) != 0) return false;
  const bool anonymous = a.backing.empty() && !a.segmentKey;
  return (b.backing == a.backing && b.segmentKey == a.segmentKey) || (b.segmentKey && anonymous);
}

// One mapping found in both: `b` with its backing as the second ledger should show it.
void compareMapping(const std::string& of, const Mapping& b, const Mapping& a, Comparison& c) {
  Mapping sized = b;
  if (sizeMoves(b, c.allow)) {
    sized.start = a.start;
    sized.end = a.end;
  }
  auto sharing = [](const Mapping& m) {
    return m.perms.size() == 4 && m.perms[3] == 's' ? "shared" : "private";
  };
  const bool reshared = std::string_view(sharing(b)) != sharing(a);
  if (reshared && sharedOnlyDiffers(sized, a)) {
    c.add(fmt::format("{} mapping at {} ({}) was {}, now it is {}", of, words::hex(b.start),
                      words::mapping(b), sharing(b), sharing(a)));
  } else if (reshared) {
    c.add(fmt::format("{} mapping at {} ({}) was {}; now it is {} ({})", of, words::hex(b.start),
                      words::mapping(b), sharing(b), sharing(a), words::mapping(a)));
  } else if (words::mapping(sized) != words::mapping(a) || sized.start != a.start) {
    c.add(fmt::format("{} mapping at {} was {}; now {}", of, words::hex(b.start), words::mapping(b),
                      words::mapping(a)));
  } else if (b.offset != a.offset && !b.backing.empty()) {
    c.add(fmt::format("{} mapping at {} ({}) was of offset {}, now {}", of, words::hex(b.start),
                      words::mapping(b), words::hex(b.offset), words::hex(a.offset)));
  }
}

}  // namespace

void compareMappings(const ProcessState& b, const ProcessState& a, Comparison& c) {
  const std::vector<Mapping> before = merged(b.mappings), after = merged(a.mappings);
  const std::string of = words::possessive(b.label);
  for (const Mapping& mb : before) {
    if (kernelsOwn(mb)) continue;
    Mapping was = mb;
    was.backing = c.renamed(mb.backing);
    if (const Mapping* ma = findMapping(after, mb)) {
      compareMapping(of, was, *ma, c);
    } else if (!c.allow.mappingsComeAndGo && !sizeMoves(mb, c.allow)) {
      c.add(fmt::format("{} mapping at {} ({}) is gone", of, words::hex(mb.start), words::mapping(was)));
    }
  }
  for (const Mapping& ma : after) {
    if (kernelsOwn(ma) || inKernelsPlace(ma, before)) continue;
    if (!findMapping(before, ma) && !c.allow.mappingsComeAndGo && !sizeMoves(ma, c.allow))
      c.add(
          fmt::format("{} has a new mapping at {} ({})", b.label, words::hex(ma.start), words::mapping(ma)));
  }
}

}  // namespace suite::ledger::detail
