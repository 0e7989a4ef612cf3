// Non-volatile item store in flash sectors 25 and 26.
//
// Each sector is 16 pages of 256 bytes. Page 0 is the sector's header
// (magic, generation, CRC); pages 1..15 hold one record each (magic, name,
// length, data, CRC-32 over all of it). The part's flash carries ECC per
// 16-byte line, so a page is programmed exactly once between erases.
//
// The active sector is the one with a valid header and the highest
// generation; in it the last valid record of a name is the item's value.
// A write appends a record after the last page in use; a page torn by a
// power cut fails its CRC and stays skipped. When the sector is full (or
// none is active yet) the write compacts: the other sector is erased, the
// latest record of every other item and the new one go into it, and its
// header with the next generation is written last. That header is the
// commit point: until it is complete the old sector stays active, and the
// old sector is left as it is until it next becomes the target.
//
// Nothing is kept between calls: every call reads what the flash holds.

#include "services/nvstore.h"

#include <cstdint>
#include <cstring>

#include "board/seam.h"
#include "services/config.h"
#include "services/iapguard.h"

namespace {

// Store sectors 0 and 1: flash sectors 25 and 26, 4 KB each from 0x7B000.
constexpr unsigned kFirstSector = 25;
constexpr std::uint32_t kFirstSectorBase = 0x7B000;
constexpr std::uint32_t kSectorSize = 0x1000;
constexpr unsigned sectorNumber(int sector) { return kFirstSector + static_cast<unsigned>(sector); }
constexpr unsigned kPageSize = 256;
constexpr int kPages = 16;
constexpr int kFirstRecordPage = 1;

constexpr std::uint32_t kHeaderMagic = 0x3148564E;  // "NVH1"
constexpr std::uint32_t kRecordMagic = 0x3152564E;  // "NVR1"

// Record layout in its page (little-endian words).
constexpr unsigned kOffMagic = 0;
constexpr unsigned kOffName = 4;
constexpr unsigned kNameSize = 8;
constexpr unsigned kOffLength = 12;
constexpr unsigned kOffData = 16;
// Header layout in page 0.
constexpr unsigned kOffGeneration = 4;
constexpr unsigned kOffHeaderCrc = 8;
constexpr unsigned kHeaderSize = 12;

constexpr unsigned kCclkKhz = config::kCclkHz / 1000;

// The ROM programs from word-aligned RAM.
alignas(4) std::uint8_t g_page[kPageSize];

// Names of the valid records found by the last scan of a sector, by page
// (empty: no valid record there).
char g_index[kPages][kNameSize];

using Name = char[kNameSize];

// CRC-32 (IEEE 802.3), bit by bit: no table in flash, and the store's
// records are short.
std::uint32_t crc32(const std::uint8_t* p, unsigned n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

std::uint32_t get32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t pageAddr(int sector, int page) {
    return kFirstSectorBase + static_cast<std::uint32_t>(sector) * kSectorSize +
           static_cast<std::uint32_t>(page) * kPageSize;
}

// A name of 1 to 7 characters, NUL padded to its stored form; false for
// anything else (the string is read no further than 8 characters).
bool makeName(const char* pName, Name& name) {
    if (pName == nullptr || pName[0] == '\0') return false;
    std::memset(name, 0, kNameSize);
    for (unsigned i = 0; i < kNameSize; ++i) {
        if (pName[i] == '\0') return true;
        name[i] = pName[i];
    }
    return false;
}

bool blankPage() {
    for (std::uint8_t b : g_page)
        if (b != 0xFF) return false;
    return true;
}

// g_page holds a complete record: magic, a well-formed name, a length in
// range and a matching CRC.
bool validRecord() {
    if (get32(g_page + kOffMagic) != kRecordMagic) return false;
    const std::uint32_t length = get32(g_page + kOffLength);
    if (length > static_cast<std::uint32_t>(kNvstoreMaxLen)) return false;
    const char* name = reinterpret_cast<const char*>(g_page + kOffName);
    if (name[0] == '\0' || name[kNameSize - 1] != '\0') return false;
    return crc32(g_page, kOffData + length) == get32(g_page + kOffData + length);
}

// The generation of a sector's header, or false when it has none.
bool headerGeneration(int sector, std::uint32_t* pGeneration) {
    std::uint8_t h[kHeaderSize];
    iap::read(pageAddr(sector, 0), h, sizeof h);
    if (get32(h) != kHeaderMagic || crc32(h, kOffHeaderCrc) != get32(h + kOffHeaderCrc))
        return false;
    *pGeneration = get32(h + kOffGeneration);
    return true;
}

// The active sector (0 or 1) and its generation, or -1 when none is.
int activeSector(std::uint32_t* pGeneration) {
    int active = -1;
    for (int s = 0; s < 2; ++s) {
        std::uint32_t g = 0;
        if (headerGeneration(s, &g) && (active < 0 || g > *pGeneration)) {
            active = s;
            *pGeneration = g;
        }
    }
    return active;
}

// Fills g_index for the sector's record pages; returns the first page after
// the last one in use (kPages when the sector is full).
int scan(int sector) {
    int next = kFirstRecordPage;
    for (int p = kFirstRecordPage; p < kPages; ++p) {
        iap::read(pageAddr(sector, p), g_page, kPageSize);
        std::memset(g_index[p], 0, kNameSize);
        if (blankPage()) continue;
        next = p + 1;
        if (validRecord()) std::memcpy(g_index[p], g_page + kOffName, kNameSize);
    }
    return next;
}

bool indexed(int page, const Name& name) {
    return g_index[page][0] != '\0' && std::memcmp(g_index[page], name, kNameSize) == 0;
}

// The page of the name's latest record after a scan, 0 when there is none.
int latest(const Name& name) {
    for (int p = kPages - 1; p >= kFirstRecordPage; --p)
        if (indexed(p, name)) return p;
    return 0;
}

// Whether the record at `page` is the latest of its name.
bool isLatest(int page) {
    for (int q = page + 1; q < kPages; ++q)
        if (indexed(q, g_index[page])) return false;
    return g_index[page][0] != '\0';
}

// Programs g_page into a blank page and reads it back.
bool programPage(int sector, int page) {
    const std::uint32_t addr = pageAddr(sector, page);
    if (iap::prepareSectors(sectorNumber(sector), sectorNumber(sector)) != iap::kCmdSuccess ||
        iapguardCopy(addr, g_page, kPageSize, kCclkKhz) != iap::kCmdSuccess)
        return false;
    std::uint8_t chunk[16];
    for (unsigned at = 0; at < kPageSize; at += sizeof chunk) {
        iap::read(addr + at, chunk, sizeof chunk);
        if (std::memcmp(chunk, g_page + at, sizeof chunk) != 0) return false;
    }
    return true;
}

void buildRecord(const Name& name, const void* pBuf, unsigned length) {
    std::memset(g_page, 0xFF, kPageSize);
    put32(g_page + kOffMagic, kRecordMagic);
    std::memcpy(g_page + kOffName, name, kNameSize);
    put32(g_page + kOffLength, length);
    if (length != 0) std::memcpy(g_page + kOffData, pBuf, length);
    put32(g_page + kOffData + length, crc32(g_page, kOffData + length));
}

bool eraseSector(int sector) {
    const unsigned n = sectorNumber(sector);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (iap::prepareSectors(n, n) == iap::kCmdSuccess &&
            iapguardErase(n, n, kCclkKhz) == iap::kCmdSuccess &&
            iap::blankCheckSectors(n, n) == iap::kCmdSuccess)
            return true;
    }
    return false;
}

// Moves the live items and the new value into the other sector; g_index
// holds the active sector's scan (or nothing when there is none).
int compact(int active, std::uint32_t generation, const Name& name, const void* pBuf,
            unsigned length) {
    int items = 1;
    if (active >= 0)
        for (int p = kFirstRecordPage; p < kPages; ++p)
            if (isLatest(p) && !indexed(p, name)) ++items;
    if (items > kPages - kFirstRecordPage) return -1;  // no room even after compaction

    const int target = active < 0 ? 0 : 1 - active;
    if (!eraseSector(target)) return -1;
    int page = kFirstRecordPage;
    if (active >= 0) {
        for (int p = kFirstRecordPage; p < kPages; ++p) {
            if (!isLatest(p) || indexed(p, name)) continue;
            // A valid record is complete within its length; what follows in
            // the page is padding and is written fresh.
            iap::read(pageAddr(active, p), g_page, kPageSize);
            const unsigned end = kOffData + get32(g_page + kOffLength) + 4;
            std::memset(g_page + end, 0xFF, kPageSize - end);
            if (!programPage(target, page++)) return -1;
        }
    }
    buildRecord(name, pBuf, length);
    if (!programPage(target, page)) return -1;

    std::memset(g_page, 0xFF, kPageSize);
    put32(g_page, kHeaderMagic);
    put32(g_page + kOffGeneration, active < 0 ? 1 : generation + 1);
    put32(g_page + kOffHeaderCrc, crc32(g_page, kOffHeaderCrc));
    return programPage(target, 0) ? 0 : -1;
}

}  // namespace

int nvstoreRead(const char* pName, void* pBuf, unsigned char* pLength) {
    Name name;
    if (!makeName(pName, name) || pLength == nullptr || (pBuf == nullptr && *pLength != 0))
        return -1;
    std::uint32_t generation = 0;
    const int active = activeSector(&generation);
    if (active < 0) return -1;
    scan(active);
    const int page = latest(name);
    if (page == 0) return -1;
    iap::read(pageAddr(active, page), g_page, kPageSize);
    const std::uint32_t length = get32(g_page + kOffLength);
    if (length > *pLength) return -1;
    if (length != 0) std::memcpy(pBuf, g_page + kOffData, length);
    *pLength = static_cast<unsigned char>(length);
    return 0;
}

int nvstoreWrite(const char* pName, const void* pBuf, unsigned char length) {
    Name name;
    if (!makeName(pName, name) || (pBuf == nullptr && length != 0) || length > kNvstoreMaxLen)
        return -1;
    std::uint32_t generation = 0;
    const int active = activeSector(&generation);
    if (active < 0) return compact(active, 0, name, pBuf, length);

    const int next = scan(active);
    if (const int page = latest(name)) {
        // The same value again costs no flash.
        iap::read(pageAddr(active, page), g_page, kPageSize);
        if (get32(g_page + kOffLength) == length &&
            (length == 0 || std::memcmp(g_page + kOffData, pBuf, length) == 0))
            return 0;
    }
    if (next < kPages) {
        buildRecord(name, pBuf, length);
        return programPage(active, next) ? 0 : -1;
    }
    return compact(active, generation, name, pBuf, length);
}
