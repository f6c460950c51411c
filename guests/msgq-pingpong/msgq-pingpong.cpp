// msgq-pingpong: a parent and a forked child exchange numbered messages through one
// System V message queue. The parent sends each odd type i and waits for the child's
// answer of type i + 1; the child waits for each odd type in turn and answers it. The
// types keep the two directions apart in the one queue and pair each request with its
// reply. The state to carry over is the queue (key, permissions, any message in it) and
// each process's position in the exchange, a process blocked in a receive included.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr key_t msgKey = 9977;
// Created if absent, reused if present, never removed. Owner-only: the key is fixed and
// known, so wider rights would let any local user inject messages.
constexpr int msgFlags = IPC_CREAT | 0600;
constexpr int numberBound = 32001;  // the last odd number is 31999

struct my_msgbuf {
  long mtype;
  std::int64_t val;  // the same number as the type
  char buf[1024];    // never reached by the guest's own messages
};

// Sends type i carrying i; blocks while the queue is full.
void msg_snd(int msqid, int i) {
  my_msgbuf buf;
  buf.mtype = i;
  buf.val = i;
  if (msgsnd(msqid, &buf, sizeof buf.val, 0) == -1) {
    perror("msgsnd failed");
    fflush(stdout);
    sleep(1);
    exit(1);
  }
}

// Receives the first message of exactly type i, blocking until there is one. Only the
// type matters: the text is not looked at.
void msg_rcv(int msqid, int i) {
  my_msgbuf buf;
  if (msgrcv(msqid, &buf, sizeof buf - sizeof buf.mtype, i, 0) == -1) {
    perror("msgrcv failed");
    fflush(stdout);
    sleep(1);
    exit(1);
  }
}

[[noreturn]] void parent(int msqid) {
  for (int i = 1; i < numberBound; i += 2) {
    printf("Server: %d\n", i);
    fflush(stdout);
    msg_snd(msqid, i);
    msg_rcv(msqid, i + 1);
    sleep(1);
  }
  exit(0);
}

// Has no end of its own: after the last answer it waits for a type that never comes.
[[noreturn]] void child(int msqid) {
  for (int i = 1;; i += 2) {
    msg_rcv(msqid, i);
    printf("Client: %d\n", i);
    fflush(stdout);
    msg_snd(msqid, i + 1);
  }
}

}  // namespace

int main() {
  int msqid = msgget(msgKey, msgFlags);
  if (msqid == -1) {
    perror("semget failed");
    exit(1);
  }
  if (fork() == 0) child(msqid);
  parent(msqid);
}
