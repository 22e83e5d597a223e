// The HD Photo codec over jxrlib. Not part of this build yet:
// the module exports nothing, so opening it finds no entry.
