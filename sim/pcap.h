// Captures of the switch's frames for Wireshark, tshark and tcpdump: the
// classic pcap format (magic 0xa1b2c3d4, version 2.4, link type 1 =
// Ethernet, 16-byte record headers), timestamps from virtual time (seconds
// since the board's power-on), frames without check sequence.
//
// What is recorded: by default each frame once, as it enters the chip
// (from a cable or from the controller through the CPU port). A frame that
// crosses the switch from port 0 to the CPU port shows once, not twice:
// a capture file has no field for the port, and the same frame recorded
// again as it leaves would look like a retransmission to a TCP analyser.
// Frames the chip refuses (a port without link, a malformed close at the
// CPU port) never entered and are not recorded. Crossings::Every adds a
// record for each port a frame leaves by (mirror copies, floods).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "clock.h"

namespace sim {

class Zl50409;

class PcapWriter {
public:
    enum class Crossings { Entering, Every };
    // Creates (truncates) path and records what zl switches from now on.
    PcapWriter(Zl50409& zl, const std::string& path, Crossings which = Crossings::Entering);
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    bool ok() const { return file_ != nullptr; }
    std::uint64_t records() const { return records_; }
    // Records are flushed as they are written; this is for the end.
    void flush();

    // The file header and one record as the writer lays them out.
    static std::vector<std::uint8_t> header();
    static std::vector<std::uint8_t> record(Time t, const std::vector<std::uint8_t>& frame);

private:
    Zl50409& zl_;
    std::FILE* file_ = nullptr;
    int observer_ = 0;
    std::uint64_t records_ = 0;
};

}  // namespace sim
