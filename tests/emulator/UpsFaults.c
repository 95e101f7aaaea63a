// libups_faults.so: a preload, loaded before umockdev's, for the faults umockdev cannot make:
// open() of a given path failing with a given errno (also as root), and select() or poll() failing.
// UpsEmulator arms it at run time through the ups_faults_* functions (found with dlsym), so the
// preload does nothing until a test asks for a fault.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#define UPS_FAULT_SLOTS 32
#define UPS_FAULT_PATH 256

struct open_fault {
  char path[UPS_FAULT_PATH];
  int err;
};
struct select_fault {
  char target[UPS_FAULT_PATH];  // what /proc/self/fd/N of a matching descriptor links to
  int err;
  int count;
};

static pthread_mutex_t fault_lock = PTHREAD_MUTEX_INITIALIZER;
static struct open_fault open_faults[UPS_FAULT_SLOTS];
static struct select_fault select_faults[UPS_FAULT_SLOTS];
static atomic_int open_armed;
static atomic_int select_armed;

// Makes open() of exactly `path` fail with `err`; err 0 disarms. Returns 0, or -1 when all slots are used.
__attribute__((visibility("default"))) int ups_faults_set_open_errno(const char* path, int err) {
  int result = -1;
  pthread_mutex_lock(&fault_lock);
  struct open_fault* free_slot = NULL;
  for (int i = 0; i < UPS_FAULT_SLOTS; i++) {
    struct open_fault* slot = &open_faults[i];
    if (slot->err != 0 && strcmp(slot->path, path) == 0) {
      slot->err = err;
      result = 0;
      break;
    }
    if (slot->err == 0 && free_slot == NULL) free_slot = slot;
  }
  if (result != 0 && err == 0) result = 0;
  if (result != 0 && free_slot != NULL) {
    snprintf(free_slot->path, sizeof free_slot->path, "%s", path);
    free_slot->err = err;
    result = 0;
  }
  int armed = 0;
  for (int i = 0; i < UPS_FAULT_SLOTS; i++) armed += open_faults[i].err != 0;
  atomic_store(&open_armed, armed);
  pthread_mutex_unlock(&fault_lock);
  return result;
}

// The next `count` select() calls whose read set holds a descriptor linked to `target` fail with `err`;
// count 0 disarms. Returns 0, or -1 when all slots are used.
__attribute__((visibility("default"))) int ups_faults_fail_select(const char* target, int err, int count) {
  int result = -1;
  pthread_mutex_lock(&fault_lock);
  struct select_fault* free_slot = NULL;
  for (int i = 0; i < UPS_FAULT_SLOTS; i++) {
    struct select_fault* slot = &select_faults[i];
    if (slot->count > 0 && strcmp(slot->target, target) == 0) {
      slot->err = err;
      slot->count = count;
      result = 0;
      break;
    }
    if (slot->count <= 0 && free_slot == NULL) free_slot = slot;
  }
  if (result != 0 && count <= 0) result = 0;
  if (result != 0 && free_slot != NULL) {
    snprintf(free_slot->target, sizeof free_slot->target, "%s", target);
    free_slot->err = err;
    free_slot->count = count;
    result = 0;
  }
  int armed = 0;
  for (int i = 0; i < UPS_FAULT_SLOTS; i++) armed += select_faults[i].count > 0;
  atomic_store(&select_armed, armed);
  pthread_mutex_unlock(&fault_lock);
  return result;
}

// Disarms every fault.
__attribute__((visibility("default"))) void ups_faults_reset(void) {
  pthread_mutex_lock(&fault_lock);
  memset(open_faults, 0, sizeof open_faults);
  memset(select_faults, 0, sizeof select_faults);
  atomic_store(&open_armed, 0);
  atomic_store(&select_armed, 0);
  pthread_mutex_unlock(&fault_lock);
}

// errno for an open() of `path`, 0 when it may go on.
static int open_fault_for(const char* path) {
  if (atomic_load(&open_armed) == 0 || path == NULL) return 0;
  int err = 0;
  pthread_mutex_lock(&fault_lock);
  for (int i = 0; i < UPS_FAULT_SLOTS && err == 0; i++)
    if (open_faults[i].err != 0 && strcmp(open_faults[i].path, path) == 0) err = open_faults[i].err;
  pthread_mutex_unlock(&fault_lock);
  return err;
}

// errno of an armed wait failure for the descriptor (consuming it), 0 when none. Called under fault_lock.
static int consume_wait_fault(int fd) {
  char link[64], target[UPS_FAULT_PATH];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  for (int i = 0; i < UPS_FAULT_SLOTS; i++) {
    struct select_fault* slot = &select_faults[i];
    if (slot->count > 0 && strcmp(slot->target, target) == 0) {
      if (--slot->count == 0) atomic_fetch_sub(&select_armed, 1);
      return slot->err;
    }
  }
  return 0;
}

// errno for a select() on this read set (consuming one armed failure), 0 when it may go on.
static int select_fault_for(int nfds, const fd_set* readfds) {
  if (atomic_load(&select_armed) == 0 || readfds == NULL) return 0;
  int err = 0;
  pthread_mutex_lock(&fault_lock);
  for (int fd = 0; fd < nfds && fd < FD_SETSIZE && err == 0; fd++)
    if (FD_ISSET(fd, readfds)) err = consume_wait_fault(fd);
  pthread_mutex_unlock(&fault_lock);
  return err;
}

// The same for poll(): the descriptors it waits to read.
static int poll_fault_for(const struct pollfd* fds, nfds_t nfds) {
  if (atomic_load(&select_armed) == 0 || fds == NULL) return 0;
  int err = 0;
  pthread_mutex_lock(&fault_lock);
  for (nfds_t i = 0; i < nfds && err == 0; i++)
    if (fds[i].fd >= 0 && (fds[i].events & POLLIN)) err = consume_wait_fault(fds[i].fd);
  pthread_mutex_unlock(&fault_lock);
  return err;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

#define OPEN_WRAPPER(name)                                 \
  int name(const char* path, int flags, ...) {             \
    va_list ap;                                            \
    va_start(ap, flags);                                   \
    mode_t mode = mode_arg(flags, ap);                     \
    va_end(ap);                                            \
    int err = open_fault_for(path);                        \
    if (err != 0) {                                        \
      errno = err;                                         \
      return -1;                                           \
    }                                                      \
    return NEXT(name)(path, flags, mode);                  \
  }

#define OPENAT_WRAPPER(name)                               \
  int name(int dirfd, const char* path, int flags, ...) {  \
    va_list ap;                                            \
    va_start(ap, flags);                                   \
    mode_t mode = mode_arg(flags, ap);                     \
    va_end(ap);                                            \
    int err = open_fault_for(path);                        \
    if (err != 0) {                                        \
      errno = err;                                         \
      return -1;                                           \
    }                                                      \
    return NEXT(name)(dirfd, path, flags, mode);           \
  }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

// The forms that _FORTIFY_SOURCE builds call.
int __open_2(const char* path, int flags) {
  int err = open_fault_for(path);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return NEXT(__open_2)(path, flags);
}

int __open64_2(const char* path, int flags) {
  int err = open_fault_for(path);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return NEXT(__open64_2)(path, flags);
}

int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout) {
  int err = select_fault_for(nfds, readfds);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return NEXT(select)(nfds, readfds, writefds, exceptfds, timeout);
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  int err = poll_fault_for(fds, nfds);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return NEXT(poll)(fds, nfds, timeout);
}
