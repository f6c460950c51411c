// shm-pingpong: a parent and a forked child pass a growing number back and forth through
// the first 32-bit cell of a System V shared-memory segment. The parent writes 1, 2, 3,
// ...; the child answers each positive number with its negation; the parent moves on only
// once it has seen the answer. The cell's sign gives the turn: 0 before the first number
// and after the last, i while the parent waits, -i while the child's answer waits. The
// state to carry over is the segment (key, size, contents), its attachments in both
// processes and each process's position in the exchange.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr key_t shmKey = 9979;
constexpr size_t shmSize = 1024;
// Created if absent, reused if present, never removed. Owner-only: the key is fixed and
// known, so wider rights would let any local user write into the exchange.
constexpr int shmFlags = IPC_CREAT | 0600;

// The parent's numbers run up to 99999; a test build starts near the end.
#ifndef FIRST_NUMBER
#define FIRST_NUMBER 1
#endif
constexpr int numberBound = 100000;

// The cell is read and written with plain 32-bit loads and stores; volatile keeps every
// poll a fresh load from the segment.
volatile std::int32_t* attach(int shmid, const char* label) {
  void* addr = shmat(shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    perror(label);
    abort();
  }
  return static_cast<volatile std::int32_t*>(addr);
}

[[noreturn]] void parent(int shmid) {
  volatile std::int32_t* ptr = attach(shmid, "Parent: shmat");
  for (int i = FIRST_NUMBER; i < numberBound; ++i) {
    printf("Server: %d\n", i);
    fflush(stdout);
    *ptr = i;
    sleep(1);
    while (*ptr != -i) sleep(1);
  }
  *ptr = 0;
  exit(0);
}

// Answers each positive value once; leaves a negative value alone; ends on 0. The first
// look comes 2 seconds in, by when the parent has written its first number.
[[noreturn]] void child(int shmid) {
  volatile std::int32_t* ptr = attach(shmid, "Child: shmat");
  sleep(2);
  for (;;) {
    std::int32_t val = *ptr;
    if (val == 0) exit(0);
    if (val > 0) {
      printf("Client: %d\n", val);
      fflush(stdout);
      *ptr = -val;
    }
    sleep(1);
  }
}

}  // namespace

int main() {
  int shmid = shmget(shmKey, shmSize, shmFlags);
  if (shmid < 0) {
    perror("shmget");
    exit(1);
  }
  struct shmid_ds shmid_ds;
  if (shmctl(shmid, IPC_STAT, &shmid_ds) == -1) {
    perror("shmctl: shmctl failed");
    exit(1);
  }
  // Not flushed: on a pipe or a file both processes write this line with their first flush.
  printf("Shmid: %d\n", shmid);

  void* addr = shmat(shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    perror("main: shmat");
    abort();
  }
  memset(addr, 0, shmSize);  // a segment left by an earlier run starts again from 0

  if (fork() == 0) child(shmid);
  parent(shmid);
}
