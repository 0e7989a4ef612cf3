#include "snapshot.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define VELMOR_FUZZ_ASAN 1
#endif
#endif

// The firmware's data and bss, gathered by fwstate.ld.
extern "C" char __velmor_fw_data_start[], __velmor_fw_data_end[], __velmor_fw_bss_start[], __velmor_fw_bss_end[];

namespace {

// --- the arena ---------------------------------------------------------
//
// Blocks follow each other from the header on, each with a 16-byte prefix:
// its size (prefix included) and, while free, the next free block of its
// list. Small blocks come in powers of two, 32 bytes to 128 KB, one free
// list each; larger ones in 64 KB steps on one first-fit list. Everything
// the allocator knows is in the header and the prefixes, inside the arena.

constexpr std::size_t kReserve = std::size_t{64} << 30;  // address space only
constexpr std::size_t kPrefix = 16;
constexpr int kClasses = 13;
constexpr std::size_t kSmallest = 32;
constexpr std::size_t kLargest = kSmallest << (kClasses - 1);
constexpr std::size_t kLargeStep = 64 * 1024;
constexpr std::uint64_t kInUse = 0x7573656462726f61ull;  // any value no block address has
// An aligned allocation's inner prefix: size 0, then the offset back to
// its block's payload.
constexpr std::uint64_t kInner = 0;

struct Prefix {
    std::uint64_t size;
    std::uint64_t next;  // kInUse, or the next free block (0: none)
};

struct Header {
    char* top;  // where the next new block goes
    Prefix* free[kClasses];
    Prefix* largeFree;
    alignas(kPrefix) char pad[kPrefix];
};

char* arena = nullptr;
thread_local bool inArena = false;

Header& header() { return *reinterpret_cast<Header*>(arena); }

bool fromArena(const void* p) {
    return arena && static_cast<const char*>(p) >= arena && static_cast<const char*>(p) < arena + kReserve;
}

void initArena() {
    if (arena) return;
    void* m = mmap(nullptr, kReserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
        std::fprintf(stderr, "fuzz: cannot reserve the board's arena\n");
        std::abort();
    }
    arena = static_cast<char*>(m);
    header().top = arena + sizeof(Header);
}

int classOf(std::size_t block) {
    int c = 0;
    while ((kSmallest << c) < block) ++c;
    return c;
}

void* arenaAlloc(std::size_t n) {
    initArena();
    Header& h = header();
    const std::size_t need = n + kPrefix;
    Prefix* b = nullptr;
    if (need <= kLargest) {
        const int c = classOf(need);
        if ((b = h.free[c])) {
            h.free[c] = reinterpret_cast<Prefix*>(b->next);
        } else {
            b = reinterpret_cast<Prefix*>(h.top);
            b->size = kSmallest << c;
        }
    } else {
        const std::size_t size = (need + kLargeStep - 1) / kLargeStep * kLargeStep;
        for (Prefix** link = &h.largeFree; *link; link = reinterpret_cast<Prefix**>(&(*link)->next)) {
            if ((*link)->size >= size) {
                b = *link;
                *link = reinterpret_cast<Prefix*>(b->next);
                break;
            }
        }
        if (!b) {
            b = reinterpret_cast<Prefix*>(h.top);
            b->size = size;
        }
    }
    if (reinterpret_cast<char*>(b) == h.top) {
        if (h.top + b->size > arena + kReserve) {
            std::fprintf(stderr, "fuzz: the board's arena is full\n");
            std::abort();
        }
        h.top += b->size;
    }
    b->next = kInUse;
    return reinterpret_cast<char*>(b) + kPrefix;
}

void* arenaAllocAligned(std::size_t n, std::size_t align) {
    if (align <= kPrefix) return arenaAlloc(n);
    char* payload = static_cast<char*>(arenaAlloc(n + align + kPrefix));
    char* p = reinterpret_cast<char*>(
        (reinterpret_cast<std::uintptr_t>(payload) + kPrefix + align - 1) / align * align);
    auto* inner = reinterpret_cast<Prefix*>(p - kPrefix);
    inner->size = kInner;
    inner->next = static_cast<std::uint64_t>(p - payload);
    return p;
}

void arenaFree(void* p) {
    auto* b = reinterpret_cast<Prefix*>(static_cast<char*>(p) - kPrefix);
    if (b->size == kInner) b = reinterpret_cast<Prefix*>(static_cast<char*>(p) - b->next - kPrefix);
    if (b->next != kInUse) {
        std::fprintf(stderr, "fuzz: a block of the board's arena freed twice or never allocated\n");
        std::abort();
    }
    Header& h = header();
    Prefix** list = b->size <= kLargest ? &h.free[classOf(b->size)] : &h.largeFree;
    b->next = reinterpret_cast<std::uint64_t>(*list);
    *list = b;
}

void* allocate(std::size_t n, std::size_t align, bool nothrow) {
    void* p;
    if (inArena) p = arenaAllocAligned(n, align);
    else if (align <= kPrefix) p = std::malloc(n ? n : 1);
    else p = std::aligned_alloc(align, (n + align - 1) / align * align);
    if (!p && !nothrow) throw std::bad_alloc();
    return p;
}

void release(void* p) {
    if (!p) return;
    if (fromArena(p)) arenaFree(p);
    else std::free(p);
}

// --- the snapshot ----------------------------------------------------------

// A firmware stack is a large block that the firmware fills from its top:
// at the snapshot its bottom part is still untouched (zero). Only the top,
// with room below for deeper calls, is saved; a guard page below that room
// tells when a run went deeper, and then the rest is cleared as well.
constexpr std::size_t kStackMin = 256 * 1024;
constexpr std::size_t kStackUntouched = 128 * 1024;
constexpr std::size_t kStackRoom = 64 * 1024;
constexpr std::size_t kPage = 4096;

struct Range {
    char* at;
    std::size_t len;
    std::size_t saved;  // offset in savedBytes
};
struct Stack {
    char* bottom;  // the block's payload
    char* kept;    // saved from here to the block's end
};

std::vector<Range> ranges;
std::vector<Stack> stacks;
std::vector<char> savedBytes;
char* snapshotTop = nullptr;
unsigned long deepRestores = 0;

// The snapshot's copies cross the sanitizer's redzones (between the
// firmware's variables, below a waiting frame) and its shadow: the C
// library's memcpy, not the checked one, and scans the sanitizer leaves
// alone.
void copy(void* to, const void* from, std::size_t n) {
    using Fn = void* (*)(void*, const void*, std::size_t);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "memcpy"));
    real(to, from, n);
}

__attribute__((no_sanitize("address"))) std::size_t zeroBytesFrom(const char* p, std::size_t from, std::size_t n) {
    while (from < n && p[from] == 0) ++from;
    return from;
}

__attribute__((no_sanitize("address"))) void clear(char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = 0;
}

__attribute__((no_sanitize("address"))) bool allZero(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w) return false;
    }
    return true;
}

void addRange(char* at, std::size_t len) {
    if (len == 0) return;
    if (!ranges.empty() && ranges.back().at + ranges.back().len == at) {
        ranges.back().len += len;
        return;
    }
    ranges.push_back({at, len, 0});
}

#ifdef VELMOR_FUZZ_ASAN
char* shadowOf(const char* p) {
    std::size_t scale, offset;
    __asan_get_shadow_mapping(&scale, &offset);
    return reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(p) >> scale) + offset);
}
#endif

}  // namespace

namespace fuzz {

std::array<std::pair<char*, char*>, 2> firmwareVariables() {
    return {{{__velmor_fw_data_start, __velmor_fw_data_end}, {__velmor_fw_bss_start, __velmor_fw_bss_end}}};
}

ArenaScope::ArenaScope() : outer_(inArena) { inArena = true; }
ArenaScope::~ArenaScope() { inArena = outer_; }

void takeSnapshot() {
    const bool was = inArena;
    inArena = false;
    initArena();
    ranges.clear();
    stacks.clear();
    for (const auto& [from, to] : fuzz::firmwareVariables()) addRange(from, static_cast<std::size_t>(to - from));
    addRange(arena, sizeof(Header));
    char* const top = header().top;
    snapshotTop = top;
    for (char* at = arena + sizeof(Header); at < top;) {
        const auto* b = reinterpret_cast<const Prefix*>(at);
        char* payload = at + kPrefix;
        const std::size_t len = b->size - kPrefix;
        if (b->next != kInUse) {
            addRange(at, kPrefix);  // the free list's link
        } else if (len >= kStackMin && allZero(payload, kStackUntouched)) {
            std::size_t kept = zeroBytesFrom(payload, kStackUntouched, len) / kPage * kPage;
            kept = kept > kStackRoom ? kept - kStackRoom : 0;
            stacks.push_back({payload, payload + kept});
            addRange(at, kPrefix);
            addRange(payload + kept, len - kept);
#ifdef VELMOR_FUZZ_ASAN
            addRange(shadowOf(payload + kept), (len - kept) >> 3);
#endif
        } else {
            addRange(at, b->size);
        }
        at += b->size;
    }
    std::size_t total = 0;
    for (Range& r : ranges) {
        r.saved = total;
        total += r.len;
    }
    savedBytes.resize(total);
    for (const Range& r : ranges) copy(savedBytes.data() + r.saved, r.at, r.len);
    inArena = was;
}

void restoreSnapshot() {
#ifdef VELMOR_FUZZ_ASAN
    // Above the snapshot's top the run may have had a firmware stack (a
    // boot), whose frames poisoned their redzones: clean again for the
    // next run's blocks there.
    if (header().top > snapshotTop) __asan_unpoison_memory_region(snapshotTop, static_cast<std::size_t>(header().top - snapshotTop));
#endif
    for (const Range& r : ranges) copy(r.at, savedBytes.data() + r.saved, r.len);
    for (const Stack& s : stacks) {
        const std::size_t below = static_cast<std::size_t>(s.kept - s.bottom);
        const std::size_t guard = below < kPage ? below : kPage;
        if (allZero(s.kept - guard, guard)) continue;
        clear(s.bottom, below);
        if (deepRestores++ == 0)
            std::fprintf(stderr, "fuzz: a run went more than %zu KB below the firmware stack's snapshot; "
                                 "clearing all of it after such runs\n", kStackRoom / 1024);
    }
}

std::size_t snapshotBytes() { return savedBytes.size(); }

}  // namespace fuzz

// --- every C++ allocation of the fuzz program ------------------------------

void* operator new(std::size_t n) { return allocate(n, kPrefix, false); }
void* operator new[](std::size_t n) { return allocate(n, kPrefix, false); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, kPrefix, true); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, kPrefix, true); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a), false); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a), false); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a), true);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

// The board runs the firmware as a coroutine (swapcontext). AddressSanitizer
// intercepts swapcontext to clear the shadow of the whole stack it switches
// to: for the 512 KB firmware stack that is an mmap of 64 KB of shadow at
// every switch (most of a run's time), and it wipes the redzones of the
// frames waiting on that stack. The C library's own call does neither; the
// snapshot restores that shadow instead.
extern "C" int swapcontext(ucontext_t* from, const ucontext_t* to) {
    using Fn = int (*)(ucontext_t*, const ucontext_t*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "swapcontext"));
    return real(from, to);
}
