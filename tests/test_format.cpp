// The chip's snprintf (our formatter) against the C library's, on the
// formats the firmware uses and their edges.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "services/format.h"

namespace {

std::string ours(std::size_t size, const char* fmt, ...) {
    char buf[128];
    std::memset(buf, '#', sizeof buf);
    va_list ap;
    va_start(ap, fmt);
    int n = formatVsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return std::to_string(n) + ":" + (size ? std::string(buf) : std::string());
}

std::string libc(std::size_t size, const char* fmt, ...) {
    char buf[128];
    std::memset(buf, '#', sizeof buf);
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return std::to_string(n) + ":" + (size ? std::string(buf) : std::string());
}

}  // namespace

#define SAME(size, ...) EXPECT_EQ(ours(size, __VA_ARGS__), libc(size, __VA_ARGS__)) << #__VA_ARGS__

TEST(Format, MatchesTheCLibrary) {
    SAME(64, "%s: [%d] arguments\n", "varadd", 4);
    SAME(64, "zl reg[%04x] = %02x\n", 0xfff, 0xda);
    SAME(64, "%02x:%02x %04x %08x", 0x2, 0xa7, 0x1f, 0xdeadbeef);
    SAME(64, "[%u] [%u] [%d]", 0u, UINT_MAX, INT_MIN);
    SAME(64, "%-10s|%10s|%.3s|%-4c|", "help", "x", "abcdef", 'q');
    SAME(64, "%5d|%-5d|%05d|%.3d|%x|%X|%%", -42, 42, -42, 7, 255u, 255u);
    SAME(64, "%.0d|%s|%08x|%-6x|", 0, "", 0x1fu, 0xabu);
}

TEST(Format, BoundedLikeTheCLibrary) {
    for (std::size_t size : {0u, 1u, 2u, 5u, 6u, 7u}) {
        SAME(size, "%s-%d", "abc", 12);
    }
}
