// The PHYs' latching status seen through the console: "phypwr" powers a
// PHY down only when its link is down now, whatever happened to the link
// since the status register was last read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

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

}  // namespace
