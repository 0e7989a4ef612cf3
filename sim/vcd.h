// A value change dump of the switch bus pins, as a logic analyser on the
// board would take it: addr[2:0] (P0.4-P0.6), data[7:0] (P0.8-P0.15),
// int_n (P0.16), wr_n (P0.28), rd_n (P0.29), cs_n (P0.30), and each address
// and data line alone (addr0-addr2, data0-data7). Pin levels as the
// wires carry them (an undriven data line reads high: pulled up), time in
// nanoseconds of virtual time since power-on. GTKWave opens it. sigrok-cli
// (libsigrok 0.5's VCD input) takes 1-bit signals only and stops reading at
// the first multi-bit value: for it, leave the two vectors out.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace sim {

class Board;

class VcdWriter {
public:
    // Starts the dump at the board's present time. Check ok() for a file
    // that could not be created. Destroy it before the board.
    VcdWriter(Board& board, const std::string& path, bool vectors = true);
    ~VcdWriter();  // flushes and closes; later pin changes are ignored
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    bool ok() const;
    void flush();
    // Stops the dump and closes the file.
    void close();

private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the pin listener
};

}  // namespace sim
