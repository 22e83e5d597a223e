/* Writes Little CMS's built-in sRGB profile, as an ICC version 2.1 file, to
   the file named by the first argument. Part of generate.sh. */
#include <lcms2.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  cmsHPROFILE h;
  cmsUInt32Number len = 0;
  unsigned char* data;
  FILE* f;
  if (argc != 2) {
    fprintf(stderr, "usage: make_srgb OUTPUT.icc\n");
    return 2;
  }
  h = cmsCreate_sRGBProfile();
  if (!h) return 1;
  /* Version 2 keeps the tone curves as tables and the texts as plain desc
     and text tags, the form most readers of the library know. */
  cmsSetProfileVersion(h, 2.1);
  if (!cmsSaveProfileToMem(h, NULL, &len)) return 1;
  data = malloc(len);
  if (!data || !cmsSaveProfileToMem(h, data, &len)) return 1;
  f = fopen(argv[1], "wb");
  if (!f || fwrite(data, 1, len, f) != len || fclose(f) != 0) return 1;
  free(data);
  cmsCloseProfile(h);
  return 0;
}
