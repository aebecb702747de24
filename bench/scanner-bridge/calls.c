/* Per-call cost of a SANE route, seen by a front end: the time sane_init takes, and with the
 * first device list (libsane's dll backend initialises its backends only then), the median of
 * 1000 gets of the resolution option, and the median sane_read of one scan with the given
 * buffer. Usage: calls DEVICE BUFFER [-x MM] [-y MM] [--resolution DPI] [--mode MODE].
 * Prints "init_us", "list_us", "get_us", "read_us" (median), "read_mean_us", "reads" and "bytes"
 * lines. */
#include <sane/sane.h>
#include <sane/saneopts.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double nowUs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int byValue(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* v, size_t n) {
  if (n == 0) return 0;
  qsort(v, n, sizeof *v, byValue);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static int option(SANE_Handle h, const char* name) {
  SANE_Int count = 0;
  sane_control_option(h, 0, SANE_ACTION_GET_VALUE, &count, NULL);
  for (int i = 1; i < count; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
    if (d && d->name && strcmp(d->name, name) == 0) return i;
  }
  return -1;
}

/* Sets a fixed-point or integer option as scanimage does for its geometry and resolution. */
static void setNumber(SANE_Handle h, const char* name, double value) {
  const int i = option(h, name);
  if (i < 0) return;
  const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
  SANE_Word w = d->type == SANE_TYPE_FIXED ? SANE_FIX(value) : (SANE_Word)value;
  sane_control_option(h, i, SANE_ACTION_SET_VALUE, &w, NULL);
}

static void setText(SANE_Handle h, const char* name, const char* value) {
  const int i = option(h, name);
  if (i < 0) return;
  const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
  char* text = calloc(1, (size_t)d->size + 1);
  strncpy(text, value, (size_t)d->size);
  sane_control_option(h, i, SANE_ACTION_SET_VALUE, text, NULL);
  free(text);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int buffer = atoi(argv[2]);
  double t = nowUs();
  if (sane_init(NULL, NULL) != SANE_STATUS_GOOD) return 3;
  printf("init_us %.0f\n", nowUs() - t);
  const SANE_Device** devices = NULL;
  sane_get_devices(&devices, SANE_FALSE);
  printf("list_us %.0f\n", nowUs() - t);
  SANE_Handle h;
  if (sane_open(argv[1], &h) != SANE_STATUS_GOOD) return 4;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "-x") == 0) setNumber(h, SANE_NAME_SCAN_BR_X, atof(argv[i + 1]));
    if (strcmp(argv[i], "-y") == 0) setNumber(h, SANE_NAME_SCAN_BR_Y, atof(argv[i + 1]));
    if (strcmp(argv[i], "--resolution") == 0)
      setNumber(h, SANE_NAME_SCAN_RESOLUTION, atof(argv[i + 1]));
    if (strcmp(argv[i], "--mode") == 0) setText(h, SANE_NAME_SCAN_MODE, argv[i + 1]);
  }
  const int resolution = option(h, SANE_NAME_SCAN_RESOLUTION);
  enum { kGets = 1000 };
  static double gets[kGets];
  for (int i = 0; i < kGets; ++i) {
    SANE_Word value;
    t = nowUs();
    sane_control_option(h, resolution, SANE_ACTION_GET_VALUE, &value, NULL);
    gets[i] = nowUs() - t;
  }
  printf("get_us %.1f\n", median(gets, kGets));
  SANE_Byte* data = malloc((size_t)buffer);
  size_t reads = 0, room = 1 << 16;
  double* times = malloc(room * sizeof *times);
  unsigned long long bytes = 0;
  double total = 0;
  if (sane_start(h) == SANE_STATUS_GOOD) {
    for (;;) {
      SANE_Int n = 0;
      t = nowUs();
      const SANE_Status s = sane_read(h, data, buffer, &n);
      const double took = nowUs() - t;
      if (s != SANE_STATUS_GOOD) break;
      if (reads == room) times = realloc(times, (room *= 2) * sizeof *times);
      times[reads++] = took;
      total += took;
      bytes += (unsigned long long)n;
    }
  }
  printf("read_mean_us %.1f\n", reads ? total / (double)reads : 0);
  printf("read_us %.1f\nreads %zu\nbytes %llu\n", median(times, reads), reads, bytes);
  sane_cancel(h);
  sane_close(h);
  sane_exit();
  free(times);
  free(data);
  return 0;
}
