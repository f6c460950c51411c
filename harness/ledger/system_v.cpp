// The System V objects of a guest's IPC namespace, read from inside it: the tables of
// /proc/sysvipc (which show the reader's own namespace) and each queue's messages, copied
// in their places without being taken (MSG_COPY).
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstring>
#include <stdexcept>

#include "ledger/reading.hpp"
#include "procfs.hpp"
#include "sysvipc.hpp"

namespace suite::ledger::detail {

namespace {

// A missing column throws here, and std::stoull throws on text that is no number or does not fit;
// readTables turns both into its reason. "perms" needs base 8: "600" gives 384, which is mode
// 0600.
std::uint64_t number(const sysvipc::Row& row, const std::string& column, int base = 10) {
  auto found = row.find(column);
  if (found == row.end()) throw std::runtime_error("no column " + column);
  return std::stoull(found->second, nullptr, base);
}

// The fields every kind of object has.
SystemVObject objectOf(SystemVObject::Type type, const sysvipc::Row& row, const std::string& idColumn) {
  SystemVObject object;
  object.type = type;
  // The kernel prints keys as signed decimals, so 0xdeadbeef stands in the table as -559038737,
  // which the unsigned number() is not meant for.
  object.key = static_cast<std::int32_t>(std::stoll(row.at("key")));
  object.id = static_cast<int>(number(row, idColumn));
  object.mode = static_cast<unsigned>(number(row, "perms", 8));
  object.uid = static_cast<unsigned>(number(row, "uid"));
  object.gid = static_cast<unsigned>(number(row, "gid"));
  return object;
}

// FNV-1a, enough to tell one message text from another.
std::uint64_t digestOf(const char* bytes, std::size_t size) {
  std::uint64_t hash = 14695981039346656037ull;
  for (std::size_t i = 0; i < size; ++i)
    hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
  return hash;
}

// The messages of queue `id`, front first, as copies: the queue is left as it was.
std::optional<std::vector<Message>> messagesOf(int id, std::uint64_t count) {
  // Read inside the entered namespace, so the limit is that namespace's own. MSG_NOERROR cuts a
  // longer message to `most` bytes instead of failing the call.
  auto limit = proc::readText("/proc/sys/kernel/msgmax");
  const std::size_t most = limit ? std::stoul(*limit) : 8192;
  std::vector<char> buffer(sizeof(long) + most);
  std::vector<Message> messages;
  for (std::uint64_t place = 0; place < count; ++place) {
    // With MSG_COPY the fourth argument is a place in the queue, counted from 0, not a message
    // type, and IPC_NOWAIT is required. If the queue has shrunk since its row was read, a later
    // place is empty, the call fails and the whole list is dropped.
    ssize_t n =
        msgrcv(id, buffer.data(), most, static_cast<long>(place), IPC_NOWAIT | MSG_COPY | MSG_NOERROR);
    if (n < 0) return std::nullopt;
    // The type, a long, comes ahead of the text in the buffer; `n` counts the text alone.
    long type = 0;
    std::memcpy(&type, buffer.data(), sizeof type);
    messages.push_back({type, static_cast<std::uint64_t>(n),
                        digestOf(buffer.data() + sizeof(long), static_cast<std::size_t>(n))});
  }
  return messages;
}

std::optional<std::vector<SystemVObject>> readTables(std::string& why) {
  auto shm = proc::readText("/proc/sysvipc/shm");
  auto msg = proc::readText("/proc/sysvipc/msg");
  auto sem = proc::readText("/proc/sysvipc/sem");
  if (!shm || !msg || !sem) {
    why = "the System V tables cannot be read";
    return std::nullopt;
  }
  std::vector<SystemVObject> objects;
  // One malformed row discards the objects of all three tables. The exception must be caught here
  // because this runs in a std::thread, where an escaping one would terminate the process.
  try {
    for (const auto& row : sysvipc::parseTable(*shm)) {
      auto object = objectOf(SystemVObject::Type::Segment, row, "shmid");
      object.size = number(row, "size");
      object.attachments = number(row, "nattch");
      objects.push_back(std::move(object));
    }
    for (const auto& row : sysvipc::parseTable(*msg)) {
      auto object = objectOf(SystemVObject::Type::Queue, row, "msqid");
      object.count = number(row, "qnum");
      object.bytes = number(row, "cbytes");
      // When copying fails this is nullopt, and the queue is still listed with its counts.
      object.messages = messagesOf(object.id, object.count);
      objects.push_back(std::move(object));
    }
    for (const auto& row : sysvipc::parseTable(*sem)) {
      auto object = objectOf(SystemVObject::Type::Semaphores, row, "semid");
      object.size = number(row, "nsems");
      objects.push_back(std::move(object));
    }
  } catch (const std::exception& e) {
    why = std::string("a System V table is not as expected: ") + e.what();
    return std::nullopt;
  }
  return objects;
}

}  // namespace

std::optional<std::vector<SystemVObject>> readSystemV(pid_t pid, std::string& why) {
  std::optional<std::vector<SystemVObject>> objects;
  // The thread is joined before the call returns, so `objects` is settled by then. `why` has two
  // writers: inNamespaceOf when the namespace cannot be entered, readTables when it was entered
  // but the reading failed, in which case the nullopt left in `objects` is returned.
  if (!inNamespaceOf(
          pid, "ipc", [&] { objects = readTables(why); }, &why))
    return std::nullopt;
  return objects;
}

}  // namespace suite::ledger::detail
