// The criu services that run in the background beside a dump or a restore: a page
// server on a free local port that writes the pages a dump sends it, and a lazy-pages
// service that serves the pages of an image to a lazy restore. Each is started and
// counted ready once criu says so on its status descriptor, and killed with everything
// it started when it is finished or destroyed (Criu::Service).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "criu_detail.hpp"
#include "spawn.hpp"

namespace suite {

using criu_detail::errorLines;

Criu::Service::~Service() {
  if (run_.valid()) finish(Duration{0});
}

SpawnResult Criu::Service::finish(Duration within) {
  if (!run_.valid()) return {};
  if (run_.wait_for(within) != std::future_status::ready) stop_ = true;
  return run_.get();
}

std::unique_ptr<Criu::Service> Criu::startService(const std::string& mode, std::vector<std::string> args,
                                                  const std::filesystem::path& images,
                                                  std::string* why) const {
  std::filesystem::create_directories(images);
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    if (why) *why = std::string("pipe: ") + strerror(errno);
    return nullptr;
  }
  args.insert(args.begin(), {path_, mode});
  args.insert(args.end(),
              {"-D", images.string(), "-o", mode + ".log", "--status-fd", std::to_string(ready[1])});
  std::unique_ptr<Service> service(new Service);
  noteCriuCommand(images, environmentFor(Step::Service), args);
  SpawnOptions options{.argv = std::move(args),
                       .setEnv = environmentFor(Step::Service),
                       .output = Sink::null(),
                       .errors = Sink::sameAsOutput(),
                       .keep = {ready[1]},
                       .timeout = limits_.run,
                       .interrupt = &service->stop_};
  service->run_ = std::async(std::launch::async, [options] { return spawn(options); });
  // Ready once it writes its byte; not when it ends first, or says nothing within the
  // deadline of any criu run (a loaded machine can take seconds over criu's start).
  auto deadline = std::chrono::steady_clock::now() + limits_.run;
  bool started = false;
  for (;;) {
    pollfd p{ready[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char byte;
      started = read(ready[0], &byte, 1) == 1;
      break;
    }
    if (service->run_.wait_for(Duration{0}) == std::future_status::ready) break;
    if (std::chrono::steady_clock::now() > deadline || (limits_.interrupt && *limits_.interrupt)) break;
  }
  close(ready[0]);
  close(ready[1]);
  if (started) return service;
  auto result = service->finish(Duration{0});
  std::string reason = errorLines(images / (mode + ".log"));
  if (auto end = reason.find('\n'); end != std::string::npos) reason.erase(end);
  if (reason.empty()) {
    reason = result.launchError                      ? result.launchError->text
             : result.timedOut || result.interrupted ? "it was not ready within " + seconds(limits_.run)
                                                     : result.status.describe() + " before it was ready";
  }
  if (why) *why = "criu " + mode + ": " + reason;
  return nullptr;
}

std::unique_ptr<Criu::Service> Criu::pageServer(const std::filesystem::path& images, std::string* why) const {
  // A port free now: the kernel picks one for a socket bound to port 0, which is closed
  // again for the page server to bind.
  int port = 0;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  if (s >= 0) close(s);
  if (port == 0) {
    if (why) *why = std::string("no free local port: ") + strerror(errno);
    return nullptr;
  }
  auto service =
      startService("page-server", {"--address", "127.0.0.1", "--port", std::to_string(port)}, images, why);
  if (service) service->port_ = port;
  return service;
}

std::unique_ptr<Criu::Service> Criu::lazyPages(const std::filesystem::path& images, std::string* why) const {
  return startService("lazy-pages", {}, images, why);
}

}  // namespace suite
