// The PHYs' latching status seen through the console: "phypwr" powers a
// PHY down only when its link is down now, whatever happened to the link
// since the status register was last read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/lpc_clock.h"
#include "board/velmor_rev2.h"
#include "firmware_context.h"
#include "harness.h"
#include "switch/zl_mii.h"

namespace {

using sim::Zl50409;

// PHY 8 serves port 0. The steps run on the booted board, the console lines
// among them ("> line"); then "phypwr 8".
TEST(SwitchPhyStatus, PhypwrLooksAtThePresentLinkAfterALatchedFailure) {
    struct Case {
        const char* what;
        std::vector<std::string> steps;  // "plug", "unplug" or "> console line"
        bool linkUp;
    };
    const std::vector<Case> cases = {
        {"link up all along", {"plug"}, true},
        {"a flap nobody read", {"plug", "unplug", "plug"}, true},
        {"a flap seen by a read", {"plug", "unplug", "> mii p 8", "> mii r 1", "plug"}, true},
        {"two flaps, a dump between them", {"plug", "unplug", "plug", "> mii p 8", "> mii d", "unplug", "plug"}, true},
        {"after a PHY reset", {"plug", "> mii x 8"}, true},
        {"after restarting autonegotiation", {"plug", "> mii p 8", "> mii w 0 1200"}, true},
        {"pulled and not back", {"plug", "unplug"}, false},
        {"never plugged", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            test::BootedBoard b;
            Zl50409& zl = b->zl();
            for (const auto& step : c.steps) {
                if (step == "plug") zl.plug(0);
                else if (step == "unplug") zl.unplug(0);
                else (void)b.command(step.substr(2));
                EXPECT_TRUE(b->runUntilIdle());
            }
            (void)b.output();
            EXPECT_EQ(b.command("phypwr 8"), c.linkUp ? "phypwr: link is up, cannot power down PHY[8]\r\n"
                                                      : "phypwr: PHY[8] has been powered down\r\n");
            EXPECT_EQ(zl.phy(8).poweredDown, !c.linkUp);
            EXPECT_EQ(zl.linkUp(0), c.linkUp);
        });
    }
}

// The forced power-down leaves phypwr's check out: the PHY goes down with
// its link up, and the chip reports the link down. PHYs 8 to 13 only;
// another number writes nothing.
TEST(SwitchPhyPowerSave, TheForcedPowerDownIgnoresTheLinkAndChecksThePhyNumber) {
    struct Case {
        int phy;
        int result;
    };
    for (const Case c : {Case{8, 0}, Case{13, 0}, Case{7, -1}, Case{14, -1}, Case{-8, -1}}) {
        SCOPED_TRACE(c.phy);
        FRESH_PROCESS({
            sim::Board board;
            Zl50409& zl = board.zl();
            for (int port = 0; port < 6; ++port) zl.plug(port);
            int result = 99;
            test::runAsFirmware(board, [&] {
                lpcClockInit();
                velmorInit();
                zl.clearCycles();
                result = zarlinkForceMiiPowerSave(c.phy);
            });
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(zl.cycles().empty(), c.result != 0) << "bus cycles only for a PHY that exists";
            for (int phy = 8; phy <= 13; ++phy) {
                const bool down = c.result == 0 && phy == c.phy;
                EXPECT_EQ(zl.phy(phy).poweredDown, down) << "PHY " << phy;
                EXPECT_EQ(zl.linkUp(phy - 8), !down) << "port " << phy - 8;
            }
        });
    }
}

}  // namespace
