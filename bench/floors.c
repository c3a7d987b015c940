/* The floors and the durable peer of bench/zolt_vs_mtools.sh, as one small static program so
 * that what it measures is the work and not an interpreter's start:
 *
 *   floors start                          a static program's start and exit, nothing else
 *   floors copy [--sync] OUT IN...        the bytes a row moves: read every IN, write them to OUT
 *                                         (--sync: then one fdatasync of OUT)
 *   floors then-fsync FILE -- CMD ARG...  run CMD, then fsync FILE: mtools made durable
 *
 * Exit status: CMD's, or 1 with the reason on standard error.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int fail(const char *what, const char *name) {
  fprintf(stderr, "floors: %s %s: %s\n", what, name, strerror(errno));
  return 1;
}

static int write_all(int fd, const char *bytes, ssize_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, (size_t)length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    bytes += n;
    length -= n;
  }
  return 0;
}

static int copy(int argc, char **argv) {
  int sync = argc > 0 && strcmp(argv[0], "--sync") == 0;
  if (sync) argc--, argv++;
  if (argc < 1) return fprintf(stderr, "floors copy [--sync] OUT IN...\n"), 2;
  int out = open(argv[0], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return fail("cannot open", argv[0]);
  static char block[1 << 16];
  for (int i = 1; i < argc; i++) {
    int in = open(argv[i], O_RDONLY);
    if (in < 0) return fail("cannot open", argv[i]);
    for (;;) {
      ssize_t n = read(in, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("cannot read", argv[i]);
      if (n == 0) break;
      if (write_all(out, block, n) != 0) return fail("cannot write", argv[0]);
    }
    close(in);
  }
  if (sync && fdatasync(out) != 0) return fail("cannot flush", argv[0]);
  return close(out) == 0 ? 0 : fail("cannot close", argv[0]);
}

static int then_fsync(int argc, char **argv) {
  if (argc < 3 || strcmp(argv[1], "--") != 0) return fprintf(stderr, "floors then-fsync FILE -- CMD ARG...\n"), 2;
  pid_t child = fork();
  if (child < 0) return fail("cannot fork for", argv[2]);
  if (child == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return fail("cannot wait for", argv[2]);
  int fd = open(argv[0], O_RDONLY);
  if (fd < 0) return fail("cannot open", argv[0]);
  if (fsync(fd) != 0) return fail("cannot flush", argv[0]);
  close(fd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "start") == 0) return 0;
  if (argc >= 2 && strcmp(argv[1], "copy") == 0) return copy(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "then-fsync") == 0) return then_fsync(argc - 2, argv + 2);
  fprintf(stderr, "floors start | copy [--sync] OUT IN... | then-fsync FILE -- CMD ARG...\n");
  return 2;
}
