// A ledger as JSON and back: every field under its own name, kinds and peers as words,
// what was not read as null.
#include <nlohmann/json.hpp>

#include "ledger/ledger.hpp"

namespace suite::ledger {

namespace {

using nlohmann::json;

// Serves both directions, kindName and kindNamed. A kind with no row here would be written as
// "unknown" by wordOf, and since that word has no row either, descriptorOf would read it back as
// Kind::Other.
const std::vector<std::pair<Kind, const char*>> kKinds = {
    {Kind::File, "file"},
    {Kind::Directory, "directory"},
    {Kind::Device, "device"},
    {Kind::Pipe, "pipe"},
    {Kind::Socket, "socket"},
    {Kind::TerminalMaster, "terminal-master"},
    {Kind::TerminalSlave, "terminal-slave"},
    {Kind::AnonInode, "anon-inode"},
    {Kind::Other, "other"},
};
// "unknown" is a real row here, so the word wordOf falls back on reads back as Peer::Unknown
// instead of throwing.
const std::vector<std::pair<SocketFacts::Peer, const char*>> kPeers = {
    {SocketFacts::Peer::Unknown, "unknown"}, {SocketFacts::Peer::None, "none"},
    {SocketFacts::Peer::Closed, "closed"},   {SocketFacts::Peer::Guest, "guest"},
    {SocketFacts::Peer::Outside, "outside"},
};
// There is no "unknown" row: a type left out of this table would still be written, but valueOf
// would throw when the ledger is read back.
const std::vector<std::pair<SystemVObject::Type, const char*>> kTypes = {
    {SystemVObject::Type::Segment, "segment"},
    {SystemVObject::Type::Queue, "queue"},
    {SystemVObject::Type::Semaphores, "semaphores"},
};

// Scans the rows in order and returns the first match; a value without a row gives "unknown"
// rather than an error, so writing a ledger does not fail on it.
template <typename E>
std::string wordOf(const std::vector<std::pair<E, const char*>>& words, E value) {
  for (const auto& [v, word] : words) {
    if (v == value) return word;
  }
  return "unknown";
}

// The inverse of wordOf, but strict: a word without a row throws std::invalid_argument, which
// nothing here catches, so the whole fromJson call fails.
template <typename E>
E valueOf(const std::vector<std::pair<E, const char*>>& words, const std::string& word) {
  for (const auto& [v, w] : words) {
    if (word == w) return v;
  }
  throw std::invalid_argument("not a word of a ledger: " + word);
}

// Keeps the key present with null when there is no value, so "not read" stays distinct from a real
// 0 or false: toRead of 0 is written as 0, an empty toRead as null.
template <typename T>
json orNull(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// The inverse of orNull, and more lenient: an absent key counts as null. A value that is present
// with an unconvertible type still throws from get.
template <typename T>
std::optional<T> optional(const json& j, const char* name) {
  if (!j.contains(name) || j.at(name).is_null()) return std::nullopt;
  return j.at(name).get<T>();
}

json socketJson(const SocketFacts& s) {
  return {{"family", s.family},
          {"type", s.type},
          {"state", orNull(s.state)},
          {"shutdown", orNull(s.shutdown)},
          {"peer", wordOf(kPeers, s.peer)},
          {"peerObject", s.peerObject},
          {"toRead", orNull(s.toRead)},
          {"toSend", orNull(s.toSend)}};
}

// Fields fetched with at() are required and throw when absent; only those going through optional()
// may be absent or null.
SocketFacts socketOf(const json& j) {
  SocketFacts s;
  s.family = j.at("family");
  s.type = j.at("type");
  s.state = optional<int>(j, "state");
  s.shutdown = optional<int>(j, "shutdown");
  s.peer = valueOf(kPeers, j.at("peer").get<std::string>());
  s.peerObject = j.at("peerObject");
  s.toRead = optional<std::uint32_t>(j, "toRead");
  s.toSend = optional<std::uint32_t>(j, "toSend");
  return s;
}

// The control characters become a plain array of numbers, in their order in cc, which terminalOf
// reads back as bytes.
json terminalJson(const TerminalFacts& t) {
  return {{"index", t.index},     {"packetMode", orNull(t.packetMode)},
          {"iflag", t.iflag},     {"oflag", t.oflag},
          {"cflag", t.cflag},     {"lflag", t.lflag},
          {"cc", t.cc},           {"rows", t.rows},
          {"columns", t.columns}, {"toRead", orNull(t.toRead)}};
}

TerminalFacts terminalOf(const json& j) {
  TerminalFacts t;
  t.index = j.at("index");
  t.packetMode = optional<bool>(j, "packetMode");
  t.iflag = j.at("iflag");
  t.oflag = j.at("oflag");
  t.cflag = j.at("cflag");
  t.lflag = j.at("lflag");
  t.cc = j.at("cc").get<std::vector<std::uint8_t>>();
  t.rows = j.at("rows");
  t.columns = j.at("columns");
  t.toRead = optional<std::uint32_t>(j, "toRead");
  return t;
}

json descriptorJson(const Descriptor& d) {
  return {{"fd", d.fd},
          {"kind", kindName(d.kind)},
          {"target", d.target},
          {"deleted", d.deleted},
          {"flags", d.flags},
          {"offset", d.offset},
          {"size", orNull(d.size)},
          {"description", d.description},
          {"object", d.object},
          {"queued", orNull(d.queued)},
          {"socket", d.socket ? socketJson(*d.socket) : json(nullptr)},
          {"terminal", d.terminal ? terminalJson(*d.terminal) : json(nullptr)}};
}

// Undoes descriptorJson. The numbers in description and object are copied as they stand, since
// descriptors, mappings and socket peers refer to each other by them.
Descriptor descriptorOf(const json& j) {
  Descriptor d;
  d.fd = j.at("fd");
  // Unlike a socket's peer word, an unrecognised kind is tolerated and becomes Kind::Other.
  d.kind = kindNamed(j.at("kind")).value_or(Kind::Other);
  d.target = j.at("target");
  d.deleted = j.at("deleted");
  d.flags = j.at("flags");
  d.offset = j.at("offset");
  d.size = optional<long long>(j, "size");
  d.description = j.at("description");
  d.object = j.at("object");
  d.queued = optional<std::uint32_t>(j, "queued");
  // The key itself must be there, as at() throws without it; null leaves the optional empty.
  if (!j.at("socket").is_null()) d.socket = socketOf(j.at("socket"));
  if (!j.at("terminal").is_null()) d.terminal = terminalOf(j.at("terminal"));
  return d;
}

// Addresses and offsets go in as unsigned 64-bit integers, which the library holds exactly rather
// than as floating point, so high addresses survive the round trip.
json mappingJson(const Mapping& m) {
  return {{"start", m.start},
          {"end", m.end},
          {"perms", m.perms},
          {"offset", m.offset},
          {"backing", m.backing},
          {"deleted", m.deleted},
          {"segmentKey", orNull(m.segmentKey)},
          {"object", m.object}};
}

Mapping mappingOf(const json& j) {
  Mapping m;
  m.start = j.at("start");
  m.end = j.at("end");
  m.perms = j.at("perms");
  m.offset = j.at("offset");
  m.backing = j.at("backing");
  m.deleted = j.at("deleted");
  m.segmentKey = optional<std::int32_t>(j, "segmentKey");
  m.object = j.at("object");
  return m;
}

json signalsJson(const proc::SignalsAndTimers& s) {
  json actions = json::array(), timers = json::array();
  for (const auto& a : s.actions)
    actions.push_back({{"handler", a.handler}, {"flags", a.flags}, {"mask", a.mask}});
  for (const auto& t : s.timers)
    timers.push_back({{"intervalUs", t.intervalUs}, {"remainingUs", t.remainingUs}});
  return {{"actions", actions}, {"timers", timers}};
}

// Fills the slots a fresh SignalsAndTimers already has and never adds one. Entries beyond its size
// are ignored, and slots beyond the end of a shorter list keep their defaults: a list of 2 sets
// slots 0 and 1 only.
proc::SignalsAndTimers signalsOf(const json& j) {
  proc::SignalsAndTimers s;
  const auto& actions = j.at("actions");
  const auto& timers = j.at("timers");
  // The position in the list is the only thing tying an entry to its slot, so signalsJson must
  // write the entries in order and skip none.
  for (std::size_t i = 0; i < s.actions.size() && i < actions.size(); ++i)
    s.actions[i] = {actions[i].at("handler"), actions[i].at("flags"), actions[i].at("mask")};
  for (std::size_t i = 0; i < s.timers.size() && i < timers.size(); ++i)
    s.timers[i] = {timers[i].at("intervalUs"), timers[i].at("remainingUs")};
  return s;
}

json processJson(const ProcessState& p) {
  // Explicit arrays, because a default json is null: a process without threads is written with []
  // and not null.
  json threads = json::array(), descriptors = json::array(), mappings = json::array();
  for (const auto& t : p.threads)
    threads.push_back(
        {{"key", t.key}, {"blocked", t.blocked}, {"pending", t.pending}, {"call", orNull(t.call)}});
  for (const auto& d : p.descriptors) descriptors.push_back(descriptorJson(d));
  for (const auto& m : p.mappings) mappings.push_back(mappingJson(m));
  return {{"key", p.key},
          {"label", p.label},
          {"main", p.main},
          {"ownProgram", p.ownProgram},
          {"zombie", p.zombie},
          {"program", p.program},
          {"workdir", p.workdir},
          {"threads", threads},
          {"sharedPending", p.sharedPending},
          {"signals", p.signals ? signalsJson(*p.signals) : json(nullptr)},
          {"descriptors", descriptors},
          {"mappings", mappings},
          {"unread", p.unread}};
}

ProcessState processOf(const json& j) {
  ProcessState p;
  p.key = j.at("key");
  p.label = j.at("label");
  p.main = j.at("main");
  // May be absent, in which case it takes the same default as ProcessState::ownProgram.
  p.ownProgram = j.value("ownProgram", true);
  p.zombie = j.at("zombie");
  p.program = j.at("program");
  p.workdir = j.at("workdir");
  // The braces fill Thread by position: key, blocked, pending, call. Blocked and pending have the
  // same type, so swapping those members in the struct would still compile and exchange the two
  // masks silently.
  for (const auto& t : j.at("threads"))
    p.threads.push_back({t.at("key"), t.at("blocked"), t.at("pending"), optional<long>(t, "call")});
  p.sharedPending = j.at("sharedPending");
  if (!j.at("signals").is_null()) p.signals = signalsOf(j.at("signals"));
  for (const auto& d : j.at("descriptors")) p.descriptors.push_back(descriptorOf(d));
  for (const auto& m : j.at("mappings")) p.mappings.push_back(mappingOf(m));
  p.unread = j.at("unread").get<std::vector<std::string>>();
  return p;
}

json objectJson(const SystemVObject& o) {
  // Stays null when the messages were not read or do not apply; a queue read and found empty gives
  // [] instead.
  json messages = nullptr;
  if (o.messages) {
    messages = json::array();
    for (const auto& m : *o.messages)
      messages.push_back({{"type", m.type}, {"bytes", m.bytes}, {"digest", m.digest}});
  }
  return {{"type", wordOf(kTypes, o.type)},
          {"key", o.key},
          {"id", o.id},
          {"mode", o.mode},
          {"uid", o.uid},
          {"gid", o.gid},
          {"size", o.size},
          {"attachments", o.attachments},
          {"count", o.count},
          {"bytes", o.bytes},
          {"messages", messages}};
}

SystemVObject objectOf(const json& j) {
  SystemVObject o;
  o.type = valueOf(kTypes, j.at("type").get<std::string>());
  o.key = j.at("key");
  o.id = j.at("id");
  o.mode = j.at("mode");
  o.uid = j.at("uid");
  o.gid = j.at("gid");
  o.size = j.at("size");
  o.attachments = j.at("attachments");
  o.count = j.at("count");
  o.bytes = j.at("bytes");
  if (!j.at("messages").is_null()) {
    // Engages the optional before the loop, so that [] comes back as an empty list and not as
    // nullopt.
    o.messages.emplace();
    for (const auto& m : j.at("messages"))
      o.messages->push_back({m.at("type"), m.at("bytes"), m.at("digest")});
  }
  return o;
}

}  // namespace

std::string kindName(Kind kind) { return wordOf(kKinds, kind); }

// Reports an unknown word as nullopt where valueOf would throw, leaving the choice to the caller.
std::optional<Kind> kindNamed(const std::string& name) {
  for (const auto& [kind, word] : kKinds) {
    if (name == word) return kind;
  }
  return std::nullopt;
}

json toJson(const Ledger& ledger) {
  json processes = json::array();
  for (const auto& p : ledger.processes) processes.push_back(processJson(p));
  // Null says the objects were not read, [] that there were none; fromJson keeps the two apart.
  json systemV = nullptr;
  if (ledger.systemV) {
    systemV = json::array();
    for (const auto& o : *ledger.systemV) systemV.push_back(objectJson(o));
  }
  return {{"takenAtNs", ledger.takenAtNs},
          {"readingNs", ledger.readingNs},
          {"processes", processes},
          {"systemV", systemV},
          {"unread", ledger.unread}};
}

// Undoes toJson field by field. A required key that is absent or a value of the wrong type throws,
// and the partly filled ledger is dropped, so a caller gets a whole ledger or an exception.
Ledger fromJson(const json& j) {
  Ledger ledger;
  ledger.takenAtNs = j.at("takenAtNs");
  // The default's type is also the type value() returns. A plain 0 would make it an int, too small
  // for a reading longer than about 2.1 seconds (2,147,483,647 ns).
  ledger.readingNs = j.value("readingNs", std::int64_t{0});
  for (const auto& p : j.at("processes")) ledger.processes.push_back(processOf(p));
  if (!j.at("systemV").is_null()) {
    ledger.systemV.emplace();
    for (const auto& o : j.at("systemV")) ledger.systemV->push_back(objectOf(o));
  }
  ledger.unread = j.at("unread").get<std::vector<std::string>>();
  return ledger;
}

}  // namespace suite::ledger
