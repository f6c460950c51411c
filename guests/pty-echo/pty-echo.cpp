// pty-echo: a parent drives a pseudo-terminal pair from its master side, in packet mode
// and with non-blocking reads; a forked child on the slave side, in non-canonical mode
// without echo and without signal characters, checks each letter it receives and echoes
// it back in upper case. Once a second the parent sends the next lower-case letter, reads
// the echo, strips the packet's status byte (announcing each data packet) and copies the
// echoed bytes to its standard output. The state to carry over is the terminal pair with
// its modes, any bytes in flight in it, and the letter position of each process.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// The letter after `c`; 'a' follows 'z'.
char advance(char c) { return c == 'z' ? 'a' : static_cast<char>(c + 1); }

// Receives each 2-byte message, checks its letter and echoes it in upper case. A letter
// out of order ends the child with status 100 and no message.
[[noreturn]] void child(int master_fd, int slave_fd, char next_char) {
  char in_buffer[100];
  close(master_fd);
  for (;;) {
    if (read(slave_fd, in_buffer, 2) != 2) {
      perror("read");
      exit(1);
    }
    if (in_buffer[0] != next_char) exit(100);
    next_char = advance(next_char);
    in_buffer[0] = static_cast<char>(in_buffer[0] - 32);
    if (write(slave_fd, in_buffer, 2) != 2) {
      perror("write");
      exit(1);
    }
  }
}

// Sends a letter, sleeps a second, then reads until a packet comes. A data packet
// (status byte 0) is announced and its data copied out; any other packet is copied out
// whole, status byte included.
[[noreturn]] void parent(int master_fd, int slave_fd, char next_char) {
  char in_buffer[100];
  close(slave_fd);
  for (;;) {
    const char message[2] = {next_char, '\n'};
    write(master_fd, message, sizeof message);  // not tested: a lost letter shows in the child
    next_char = advance(next_char);
    sleep(1);
    ssize_t len;
    for (;;) {
      len = read(master_fd, in_buffer, sizeof in_buffer);
      if (len < 0 && errno == EAGAIN) continue;  // the echo is late: read again at once
      if (len <= 0) {
        // Once every slave descriptor is closed (the child has ended) the master reports
        // EIO on every read; no echo can come any more, so end instead of spinning.
        perror("master read");
        exit(1);
      }
      if (in_buffer[0] == TIOCPKT_DATA) {
        printf("packet mode character seen\n");
        for (ssize_t i = 1; i < len; ++i) in_buffer[i - 1] = in_buffer[i];
        --len;
        if (len <= 0) continue;
      }
      break;
    }
    write(1, in_buffer, static_cast<size_t>(len));  // not tested
  }
}

}  // namespace

int main() {
  char next_char = 'a';

  // The set-up results are not tested, but for the slave's attributes, which are
  // changed and written back: a pair that could not be made shows there, as a failed
  // tcgetattr, rather than as attributes made up from nothing.
  int master_fd = open("/dev/ptmx", O_RDWR);
  grantpt(master_fd);
  unlockpt(master_fd);
  const char* slave_pty = ptsname(master_fd);
  int slave_fd = open(slave_pty ? slave_pty : "", O_RDWR);  // no name: the open fails plainly

  termios term;
  if (tcgetattr(slave_fd, &term) == -1) {
    perror("tcgetattr");
    return 1;
  }
  term.c_lflag &= ~(ISIG | ICANON | ECHO | IEXTEN);  // the local modes ANDed with -32780
  tcsetattr(slave_fd, TCSANOW, &term);

  fcntl(master_fd, F_SETFL, O_NONBLOCK);
  int packetMode = 1;
  ioctl(master_fd, TIOCPKT, &packetMode);
  tcflush(master_fd, TCIOFLUSH);

  if (fork() == 0) child(master_fd, slave_fd, next_char);
  parent(master_fd, slave_fd, next_char);
}
