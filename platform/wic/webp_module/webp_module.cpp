// The WebP codec over libwebp and its demuxer. Not part of this build yet:
// the module exports nothing, so opening it finds no entry.
