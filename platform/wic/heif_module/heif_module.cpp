// The HEIF and AVIF codec over libheif. Not part of this build yet:
// the module exports nothing, so opening it finds no entry.
