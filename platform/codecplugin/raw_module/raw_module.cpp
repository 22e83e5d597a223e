// The camera-raw processor over LibRaw. Not part of this build yet:
// the module exports nothing, so opening it finds no entry.
