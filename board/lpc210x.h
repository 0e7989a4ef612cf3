// Peripheral registers of the LPC21xx controller (two GPIO ports, 22 VIC
// sources, 512 KB flash), at their fixed addresses.
#pragma once

#include <cstdint>

namespace lpc {

// GPIO, legacy (slow) interface
constexpr std::uint32_t IO0PIN = 0xE0028000;
// Ones written here drive output pins high and zeros change nothing, so one pin can change without
// a read of the port.
constexpr std::uint32_t IO0SET = 0xE0028004;
constexpr std::uint32_t IO0DIR = 0xE0028008;
// The counterpart of IO0SET: ones drive pins low. The benchmark counts every address from IO0PIN
// to here as switch bus traffic.
constexpr std::uint32_t IO0CLR = 0xE002800C;
constexpr std::uint32_t IO1PIN = 0xE0028010;
constexpr std::uint32_t IO1SET = 0xE0028014;
constexpr std::uint32_t IO1DIR = 0xE0028018;
constexpr std::uint32_t IO1CLR = 0xE002801C;

// Pin function select
constexpr std::uint32_t PINSEL0 = 0xE002C000;
constexpr std::uint32_t PINSEL1 = 0xE002C004;
// Not adjacent to PINSEL1: the step is 0x10, so the address can't be computed from an index.
constexpr std::uint32_t PINSEL2 = 0xE002C014;

// Vectored interrupt controller
constexpr std::uint32_t VICIRQStatus = 0xFFFFF000;
constexpr std::uint32_t VICFIQStatus = 0xFFFFF004;
constexpr std::uint32_t VICRawIntr = 0xFFFFF008;
// One bit per source: 0 routes it as IRQ, 1 as FIQ.
constexpr std::uint32_t VICIntSelect = 0xFFFFF00C;
constexpr std::uint32_t VICIntEnable = 0xFFFFF010;
// Writing ones here is the way to mask sources, because zeros written to VICIntEnable have no
// effect.
constexpr std::uint32_t VICIntEnClr = 0xFFFFF014;
constexpr std::uint32_t VICSoftInt = 0xFFFFF018;
constexpr std::uint32_t VICSoftIntClear = 0xFFFFF01C;
constexpr std::uint32_t VICProtection = 0xFFFFF020;
// Reading gives the address of the routine to run; a write of any value ends the interrupt's
// service.
constexpr std::uint32_t VICVectAddr = 0xFFFFF030;
constexpr std::uint32_t VICDefVectAddr = 0xFFFFF034;
constexpr std::uint32_t VICVectAddr0 = 0xFFFFF100;  // + 4 * slot
// Bits 0 to 4 hold the source number and bit 5 enables the slot. Slot 15 is at 0xFFFFF23C.
constexpr std::uint32_t VICVectCntl0 = 0xFFFFF200;  // + 4 * slot

// VIC source numbers
constexpr int VIC_WDT = 0;
// These numbers are also bit positions in the VIC's per-source registers: source 4 is mask 0x10.
constexpr int VIC_SOFT = 1;
constexpr int VIC_TIMER0 = 4;
constexpr int VIC_TIMER1 = 5;
constexpr int VIC_UART0 = 6;
constexpr int VIC_UART1 = 7;
constexpr int VIC_I2C0 = 9;
constexpr int VIC_RTC = 13;
constexpr int VIC_EINT0 = 14;

// UART0
constexpr std::uint32_t U0RBR = 0xE000C000;  // DLAB = 0, read
constexpr std::uint32_t U0THR = 0xE000C000;  // DLAB = 0, write
// Shares its address with U0RBR and U0THR, so DLAB in U0LCR must be cleared again before data is
// moved.
constexpr std::uint32_t U0DLL = 0xE000C000;  // DLAB = 1
constexpr std::uint32_t U0IER = 0xE000C004;  // DLAB = 0
constexpr std::uint32_t U0DLM = 0xE000C004;  // DLAB = 1
constexpr std::uint32_t U0IIR = 0xE000C008;  // read
constexpr std::uint32_t U0FCR = 0xE000C008;  // write
constexpr std::uint32_t U0LCR = 0xE000C00C;
constexpr std::uint32_t U0LSR = 0xE000C014;
constexpr std::uint32_t U0SCR = 0xE000C01C;

constexpr std::uint32_t ULSR_RDR = 0x01;
// Reading U0LSR clears the four error bits, OE to BI, so one read has to serve every test of them.
constexpr std::uint32_t ULSR_OE = 0x02;
constexpr std::uint32_t ULSR_PE = 0x04;
constexpr std::uint32_t ULSR_FE = 0x08;
constexpr std::uint32_t ULSR_BI = 0x10;
constexpr std::uint32_t ULSR_THRE = 0x20;
// Also waits for the shift register, whereas THRE only says that the next byte can be written.
constexpr std::uint32_t ULSR_TEMT = 0x40;

// Timers 0 and 1 (same layout)
constexpr std::uint32_t T0_BASE = 0xE0004000;
constexpr std::uint32_t T1_BASE = 0xE0008000;
// From here on these are offsets to add to a timer base: T1_BASE + TMR0 is 0xE0008018.
constexpr std::uint32_t TIR = 0x00;
constexpr std::uint32_t TTCR = 0x04;
constexpr std::uint32_t TTC = 0x08;
constexpr std::uint32_t TPR = 0x0C;
constexpr std::uint32_t TPC = 0x10;
constexpr std::uint32_t TMCR = 0x14;
constexpr std::uint32_t TMR0 = 0x18;
constexpr std::uint32_t TMR1 = 0x1C;
constexpr std::uint32_t TMR2 = 0x20;
constexpr std::uint32_t TMR3 = 0x24;

// I2C0
constexpr std::uint32_t I2CONSET = 0xE001C000;
constexpr std::uint32_t I2STAT = 0xE001C004;
constexpr std::uint32_t I2DAT = 0xE001C008;
constexpr std::uint32_t I2ADR = 0xE001C00C;
constexpr std::uint32_t I2SCLH = 0xE001C010;
constexpr std::uint32_t I2SCLL = 0xE001C014;
// Ones written here clear the matching control bits, since I2CONSET can only set them.
constexpr std::uint32_t I2CONCLR = 0xE001C018;

// Real-time clock
constexpr std::uint32_t RTC_ILR = 0xE0024000;
constexpr std::uint32_t RTC_CTC = 0xE0024004;
constexpr std::uint32_t RTC_CCR = 0xE0024008;
constexpr std::uint32_t RTC_CTIME0 = 0xE0024014;

// System control
constexpr std::uint32_t MAMCR = 0xE01FC000;
constexpr std::uint32_t MAMTIM = 0xE01FC004;
constexpr std::uint32_t MEMMAP = 0xE01FC040;
constexpr std::uint32_t PLLCON = 0xE01FC080;
constexpr std::uint32_t PLLCFG = 0xE01FC084;
constexpr std::uint32_t PLLSTAT = 0xE01FC088;
// Changes to PLLCON and PLLCFG take effect only after 0xAA and then 0x55 are written here, with no
// other bus cycle in between.
constexpr std::uint32_t PLLFEED = 0xE01FC08C;
constexpr std::uint32_t PCON = 0xE01FC0C0;
constexpr std::uint32_t PCONP = 0xE01FC0C4;
constexpr std::uint32_t VPBDIV = 0xE01FC100;
constexpr std::uint32_t EXTINT = 0xE01FC140;
constexpr std::uint32_t EXTWAKE = 0xE01FC144;
constexpr std::uint32_t EXTMODE = 0xE01FC148;
constexpr std::uint32_t EXTPOLAR = 0xE01FC14C;

constexpr std::uint32_t PLLSTAT_PLOCK = 1u << 10;

// Flash sectors of the 512 KB part that the non-volatile store may use:
// 22 to 26 are 4 KB each at 0x78000..0x7CFFF, below the boot loader.
constexpr std::uint32_t FLASH_SIZE = 512u * 1024u;
constexpr std::uint32_t SRAM_BASE = 0x40000000;
// 0x8000 bytes, so the last SRAM address is 0x40007FFF.
constexpr std::uint32_t SRAM_SIZE = 32u * 1024u;
// The address is odd because bit 0 selects Thumb state when the call branches there.
constexpr std::uint32_t IAP_ENTRY = 0x7FFFFFF1;

}  // namespace lpc
