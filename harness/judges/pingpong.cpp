// shm-pingpong and msgq-pingpong: "Server: %d" and "Client: %d" lines alternate, the
// client answering each server number once, the numbers growing by 1 (shm) or 2 (msgq)
// up to the last one. shm-pingpong's "Shmid: %d" line comes first, twice on a pipe (it
// sits in the stream buffer at the fork), with one identifier. After a restore, that line
// once more or "Server: 1" again is the program started anew. A client line alone cannot
// tell: the client answers only what the server announced first.
//
// msgq-pingpong's queue holds one message at a time at most, the one the exchange is at:
// each side prints its line before it sends, so once "Server: i" is printed the request i
// may be queued, and once "Client: i" is, the reply i + 1. The ledger of its processes
// shows the queue as it is at a reading, after every line printed before it: anything
// else there (a reply ahead of its request, a message twice) was not sent by the guest.
#include "pingpong.hpp"

#include <optional>

#include "labelled_number.hpp"

namespace suite::judges {

namespace {

class PingPongJudge : public Judge {
 public:
  PingPongJudge(long step, long last, bool header, bool childEnds)
      : step_(step), last_(last), header_(header), childEnds_(childEnds) {}

  void feed(std::string_view bytes) override {
    lines_.feed(bytes, [&](std::string_view line) { onLine(line); });
  }

  void observe(const Facts& facts) override {
    if (server_ == last_ && client_ == last_) {
      // After the last exchange the parent exits with 0 (and shm-pingpong's child too).
      for (const auto& e : facts.ended) {
        if (!(e.status.exited() && e.status.code() == 0) || (!e.main && !childEnds_)) {
          fault(std::string(e.main ? "parent " : "child ") + e.status.describe() +
                " after the last exchange" + errorNote());
        }
      }
      return;
    }
    faultOnEnd(facts, "parent", "child");
  }

  void inspect(const ledger::Ledger& ledger) override {
    if (faulted() || !ledger.systemV) return;
    for (const auto& queue : *ledger.systemV) {
      if (queue.type == ledger::SystemVObject::Type::Queue) checkQueue(queue);
    }
  }

 private:
  // The message the exchange may have queued now: the request announced, or the reply to
  // the request answered; none before the first line.
  std::optional<long> due() const {
    if (server_ == 0) return std::nullopt;
    return client_ == server_ ? server_ + 1 : server_;
  }

  void checkQueue(const ledger::SystemVObject& queue) {
    auto may = due();
    const std::string at = server_ == 0         ? "before the first line"
                           : client_ == server_ ? "at \"Client: " + std::to_string(client_) + "\""
                                                : "at \"Server: " + std::to_string(server_) + "\"";
    const std::string allowed = may ? "the message of type " + std::to_string(*may) + " alone" : "nothing";
    const std::string name = "the message queue with key " + std::to_string(queue.key);
    if (queue.count > 1 || (queue.count == 1 && !may))
      return fault(name + " holds " + std::to_string(queue.count) +
                   (queue.count == 1 ? " message" : " messages") + afterRestore() + "; " + at +
                   " it may hold " + allowed);
    if (!queue.messages || queue.messages->empty()) return;
    const long type = queue.messages->front().type;
    if (type != *may)
      fault(name + " holds a message of type " + std::to_string(type) + afterRestore() + "; " + at +
            " it may hold " + allowed);
  }

  void onLine(std::string_view line) {
    if (faulted()) return;
    if (auto id = numberAfter(line, "Shmid: "); id && header_) {
      if (client_ > 0 || headers_ == 2 || (headers_ == 1 && *id != shmid_)) {
        if (restores() > 0) return fault(startUpAgain(line));
        fault("unexpected " + quote(line) + afterRestore());
      }
      shmid_ = *id;
      ++headers_;
      return;
    }
    if (auto n = numberAfter(line, "Server: ")) return onServer(*n);
    if (auto n = numberAfter(line, "Client: ")) return onClient(*n);
    fault("unexpected output " + quote(line) + afterRestore());
  }

  void onServer(long n) {
    std::string at = std::to_string(n);
    if (header_ && headers_ == 0) return fault("Server line for " + at + " before the Shmid line");
    // The exchange starts at 1 only once, whatever the client had answered.
    if (n == 1 && server_ > 0 && restores() > 0) {
      return fault((server_ == 1 ? "Server line for 1 printed again"
                                 : "Server went from " + std::to_string(server_) + " to 1") +
                   afterRestore() + startedAfresh(true));
    }
    if (client_ != server_) {
      return fault("Server line for " + at + " before Client line for " + std::to_string(server_) +
                   afterRestore());
    }
    long expected = server_ == 0 ? 1 : server_ + step_;
    if (n != expected) {
      if (server_ == 0) return fault("first Server line was for " + at + ", not 1");
      return fault("Server went from " + std::to_string(server_) + " to " + at + afterRestore());
    }
    if (n > last_) return fault("Server line for " + at + " beyond the last number " + std::to_string(last_));
    server_ = n;
  }

  void onClient(long n) {
    std::string at = std::to_string(n);
    if (n == client_) return fault("Client line for " + at + " repeated" + afterRestore());
    if (n != server_ || client_ == server_) {
      if (n > server_)
        return fault("Client line for " + at + " before Server line for " + at + afterRestore());
      return fault("Client went from " + std::to_string(client_) + " to " + at + afterRestore());
    }
    client_ = n;
    advance();
  }

  const long step_;
  const long last_;
  const bool header_;
  const bool childEnds_;
  LineSplitter lines_;
  long server_ = 0;  // last number announced
  long client_ = 0;  // last number answered
  int headers_ = 0;
  long shmid_ = 0;
};

}  // namespace

std::unique_ptr<Judge> pingPongJudge(long step, long last, bool header, bool childEnds) {
  return std::make_unique<PingPongJudge>(step, last, header, childEnds);
}

}  // namespace suite::judges
