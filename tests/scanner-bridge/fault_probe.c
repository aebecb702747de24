/* A front end that drives the scripted executor's one device through every call whose reply
 * the executor may spoil; prints one "key values" line per call. Guard bytes after each buffer
 * show any write past it. With --stream it runs scans with other calls between their reads
 * instead. */
#include <sane/sane.h>
#include <stdio.h>
#include <string.h>

static int guardIntact(const unsigned char* p, int n) {
  for (int i = 0; i < n; ++i) {
    if (p[i] != 'G') return 0;
  }
  return 1;
}

/* Reads with the given buffer until a status other than GOOD; prints the bytes and that status.
 * A GOOD read of nothing ends it too (non-blocking mode with nothing ready). */
static void readScan(SANE_Handle h, const char* name, int room, int reads) {
  char data[64], got[256] = "";
  SANE_Status s = SANE_STATUS_GOOD;
  for (int i = 0; (reads < 0 || i < reads) && s == SANE_STATUS_GOOD; ++i) {
    SANE_Int n = 0;
    s = sane_read(h, (SANE_Byte*)data, room, &n);
    if (s == SANE_STATUS_GOOD && n == 0) break;
    if (n > 0 && strlen(got) + (size_t)n < sizeof got) strncat(got, data, (size_t)n);
  }
  printf("%s %s %d\n", name, got, (int)s);
}

/* Scans with an option read between reads, a cancel while a read is outstanding and a scan in
 * non-blocking mode; what the executor was asked is its own record. */
static int stream(void) {
  const SANE_Device** list = NULL;
  sane_get_devices(&list, SANE_FALSE);
  SANE_Handle h;
  if (sane_open("vodo:script:script:0", &h) != SANE_STATUS_GOOD) return 4;
  sane_start(h);
  readScan(h, "first", 4, 1);
  SANE_Int value = -1;
  SANE_Status s = sane_control_option(h, 1, SANE_ACTION_GET_VALUE, &value, NULL);
  printf("option %d %d\n", (int)s, value);
  readScan(h, "rest", 32, -1);
  sane_cancel(h);
  sane_start(h);
  readScan(h, "cancelled", 32, 1);
  sane_cancel(h);
  sane_start(h);
  printf("io_mode %d\n", (int)sane_set_io_mode(h, SANE_TRUE));
  readScan(h, "non-blocking", 3, -1);
  sane_cancel(h);
  sane_close(h);
  sane_exit();
  printf("done\n");
  return 0;
}

int main(int argc, char** argv) {
  if (sane_init(NULL, NULL) != SANE_STATUS_GOOD) return 3;
  if (argc > 1 && strcmp(argv[1], "--stream") == 0) return stream();
  const SANE_Device** list = NULL;
  sane_get_devices(&list, SANE_FALSE);
  printf("device %s\n", list && list[0] ? list[0]->name : "-");
  SANE_Handle h;
  SANE_Status s = sane_open("vodo:script:script:0", &h);
  printf("open %d\n", (int)s);
  if (s != SANE_STATUS_GOOD) return 0;
  const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, 3);
  if (d && d->constraint_type == SANE_CONSTRAINT_WORD_LIST) {
    printf("words");
    for (int i = 0; i <= d->constraint.word_list[0]; ++i) printf(" %d", d->constraint.word_list[i]);
    printf("\n");
  }
  unsigned char text[8 + 8];
  memset(text, 'G', sizeof text);
  s = sane_control_option(h, 2, SANE_ACTION_GET_VALUE, text, NULL);
  printf("string %d %d %d\n", (int)s, (int)strnlen((char*)text, 8), guardIntact(text + 8, 8));
  for (int i = 0; i < 2; ++i) {
    SANE_Int value = -1;
    s = sane_control_option(h, 1, SANE_ACTION_GET_VALUE, &value, NULL);
    printf("int%d %d %d\n", i, (int)s, value);
  }
  printf("start %d\n", (int)sane_start(h));
  for (int i = 0; i < 2; ++i) {
    unsigned char data[16 + 16];
    memset(data, 'G', sizeof data);
    SANE_Int n = -1;
    s = sane_read(h, data, 16, &n);
    printf("read%d %d %d %d\n", i, (int)s, n, guardIntact(data + 16, 16));
  }
  sane_cancel(h);
  sane_close(h);
  sane_exit();
  printf("done\n");
  return 0;
}
