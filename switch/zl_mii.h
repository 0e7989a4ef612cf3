// PHY access through the switch: the PHYs hang on the ZL50409's MII
// management bus (addresses 8 to 13), reached through the chip's indexed
// registers 0x602-0x608. Register access, a dump, power-down and reset, and
// the console commands "mii" and "phypwr".
#pragma once

// One row of the dump table: PHY register number and a 16-character label.
typedef struct {
    int offset;
    const char* name;
} miiReg_t;

// 0 once the write is started; -1 when the management interface stays busy.
// Only the low five bits of miiPhy and miiReg reach the bus.
int zarlinkMiiWrite(unsigned char miiPhy, unsigned char miiReg, unsigned short miiCmd);
// 0 with the value in *pMiiData; -1 when the interface stays busy, -2 when
// the read does not complete (*pMiiData is then left as it was).
int zarlinkMiiRead(unsigned char miiPhy, unsigned char miiReg, unsigned short* pMiiData);
// Prints twelve registers of PHY 8..13. 0, or the first failed read's
// error; -1 for another PHY number, with nothing printed.
int zarlinkMiiDump(int phy);
// Powers PHY 8..13 down when its link is down: 0 powered down, 1 link up
// (nothing written), -1 for another PHY number, else the MII error.
int zarlinkMiiPowerSave(int phy);
// Powers PHY 8..13 down whatever its link: the write's result, or -1.
int zarlinkForceMiiPowerSave(int phy);
// Registers "mii" and "phypwr". Touches no register. Returns 0.
int zarlinkMiiInit(void);
