// bench-ledger-tree: a tree of three processes holding the kinds of state a ledger reads,
// as the guests hold them: the parent, with an armed interval timer and a caught signal,
// keeps the master of a terminal pair in packet mode and the writing end of a pipe; its
// first child reads the pipe and keeps one end of a socket pair with bytes queued for the
// other, kept by the second child, which holds the terminal's slave; all three share a
// mapping of anonymous memory and a System V queue with a message in it. Prints "ready"
// once all three are set up, then each sleeps.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

namespace {

void caught(int) {}

[[noreturn]] void fail(const char* what) {
  perror(what);
  exit(1);
}

[[noreturn]] void sleepOn() {
  for (;;) pause();
}

}  // namespace

int main() {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) fail("posix_openpt");
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  int on = 1;
  if (slave < 0 || ioctl(master, TIOCPKT, &on) != 0) fail("terminal");
  int pipeEnds[2], pair[2];
  if (pipe(pipeEnds) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) fail("pipe");
  if (write(pair[0], "queued", 6) != 6) fail("write");
  if (mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)
    fail("mmap");
  int queue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  struct {
    long type;
    char text[8];
  } message = {1, "message"};
  if (queue < 0 || msgsnd(queue, &message, sizeof message.text, 0) != 0) fail("msgsnd");
  struct sigaction act {};
  act.sa_handler = caught;
  act.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &act, nullptr);

  if (fork() == 0) {
    for (int fd : {master, slave, pipeEnds[1], pair[1]}) close(fd);
    sleepOn();
  }
  if (fork() == 0) {
    for (int fd : {master, pipeEnds[0], pipeEnds[1], pair[0]}) close(fd);
    sleepOn();
  }
  for (int fd : {slave, pipeEnds[0], pair[0], pair[1]}) close(fd);
  itimerval timer{};
  timer.it_value.tv_sec = 1000;
  setitimer(ITIMER_REAL, &timer, nullptr);
  puts("ready");
  fflush(stdout);
  sleepOn();
}
