/* A library the program tests preload (LD_PRELOAD) to make a file-status
 * call fail as a soft NFS mount does while its server fails over: the first
 * VLM_STAT_EIO_COUNT (default 1) stat, lstat, fstatat or statx calls on the
 * path VLM_STAT_EIO_PATH fail with the errno VLM_STAT_EIO_ERRNO (a number,
 * default EIO); every other call goes to the C library. Each process counts
 * on its own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static int g_left = -1;
static int g_errno = EIO;

static int Fails(const char* path) {
  const char* target = getenv("VLM_STAT_EIO_PATH");
  if (target == NULL || path == NULL || strcmp(path, target) != 0) return 0;
  if (g_left < 0) {
    const char* count = getenv("VLM_STAT_EIO_COUNT");
    g_left = count != NULL ? atoi(count) : 1;
    const char* error = getenv("VLM_STAT_EIO_ERRNO");
    if (error != NULL && atoi(error) > 0) g_errno = atoi(error);
  }
  if (g_left <= 0) return 0;
  --g_left;
  errno = g_errno;
  return 1;
}

#define NEXT(name, type) ((type)dlsym(RTLD_NEXT, name))

int stat(const char* path, struct stat* st) {
  if (Fails(path)) return -1;
  return NEXT("stat", int (*)(const char*, struct stat*))(path, st);
}
int stat64(const char* path, struct stat64* st) {
  if (Fails(path)) return -1;
  return NEXT("stat64", int (*)(const char*, struct stat64*))(path, st);
}
int lstat(const char* path, struct stat* st) {
  if (Fails(path)) return -1;
  return NEXT("lstat", int (*)(const char*, struct stat*))(path, st);
}
int lstat64(const char* path, struct stat64* st) {
  if (Fails(path)) return -1;
  return NEXT("lstat64", int (*)(const char*, struct stat64*))(path, st);
}
int fstatat(int dir, const char* path, struct stat* st, int flags) {
  if (Fails(path)) return -1;
  return NEXT("fstatat", int (*)(int, const char*, struct stat*, int))(dir, path, st, flags);
}
int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
  if (Fails(path)) return -1;
  return NEXT("fstatat64", int (*)(int, const char*, struct stat64*, int))(dir, path, st, flags);
}
int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* st) {
  if (Fails(path)) return -1;
  typedef int (*Statx)(int, const char*, int, unsigned int, struct statx*);
  return NEXT("statx", Statx)(dir, path, flags, mask, st);
}
