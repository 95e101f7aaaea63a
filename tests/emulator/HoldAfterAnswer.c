// hold_after_answer: a preload for norvia-emulate in the emulator's self-tests. A thread other than
// umockdev's worker that answers a umockdev client (the emulator's timer answering a waiting read, or the
// emulator's end) is held just after its answer, still inside the emulator, until the emulator's reference
// to that client is the only one left (the client's process has read its answer, closed the descriptor and
// gone, and umockdev has let go of it), for at most 2 s. Each hold that got there says so on standard error:
//   "hold_after_answer: the answering thread held on until only the emulator kept the client"
// That opens the window in which whatever the emulator does next with its reference drops the last one.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <glib-object.h>
#include <stdio.h>
#include <time.h>

typedef void (*complete_function)(void* client, glong result, gint error);

void umockdev_ioctl_client_complete(void* client, glong result, gint error) {
  static complete_function real;
  if (real == NULL) real = (complete_function)dlsym(RTLD_NEXT, "umockdev_ioctl_client_complete");
  real(client, result, error);
  if (g_main_context_get_thread_default() != NULL) return;  // umockdev's worker: it must go on

  const struct timespec step = {0, 5 * 1000 * 1000};
  for (int waited = 0; waited < 400; ++waited) {  // 400 x 5 ms
    if (g_atomic_int_get(&((GObject*)client)->ref_count) == 1) {
      fputs("hold_after_answer: the answering thread held on until only the emulator kept the client\n", stderr);
      return;
    }
    nanosleep(&step, NULL);
  }
}
