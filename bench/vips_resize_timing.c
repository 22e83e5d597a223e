/* Times vips_reduce for shrinking (SCALE < 1) and vips_resize for enlarging
 * on an image held in memory, so that file loading and saving do not count:
 *
 *   vips_resize_timing IN.ppm RUNS KERNEL SCALE [KERNEL SCALE ...]
 *
 * prints "KERNEL SCALE MILLISECONDS THREADS" per pair, the best of RUNS.
 * Built by resample_vs_peers.py with pkg-config's flags for vips. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vips/vips.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

static int kernel_of(const char *name, VipsKernel *kernel) {
  if (strcmp(name, "lanczos3") == 0) *kernel = VIPS_KERNEL_LANCZOS3;
  else if (strcmp(name, "cubic") == 0) *kernel = VIPS_KERNEL_CUBIC;
  else if (strcmp(name, "linear") == 0) *kernel = VIPS_KERNEL_LINEAR;
  else if (strcmp(name, "mitchell") == 0) *kernel = VIPS_KERNEL_MITCHELL;
  else return 0;
  return 1;
}

int main(int argc, char **argv) {
  if (argc < 5 || (argc - 3) % 2 != 0) {
    fprintf(stderr, "usage: %s IN.ppm RUNS KERNEL SCALE [KERNEL SCALE ...]\n", argv[0]);
    return 2;
  }
  if (VIPS_INIT(argv[0])) vips_error_exit(NULL);
  VipsImage *file = vips_image_new_from_file(argv[1], NULL);
  if (file == NULL) vips_error_exit(NULL);
  VipsImage *in = vips_image_copy_memory(file);
  g_object_unref(file);
  if (in == NULL) vips_error_exit(NULL);
  const int runs = atoi(argv[2]);
  for (int a = 3; a + 1 < argc; a += 2) {
    VipsKernel kernel;
    if (!kernel_of(argv[a], &kernel)) {
      fprintf(stderr, "unknown kernel %s\n", argv[a]);
      return 2;
    }
    const double scale = atof(argv[a + 1]);
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
      const double t = now_ms();
      VipsImage *out = NULL;
      const int failed = scale < 1 ? vips_reduce(in, &out, 1 / scale, 1 / scale, "kernel", kernel, NULL)
                                   : vips_resize(in, &out, scale, "kernel", kernel, NULL);
      if (failed) vips_error_exit(NULL);
      size_t size = 0;
      void *pixels = vips_image_write_to_memory(out, &size);
      if (pixels == NULL) vips_error_exit(NULL);
      const double elapsed = now_ms() - t;
      g_free(pixels);
      g_object_unref(out);
      if (elapsed < best) best = elapsed;
    }
    printf("%s %s %.3f %d\n", argv[a], argv[a + 1], best, vips_concurrency_get());
  }
  g_object_unref(in);
  vips_shutdown();
  return 0;
}
