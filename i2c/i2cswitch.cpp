/*
 * Connects bus branches by sending one control byte through the I2C master, for callers and the
 * console command alike; init must run first, as it stores the address the sends use.
 */
#include "i2c/i2cswitch.h"

#include "console/clichar.h"
#include "services/cli.h"
#include "services/i2cmaster.h"
#include "services/strutil.h"

namespace {

constexpr int kBranches = 4;

unsigned char slaveAddr;

}  // namespace

int i2cswitchInit(unsigned char switchAddr) {
    cliRegisterCommand("i2cbus", i2cbusHandler,
                       "i2cbus [d(isable all)] [bus number 0-3 to enable]");
    slaveAddr = switchAddr;
    return i2cmasterProbe(slaveAddr);
}

int i2cswitchSetBus(int bus) {
    if (bus < 0 || bus >= kBranches) return -1;
    // Bus 2 sends 1 << 2 = 0x04, with the other branches' bits clear.
    return i2cmasterSendOne(slaveAddr, static_cast<unsigned char>(1u << bus), 1);
}

int i2cswitchDisable(void) { return i2cmasterSendOne(slaveAddr, 0x00, 1); }

int i2cbusHandler(int argc, char** argv, int flags) {
    (void)flags;
    if (argc <= 1) return -1;
    // Only the first letter is compared, so "d" and "disable" act alike.
    if (argv[1][0] == 'd') {
        clicharReply(i2cswitchDisable() == 0 ? "i2cbus: bus switch disabled\n"
                                             : "i2cbus: error disabling bus switch\n");
        return 0;
    }
    const int bus = strutilStrtol(argv[1], nullptr, 10);
    if (bus < 0 || bus >= kBranches) return -1;
    clicharReply(i2cswitchSetBus(bus) == 0 ? "i2cbus: bus set to [%d]\n"
                                           : "i2cbus: error setting bus to [%d]\n",
                 bus);
    // A failed send shows only in the reply text; the result is still 0.
    return 0;
}
