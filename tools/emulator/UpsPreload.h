/* What libups_faults.so (UpsFaults.c) and the emulator (UpsEmulator.cpp) agree on. Plain C: the preload
 * is C, the emulator C++. */
#ifndef UPS_PRELOAD_H
#define UPS_PRELOAD_H

#include <linux/hiddev.h>
#include <sys/ioctl.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The emulator's side of the descriptors that the preload tracks (this process's descriptors of an
 * emulated node). Registered once with ups_faults_set_descriptor_hooks(); they must stay valid for good. */
struct ups_descriptor_hooks {
  /* A descriptor of `path` was opened: the eventfd that mirrors its readability, or -1 to leave it alone. */
  int (*opened)(const char* path, int fd);
  /* close() of the descriptor begins: waits while a report of its node is held in HIDIOCSREPORT, as the
   * kernel's close waits for the node's lock. The descriptor is still tracked and open. */
  void (*close_waiting)(int fd);
  /* The descriptor is being closed (still open): the emulator forgets it and closes its eventfd. */
  void (*closing)(int fd);
  /* read() of a tracked descriptor: the result, with errno set on failure. */
  ssize_t (*read)(int fd, void* buffer, size_t size);
  /* A poll() that may wait (timeout not 0) is about to wait on the tracked descriptor (+1), or has
   * returned (-1). */
  void (*polling)(int fd, int change);
  /* HIDIOCSREPORT on the tracked descriptor is about to reach the device: holds it there when the emulator
   * says so (on the calling thread). Answers a token for report_done, NULL when it was not held. */
  void* (*report_starting)(int fd);
  /* The held HIDIOCSREPORT has returned (token from report_starting, never NULL). */
  void (*report_done)(void* token);
  /* open() of `path` (fd -1), or an ioctl of the tracked descriptor `fd` (path NULL), is about to reach
   * the node: waits while a report of its node is held in HIDIOCSREPORT, as the kernel's open and ioctls
   * wait for the node's lock. */
  void (*node_waiting)(const char* path, int fd);
};

/* What the eventfd of a tracked or bound descriptor holds, for poll() and select() to tell the kernel's
 * hiddev_poll answers apart: 0 while a read would wait (nothing to report); 1 while records wait (or a
 * scripted failure or empty read is due): readable and writable, POLLIN | POLLRDNORM | POLLOUT; and
 * UPS_WAKE_HUNG_UP, the most an eventfd holds (readable, never writable), once the device is gone and
 * nothing waits: POLLERR | POLLHUP. */
#define UPS_WAKE_READABLE 1ULL
#define UPS_WAKE_HUNG_UP 0xfffffffffffffffeULL

/* A read() of a non-blocking descriptor that reads through umockdev (a descriptor of another process, with
 * no emulator of its own): the preload sends this request instead, so that the emulator answers at once
 * (from the descriptor's own queue once it is bound, see UPS_IOCTL_BIND_DESCRIPTOR),
 * with records or -1/EAGAIN, where umockdev's read would wait. Its result is the byte count, as read()'s. */
#define UPS_READ_RECORDS 256
struct ups_nonblocking_read {
  unsigned int room; /* records the caller's buffer holds, at most UPS_READ_RECORDS */
  unsigned int padding;
  struct hiddev_event records[UPS_READ_RECORDS];
};
#define UPS_IOCTL_NONBLOCKING_READ _IOWR('u', 0xE1, struct ups_nonblocking_read)

/* A descriptor of another process (a child without an emulator of its own) gets its own queue of records
 * and its own readiness: at its open(), the preload connects to the emulator's socket UPS_DESCRIPTOR_SOCKET
 * in the testbed's folder (UMOCKDEV_DIR), writes a token there and sends the same token with this request
 * on the new descriptor. The emulator pairs the two, sends an eventfd back on the connection (SCM_RIGHTS,
 * with one byte) before it answers the request, and keeps that eventfd readable exactly while a read of
 * the descriptor would not wait; the preload's poll() and select() wait on it in place of the descriptor. */
#define UPS_DESCRIPTOR_SOCKET "ups-descriptors"
struct ups_bind_request {
  unsigned char token[16];
};
#define UPS_IOCTL_BIND_DESCRIPTOR _IOW('u', 0xE2, struct ups_bind_request)

#ifdef __cplusplus
}
#endif

#endif
