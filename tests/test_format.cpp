// The chip's snprintf (our formatter) against the C library's, on the
// formats the firmware uses and their edges.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "services/format.h"

namespace {

__attribute__((format(printf, 2, 3))) std::string ours(std::size_t size, const char* fmt, ...) {
    char buf[128];
    std::memset(buf, '#', sizeof buf);
    va_list ap;
    va_start(ap, fmt);
    int n = formatVsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return std::to_string(n) + ":" + (size ? std::string(buf) : std::string());
}

__attribute__((format(printf, 2, 3))) std::string libc(std::size_t size, const char* fmt, ...) {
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

// Decimal digits come without a division: every power of ten and its
// neighbours, the ends of both ranges, and a spread of others, as the C
// library prints them.
TEST(Format, DecimalsMatchTheCLibraryOverTheWholeRange) {
    std::vector<unsigned> values = {0u, 1u, 9u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (unsigned p = 1; p <= 1000000000u; p *= 10)
        for (const unsigned v : {p - 1, p, p + 1, 9 * p + (p - 1), 2 * p - 1}) values.push_back(v);
    unsigned x = 12345u;
    for (int i = 0; i < 2000; ++i) values.push_back(x = x * 1664525u + 1013904223u);
    for (const unsigned v : values) {
        SAME(64, "%u", v);
        SAME(64, "%d", static_cast<int>(v));
        SAME(64, "%08x", v);
    }
}
