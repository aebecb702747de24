/* A small SANE front end: lists, opens a device, reads option 0 twice, checks the io-mode and
 * select-fd calls, and scans from a second thread. Prints one "key value" line per result. */
#include <dirent.h>
#include <pthread.h>
#include <sane/sane.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (strcmp(argv[1], "--lifecycle") == 0) return lifecycle();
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
