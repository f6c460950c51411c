/* alarm-at-dump: a process that arms a one-shot alarm and says when it expires, for
 * checkpointing at that moment.
 *
 *   alarm-at-dump run [MS [MB]]   arms alarm(1) (or ITIMER_REAL of MS milliseconds), writes
 *                                 "armed EXPIRY" (CLOCK_MONOTONIC, ns), then re-installs its
 *                                 SIGALRM handler and blocked mask flat out, as signal-storm
 *                                 does; each delivery writes "fired NOW". With MB, it first
 *                                 fills that many megabytes of memory, for criu to dump.
 *   alarm-at-dump at NS CMD ARGS  sleeps until CLOCK_MONOTONIC NS, writes "launch NOW" on
 *                                 standard error and executes CMD (criu dump, say).
 *
 * Build: cc -O2 -o alarm-at-dump alarm-at-dump.c */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* The memory filled for the dump, kept where the compiler cannot drop it. */
static char *volatile ballast;

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* "WORD NUMBER\n" into fd, with nothing but write(2): it is called from the handler. */
static void say(int fd, const char *word, long long number) {
  char line[64];
  char digits[24];
  int n = 0;
  int d = 0;
  while (*word) line[n++] = *word++;
  line[n++] = ' ';
  do {
    digits[d++] = (char)('0' + number % 10);
    number /= 10;
  } while (number > 0);
  while (d > 0) line[n++] = digits[--d];
  line[n++] = '\n';
  if (write(fd, line, (size_t)n) != n) _exit(3);
}

static void on_alarm(int sig) {
  (void)sig;
  say(STDOUT_FILENO, "fired", now_ns());
}

static int run(long ms, long mb) {
  /* Nothing of the caller's but the standard streams, for the dump to carry. */
  closefrom(3);
  if (mb > 0) {
    ballast = malloc((size_t)mb << 20);
    if (ballast == NULL) return 2;
    for (size_t i = 0; i < ((size_t)mb << 20); i += 4096) ballast[i] = (char)(i >> 12 | 1);
  }
  long long before = now_ns();
  if (ms > 0) {
    struct itimerval it = {{0, 0}, {ms / 1000, (ms % 1000) * 1000}};
    if (setitimer(ITIMER_REAL, &it, NULL) != 0) return 2;
  } else {
    ms = 1000;
    alarm(1);
  }
  say(STDOUT_FILENO, "armed", before + ms * 1000000LL);
  for (;;) {
    /* Everything blocked but the alarm and what must still end the process; a one-shot
     * handler with a full mask, installed again on every pass. */
    sigset_t set;
    sigfillset(&set);
    sigdelset(&set, SIGALRM);
    sigdelset(&set, SIGTERM);
    sigdelset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, NULL);
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = on_alarm;
    sigfillset(&act.sa_mask);
    act.sa_flags = (int)(SA_RESETHAND | SA_ONSTACK);
    sigaction(SIGALRM, &act, NULL);
  }
}

static int at(long long when, char **argv) {
  struct timespec ts = {(time_t)(when / 1000000000LL), (long)(when % 1000000000LL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) != 0) {
  }
  say(STDERR_FILENO, "launch", now_ns());
  execvp(argv[0], argv);
  perror(argv[0]);
  return 127;
}

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "run") == 0)
    return run(argc > 2 ? atol(argv[2]) : 0, argc > 3 ? atol(argv[3]) : 0);
  if (argc >= 4 && strcmp(argv[1], "at") == 0) return at(atoll(argv[2]), argv + 3);
  fprintf(stderr, "usage: %s run [MS [MB]] | at NS COMMAND [ARGS...]\n", argv[0]);
  return 2;
}
