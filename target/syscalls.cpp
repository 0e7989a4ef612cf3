// newlib's system calls on the chip (ARM only): standard output and error
// go to UART0, the heap is the linker script's bounded region, and the rest
// answer as a system without files would. Defining them here keeps nosys's
// always-failing stubs (and their link warnings) out of the image.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "board/seam.h"
#include "services/format.h"
#include "services/strutil.h"
#include "services/uart0.h"

// Bounds of the heap, from the linker script.
extern "C" char __heap_start[];
extern "C" char __heap_end[];

namespace {

constexpr int kStdin = 0;
constexpr int kStdout = 1;
constexpr int kStderr = 2;

char* heapBreak = __heap_start;

bool isConsole(int fd) { return fd == kStdin || fd == kStdout || fd == kStderr; }

}  // namespace

extern "C" {

// The firmware's own formatter stands in for newlib's (see services/format.h).
int vsnprintf(char* buf, size_t size, const char* format, va_list args) {
    return formatVsnprintf(buf, size, format, args);
}

int snprintf(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = formatVsnprintf(buf, size, format, args);
    va_end(args);
    return n;
}

// The firmware's own number parser stands in for newlib's (see
// services/strutil.h).
long strtol(const char* str, char** end, int base) { return strutilStrtol(str, end, base); }

int atoi(const char* str) { return static_cast<int>(strutilStrtol(str, nullptr, 10)); }

// The C locale's, without newlib's character class table.
int tolower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// printf formats into a bounded buffer on the stack and writes it straight
// to the console. newlib's own printf would bring in the whole buffered
// stream machinery (streams, their buffers, malloc), about 6 KB of flash,
// for the one console line that uses standard output. Output is unbuffered,
// so fflush has nothing to do.
int printf(const char* format, ...) {
    char line[128];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return n;
    std::size_t len = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n)
                                                                 : sizeof line - 1;
    for (std::size_t i = 0; i < len; ++i)
        while (uart0TxOne(line[i]) != 0) cpu::spin();
    return n;
}

// Bytes go out exactly as given (no LF to CR LF): callers format their own
// line ends. Waits while the transmitter is full.
ssize_t _write(int fd, const void* buf, size_t len) {
    if (fd != kStdout && fd != kStderr) {
        errno = EBADF;
        return -1;
    }
    const char* p = static_cast<const char*>(buf);
    for (size_t i = 0; i < len; ++i) {
        while (uart0TxOne(p[i]) != 0) cpu::spin();
    }
    return static_cast<ssize_t>(len);
}

// Console input belongs to the UART driver and the console; stdin is empty.
ssize_t _read(int fd, void* /*buf*/, size_t /*len*/) {
    if (fd != kStdin) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

// Grows the heap within its region; refuses (without moving) past its end.
void* _sbrk(ptrdiff_t increment) {
    char* const old = heapBreak;
    if (increment > __heap_end - old || increment < __heap_start - old) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    heapBreak = old + increment;
    return old;
}

int _close(int /*fd*/) {
    errno = EBADF;
    return -1;
}

int _fstat(int fd, struct stat* st) {
    if (!isConsole(fd)) {
        errno = EBADF;
        return -1;
    }
    *st = {};
    st->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int fd) {
    if (!isConsole(fd)) {
        errno = EBADF;
        return 0;
    }
    return 1;
}

off_t _lseek(int /*fd*/, off_t /*offset*/, int /*whence*/) {
    errno = ESPIPE;
    return -1;
}

pid_t _getpid(void) { return 1; }

int _kill(pid_t /*pid*/, int /*sig*/) {
    errno = EINVAL;
    return -1;
}

// abort() and exit() end here; there is nothing to return to.
void _exit(int /*status*/) {
    for (;;) cpu::spin();
}

// A pure virtual function called through a half-built object.
void __cxa_pure_virtual() {
    for (;;) cpu::spin();
}

}  // extern "C"
