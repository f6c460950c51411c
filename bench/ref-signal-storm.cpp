// The plain loop signal-storm is measured against: per pass the same three signal calls,
// the same set built and blocked through both mask calls, and the same three sigaction
// calls with a full handler mask and the one-shot, alternate-stack flags.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

void handler(int) { puts("alarm"); }

}  // namespace

int main() {
  alarm(1);
  const int kept[] = {SIGALRM, SIGTERM, SIGSTOP, SIGSEGV, SIGINT};
  const int handled[] = {SIGUSR1, SIGUSR2, SIGALRM};
  for (;;) {
    for (int sig : handled) signal(sig, handler);
    sigset_t set;
    sigfillset(&set);
    for (int sig : kept) sigdelset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = handler;
    sigfillset(&act.sa_mask);
    act.sa_flags = static_cast<int>(SA_RESETHAND | SA_ONSTACK);
    for (int sig : handled) sigaction(sig, &act, nullptr);
  }
}
