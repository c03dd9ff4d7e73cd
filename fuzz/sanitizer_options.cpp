// AddressSanitizer's defaults for every fuzz target (ASAN_OPTIONS still
// overrides them). Freed memory is held back 32 MB deep instead of 256 MB:
// far more than one input allocates, so a use after free within a run is
// still caught, while memory is reused while its pages are still mapped
// rather than taken fresh from the system, one page fault at a time, which
// cost a fifth of each run.

extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=32";
}
