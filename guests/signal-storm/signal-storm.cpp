// signal-storm: sets a one-shot alarm, then re-installs the same dispositions and blocks
// the same signals over and over, without pause and without end. The state to carry over
// is all in the kernel's signal bookkeeping: the pending alarm, the handlers of SIGUSR1,
// SIGUSR2 and SIGALRM with their handler masks and flags, the blocked mask, and whatever
// is held pending behind it. The only output is the handler's line when the alarm fires.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Runs with every blockable signal blocked; the loop never touches standard output.
void myGroovyHandler(int i) {
  (void)i;
  puts("yay signals!!!");
}

}  // namespace

int main(int, char**) {
  alarm(1);
  for (;;) {
    signal(SIGUSR1, myGroovyHandler);
    signal(SIGUSR2, myGroovyHandler);
    signal(SIGALRM, myGroovyHandler);

    // Block everything but the alarm and the signals that must still be able to end us.
    sigset_t set;
    sigfillset(&set);
    sigdelset(&set, SIGALRM);
    sigdelset(&set, SIGTERM);
    sigdelset(&set, SIGSTOP);
    sigdelset(&set, SIGSEGV);
    sigdelset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // A full handler mask, one-shot (the alarm's delivery resets SIGALRM to its default
    // until the next pass) and on the alternate stack, of which there is none.
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = myGroovyHandler;
    sigfillset(&act.sa_mask);
    act.sa_flags = static_cast<int>(SA_RESETHAND | SA_ONSTACK);  // 0x88000000
    sigaction(SIGUSR1, &act, nullptr);
    sigaction(SIGUSR2, &act, nullptr);
    sigaction(SIGALRM, &act, nullptr);
  }
}
