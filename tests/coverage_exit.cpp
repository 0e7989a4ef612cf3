// Coverage builds only (VELMOR_COVERAGE): gcov writes its counters at
// exit(), and a process that leaves by _exit never gets there. The tests
// run every body in a forked process that ends so, and the virtual board
// ends a power cut or a fault the same way: the link wraps _exit and
// _Exit (-Wl,--wrap) to write the counters first.
#include <cstdlib>

extern "C" {
void __gcov_dump(void);
[[noreturn]] void __real__exit(int status);
[[noreturn]] void __real__Exit(int status);

[[noreturn]] void __wrap__exit(int status) {
    __gcov_dump();
    __real__exit(status);
}

[[noreturn]] void __wrap__Exit(int status) {
    __gcov_dump();
    __real__Exit(status);
}
}
