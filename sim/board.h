// The virtual board: the controller's peripherals and the board's devices,
// wired together, with a CPU status register, interrupt delivery between
// register accesses and deterministic virtual time.
//
// The host build of the firmware calls into the one Board that exists
// (Board::current()) through the seam in board/seam.h.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "devices.h"
#include "flash.h"
#include "eeprom24lc256.h"
#include "gpio.h"
#include "i2c.h"
#include "i2cbusswitch.h"
#include "peripheral.h"
#include "recorder.h"
#include "rtc.h"
#include "sysctl.h"
#include "timer.h"
#include "uart.h"
#include "vic.h"
#include "zl50409.h"

namespace sim {

struct BoardOptions {
    std::uint32_t foscHz = 14745600;
    std::string flashFile;  // empty: flash lives in memory only
    // An access no model claims: abort with the address (tests), or print
    // a warning and read 0 (interactive use).
    bool strict = true;
    // Print every register access to stderr.
    bool trace = false;
    // The seed of the timing jitter of the board's world (Clock::jitter):
    // 0, no jitter, keeps every event exactly on time.
    std::uint64_t seed = 0;
    // [switch chip options]
    // The ZL50409 on the switch bus; without it the bus reads pulled-up 0xFF.
    bool switchChip = true;
    // [i2c options]
    bool eepromFitted = true;  // false: no EEPROM on the I2C bus
    std::string eepromFile;    // empty: EEPROM contents in memory only
};

class Board {
public:
    explicit Board(const BoardOptions& options = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    static Board& current() {
        if (!current_) noBoard();
        return *current_;
    }
    static bool exists() { return current_ != nullptr; }

    // Models, for tests, the monitor and the program.
    Clock& clock() { return clock_; }
    Recorder& recorder() { return recorder_; }
    Gpio& gpio() { return gpio_; }
    Vic& vic() { return vic_; }
    SysCtl& sysctl() { return sysctl_; }
    Rtc& rtc() { return rtc_; }
    Timer& timer0() { return timer0_; }
    Timer& timer1() { return timer1_; }
    Uart& uart0() { return uart0_; }
    Flash& flash() { return flash_; }
    BoardDevices& devices() { return devices_; }
    // [switch chip model accessor]
    // The switch chip; a board built without one faults here.
    Zl50409& zl();
    bool hasSwitchChip() const { return zl_ != nullptr; }
    // [i2c models accessors]
    // I2C0, its bus, the 24LC256 on it (0xA0), the bus switch (0xE0) and on
    // each of the switch's branches a register device at 0x90.
    static constexpr std::uint8_t kEepromAddr = 0xA0, kI2cSwitchAddr = 0xE0, kBranchDeviceAddr = 0x90;
    I2c& i2c0() { return i2c0_; }
    I2cBus& i2cBus() { return i2c0_.bus(); }
    Eeprom24lc256& eeprom() { return eeprom_; }
    I2cBusSwitch& i2cSwitch() { return i2cSwitch_; }
    I2cRegisterDevice& branchDevice(int n) { return branchDevices_.at(static_cast<std::size_t>(n)); }

    // Later models (switch chip, I2C unit) claim their address ranges here.
    void map(std::uint32_t base, std::uint32_t size, Peripheral& p);

    // Register accesses made so far (task and interrupt context).
    std::uint64_t accessCount() const { return accesses_; }
    // Called before every register access that task code makes, with that
    // access's number (accessCount() before it): lets a test raise an
    // interrupt at one exact point of an operation.
    void onTaskAccess(std::function<void(std::uint64_t)> hook) { taskHook_ = std::move(hook); }

    // --- the seam's side -------------------------------------------------
    std::uint32_t read(std::uint32_t addr, unsigned width);
    void write(std::uint32_t addr, std::uint32_t value, unsigned width);
    std::uint32_t cpsr() const { return cpsr_; }
    void setCpsr(std::uint32_t v);  // control and flags fields
    std::uint32_t isrHandle(void (*isr)());
    // The boot ROM's programming call. `flashBusy` for erase and program,
    // during which the flash cannot be read: such a call with IRQ or FIQ
    // enabled while the vectors are in flash (MEMMAP not 2) is refused
    // with a fault, since the core would fetch a vector from the busy
    // flash. Time passes as the flash model says, and interrupts are taken
    // meanwhile as the CPSR allows.
    unsigned romCall(bool flashBusy, const std::function<unsigned()>& command);
    void idle();
    void spin();
    bool inIrq() const { return inIrq_; }

    // --- an emulated CPU instead of the host one ---------------------------
    // The emulator drives the models through read/write and takes interrupts
    // itself: the register accesses then skip the host CPU's interrupt,
    // preemption and task-hook logic. runUntilIdle/runFor call `run` where
    // they would resume the firmware's coroutine: it runs the emulated core
    // until it waits or the clock reaches the deadline (true then).
    void attachCpu(std::function<bool(Time deadline)> run) { cpuRun_ = std::move(run); }
    bool cpuAttached() const { return static_cast<bool>(cpuRun_); }
    // Whether the emulated core is in IRQ mode, for the recorder.
    void setIrqContext(bool inIrq) { inIrq_ = inIrq; }

    // --- running firmware ------------------------------------------------
    // Starts `entry` (the firmware's main) on its own stack. It runs only
    // inside runUntilIdle/runFor; the board regains control whenever the
    // firmware waits in its idle call (or spins).
    void boot(int (*entry)());
    // Runs until the firmware is idle and the board owes it nothing more
    // (no character on the wire, no write cycle running), or `limit` of
    // virtual time has passed. Returns false on the limit.
    bool runUntilIdle(Time limit = 60 * kSec);
    // Runs for `duration` of virtual time.
    void runFor(Time duration);
    bool firmwareStarted() const { return fw_ != nullptr; }

    // Unclaimed addresses and unmodelled registers or bits fault (tests)
    // rather than warn (interactive use).
    bool strict() const { return opt_.strict; }

    // What the program running the board says about its virtual time (its
    // pacer: behind the wall clock); the monitor's "info" shows it.
    void setPacingNote(std::string note) { pacingNote_ = std::move(note); }
    const std::string& pacingNote() const { return pacingNote_; }

    // Stops the firmware with a message naming what went wrong.
    [[noreturn]] void fault(const std::string& message);
    // The firmware used a register bit or a feature no model has: a fault
    // on a strict board, else a warning (once per message).
    void unmodelled(const std::string& message);

    // What a register access costs, in core clock cycles, the core's own
    // data cycle included. A VPB peripheral sits behind the AHB-to-VPB
    // bridge: one cycle on the AHB side and three of the peripheral clock
    // (the bridge's set-up and access phases and the handshake back), so
    // 4 with VPBDIV 1, 7 with 2 and 13 with 4. The VIC sits on the AHB
    // itself: the cycle and one wait state.
    static constexpr std::uint32_t kAhbBase = 0xF0000000, kAhbAccessCycles = 2;
    std::uint32_t accessCycles(std::uint32_t addr) const {
        return addr >= kAhbBase ? kAhbAccessCycles : 1 + 3 * sysctl_.vpbDivisor();
    }
    // The same as virtual time (rounded down); without an address, a VPB
    // register's.
    Time accessTime(std::uint32_t addr = 0) const {
        const std::uint32_t cclk = sysctl_.cclkHz(), div = sysctl_.vpbDivisor();
        if (cclk != accessCclk_ || div != accessDiv_) {
            accessCclk_ = cclk;
            accessDiv_ = div;
            accessTime_ = accessCycles(0) * 1000000000ull / cclk;
            ahbAccessTime_ = kAhbAccessCycles * 1000000000ull / cclk;
        }
        return addr >= kAhbBase ? ahbAccessTime_ : accessTime_;
    }

private:
    static Board* current_;
    [[noreturn]] static void noBoard();
    struct Region {
        std::uint32_t base, size;
        Peripheral* p;
    };
    // The VPB peripherals sit one to a 16 KB slot from 0xE0000000.
    static constexpr std::uint32_t kVpbBase = 0xE0000000, kVpbSlots = 128, kVpbSlotBits = 14;
    Region* decode(std::uint32_t addr) {
        Region* r = addr - kVpbBase < (kVpbSlots << kVpbSlotBits) ? vpbSlots_[(addr - kVpbBase) >> kVpbSlotBits]
                                                                 : lastRegion_;
        if (r && addr - r->base < r->size) return r;
        return lookUp(addr);
    }
    Region* lookUp(std::uint32_t addr);
    void takeInterrupts();
    void resumeFirmware();
    void preemptIfDue();

    BoardOptions opt_;
    Clock clock_;
    Recorder recorder_;
    Gpio gpio_;
    Vic vic_;
    SysCtl sysctl_;
    Rtc rtc_;
    Timer timer0_, timer1_;
    Uart uart0_;
    Flash flash_;
    BoardDevices devices_;
    // [switch chip model member]
    std::unique_ptr<Zl50409> zl_;
    // [i2c models members]
    I2c i2c0_{clock_, vic_, gpio_, 9, [this] { return sysctl_.pclkHz(); }};
    Eeprom24lc256 eeprom_{clock_};
    I2cBusSwitch i2cSwitch_;
    std::array<I2cRegisterDevice, I2cBusSwitch::kBranches> branchDevices_;
    std::vector<Region> regions_;
    std::vector<std::string> warned_;
    Region* lastRegion_ = nullptr;         // outside the VPB slots
    std::array<Region*, kVpbSlots> vpbSlots_{};  // the one region in each slot, if one
    mutable std::uint32_t accessCclk_ = 0, accessDiv_ = 0;
    mutable Time accessTime_ = 0, ahbAccessTime_ = 0;
    std::uint64_t accesses_ = 0;
    std::string pacingNote_;
    std::function<void(std::uint64_t)> taskHook_;

    std::function<bool(Time)> cpuRun_;
    std::uint32_t cpsr_ = 0xDF;  // System mode, IRQ and FIQ disabled
    bool inIrq_ = false;
    std::vector<void (*)()> isrs_;

    struct Fiber;
    std::unique_ptr<Fiber> fw_;
    bool fwIdle_ = false;
    unsigned idleWakeups_ = 0;
    bool inFirmware_ = false;  // running on the firmware's stack
    bool preempted_ = false;
    Time preemptAt_ = ~Time{0};
};

}  // namespace sim

namespace sim {
// Mirrors the chip's reset path for the host build: clock set-up, then the
// firmware's main. Hand it to Board::boot.
int firmwareReset();
// Runs just before a fault ends the process (to restore a terminal).
extern void (*beforeFaultExit)();
}  // namespace sim
