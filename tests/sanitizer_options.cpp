// Sanitized builds only (VELMOR_SANITIZE): built into each program, where
// the sanitizers' runtime looks for it.
//
// libunicorn (2.0.1) allocates a bitmap for each code page written while
// its translated code runs (the flash store's programming, through the IAP
// entry) and does not free it at uc_close: not this tree's leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so\n"; }
