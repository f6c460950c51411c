// Leaves a System V object under a guest's fixed key, as an earlier run or another user
// might have, then runs the guest in its place (so in the same IPC namespace):
//   chan-a-sysv-preset shm SIZE MODE -- PROGRAM
//     a segment with key 9979 of SIZE bytes and octal MODE, its first cell set to 41;
//   chan-a-sysv-preset msg MODE [TYPE:TEXTSIZE...] -- PROGRAM
//     a queue with key 9977 and octal MODE holding one message per TYPE:TEXTSIZE, each
//     with TEXTSIZE bytes of text whose first 8 bytes (if there is room) hold TYPE.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr key_t shmKey = 9979;
constexpr key_t msgKey = 9977;

[[noreturn]] void fail(const char* what) {
  perror(what);
  exit(125);
}

void presetSegment(long size, int mode) {
  int id = shmget(shmKey, static_cast<size_t>(size), IPC_CREAT | IPC_EXCL | mode);
  if (id < 0) fail("preset shmget");
  // Owner-writable segments get a leftover value, which the guest must not pick up.
  if (mode & 0200) {
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) fail("preset shmat");
    int value = 41;
    memcpy(addr, &value, sizeof value);
    shmdt(addr);
  }
}

void presetQueue(int mode, char** messages, char** end) {
  int id = msgget(msgKey, IPC_CREAT | IPC_EXCL | mode);
  if (id < 0) fail("preset msgget");
  struct Message {
    long mtype;
    char text[8192];
  };
  static Message message;
  for (char** m = messages; m != end; ++m) {
    long type = 0;
    long size = 0;
    if (sscanf(*m, "%ld:%ld", &type, &size) != 2 || type <= 0 || size < 0 ||
        size > static_cast<long>(sizeof message.text)) {
      fprintf(stderr, "bad message %s\n", *m);
      exit(125);
    }
    message.mtype = type;
    memset(message.text, 0, sizeof message.text);
    if (size >= 8) memcpy(message.text, &type, sizeof type);
    if (msgsnd(id, &message, static_cast<size_t>(size), IPC_NOWAIT) < 0) fail("preset msgsnd");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int dashes = 1;
  while (dashes < argc && strcmp(argv[dashes], "--") != 0) ++dashes;
  if (argc < 4 || dashes + 1 >= argc) {
    fprintf(stderr, "usage: %s shm SIZE MODE | msg MODE [TYPE:SIZE...] -- PROGRAM\n", argv[0]);
    return 125;
  }
  if (strcmp(argv[1], "shm") == 0 && dashes == 4) {
    presetSegment(strtol(argv[2], nullptr, 10), static_cast<int>(strtol(argv[3], nullptr, 8)));
  } else if (strcmp(argv[1], "msg") == 0) {
    presetQueue(static_cast<int>(strtol(argv[2], nullptr, 8)), argv + 3, argv + dashes);
  } else {
    fprintf(stderr, "unknown object %s\n", argv[1]);
    return 125;
  }
  execv(argv[dashes + 1], argv + dashes + 1);
  fail("execv");
}
