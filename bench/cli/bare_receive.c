/* The floor under tarvo-cli stream and record: what receiving a device's
 * stream costs with none of our code. Opens the command connection (TCP
 * 1832) and the second connection (1833) to the device, sends the 12-byte
 * stream start, reads the second connection into one buffer for the given
 * seconds and throws the bytes away, then sends the stop. With --write FILE
 * it also writes every byte received to FILE with plain write() calls of
 * 1 MiB as the bytes come (the stream's own pace: about 90 writes a second
 * at 56 channels and 400 kHz), the rest at the end, no fsync: the same bytes
 * a recording of I4 values holds as 32-bit floats, give or take the headers.
 * Prints one line: seconds, bytes received and written, CPU in % of a core.
 *
 *   bare_receive HOST SECONDS [--write FILE]
 *
 * Run it inside a network namespace with the device (bench/cli/cli_bench
 * runs it against tarvo-cli and prints the ratios).
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* One read takes at most this much: several 4096-byte messages at once. */
#define READ_BYTES (256 * 1024)
/* The paced write: one write() per this many bytes received. */
#define WRITE_BYTES (1024 * 1024)

static double now_seconds(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int connect_to(const char* host, uint16_t port) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (const struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* SC under the stream id 0x0102: length 12, id, "SC", fixed part of 4, then
 * the u32 1 (start) or 0 (stop), all little-endian. */
static int send_stream_control(int fd, uint32_t on) {
  const uint8_t message[12] = {12, 0, 0x02, 0x01, 'S', 'C', 4, 0, (uint8_t)on, 0, 0, 0};
  return send(fd, message, sizeof message, MSG_NOSIGNAL) == (ssize_t)sizeof message ? 0 : -1;
}

static int write_all(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    bytes += n;
    count -= (size_t)n;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && strcmp(argv[3], "--write") == 0)) {
    fprintf(stderr, "usage: bare_receive HOST SECONDS [--write FILE]\n");
    return 2;
  }
  const char* host = argv[1];
  const double seconds = atof(argv[2]);
  int out = -1;
  if (argc == 5) {
    out = open(argv[4], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
      fprintf(stderr, "bare_receive: cannot create %s: %s\n", argv[4], strerror(errno));
      return 1;
    }
  }
  int command = connect_to(host, 1832);
  int second = command < 0 ? -1 : connect_to(host, 1833);
  if (second < 0 || send_stream_control(command, 1) != 0) {
    fprintf(stderr, "bare_receive: no stream from %s\n", host);
    return 1;
  }
  static uint8_t staged[WRITE_BYTES + READ_BYTES];
  static uint8_t discard[4096];
  size_t fill = 0;
  unsigned long long received = 0, written = 0;
  const double start = now_seconds(CLOCK_MONOTONIC);
  const double cpuStart = now_seconds(CLOCK_PROCESS_CPUTIME_ID);
  for (;;) {
    const double left = start + seconds - now_seconds(CLOCK_MONOTONIC);
    if (left <= 0) break;
    struct pollfd fds[2] = {{second, POLLIN, 0}, {command, POLLIN, 0}};
    int ready = poll(fds, 2, (int)(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    /* Answers on the command connection are read and dropped. */
    if (fds[1].revents && recv(command, discard, sizeof discard, 0) <= 0) break;
    if (!fds[0].revents) continue;
    ssize_t n = recv(second, staged + fill, READ_BYTES, 0);
    if (n <= 0) break;
    received += (unsigned long long)n;
    if (out < 0) continue;
    fill += (size_t)n;
    if (fill >= WRITE_BYTES) {
      if (write_all(out, staged, fill) != 0) break;
      written += fill;
      fill = 0;
    }
  }
  const double wall = now_seconds(CLOCK_MONOTONIC) - start;
  if (out >= 0 && fill > 0 && write_all(out, staged, fill) == 0) written += fill;
  send_stream_control(command, 0);
  const double cpu = now_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
  close(second);
  close(command);
  if (out >= 0 && close(out) != 0) written = 0;
  printf("bare_receive: %.1f s, %llu bytes received, %llu written, CPU %.1f %% of one core\n", wall,
         received, written, wall > 0 ? cpu / wall * 100.0 : 0.0);
  return 0;
}
