/* Preloaded into zolt (LD_PRELOAD) by the no-loss sweeps: counts every write, flush and
 * deletion the process makes on files under a directory, and at a chosen one of them kills the
 * process or makes the call fail as a full or failing disk would.
 *
 *   ZOLT_FAULT_DIR     only files under this directory count (absolute path)
 *   ZOLT_FAULT_AT      the call that is hit, counted from 1; 0 or unset: none, only count
 *   ZOLT_FAULT_DO      kill (SIGKILL before the call), enospc or eio (the call fails with it), or
 *                      plant: a symbolic link ZOLT_FAULT_LINK to ZOLT_FAULT_LINK_TO is made first
 *   ZOLT_FAULT_COUNT   a file that receives the number of calls counted, at exit
 *   ZOLT_FAULT_DELAY_US  each counted call first waits this long, as on a slow disk (so that a
 *                      keypress sent during a commit lands in it however fast the commit is)
 *
 * Counted: write, pwrite, pwrite64, writev, fsync, fdatasync, unlink, unlinkat, and linkat (a
 * journal written under no name and then given one). A call that is not hit
 * goes to the C library unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static unsigned long g_calls;
static int g_reporting;

static const char *Dir(void) {
  const char *dir = getenv("ZOLT_FAULT_DIR");
  return dir != NULL && *dir != '\0' ? dir : NULL;
}

static int Under(const char *path) {
  const char *dir = Dir();
  if (dir == NULL || path == NULL) return 0;
  size_t n = strlen(dir);
  return strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

static int FdUnder(int fd) {
  if (Dir() == NULL) return 0;
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  return Under(target);
}

/* 0: go on with the call; otherwise the errno it fails with. */
static int Hit(int counted) {
  if (!counted || g_reporting) return 0;
  ++g_calls;
  const char *delay = getenv("ZOLT_FAULT_DELAY_US");
  if (delay != NULL && *delay != '\0') {
    const unsigned long us = strtoul(delay, NULL, 10);
    struct timespec wait = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
    const int saved = errno;
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    errno = saved;
  }
  const char *at = getenv("ZOLT_FAULT_AT");
  if (at == NULL || strtoul(at, NULL, 10) != g_calls) return 0;
  const char *what = getenv("ZOLT_FAULT_DO");
  if (what != NULL && strcmp(what, "enospc") == 0) return ENOSPC;
  if (what != NULL && strcmp(what, "eio") == 0) return EIO;
  if (what != NULL && strcmp(what, "plant") == 0) {
    /* Another process's move while this one works: a symbolic link appears, and the call goes on. */
    const char *link = getenv("ZOLT_FAULT_LINK"), *target = getenv("ZOLT_FAULT_LINK_TO");
    const int saved = errno;
    if (link != NULL && target != NULL && symlink(target, link) != 0) perror("fault_inject: symlink");
    errno = saved;
    return 0;
  }
  raise(SIGKILL);
  return 0;
}

__attribute__((destructor)) static void Report(void) {
  const char *file = getenv("ZOLT_FAULT_COUNT");
  if (file == NULL || *file == '\0') return;
  g_reporting = 1;
  FILE *out = fopen(file, "w");
  if (out == NULL) return;
  fprintf(out, "%lu\n", g_calls);
  fclose(out);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void *buffer, size_t count) {
  int error = Hit(FdUnder(fd));
  if (error != 0) {
    errno = error;
    return -1;
  }
  return NEXT(write)(fd, buffer, count);
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset) {
  int error = Hit(FdUnder(fd));
  if (error != 0) {
    errno = error;
    return -1;
  }
  return NEXT(pwrite)(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void *buffer, size_t count, off64_t offset) {
  int error = Hit(FdUnder(fd));
  if (error != 0) {
    errno = error;
    return -1;
  }
  return NEXT(pwrite64)(fd, buffer, count, offset);
}

ssize_t writev(int fd, const struct iovec *vector, int count) {
  int error = Hit(FdUnder(fd));
  if (error != 0) {
    errno = error;
    return -1;
  }
  return NEXT(writev)(fd, vector, count);
}

int fsync(int fd) {
  int error = Hit(FdUnder(fd));
  if (error != 0) {
    errno = error;
    return -1;
  }
  return NEXT(fsync)(fd);
}

int fdatasync(int fd) {
  int error = Hit(FdUnder(fd));
  if (error != 0) {
    errno = error;
    return -1;
  }
  return NEXT(fdatasync)(fd);
}

int unlink(const char *path) {
  char absolute[PATH_MAX];
  const char *resolved = path;
  if (path[0] != '/' && getcwd(absolute, sizeof absolute) != NULL) {
    size_t n = strlen(absolute);
    snprintf(absolute + n, sizeof absolute - n, "/%s", path);
    resolved = absolute;
  }
  int error = Hit(Under(resolved));
  if (error != 0) {
    errno = error;
    return -1;
  }
  return NEXT(unlink)(path);
}

/* A name in the directory `dirfd` names, or the working one. */
static int AtUnder(int dirfd, const char *name) {
  if (name[0] == '/') return Under(name);
  if (dirfd == AT_FDCWD) {
    char absolute[PATH_MAX];
    if (getcwd(absolute, sizeof absolute) == NULL) return 0;
    return Under(absolute);
  }
  return FdUnder(dirfd);
}

int unlinkat(int dirfd, const char *path, int flags) {
  int error = Hit(AtUnder(dirfd, path));
  if (error != 0) {
    errno = error;
    return -1;
  }
  return NEXT(unlinkat)(dirfd, path, flags);
}

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags) {
  (void)olddirfd;
  (void)oldpath;
  int error = Hit(AtUnder(newdirfd, newpath));
  if (error != 0) {
    errno = error;
    return -1;
  }
  return NEXT(linkat)(olddirfd, oldpath, newdirfd, newpath, flags);
}
