/*
 * Writes port 0's pin levels to a file as VCD text. The constructor opens the file, writes the
 * signal declarations and a snapshot of the levels, then registers a GPIO listener; on each port 0
 * notification, State compares the selected signals with their last written values and prints
 * those that differ. The writer owns State and the listener holds it weakly, so a notification
 * after destruction does nothing. A null file pointer means the dump never opened or is closed.
 */
#include "vcd.h"

#include <array>
#include <cinttypes>

#include "board.h"

namespace sim {

namespace {

struct Signal {
    const char* name;
    char id;
    int firstPin;
    int width;
};

// The address and data vectors, the single lines, then every address and
// data line on its own again: sigrok's VCD input takes 1-bit signals only.
constexpr std::array<Signal, 17> kSignals = {{
    {"addr", 'a', 4, 3},
    {"data", 'd', 8, 8},
    {"int_n", 'i', 16, 1},
    {"wr_n", 'w', 28, 1},
    {"rd_n", 'r', 29, 1},
    {"cs_n", 'c', 30, 1},
    {"addr0", 'A', 4, 1},
    {"addr1", 'B', 5, 1},
    {"addr2", 'C', 6, 1},
    {"data0", 'D', 8, 1},
    {"data1", 'E', 9, 1},
    {"data2", 'F', 10, 1},
    {"data3", 'G', 11, 1},
    {"data4", 'H', 12, 1},
    {"data5", 'I', 13, 1},
    {"data6", 'J', 14, 1},
    {"data7", 'K', 15, 1},
}};

// For data (first pin 8, width 8), levels 0x0001A500 shift to 0x1A5 and mask to 0xA5. The width
// must stay below 32, or the mask's shift is undefined.
std::uint32_t field(std::uint32_t levels, const Signal& s) {
    return (levels >> s.firstPin) & ((1u << s.width) - 1u);
}

}  // namespace

struct VcdWriter::State {
    std::FILE* f = nullptr;
    Board* board = nullptr;
    std::array<std::uint32_t, kSignals.size()> last{};
    Time lastTime = 0;
    std::size_t first = 0;  // 2: without the vectors

    void value(const Signal& s, std::uint32_t v) {
        if (s.width == 1) {
            std::fprintf(f, "%u%c\n", v & 1u, s.id);
            return;
        }
        char bits[33];
        // Most significant bit first, as VCD expects: data 0x05 becomes "b00000101 d".
        for (int i = 0; i < s.width; ++i) bits[i] = ((v >> (s.width - 1 - i)) & 1u) ? '1' : '0';
        bits[s.width] = 0;
        std::fprintf(f, "b%s %c\n", bits, s.id);
    }

    void header() {
        std::fprintf(f,
                     "$version velmor-sim switch bus $end\n"
                     "$timescale 1 ns $end\n"
                     "$scope module zl_bus $end\n");
        for (std::size_t i = first; i < kSignals.size(); ++i) {
            const Signal& s = kSignals[i];
            if (s.width == 1)
                std::fprintf(f, "$var wire 1 %c %s $end\n", s.id, s.name);
            else
                std::fprintf(f, "$var wire %d %c %s [%d:0] $end\n", s.width, s.id, s.name, s.width - 1);
        }
        std::fprintf(f, "$upscope $end\n$enddefinitions $end\n");
        const std::uint32_t lv = board->gpio().levels(0);
        lastTime = board->clock().now();
        std::fprintf(f, "#%" PRIu64 "\n$dumpvars\n", lastTime);
        for (std::size_t i = first; i < kSignals.size(); ++i) {
            // Seeds the comparison in changed(), so the first notification prints only real
            // differences from this snapshot.
            last[i] = field(lv, kSignals[i]);
            value(kSignals[i], last[i]);
        }
        std::fprintf(f, "$end\n");
    }

    void changed() {
        if (!f) return;
        const std::uint32_t lv = board->gpio().levels(0);
        const Time now = board->clock().now();
        for (std::size_t i = first; i < kSignals.size(); ++i) {
            const std::uint32_t v = field(lv, kSignals[i]);
            if (v == last[i]) continue;
            // Signals that change at the same instant share one timestamp, and a notification that
            // alters no dumped signal writes nothing.
            if (now != lastTime) {
                std::fprintf(f, "#%" PRIu64 "\n", now);
                lastTime = now;
            }
            last[i] = v;
            value(kSignals[i], v);
        }
    }
};

VcdWriter::VcdWriter(Board& board, const std::string& path, bool vectors)
    : state_(std::make_shared<State>()) {
    state_->board = &board;
    // Skipping by index relies on addr and data being the table's first two entries.
    state_->first = vectors ? 0 : 2;
    state_->f = std::fopen(path.c_str(), "w");
    if (!state_->f) return;
    state_->header();
    // A strong pointer here would keep State alive for as long as the GPIO keeps the listener.
    std::weak_ptr<State> weak = state_;
    board.gpio().onChange([weak](int port, std::uint32_t) {
        if (port != 0) return;
        if (auto s = weak.lock()) s->changed();
    });
}

VcdWriter::~VcdWriter() { close(); }

bool VcdWriter::ok() const { return state_->f != nullptr; }

void VcdWriter::flush() {
    if (state_->f) std::fflush(state_->f);
}

// Clearing the pointer makes a second close, as from the destructor, do nothing.
void VcdWriter::close() {
    if (!state_->f) return;
    // A last timestamp, so that viewers show the final values for a while.
    const Time now = state_->board->clock().now();
    if (now != state_->lastTime) std::fprintf(state_->f, "#%" PRIu64 "\n", now);
    std::fclose(state_->f);
    state_->f = nullptr;
}

}  // namespace sim
