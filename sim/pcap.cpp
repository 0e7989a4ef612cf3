#include "pcap.h"

#include "zl50409.h"

namespace sim {

namespace {
constexpr std::uint32_t kMagic = 0xA1B2C3D4;
constexpr std::uint32_t kSnapLen = 65535;
constexpr std::uint32_t kLinkEthernet = 1;

// The format is in the writer's byte order; the magic tells readers which.
// Written little-endian byte by byte, so the file is the same on any host.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
}  // namespace

std::vector<std::uint8_t> PcapWriter::header() {
    std::vector<std::uint8_t> h;
    put32(h, kMagic);
    put16(h, 2);
    put16(h, 4);
    put32(h, 0);  // time zone: UTC
    put32(h, 0);  // timestamp accuracy
    put32(h, kSnapLen);
    put32(h, kLinkEthernet);
    return h;
}

std::vector<std::uint8_t> PcapWriter::record(Time t, const std::vector<std::uint8_t>& frame) {
    std::vector<std::uint8_t> r;
    const auto kept = static_cast<std::uint32_t>(frame.size() < kSnapLen ? frame.size() : kSnapLen);
    put32(r, static_cast<std::uint32_t>(t / kSec));
    put32(r, static_cast<std::uint32_t>((t % kSec) / kUs));
    put32(r, kept);
    put32(r, static_cast<std::uint32_t>(frame.size()));
    r.insert(r.end(), frame.begin(), frame.begin() + kept);
    return r;
}

PcapWriter::PcapWriter(Zl50409& zl, const std::string& path, Crossings which) : zl_(zl) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return;
    const auto h = header();
    std::fwrite(h.data(), 1, h.size(), file_);
    std::fflush(file_);
    const bool every = which == Crossings::Every;
    observer_ = zl_.onFrame([this, every](const Zl50409::FrameRecord& f) {
        if (!f.entering && !every) return;
        const auto r = record(f.time, f.bytes);
        std::fwrite(r.data(), 1, r.size(), file_);
        // A capture read while the board runs (tshark on a live file, or
        // after a fault ends the program) sees every frame so far.
        std::fflush(file_);
        ++records_;
    });
}

PcapWriter::~PcapWriter() {
    if (observer_) zl_.removeFrameObserver(observer_);
    if (file_) std::fclose(file_);
}

void PcapWriter::flush() {
    if (file_) std::fflush(file_);
}

}  // namespace sim
