// popen-relay: every pass starts "ls *" to read from and "sort > /dev/null" to write to
// through popen, and copies the listing character by character into the sorting command
// and onto standard output. Two devices are opened around the commands and closed at
// fixed points, so the descriptors held change through the pass: during the copy both
// pipes, both devices and two running commands (the writing one holding "/dev/zero" as
// well); during the pause only "/dev/null" and no commands.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int, char**) {
  for (;;) {
    FILE* fr = popen("ls *", "r");
    if (fr == nullptr) {
      perror("popen");
      exit(1);
    }
    // Opened between the two commands without close-on-exec: the writing command
    // inherits it, the reading command does not.
    int fd1 = open("/dev/zero", O_RDONLY);
    FILE* fw = popen("sort > /dev/null", "w");
    if (fw == nullptr) {
      perror("popen");
      exit(1);
    }
    // Opened after both commands have started: neither inherits it.
    int fd2 = open("/dev/null", O_RDONLY);

    int ch;
    while ((ch = fgetc(fr)) != EOF) {
      if (fputc(ch, fw) == EOF) {
        perror("fputc");
        exit(1);
      }
      putchar(ch);
    }
    pclose(fr);
    close(fd1);
    pclose(fw);
    // The pause holds no commands and, besides the standard streams, only "/dev/null".
    sleep(2);
    close(fd2);
  }
}
