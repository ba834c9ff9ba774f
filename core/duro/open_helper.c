/* Opens data directories with a library loaded in a process of its own, for the test of a second process.
 *   open_helper <library> <hex OpenConfig>...
 * prints the code of each open, in order, separated by blanks; then closes every handle it got. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int64_t (*open_fn)(const uint8_t*, int32_t);
typedef void (*close_fn)(int64_t);

static int unhex(const char* s, uint8_t* out, size_t cap, size_t* n) {
  size_t len = strlen(s);
  if (len % 2 != 0 || len / 2 > cap) return -1;
  for (size_t i = 0; i < len / 2; i++) {
    unsigned v;
    if (sscanf(s + 2 * i, "%2x", &v) != 1) return -1;
    out[i] = (uint8_t)v;
  }
  *n = len / 2;
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  open_fn quorl_open = (open_fn)dlsym(lib, "quorl_open");
  close_fn quorl_close = (close_fn)dlsym(lib, "quorl_close");
  if (!quorl_open || !quorl_close) return 2;
  int64_t handles[16];
  int count = 0;
  for (int i = 2; i < argc && count < 16; i++) {
    uint8_t buf[4096];
    size_t n = 0;
    if (unhex(argv[i], buf, sizeof buf, &n) != 0) return 2;
    int64_t h = quorl_open(buf, (int32_t)n);
    printf("%s%lld", i > 2 ? " " : "", (long long)h);
    if (h > 0) handles[count++] = h;
  }
  printf("\n");
  fflush(stdout);
  for (int i = 0; i < count; i++) quorl_close(handles[i]);
  return 0;
}
