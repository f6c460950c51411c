// ledger-state KIND DAMAGE: sets up one kind of kernel state in a parent and its forked
// child, as the guests do, prints "parent ready" and "child ready" and waits. SIGUSR2 to
// either process makes it damage its piece of the state the way DAMAGE names, as a
// restore that lost it would leave it, and print "parent damaged" or "child damaged".
//
//   descriptors split|close  /dev/null at fds 3 and 4, opened before the fork: the child
//                            opens fd 3 again on its own (split), or closes fd 4 (close)
//   blocked block            nothing blocked: the child blocks SIGUSR1
//   handler restart          SIGUSR1 caught with SA_RESTART: the parent catches it without
//   itimer disarm            ITIMER_REAL of the parent armed for 100 s: it disarms it
//   pty packet|echo          a terminal pair, its master (the parent's fd 3) in packet mode,
//                            its slave (the child's fd 4) without echo or canonical input:
//                            the parent leaves packet mode (packet), the child turns echo on
//   queue reorder|remove|advance
//                            a System V queue with key 4242 holding types 1 and 2: the
//                            parent takes type 1 and sends it again (reorder), removes
//                            the queue (remove), or takes type 1 and sends type 3 (advance)
//   socket drain|grow        a socket pair, 16 bytes queued for the child's end (fd 4): the
//                            child reads 8 of them (drain), or the parent sends 8 more (grow)
//   mapping unmap            8 KiB of shared anonymous memory mapped before the fork: the
//                            parent unmaps it
//   filemap private          a file of 4 KiB in the working directory, mapped shared before
//                            the fork: the parent maps it private in the same place
//   maps past                /proc/self/maps opened before the fork (fd 3) and 10 bytes of it
//                            read: the parent moves the shared offset 1 MiB on, past its end
//   thread end               the child runs a second thread: it ends
//   workdir leave            the parent leaves its working directory for /
//   pipe eof                 a pipe, its read end the parent's (fd 3), blocked in a read,
//                            its write end the child's (fd 4): the child closes it, and the
//                            parent prints "parent eof" at end of file
//   sleep -                  the parent sleeps 100 s, printing "parent woke" should it wake
//
// The wake-up of the damage comes through a pipe of each process's own at fds 20 and 21,
// so that the state's own descriptors start at 3.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr int kWakeRead = 20, kWakeWrite = 21;
constexpr key_t kQueueKey = 4242;

bool isChild = false;
const char* damage = "";

void say(const char* what) { dprintf(1, "%s %s\n", isChild ? "child" : "parent", what); }

[[noreturn]] void fail(const char* what) {
  perror(what);
  exit(125);
}

void wake(int) {
  char byte = 1;
  (void)!write(kWakeWrite, &byte, 1);
}

void caught(int) {}

void catchWith(int sig, int flags, void (*handler)(int) = caught) {
  struct sigaction act {};
  act.sa_handler = handler;
  act.sa_flags = flags;
  if (sigaction(sig, &act, nullptr) != 0) fail("sigaction");
}

void blockSignal(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Waits for the wake-up, damages, and waits on for good.
[[noreturn]] void waitToDamage(void (*damageIt)()) {
  char byte;
  while (read(kWakeRead, &byte, 1) != 1) {
  }
  damageIt();
  say("damaged");
  for (;;) pause();
}

// descriptors
void descriptorsSetUp() {
  if (open("/dev/null", O_RDONLY) != 3 || open("/dev/null", O_RDONLY) != 4) fail("open /dev/null");
}
void descriptorsDamage() {
  if (strcmp(damage, "split") == 0) {
    close(3);
    if (open("/dev/null", O_RDONLY) != 3) fail("open /dev/null again");
  } else {
    close(4);
  }
}

// blocked
void blockedDamage() { blockSignal(SIGUSR1); }

// handler
void handlerSetUp() { catchWith(SIGUSR1, SA_RESTART); }
void handlerDamage() { catchWith(SIGUSR1, 0); }

// itimer: a child does not inherit its parent's timers, so the parent arms its own.
void setTimer(long seconds) {
  itimerval value{};
  value.it_value.tv_sec = seconds;
  if (setitimer(ITIMER_REAL, &value, nullptr) != 0) fail("setitimer");
}
void itimerSetUp() { catchWith(SIGALRM, 0); }
void itimerAfterFork() {
  if (!isChild) setTimer(100);
}
void itimerDamage() { setTimer(0); }

// pty
void ptySetUp() {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master != 3 || grantpt(master) != 0 || unlockpt(master) != 0) fail("posix_openpt");
  const char* name = ptsname(master);
  if (!name || open(name, O_RDWR | O_NOCTTY) != 4) fail("open the slave");
  termios modes;
  if (tcgetattr(4, &modes) != 0) fail("tcgetattr");
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  if (tcsetattr(4, TCSANOW, &modes) != 0) fail("tcsetattr");
  int on = 1;
  if (ioctl(3, TIOCPKT, &on) != 0) fail("TIOCPKT");
}
void ptyAfterFork() { close(isChild ? 3 : 4); }
void ptyDamage() {
  if (strcmp(damage, "packet") == 0) {
    int off = 0;
    ioctl(3, TIOCPKT, &off);
  } else {
    termios modes;
    tcgetattr(4, &modes);
    modes.c_lflag |= ECHO;
    tcsetattr(4, TCSANOW, &modes);
  }
}

// queue
struct Message {
  long type;
  long value;
};
void send(int id, long type) {
  Message m{type, type};
  if (msgsnd(id, &m, sizeof m.value, 0) != 0) fail("msgsnd");
}
void queueSetUp() {
  int id = msgget(kQueueKey, IPC_CREAT | 0600);
  if (id < 0) fail("msgget");
  send(id, 1);
  send(id, 2);
}
void queueDamage() {
  int id = msgget(kQueueKey, 0);
  if (strcmp(damage, "remove") == 0) {
    msgctl(id, IPC_RMID, nullptr);
    return;
  }
  Message m{};
  if (msgrcv(id, &m, sizeof m.value, 1, 0) < 0) fail("msgrcv");
  send(id, strcmp(damage, "advance") == 0 ? 3 : 1);
}

// socket
void socketSetUp() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || pair[0] != 3) fail("socketpair");
  const char bytes[16] = "fifteen bytes..";
  if (write(3, bytes, sizeof bytes) != sizeof bytes) fail("write");
}
void socketAfterFork() { close(isChild ? 3 : 4); }
void socketDamage() {
  char bytes[8] = "seven..";
  if (strcmp(damage, "grow") == 0) {
    if (write(3, bytes, sizeof bytes) != sizeof bytes) fail("write");
  } else if (read(4, bytes, sizeof bytes) != sizeof bytes) {
    fail("read");
  }
}

// mapping
void* shared = nullptr;
void mappingSetUp() {
  shared = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) fail("mmap");
}
void mappingDamage() { munmap(shared, 8192); }

// filemap
void* fileMapped = nullptr;
void filemapSetUp() {
  int fd = open("ledger-state-map", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, 4096) != 0) fail("ledger-state-map");
  fileMapped = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (fileMapped == MAP_FAILED) fail("mmap");
  close(fd);
}
void filemapDamage() {
  int fd = open("ledger-state-map", O_RDWR | O_CLOEXEC);
  if (fd < 0 || mmap(fileMapped, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED)
    fail("mmap private");
  close(fd);
}

// maps
void mapsSetUp() {
  char bytes[10];
  if (open("/proc/self/maps", O_RDONLY) != 3 || read(3, bytes, sizeof bytes) != sizeof bytes)
    fail("/proc/self/maps");
}
void mapsDamage() { lseek(3, 1 << 20, SEEK_SET); }

// thread: the second thread waits on a pipe of its own (fds 3 and 4) and ends once told.
pthread_t second;
// A new thread starts with every signal blocked until its start is done: the child is
// ready once the thread runs its own code.
volatile sig_atomic_t secondStarted = 0;
void* waitAndEnd(void*) {
  secondStarted = 1;
  char byte;
  (void)!read(3, &byte, 1);
  return nullptr;
}
void threadSetUp() {
  int ends[2];
  if (pipe(ends) != 0 || ends[0] != 3) fail("pipe");
}
void threadAfterFork() {
  if (!isChild) return;
  if (pthread_create(&second, nullptr, waitAndEnd, nullptr) != 0) fail("pthread_create");
  while (!secondStarted) usleep(1000);
}
void threadDamage() {
  char byte = 1;
  (void)!write(4, &byte, 1);
  pthread_join(second, nullptr);
}

// workdir
void workdirDamage() {
  if (chdir("/") != 0) fail("chdir");
}

// pipe: the parent's read comes back only at end of file.
void pipeSetUp() {
  int ends[2];
  if (pipe(ends) != 0 || ends[0] != 3) fail("pipe");
}
void pipeAfterFork() { close(isChild ? 3 : 4); }
[[noreturn]] void pipeParent() {
  char byte;
  ssize_t n = read(3, &byte, 1);
  say(n == 0 ? "eof" : "read something else than end of file");
  for (;;) pause();
}
void pipeDamage() { close(4); }

// sleep
[[noreturn]] void sleepParent() {
  sleep(100);
  say("woke");
  for (;;) pause();
}

void nothing() {}

struct Kind {
  const char* name;
  void (*setUp)();
  void (*afterFork)();
  void (*damage)();
  void (*parentWaits)();  // instead of waiting to damage
};

const Kind kinds[] = {
    {"descriptors", descriptorsSetUp, nothing, descriptorsDamage, nullptr},
    {"blocked", nothing, nothing, blockedDamage, nullptr},
    {"handler", handlerSetUp, nothing, handlerDamage, nullptr},
    {"itimer", itimerSetUp, itimerAfterFork, itimerDamage, nullptr},
    {"pty", ptySetUp, ptyAfterFork, ptyDamage, nullptr},
    {"queue", queueSetUp, nothing, queueDamage, nullptr},
    {"socket", socketSetUp, socketAfterFork, socketDamage, nullptr},
    {"mapping", mappingSetUp, nothing, mappingDamage, nullptr},
    {"filemap", filemapSetUp, nothing, filemapDamage, nullptr},
    {"maps", mapsSetUp, nothing, mapsDamage, nullptr},
    {"thread", threadSetUp, threadAfterFork, threadDamage, nullptr},
    {"workdir", nothing, nothing, workdirDamage, nullptr},
    {"pipe", pipeSetUp, pipeAfterFork, pipeDamage, pipeParent},
    {"sleep", nothing, nothing, nothing, sleepParent},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: ledger-state KIND DAMAGE\n");
    return 2;
  }
  const Kind* kind = nullptr;
  for (const Kind& k : kinds) {
    if (strcmp(k.name, argv[1]) == 0) kind = &k;
  }
  if (!kind) {
    fprintf(stderr, "ledger-state: no kind %s\n", argv[1]);
    return 2;
  }
  damage = argv[2];
  catchWith(SIGUSR2, SA_RESTART, wake);
  kind->setUp();
  isChild = fork() == 0;
  // Each process's own wake-up, so that the one signalled is the one that wakes.
  int ends[2];
  if (pipe(ends) != 0 || dup2(ends[0], kWakeRead) < 0 || dup2(ends[1], kWakeWrite) < 0) fail("pipe");
  close(ends[0]);
  close(ends[1]);
  kind->afterFork();
  say("ready");
  if (!isChild && kind->parentWaits) kind->parentWaits();
  waitToDamage(kind->damage);
}
