// libups_faults.so: a preload, loaded before umockdev's, for what umockdev cannot do:
// - faults: open() of a given path failing with a given errno (also as root), select() or poll() failing;
// - open() of an emulated node that was removed fails with ENOENT before it reaches umockdev, which would
//   keep a connection of every such failed open (see is_removed_emulated_node);
// - descriptors that behave like the kernel's: once an UpsEmulator of this process has registered its
//   hooks, every open() of a /dev/usb/ path that the emulator claims is tracked here. Its read()s are
//   answered by the emulator (each descriptor has its own queue of input records), its close() is
//   reported to the emulator at the moment it happens, and poll() and select() wait on the eventfd that
//   the emulator keeps readable exactly while a read of that descriptor would not wait. Its HIDIOCSREPORT
//   calls may be held on the caller's thread (before umockdev sees them), and its close(), its other
//   ioctls and every open() of its node wait while a held one of its node is inside; calls on its number
//   after its close() are counted;
// - in a process without an emulator of its own (a child), every open() of an emulated node is bound to a
//   queue of its own in the emulator (UPS_IOCTL_BIND_DESCRIPTOR), whose eventfd poll() and select() then
//   wait on in place of the descriptor, and a non-blocking read of it is sent to the emulator as
//   UPS_IOCTL_NONBLOCKING_READ, which answers at once (umockdev's read would wait);
// - umockdev's table of emulated descriptors, which its open() and close() share between the threads of
//   the process without a lock, is kept under a lock of its own here (see umockdev_table_lock);
// - lstat() and statx() of a /dev path are answered without umockdev's second look at a link, which races
//   with every other thread's call, unless the path is a link out of /dev (see look_follows).
// UpsEmulator arms it at run time through the ups_faults_* functions (found with dlsym), so the
// preload passes everything through until a test asks for something.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include "UpsPreload.h"

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))
// The same, looked up once: for the calls that every descriptor of the process makes.
#define CACHED_NEXT(name)                                                    \
  ({                                                                         \
    static _Atomic(__typeof__(&name)) next_##name;                          \
    __typeof__(&name) found = atomic_load_explicit(&next_##name, memory_order_acquire); \
    if (found == NULL) {                                                     \
      found = NEXT(name);                                                    \
      atomic_store_explicit(&next_##name, found, memory_order_release);      \
    }                                                                        \
    found;                                                                   \
  })

// umockdev's preload keeps the emulated descriptors of the process in a table that its open() and fopen()
// of a /dev path fill and its close() and fclose() search and empty, with no lock of its own. umockdev's
// thread closes a socket of its own for every client that goes, beside the opens of other threads: a
// close that reads an entry another thread is filling in (one that still holds the number of a descriptor
// gone before) aborts the process ("fd_map_remove(): did not find fd") or frees what is not its own.
// So every call into those goes through this lock, held for that one call. An open holds it across its
// connect() to the testbed's socket, which waits for umockdev's thread only while that socket's queue of
// connections is full (see listen()).
static pthread_mutex_t umockdev_table_lock = PTHREAD_MUTEX_INITIALIZER;

static void lock_umockdev_table(void) { pthread_mutex_lock(&umockdev_table_lock); }
static void unlock_umockdev_table(void) { pthread_mutex_unlock(&umockdev_table_lock); }

// A fork() while another thread holds the lock must not leave it held in the child.
__attribute__((constructor)) static void guard_umockdev_table_across_fork(void) {
  pthread_atfork(lock_umockdev_table, unlock_umockdev_table, unlock_umockdev_table);
}

// Before an open of `path` through umockdev: takes the lock where umockdev may add to its table (a /dev
// path). Answers whether it did, for leave_umockdev().
static int enter_umockdev_open(const char* path) {
  int fills = path != NULL && strncmp(path, "/dev/", 5) == 0;
  if (fills) lock_umockdev_table();
  return fills;
}

static void leave_umockdev(int locked) {
  int saved = errno;
  if (locked) unlock_umockdev_table();
  errno = saved;
}

static int close_through_umockdev(int fd) {
  lock_umockdev_table();
  int result = CACHED_NEXT(close)(fd);
  leave_umockdev(1);
  return result;
}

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

// Descriptors below this number can be tracked; a higher one is left to umockdev (and said so).
#define UPS_TRACKED_LIMIT 65536
static const struct ups_descriptor_hooks* _Atomic descriptor_hooks;
// eventfd + 1 of a descriptor whose readiness an emulator mirrors, 0 if none: of a tracked descriptor
// (tracked_here: the emulator of this process answers its calls through the hooks), or of a bound one of
// a child (its calls go through umockdev).
static atomic_int wait_fd_of[UPS_TRACKED_LIMIT];
static atomic_char tracked_here[UPS_TRACKED_LIMIT];
static atomic_int tracked_count;  // descriptors with a wait_fd_of
// A descriptor of an emulated node that reads through umockdev (no hooks, as in a child process): its
// non-blocking reads go to the emulator as UPS_IOCTL_NONBLOCKING_READ.
static atomic_char reads_through_umockdev[UPS_TRACKED_LIMIT];
// Numbers of tracked descriptors that were closed and not opened again since: a call on one is counted.
static atomic_char closed_mark[UPS_TRACKED_LIMIT];
static atomic_int closed_marks;
static atomic_int calls_on_closed;

// Registers the hooks (once a process; they must stay valid for good).
__attribute__((visibility("default"))) void ups_faults_set_descriptor_hooks(const struct ups_descriptor_hooks* hooks) {
  atomic_store(&descriptor_hooks, hooks);
}

// The eventfd that stands for a tracked descriptor, or -1.
static int wait_fd_for(int fd) {
  if (fd < 0 || fd >= UPS_TRACKED_LIMIT) return -1;
  return atomic_load(&wait_fd_of[fd]) - 1;
}

// Tracked by the emulator of this process (its calls go to the hooks).
static int is_tracked_here(int fd) { return wait_fd_for(fd) >= 0 && atomic_load(&tracked_here[fd]); }

// Receives the eventfd that the emulator sent on `connection`; -1 if none comes within 5 s.
static int receive_wait_fd(int connection) {
  struct pollfd p = {connection, POLLIN, 0};
  if (CACHED_NEXT(poll)(&p, 1, 5000) != 1) return -1;
  char byte;
  struct iovec data = {&byte, 1};
  union {
    struct cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int))];
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  if (recvmsg(connection, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == NULL || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) return -1;
  int wait_fd;
  memcpy(&wait_fd, CMSG_DATA(header), sizeof wait_fd);
  return wait_fd;
}

// In a process without an emulator of its own: binds the new descriptor `fd` of an emulated node to a
// queue of its own in the emulator (see UPS_IOCTL_BIND_DESCRIPTOR); the eventfd that mirrors its
// readiness, or -1 when there is no emulator to bind to (it then shares its node's queue).
static int bind_to_emulator(int fd) {
  const char* folder = getenv("UMOCKDEV_DIR");
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (folder == NULL ||
      snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", folder, UPS_DESCRIPTOR_SOCKET) >=
          (int)sizeof address.sun_path)
    return -1;
  // Unique among the processes of the testbed: process, descriptor, a count and the time.
  static atomic_uint binds;
  struct ups_bind_request request;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  unsigned int parts[4] = {(unsigned int)getpid(), (unsigned int)fd, atomic_fetch_add(&binds, 1),
                           (unsigned int)now.tv_nsec};
  memcpy(request.token, parts, sizeof request.token);
  int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0) return -1;
  int wait_fd = -1;
  if (connect(connection, (struct sockaddr*)&address, sizeof address) == 0 &&
      send(connection, request.token, sizeof request.token, MSG_NOSIGNAL) == (ssize_t)sizeof request.token &&
      CACHED_NEXT(ioctl)(fd, UPS_IOCTL_BIND_DESCRIPTOR, &request) == 0)
    wait_fd = receive_wait_fd(connection);
  close_through_umockdev(connection);
  return wait_fd;
}

// After a successful open(): the number is in use again; a descriptor of an emulated node is offered to
// the emulator of this process, or else marked as one that reads through umockdev and bound to a queue
// of its own.
static void track_if_emulated(const char* path, int fd) {
  if (fd < 0 || fd >= UPS_TRACKED_LIMIT) {
    if (fd >= 0 && path != NULL && strncmp(path, "/dev/usb/", 9) == 0)
      fprintf(stderr, "libups_faults: descriptor %d of %s is too high to be tracked\n", fd, path);
    return;
  }
  if (atomic_exchange(&closed_mark[fd], 0)) atomic_fetch_sub(&closed_marks, 1);
  atomic_store(&reads_through_umockdev[fd], 0);
  if (!atomic_load(&tracked_here[fd])) {
    // A bound descriptor whose number was closed some way this preload does not see (dup2, close_range).
    int stale = atomic_exchange(&wait_fd_of[fd], 0) - 1;
    if (stale >= 0) {
      close_through_umockdev(stale);
      atomic_fetch_sub(&tracked_count, 1);
    }
  }
  if (path == NULL || strncmp(path, "/dev/usb/", 9) != 0) return;
  int saved = errno;
  const struct ups_descriptor_hooks* hooks = atomic_load(&descriptor_hooks);
  int wait_fd = hooks == NULL ? -1 : hooks->opened(path, fd);
  if (wait_fd >= 0) {
    atomic_store(&tracked_here[fd], 1);
  } else if (getenv("UMOCKDEV_DIR") != NULL) {
    atomic_store(&reads_through_umockdev[fd], 1);
    if (hooks == NULL) wait_fd = bind_to_emulator(fd);
  }
  if (wait_fd >= 0) {
    atomic_store(&wait_fd_of[fd], wait_fd + 1);
    atomic_fetch_add(&tracked_count, 1);
  }
  errno = saved;
}

// How many calls were made on the number of a tracked descriptor after its close(), before an open()
// returned that number again.
__attribute__((visibility("default"))) int ups_faults_calls_on_closed_descriptors(void) {
  return atomic_load(&calls_on_closed);
}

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
  atomic_store(&calls_on_closed, 0);
  pthread_mutex_unlock(&fault_lock);
}

// errno for an open() of `path`, 0 when it may go on.
// umockdev (0.17) connects an open() of a node that has an ioctl handler to that handler even when the
// open fails, and keeps the connection, for good, in a table of 50 per process (then it aborts the
// process). An emulated node that was shown and is gone (removed) has the handler but no node: its
// open() fails here, with ENOENT, before it reaches umockdev.
static int is_removed_emulated_node(const char* path) {
  if (strncmp(path, "/dev/usb/", 9) != 0) return 0;
  const char* folder = getenv("UMOCKDEV_DIR");
  if (folder == NULL) return 0;
  char node[PATH_MAX], handler[PATH_MAX];
  if (snprintf(node, sizeof node, "%s%s", folder, path) >= (int)sizeof node ||
      snprintf(handler, sizeof handler, "%s/ioctl%s", folder, path) >= (int)sizeof handler)
    return 0;
  int saved = errno;
  struct stat status;
  int removed = lstat(handler, &status) == 0 && lstat(node, &status) != 0 && errno == ENOENT;
  errno = saved;
  return removed;
}

// An open() of a node of this process's emulator waits while a report of the node is held (see
// node_waiting).
static void wait_for_node_lock(const char* path) {
  const struct ups_descriptor_hooks* hooks = atomic_load(&descriptor_hooks);
  if (hooks == NULL || strncmp(path, "/dev/usb/", 9) != 0) return;
  int saved = errno;
  hooks->node_waiting(path, -1);
  errno = saved;
}

static int open_fault_for(const char* path) {
  if (path == NULL) return 0;
  if (is_removed_emulated_node(path)) return ENOENT;
  int err = 0;
  if (atomic_load(&open_armed) != 0) {
    pthread_mutex_lock(&fault_lock);
    for (int i = 0; i < UPS_FAULT_SLOTS && err == 0; i++)
      if (open_faults[i].err != 0 && strcmp(open_faults[i].path, path) == 0) err = open_faults[i].err;
    pthread_mutex_unlock(&fault_lock);
  }
  if (err == 0) wait_for_node_lock(path);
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

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

// An open of path, unless a fault is set for it: then -1 with the fault's errno. umockdev's own open
// (the call) is made under its lock where it redirects the path.
#define OPEN_UNLESS_FAULTED(path, call)                    \
  do {                                                     \
    int err = open_fault_for(path);                        \
    if (err != 0) {                                        \
      errno = err;                                         \
      return -1;                                           \
    }                                                      \
    int locked = enter_umockdev_open(path);                \
    int fd = (call);                                       \
    leave_umockdev(locked);                                \
    track_if_emulated(path, fd);                           \
    return fd;                                             \
  } while (0)

#define OPEN_WRAPPER(name)                                 \
  int name(const char* path, int flags, ...) {             \
    va_list ap;                                            \
    va_start(ap, flags);                                   \
    mode_t mode = mode_arg(flags, ap);                     \
    va_end(ap);                                            \
    OPEN_UNLESS_FAULTED(path, NEXT(name)(path, flags, mode)); \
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
    int fd = NEXT(name)(dirfd, path, flags, mode);         \
    track_if_emulated(path, fd);                           \
    return fd;                                             \
  }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

// The forms that _FORTIFY_SOURCE builds call (no mode argument).
#define FORTIFIED_OPEN_WRAPPER(name) \
  int name(const char* path, int flags) { OPEN_UNLESS_FAULTED(path, NEXT(name)(path, flags)); }

FORTIFIED_OPEN_WRAPPER(__open_2)
FORTIFIED_OPEN_WRAPPER(__open64_2)

// umockdev's lstat() of a /dev path (and its statx() without following links, which the JDK's
// Files.isSymbolicLink makes) looks at the testbed's file, lets go of the buffer that holds the path there,
// and then, for a link, reads the link again from that buffer (to tell a link to an emulated node from any
// other link). A call of another thread (an open, a stat, any path umockdev redirects) fills the buffer
// meanwhile: that readlink() fails and umockdev aborts the process ("is_emulated_device: Assertion
// `res > 0' failed"); two threads that look at the emulated node so, or one beside another thread's opens,
// meet it within seconds. So such a look at a /dev path follows the link here, through umockdev, unless the
// path is a link that leads out of /dev: for a link into /dev (what umockdev makes of an emulated node) that
// shows what umockdev's lstat would, a character device and no link, and for a name that is no link (or
// not there, or becomes a link meanwhile) it is the same call. Only links out of /dev go to umockdev's lstat.
static int look_follows(const char* path) {
  if (path == NULL || strncmp(path, "/dev/", 5) != 0) return 0;
  int saved = errno;
  char target[8];
  ssize_t n = readlink(path, target, sizeof target);  // umockdev's: the testbed's file
  errno = saved;
  return n < 0 || (n >= 5 && strncmp(target, "/dev/", 5) == 0);
}

int lstat(const char* path, struct stat* status) {
  if (look_follows(path)) return stat(path, status);
  return NEXT(lstat)(path, status);
}

int lstat64(const char* path, struct stat64* status) {
  if (look_follows(path)) return stat64(path, status);
  return NEXT(lstat64)(path, status);
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* status) {
  if ((flags & AT_SYMLINK_NOFOLLOW) != 0 && look_follows(path)) flags &= ~AT_SYMLINK_NOFOLLOW;
  return NEXT(statx)(dirfd, path, flags, mask, status);
}

// A watch on /dev itself: umockdev's preload redirects a /dev path to the testbed only when the testbed
// has that path below /dev, and never /dev itself, so a program that watches /dev for /dev/usb to come
// (it comes with the first hiddev node and goes with the last, as the kernel's does) would watch the real
// machine's /dev. The emulated machine's /dev is the testbed's: the watch goes there.
int inotify_add_watch(int fd, const char* path, uint32_t mask) {
  const char* folder = getenv("UMOCKDEV_DIR");
  if (folder != NULL && path != NULL && (strcmp(path, "/dev") == 0 || strcmp(path, "/dev/") == 0)) {
    char testbed_dev[PATH_MAX];
    struct stat status;
    if (snprintf(testbed_dev, sizeof testbed_dev, "%s/dev", folder) < (int)sizeof testbed_dev &&
        stat(testbed_dev, &status) == 0 && S_ISDIR(status.st_mode))
      return NEXT(inotify_add_watch)(fd, testbed_dev, mask);
  }
  return NEXT(inotify_add_watch)(fd, path, mask);
}

#define FOPEN_WRAPPER(name)                                \
  FILE* name(const char* path, const char* mode) {         \
    int locked = enter_umockdev_open(path);                \
    FILE* file = NEXT(name)(path, mode);                   \
    leave_umockdev(locked);                                \
    return file;                                           \
  }

FOPEN_WRAPPER(fopen)
FOPEN_WRAPPER(fopen64)

int fclose(FILE* stream) {
  // What the stream still has to write goes first, outside the lock: a slow reader of it must not hold
  // up every close() of the process.
  if (__fpending(stream) > 0) fflush(stream);
  lock_umockdev_table();
  int result = CACHED_NEXT(fclose)(stream);
  leave_umockdev(1);
  return result;
}

// umockdev's thread accepts the connection that each open() of an emulated node makes to the testbed's
// socket. With GLib's queue of 10 connections, an open() (under the lock above) would wait for that
// thread once it fell 10 behind, and that thread may itself be waiting for the lock to close a socket.
// The testbed's sockets get the longest queue the system allows, more than a process ever opens at once.
int listen(int fd, int backlog) {
  const char* folder = getenv("UMOCKDEV_DIR");
  struct sockaddr_un address;
  socklen_t length = sizeof address;
  if (folder != NULL && backlog < SOMAXCONN && getsockname(fd, (struct sockaddr*)&address, &length) == 0 &&
      address.sun_family == AF_UNIX && strncmp(address.sun_path, folder, strlen(folder)) == 0)
    backlog = SOMAXCONN;
  return CACHED_NEXT(listen)(fd, backlog);
}

// A call on `fd`: counted when the number belongs to a tracked descriptor that was closed and nothing has
// taken the number since. Something that took it without open() (an eventfd, a socket) shows as an open
// number: the mark goes, and the call is the new descriptor's own.
static void note_if_closed(int fd) {
  if (atomic_load(&closed_marks) == 0 || fd < 0 || fd >= UPS_TRACKED_LIMIT || !atomic_load(&closed_mark[fd])) return;
  int saved = errno;
  if (CACHED_NEXT(fcntl)(fd, F_GETFD) >= 0) {
    if (atomic_exchange(&closed_mark[fd], 0)) atomic_fetch_sub(&closed_marks, 1);
  } else {
    atomic_fetch_add(&calls_on_closed, 1);
  }
  errno = saved;
}

int close(int fd) {
  note_if_closed(fd);
  if (atomic_load(&tracked_count) > 0 && wait_fd_for(fd) >= 0 && !atomic_load(&tracked_here[fd])) {
    // A bound descriptor of a child: its eventfd goes with it (the emulator learns of the close from
    // umockdev).
    int wait_fd = atomic_exchange(&wait_fd_of[fd], 0) - 1;
    atomic_store(&reads_through_umockdev[fd], 0);
    if (wait_fd >= 0) {
      atomic_fetch_sub(&tracked_count, 1);
      close_through_umockdev(wait_fd);
    }
    return close_through_umockdev(fd);
  }
  if (atomic_load(&tracked_count) > 0 && wait_fd_for(fd) >= 0) {
    const struct ups_descriptor_hooks* hooks = atomic_load(&descriptor_hooks);
    hooks->close_waiting(fd);
    atomic_store(&wait_fd_of[fd], 0);
    atomic_store(&tracked_here[fd], 0);
    atomic_fetch_sub(&tracked_count, 1);
    hooks->closing(fd);
    int result = close_through_umockdev(fd);
    int saved = errno;
    if (!atomic_exchange(&closed_mark[fd], 1)) atomic_fetch_add(&closed_marks, 1);
    errno = saved;
    return result;
  }
  if (fd >= 0 && fd < UPS_TRACKED_LIMIT) atomic_store(&reads_through_umockdev[fd], 0);
  return close_through_umockdev(fd);
}

// A read of a non-blocking descriptor that reads through umockdev: the emulator answers it at once.
// Answers 0 when it does not apply (a blocking descriptor, or no emulator behind the request).
static int read_nonblocking_through_emulator(int fd, void* buffer, size_t size, ssize_t* result) {
  if (fd < 0 || fd >= UPS_TRACKED_LIMIT || !atomic_load(&reads_through_umockdev[fd])) return 0;
  int flags = CACHED_NEXT(fcntl)(fd, F_GETFL);
  if (flags < 0 || !(flags & O_NONBLOCK)) return 0;
  struct ups_nonblocking_read request;
  memset(&request, 0, sizeof request);
  size_t room = size / sizeof(struct hiddev_event);
  request.room = room > UPS_READ_RECORDS ? UPS_READ_RECORDS : (unsigned int)room;
  int answer = CACHED_NEXT(ioctl)(fd, UPS_IOCTL_NONBLOCKING_READ, &request);
  if (answer < 0 && errno == ENOTTY) return 0;  // not the emulator's node after all
  if (answer > 0) memcpy(buffer, request.records, (size_t)answer);
  *result = answer;
  return 1;
}

ssize_t read(int fd, void* buffer, size_t size) {
  note_if_closed(fd);
  if (atomic_load(&tracked_count) > 0 && is_tracked_here(fd))
    return atomic_load(&descriptor_hooks)->read(fd, buffer, size);
  ssize_t result;
  if (read_nonblocking_through_emulator(fd, buffer, size, &result)) return result;
  return CACHED_NEXT(read)(fd, buffer, size);
}

// The form that _FORTIFY_SOURCE builds call.
ssize_t __read_chk(int fd, void* buffer, size_t size, size_t buffer_size);
ssize_t __read_chk(int fd, void* buffer, size_t size, size_t buffer_size) {
  if (size > buffer_size) abort();  // what glibc's own check does
  note_if_closed(fd);
  if (atomic_load(&tracked_count) > 0 && is_tracked_here(fd))
    return atomic_load(&descriptor_hooks)->read(fd, buffer, size);
  ssize_t result;
  if (read_nonblocking_through_emulator(fd, buffer, size, &result)) return result;
  return CACHED_NEXT(__read_chk)(fd, buffer, size, buffer_size);
}

// HIDIOCSREPORT on a tracked descriptor may be held before it reaches umockdev (whose handler runs on one
// worker thread and must never wait), on the caller's thread, as a slow device holds the kernel's call.
int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  note_if_closed(fd);
  void* held = NULL;
  if (atomic_load(&tracked_count) > 0 && is_tracked_here(fd)) {
    // Every ioctl of the node waits while a held report of it is inside, as the kernel's take the node's lock.
    const struct ups_descriptor_hooks* hooks = atomic_load(&descriptor_hooks);
    int saved = errno;
    hooks->node_waiting(NULL, fd);
    errno = saved;
    if (request == HIDIOCSREPORT) held = hooks->report_starting(fd);
  }
  int result = CACHED_NEXT(ioctl)(fd, request, arg);
  if (held != NULL) {
    int saved = errno;
    atomic_load(&descriptor_hooks)->report_done(held);
    errno = saved;
  }
  return result;
}

// fcntl() is only watched for calls on closed descriptors. Every command's argument is an int or a
// pointer, passed on as the word it came in.
int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  note_if_closed(fd);
  return CACHED_NEXT(fcntl)(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...);
int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  note_if_closed(fd);
  return CACHED_NEXT(fcntl64)(fd, cmd, arg);
}

// What the kernel's hiddev_poll answers for a tracked descriptor whose eventfd poll() found readable
// (see UPS_WAKE_HUNG_UP): POLLIN | POLLRDNORM | POLLOUT while records wait, POLLERR | POLLHUP once the
// device is gone and none wait. (Should the eventfd have been emptied since, it still counts as readable.)
static short hiddev_poll_answer(int wait_fd) {
  struct pollfd writable = {wait_fd, POLLOUT, 0};
  if (CACHED_NEXT(poll)(&writable, 1, 0) == 0) return POLLERR | POLLHUP;
  return POLLIN | POLLRDNORM | POLLOUT;
}

// select() with every tracked descriptor of the read or write set watched through its eventfd. As the
// kernel's select() calls a hiddev node readable on POLLIN or POLLHUP and writable on POLLOUT or POLLERR,
// a tracked descriptor is both while records wait and once its device is gone; it has no exceptional
// condition.
static int select_tracked(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout) {
  fd_set reads, writes, excepts;
  FD_ZERO(&reads);
  FD_ZERO(&writes);
  FD_ZERO(&excepts);
  int real_nfds = 0;
  for (int fd = 0; fd < nfds && fd < FD_SETSIZE; fd++) {
    int wait_fd = wait_fd_for(fd);
    if ((readfds && FD_ISSET(fd, readfds)) || (wait_fd >= 0 && writefds && FD_ISSET(fd, writefds))) {
      int watched = wait_fd >= 0 ? wait_fd : fd;
      if (watched >= FD_SETSIZE) {
        errno = EINVAL;
        return -1;
      }
      FD_SET(watched, &reads);
      if (watched + 1 > real_nfds) real_nfds = watched + 1;
    }
    if (wait_fd >= 0) continue;
    if (writefds && FD_ISSET(fd, writefds)) FD_SET(fd, &writes);
    if (exceptfds && FD_ISSET(fd, exceptfds)) FD_SET(fd, &excepts);
    if ((writefds && FD_ISSET(fd, writefds)) || (exceptfds && FD_ISSET(fd, exceptfds)))
      if (fd + 1 > real_nfds) real_nfds = fd + 1;
  }
  int ready = CACHED_NEXT(select)(real_nfds, &reads, &writes, &excepts, timeout);
  if (ready < 0) return ready;
  int count = 0;
  for (int fd = 0; fd < nfds && fd < FD_SETSIZE; fd++) {
    int wait_fd = wait_fd_for(fd);
    int watched = wait_fd >= 0 ? wait_fd : fd;
    if (readfds && FD_ISSET(fd, readfds)) {
      if (FD_ISSET(watched, &reads)) count++;
      else FD_CLR(fd, readfds);
    }
    if (writefds && FD_ISSET(fd, writefds)) {
      if (wait_fd >= 0 ? FD_ISSET(wait_fd, &reads) : FD_ISSET(fd, &writes)) count++;
      else FD_CLR(fd, writefds);
    }
    if (exceptfds && FD_ISSET(fd, exceptfds)) {
      if (wait_fd < 0 && FD_ISSET(fd, &excepts)) count++;
      else FD_CLR(fd, exceptfds);
    }
  }
  return count;
}

// poll() with every tracked descriptor replaced by its eventfd; such a descriptor reports what the kernel's
// hiddev_poll does (hiddev_poll_answer), of the events asked for, and POLLERR | POLLHUP whether asked or
// not. One that asks for neither POLLIN, POLLRDNORM nor POLLOUT is not watched at all.
static int poll_tracked(struct pollfd* fds, nfds_t nfds, int timeout) {
  struct pollfd local[16];
  struct pollfd* copy = nfds <= 16 ? local : malloc(nfds * sizeof *copy);
  if (copy == NULL) {
    errno = ENOMEM;
    return -1;
  }
  for (nfds_t i = 0; i < nfds; i++) {
    copy[i] = fds[i];
    int wait_fd = wait_fd_for(fds[i].fd);
    if (wait_fd >= 0) {
      copy[i].fd = wait_fd;
      copy[i].events = fds[i].events & (POLLIN | POLLRDNORM | POLLOUT) ? POLLIN : 0;
    }
  }
  const struct ups_descriptor_hooks* hooks = atomic_load(&descriptor_hooks);
  if (timeout != 0)
    for (nfds_t i = 0; i < nfds; i++)
      if (is_tracked_here(fds[i].fd)) hooks->polling(fds[i].fd, +1);
  int ready = CACHED_NEXT(poll)(copy, nfds, timeout);
  int poll_errno = errno;
  if (timeout != 0)
    for (nfds_t i = 0; i < nfds; i++)
      if (is_tracked_here(fds[i].fd)) hooks->polling(fds[i].fd, -1);
  errno = poll_errno;
  if (ready >= 0) {
    ready = 0;
    for (nfds_t i = 0; i < nfds; i++) {
      fds[i].revents = copy[i].revents;
      if (copy[i].fd != fds[i].fd && (copy[i].revents & POLLIN))
        fds[i].revents = hiddev_poll_answer(copy[i].fd) & (fds[i].events | POLLERR | POLLHUP);
      if (fds[i].revents != 0) ready++;
    }
  }
  if (copy != local) free(copy);
  return ready;
}

static int any_tracked_in_poll(const struct pollfd* fds, nfds_t nfds) {
  if (atomic_load(&tracked_count) == 0 || fds == NULL) return 0;
  for (nfds_t i = 0; i < nfds; i++)
    if (wait_fd_for(fds[i].fd) >= 0) return 1;
  return 0;
}

static int any_tracked_in_select(int nfds, const fd_set* readfds, const fd_set* writefds, const fd_set* exceptfds) {
  if (atomic_load(&tracked_count) == 0) return 0;
  for (int fd = 0; fd < nfds && fd < FD_SETSIZE; fd++)
    if (wait_fd_for(fd) >= 0 &&
        ((readfds && FD_ISSET(fd, readfds)) || (writefds && FD_ISSET(fd, writefds)) ||
         (exceptfds && FD_ISSET(fd, exceptfds))))
      return 1;
  return 0;
}

int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout) {
  if (atomic_load(&closed_marks) > 0)
    for (int fd = 0; fd < nfds && fd < FD_SETSIZE; fd++)
      if ((readfds && FD_ISSET(fd, readfds)) || (writefds && FD_ISSET(fd, writefds)) ||
          (exceptfds && FD_ISSET(fd, exceptfds)))
        note_if_closed(fd);
  int err = select_fault_for(nfds, readfds);
  if (err != 0) {
    errno = err;
    return -1;
  }
  if (any_tracked_in_select(nfds, readfds, writefds, exceptfds))
    return select_tracked(nfds, readfds, writefds, exceptfds, timeout);
  return CACHED_NEXT(select)(nfds, readfds, writefds, exceptfds, timeout);
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  if (atomic_load(&closed_marks) > 0 && fds != NULL)
    for (nfds_t i = 0; i < nfds; i++) note_if_closed(fds[i].fd);
  int err = poll_fault_for(fds, nfds);
  if (err != 0) {
    errno = err;
    return -1;
  }
  if (any_tracked_in_poll(fds, nfds)) return poll_tracked(fds, nfds, timeout);
  return CACHED_NEXT(poll)(fds, nfds, timeout);
}
