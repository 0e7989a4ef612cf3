// The I2C bus switch between the controller's bus and four branches, 0 to
// 3: one control byte, bit n connects branch n. Only one branch is
// connected at a time; the setting lives in the switch alone.
#pragma once

// Registers "i2cbus", keeps switchAddr (8-bit form) and probes the switch
// once. The probe's result (0 when the switch answered); the command
// exists either way.
int i2cswitchInit(unsigned char switchAddr);
// Connects branch bus (0 to 3) alone. The send's result; -1 and nothing
// sent for another number.
int i2cswitchSetBus(int bus);
// Disconnects every branch. The send's result.
int i2cswitchDisable(void);

// The console's "i2cbus" command.
int i2cbusHandler(int argc, char** argv, int flags);
