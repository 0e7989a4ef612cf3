// Pin test image: every pin of both GPIO ports becomes an output driven
// high, for measuring the board. Nothing else is touched.
#include "board/lpc210x.h"
#include "board/seam.h"

int main(void) {
    mmio::write32(lpc::PINSEL0, 0);  // P0.0..P0.15 are GPIO
    mmio::write32(lpc::PINSEL1, 0);  // P0.16..P0.31 are GPIO
    // Levels before directions: each pin goes from input straight to a
    // high output, never briefly low.
    mmio::write32(lpc::IO0SET, 0xFFFFFFFF);
    mmio::write32(lpc::IO0CLR, 0);
    mmio::write32(lpc::IO0DIR, 0xFFFFFFFF);
    mmio::write32(lpc::IO1SET, 0xFFFFFFFF);
    mmio::write32(lpc::IO1CLR, 0);
    mmio::write32(lpc::IO1DIR, 0xFFFFFFFF);
    for (;;) cpu::spin();
}
