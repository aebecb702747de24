/* A small SANE front end: lists, opens a device, reads option 0 twice, checks the io-mode and
 * select-fd calls, and scans from a second thread. Prints one "key value" line per result.
 * --lifecycle: init, list and exit twice; --hold FILE: lists, then keeps the backend (and its
 * executors) until FILE exists; --interleave DEV DEV: scans two devices at once, reads of both
 * and option calls taking turns, then cancels one scan midway and scans again. */
#include <dirent.h>
#include <pthread.h>
#include <sane/sane.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static SANE_Handle handle;
static unsigned long long scanned, checksum;
static SANE_Status scanEnd;

static void* scan(void* unused) {
  (void)unused;
  SANE_Byte buffer[4096];
  SANE_Int n = 0;
  SANE_Status s = sane_start(handle);
  if (s != SANE_STATUS_GOOD) {
    scanEnd = s;
    return NULL;
  }
  while ((s = sane_read(handle, buffer, sizeof buffer, &n)) == SANE_STATUS_GOOD) {
    for (SANE_Int i = 0; i < n; ++i) checksum = checksum * 131 + buffer[i];
    scanned += (unsigned long long)n;
  }
  scanEnd = s;
  return NULL;
}

static int entries(const char* path) {
  DIR* dir = opendir(path);
  if (!dir) return -1;
  int n = 0;
  for (struct dirent* e; (e = readdir(dir));) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

/* init, list and exit twice: what is left behind after each round. */
static int lifecycle(void) {
  char sockets[4096];
  snprintf(sockets, sizeof sockets, "%s/.vodo", getenv("HOME"));
  for (int round = 0; round < 2; ++round) {
    const int fds = entries("/proc/self/fd");
    if (sane_init(NULL, NULL) != SANE_STATUS_GOOD) return 3;
    const SANE_Device** list = NULL;
    sane_get_devices(&list, SANE_FALSE);
    int count = 0;
    while (list && list[count]) count++;
    sane_exit();
    printf("round%d %d %d %d\n", round, count, entries(sockets), entries("/proc/self/fd") - fds);
  }
  return 0;
}

static int hold(const char* until) {
  if (sane_init(NULL, NULL) != SANE_STATUS_GOOD) return 3;
  const SANE_Device** list = NULL;
  sane_get_devices(&list, SANE_FALSE);
  int count = 0;
  while (list && list[count]) count++;
  printf("devices %d\n", count);
  fflush(stdout);
  for (int waited = 0; access(until, F_OK) != 0 && waited < 60000; waited += 10) usleep(10000);
  sane_exit();
  return 0;
}

static SANE_Status controlNamed(SANE_Handle h, const char* name, SANE_Action action, void* value) {
  SANE_Int count = 0;
  sane_control_option(h, 0, SANE_ACTION_GET_VALUE, &count, NULL);
  for (int i = 1; i < count; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
    if (d && d->name && strcmp(d->name, name) == 0) {
      return sane_control_option(h, i, action, value, NULL);
    }
  }
  return SANE_STATUS_INVAL;
}

static SANE_Status setNamed(SANE_Handle h, const char* name, void* value) {
  return controlNamed(h, name, SANE_ACTION_SET_VALUE, value);
}

struct Scan {
  SANE_Handle h;
  SANE_Int chunk;
  unsigned long long bytes, sum;
  SANE_Status end;
  int running;
};

/* One read of a running scan; a scan ends at its first status other than GOOD. */
static void readOnce(struct Scan* s) {
  SANE_Byte buffer[8192];
  SANE_Int n = 0;
  const SANE_Status status = sane_read(s->h, buffer, s->chunk, &n);
  if (status != SANE_STATUS_GOOD) {
    s->end = status;
    s->running = 0;
    return;
  }
  for (SANE_Int i = 0; i < n; ++i) s->sum = s->sum * 131 + buffer[i];
  s->bytes += (unsigned long long)n;
}

static int interleave(const char* first, const char* second) {
  if (sane_init(NULL, NULL) != SANE_STATUS_GOOD) return 3;
  struct Scan scans[2] = {{NULL, 4096, 0, 0, SANE_STATUS_GOOD, 0},
                          {NULL, 1000, 0, 0, SANE_STATUS_GOOD, 0}};
  const char* pictures[2] = {"Grid", "Color pattern"};
  for (int i = 0; i < 2; ++i) {
    if (sane_open(i ? second : first, &scans[i].h) != SANE_STATUS_GOOD) return 4;
    char picture[64] = "";
    strcpy(picture, pictures[i]);
    SANE_Word dpi = SANE_FIX(150);
    setNamed(scans[i].h, "test-picture", picture);
    setNamed(scans[i].h, "resolution", &dpi);
  }
  /* The test backend scans one device at a time: each scan has the other device's option calls
   * and its own parameters between its reads, all on one executor's socket. */
  int calls = 0;
  for (int i = 0; i < 2; ++i) {
    scans[i].running = sane_start(scans[i].h) == SANE_STATUS_GOOD;
    for (int turn = 0; scans[i].running; ++turn) {
      readOnce(&scans[i]);
      if (turn % 3 == 0) {
        SANE_Parameters p;
        SANE_Word dpi = 0;
        calls += sane_get_parameters(scans[i].h, &p) == SANE_STATUS_GOOD && p.lines > 0 &&
                 controlNamed(scans[1 - i].h, "resolution", SANE_ACTION_GET_VALUE, &dpi) ==
                     SANE_STATUS_GOOD &&
                 dpi == SANE_FIX(150);
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    printf("scan%d %llu %llx %d\n", i, scans[i].bytes, scans[i].sum, (int)scans[i].end);
  }
  printf("calls %d\n", calls > 0);
  /* Cancelled after a few reads, then scanned again: nothing of the first scan is left over. */
  struct Scan again = {scans[0].h, 4096, 0, 0, SANE_STATUS_GOOD, 0};
  if (sane_start(again.h) == SANE_STATUS_GOOD) {
    again.running = 1;
    for (int i = 0; i < 3; ++i) readOnce(&again);
  }
  sane_cancel(again.h);
  again.bytes = again.sum = 0;
  again.running = sane_start(again.h) == SANE_STATUS_GOOD;
  while (again.running) readOnce(&again);
  printf("rescan0 %llu %llx %d\n", again.bytes, again.sum, (int)again.end);
  for (int i = 0; i < 2; ++i) {
    sane_cancel(scans[i].h);
    sane_close(scans[i].h);
  }
  sane_exit();
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (strcmp(argv[1], "--interleave") == 0 && argc > 3) return interleave(argv[2], argv[3]);
  if (strcmp(argv[1], "--lifecycle") == 0) return lifecycle();
  if (strcmp(argv[1], "--hold") == 0 && argc > 2) return hold(argv[2]);
  SANE_Int version = 0;
  if (sane_init(&version, NULL) != SANE_STATUS_GOOD) return 3;
  const SANE_Device** list = NULL;
  sane_get_devices(&list, SANE_FALSE);
  int count = 0;
  while (list && list[count]) count++;
  printf("devices %d\n", count);
  if (sane_open(argv[1], &handle) != SANE_STATUS_GOOD) return 4;
  SANE_Int options[2] = {0, 0};
  SANE_Int info = -1;
  for (int i = 0; i < 2; ++i) {
    printf("option0 %d %d\n",
           (int)sane_control_option(handle, 0, SANE_ACTION_GET_VALUE, &options[i], &info),
           options[i]);
  }
  printf("info %d\n", info);
  SANE_Int fd = 12345;
  printf("select_fd_before_start %d\n", (int)sane_get_select_fd(handle, &fd));
  pthread_t thread;
  pthread_create(&thread, NULL, scan, NULL);
  pthread_join(thread, NULL);
  printf("scanned %llu %llx %d\n", scanned, checksum, (int)scanEnd);
  /* A second scan, to ask for the io mode and the select descriptor while scanning. */
  if (sane_start(handle) == SANE_STATUS_GOOD) {
    printf("set_io_mode %d\n", (int)sane_set_io_mode(handle, SANE_TRUE));
    printf("get_select_fd %d %d\n", (int)sane_get_select_fd(handle, &fd), fd);
  }
  sane_cancel(handle);
  sane_close(handle);
  sane_exit();
  return 0;
}
