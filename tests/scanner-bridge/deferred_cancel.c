/* Preloaded into the tests' front ends and executors. The SANE test backend stops its reader
 * thread by an asynchronous cancel, which can strike inside the C library while the thread holds
 * one of its locks (the loader's TLS lock, at the reader's own exit, was seen): the next thread
 * start, or the dlclose at exit, then waits for ever. Deferred, the cancel takes effect at the
 * reader's next cancellation point (its blocking write into the pipe), as promptly for a scan. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>

int pthread_setcanceltype(int type, int* oldtype) {
  static int (*next)(int, int*);
  if (!next) next = (int (*)(int, int*))dlsym(RTLD_NEXT, "pthread_setcanceltype");
  if (!next) return 0;
  return next(type == PTHREAD_CANCEL_ASYNCHRONOUS ? PTHREAD_CANCEL_DEFERRED : type, oldtype);
}
