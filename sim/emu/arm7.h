// The cross-compiled image on an emulated ARM7TDMI (Unicorn's ARMv4T core)
// against the virtual board's models: flash at 0 (512 KB), SRAM at
// 0x40000000 (32 KB), the peripheral space 0xE0000000-0xFFFFFFFF decoded by
// the Board, the boot ROM's IAP entry at 0x7FFFFFF1 served by the Flash
// model. The core waits in the ROM while a command takes its time, taking
// interrupts to the vectors MEMMAP selects (the bottom of SRAM with
// MEMMAP = 2). Virtual time comes from the core clock cycles the
// instructions take on an ARM7TDMI of this part (see "Cycles" below). What
// silicon would do differently or
// what would corrupt the image stops the run with a register dump:
// unaligned accesses, fetches outside flash and SRAM, flash writes outside
// the IAP call, a fetch or read from the flash while the ROM erases or
// programs it and such a call with IRQ or FIQ enabled and the vectors in
// flash, a stack past its region (checked after each block that can move
// sp or switch the mode), a core spinning in an exception handler.
//
// Speed: each translated block is decoded once (what it costs, whether it
// can move sp or change the CPSR) and a block hook that finds nothing due
// only counts it; the board is looked at (time brought up to date,
// interrupts, idle, the deadline) after a register access, a CPSR change
// or when the next device event is due. SRAM is served as device memory
// except the pages code runs from. An interrupt is thus taken at the start
// of a block; exactInterrupts takes it after the exact instruction at
// which it became pending, at the cost of a hook on every instruction.
//
// Under gdb (attachGdb) the core stops at breakpoints, single steps, gdb's
// Ctrl-C and the faults above, and the board's time stands still while it
// is stopped. Without gdb none of that costs anything: the per-instruction
// hooks exist only while a breakpoint is set or a step is under way.
//
// Cycles: each instruction costs what the ARM7TDMI's instruction cycle
// timings give (armdecode.h), each of its memory cycles costed by where it
// goes: SRAM and the boot ROM page one cycle; the flash through the memory
// accelerator as MAMCR and MAMTIM set it (off: every fetch and data read
// a flash read of MAMTIM cycles; partly on: sequential fetches from its
// buffers in one cycle, a fetch after a store and every data read from the
// flash; fully on: whatever its prefetch, branch trail or data buffer
// holds in one cycle); a peripheral register as the board's access cost
// (the VPB bridge; Board::accessCycles). What a block costs is decided
// when it is decoded; what depends on the run is counted at the next
// block (a branch taken or not, the refill at a jump's target from the
// accelerator's buffers, conditional instructions at the block's end by
// the flags) or as it happens (each data cycle).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/emu/gdbstub.h"

struct uc_struct;

namespace sim {

class Arm7 final : private GdbTarget {
public:
    static constexpr std::uint32_t kFlashBase = 0x00000000, kFlashSize = 512 * 1024;
    static constexpr std::uint32_t kSramBase = 0x40000000, kSramSize = 32 * 1024;
    static constexpr std::uint32_t kPeriphBase = 0xE0000000;
    static constexpr std::uint32_t kIapEntry = 0x7FFFFFF0;  // called as 0x7FFFFFF1 (Thumb)
    static constexpr std::uint32_t kRomPage = 0x7FFFF000, kRomPageSize = 0x1000;  // the ROM's, around it

    explicit Arm7(Board& board);
    ~Arm7();
    Arm7(const Arm7&) = delete;
    Arm7& operator=(const Arm7&) = delete;

    // Loads the ELF's PT_LOAD segments into flash at their load addresses,
    // refusing what the chip's boot loader would not start. On success the
    // core is at reset and the Board runs it (Board::runUntilIdle/runFor).
    bool load(const std::string& elfPath, std::string& error);

    // The address of a symbol of the loaded image; 0 when it has none.
    std::uint32_t symbol(const std::string& name) const;

    // Calls `done` with the instructions and the cycles of each call of the
    // function at `entry` (ARM state), from its first instruction until it
    // returns to its caller, callees and interrupts taken meanwhile
    // included. (The cycles: up to the block it returns to, its entry's
    // pipeline refill included.)
    void probe(std::uint32_t entry, std::function<void(std::uint64_t instructions, std::uint64_t cycles)> done);
    // A word of SRAM or flash as the core sees it.
    std::uint32_t readWord(std::uint32_t addr);

    // Instructions executed since reset, and the core clock cycles they
    // took.
    std::uint64_t instructions() const { return instructions_; }
    std::uint64_t cycles() const { return cycles_; }

    // Stops the emulation before every `blocks`-th block and resumes it at
    // once, as a deadline landing there would (0: never): nothing the
    // firmware or the board sees may change. For tests of exactly that.
    void preemptEvery(std::uint64_t blocks) {
        preemptEvery_ = blocks;
        blocksSincePreempt_ = 0;
        alwaysSlow_ = alwaysSlow_ || blocks != 0;  // every block may be the one
    }
    std::uint64_t preemptions() const { return preemptions_; }

    // Interrupts at instruction granularity: a pending interrupt is taken
    // after the very instruction at which it became pending (a device
    // event due during it, a register access it made), not at the end of
    // its block. The board is then looked at between any two instructions
    // that need it: a code hook on every instruction, several times slower
    // than the default. Set before running.
    void exactInterrupts(bool on);
    bool exactInterrupts() const { return exact_; }

    // A stress mode, for tests: `after` runs after each instruction that a
    // call of the function at `entry` executes (callees included; an
    // interrupt routine taken meanwhile, in its own mode, is not part of
    // the call), with the board's time up to date. `n` counts the call's
    // instructions so far, from 1; the last point of a call comes after
    // its return, before the caller's next instruction (`returned`; for an
    // interrupt routine entered at its vector, before the first instruction
    // back in the interrupted mode: one that goes on in System mode, as a
    // nesting routine would, ends there). An
    // interrupt that `after` makes pending is taken right there, as in the
    // exact mode, which this turns on. Calls in IRQ or FIQ mode (`inIrq`)
    // and the others are tracked and numbered (from 0) apart.
    struct CallPoint {
        std::uint64_t call, n;
        bool returned, inIrq;
    };
    void afterEachInstruction(std::uint32_t entry, std::function<void(const CallPoint&)> after);

    // Puts the core under gdb's control: it stops where it is (at reset,
    // right after load) until a gdb has connected and resumes it. gdb sees
    // flash, SRAM and the boot ROM page; the peripheral space only after
    // "monitor peripherals on", as the core's own loads and stores: a
    // register that changes when read (a receive buffer, an interrupt
    // acknowledge) does, each access takes its bus time, and an access a
    // model refuses ends the run as it would for the firmware.
    void attachGdb(GdbStub& stub);

private:
    enum class Halt : std::uint8_t { None, Reset, Breakpoint, Step, Interrupt };

    // GdbTarget: the core as gdb sees it.
    std::uint32_t readRegister(int n) override;
    void writeRegister(int n, std::uint32_t value) override;
    std::size_t readMemory(std::uint32_t addr, std::uint8_t* out, std::size_t n) override;
    bool writeMemory(std::uint32_t addr, const std::uint8_t* data, std::size_t n) override;
    bool setBreakpoint(std::uint32_t addr, bool on) override;
    bool command(const std::string& line, std::string& out) override;

    void serveGdb();
    void haltAt(std::uint32_t address, Halt why);
    void setStepping(bool on);
    void clearBreakpoints();
    std::uint64_t countForGdb(std::uint32_t block, std::uint32_t size, std::uint64_t n);
    static void onBreakpoint(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void onStep(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);

    // Runs until the core waits (idle mode, or a branch to itself with no
    // interrupt pending) or the board's clock reaches `deadline`; true on
    // the deadline.
    bool run(Time deadline);
    // The instruction of the current block that made a data access of
    // `size` bytes (0: any), found by decoding the block's loads and
    // stores; `fallback` when none or several could have.
    std::uint32_t accessPc(bool write, int size, std::uint32_t fallback);
    [[noreturn]] void fault(const std::string& what, std::uint32_t pc);
    // A fault whose pc is known exactly (a block's start).
    [[noreturn]] void faultAt(const std::string& what, std::uint32_t pc);
    void stopBefore(std::uint32_t addr, std::uint32_t cpsr);
    void callRom();
    void finishRom();
    void remapVectors(std::uint32_t memmap);
    std::string registerDump();
    void syncFlashFromModel();
    void serveIap();
    void enterException(std::uint32_t mode, std::uint32_t vector, std::uint32_t lr, bool maskFiq = false);
    void advanceTime(std::uint64_t instructions);

    // Guest memory the core and this class share: flash and SRAM.
    const std::uint8_t* hostPointer(std::uint32_t addr, std::uint32_t size) const;
    bool readGuest(std::uint32_t addr, void* out, std::size_t n);
    bool writeGuest(std::uint32_t addr, const void* data, std::size_t n);
    static constexpr std::uint32_t kSramCodePage = 1024;  // the emulator's page
    bool runCodeFrom(std::uint32_t addr);
    std::uint32_t codePage_ = 0;  // a fetch made an SRAM page RAM: go on there
    [[noreturn]] void unaligned(bool write, int size, std::uint64_t address);
    bool mapSram();
    struct SramPage {
        std::uint8_t* bytes;
    };
    std::array<SramPage, kSramSize / kSramCodePage> sramRuns_{};  // by a run's first page
    std::array<bool, kSramSize / kSramCodePage> codePages_{};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sramRegions_;  // as mapped: base, size
    static std::uint64_t onSramRead(uc_struct* uc, std::uint64_t offset, unsigned size, void* page);
    static void onSramWrite(uc_struct* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                            void* page);
    // What the block hook needs of a translated block, decoded once when
    // it first runs (and again should its bytes change), kept by its
    // address: ARM blocks per word, Thumb blocks per halfword, of flash and
    // SRAM.
    struct Block {
        std::uint16_t size = 0;  // bytes as translated; 0: none decoded here
        std::uint16_t instructions = 0;
        std::uint8_t dueAfter = 0;  // what the next block must look at (due_)
        std::uint8_t flags = 0;
        std::uint16_t costs = 0;    // the costs it was decoded for (costs_)
        std::uint32_t cycles = 0;   // but for its data cycles and what tail and the next block decide
        std::uint32_t code = 0;  // SRAM blocks: sramCode_ + 1, the bytes decoded
        // Conditional instructions after the block's last flag change whose
        // I cycles count only if they execute: a byte each, the condition
        // above the cycles, decided by the flags at the block's end.
        std::uint32_t tail = 0;
    };
    enum : std::uint8_t { kSpecial = 1, kBranchToSelf = 2, kVerify = 4 };
    const Block& block(std::uint32_t addr, std::uint32_t size) {
        const Block* b = blockSlot(addr, thumb_);
        if (b && b->size == size && b->costs == costs_ && !(b->flags & kVerify)) return *b;
        return lookUp(addr, size);
    }
    Block* blockSlot(std::uint32_t addr, bool thumb) {
        std::size_t at;
        if (addr < kFlashSize) at = addr;
        else if (addr - kSramBase < kSramSize) at = kFlashSize + (addr - kSramBase);
        else if (addr - kRomPage < kRomPageSize) at = kFlashSize + kSramSize + (addr - kRomPage);
        else return nullptr;
        return thumb ? &thumbBlocks_[at >> 1] : &armBlocks_[at >> 2];
    }
    const Block& lookUp(std::uint32_t addr, std::uint32_t size);
    void decode(std::uint32_t addr, std::uint32_t size, Block& b);
    void forgetBlocks(std::uint32_t from, std::uint32_t to);
    void slowBlock(std::uint32_t addr, std::uint32_t size, const Block& b);
    // Virtual time follows the cycles executed lazily: brought up to date
    // before anything can see it (a register access, a block that looks
    // at interrupts, the end of a run).
    void syncTime();
    void scheduleSync();
    void afterAccess(std::uint32_t addr, bool write);
    // The cycle model's run-time part (see "Cycles" above).
    void refreshCosts();
    std::uint32_t fetchCycles(std::uint32_t addr, bool nonSequential) const;
    std::uint32_t refillCycles(std::uint32_t addr);
    std::uint32_t flashDataCycles(std::uint32_t addr);
    void settle(std::uint32_t addr);
    void owe(std::uint32_t addr, const Block& b) {
        owedEnd_ = addr + b.size;
        owedTail_ = b.tail;
        owed_ = true;
        if (addr < kFlashSize) codeLine_ = (owedEnd_ - 1) >> 4;
    }
    void oweJump() {
        owed_ = true;
        owedEnd_ = 1;  // no block starts there: the next one is a jump's target
    }

    static void onBlock(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void onInterrupt(uc_struct* uc, std::uint32_t intno, void* self);
    // The exact mode's hook before every instruction.
    static void onInstruction(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
    bool takeInterruptAt(std::uint32_t addr);
    bool enterInterrupt(std::uint32_t addr);
    std::uint32_t instructionCycles(std::uint32_t addr, std::uint32_t size);
    bool stressPoint(std::uint32_t addr);
    static void onAccess(uc_struct* uc, int type, std::uint64_t address, int size,
                         std::int64_t value, void* self);
    static bool onBadAccess(uc_struct* uc, int type, std::uint64_t address, int size,
                            std::int64_t value, void* self);
    static std::uint64_t onPeriphRead(uc_struct* uc, std::uint64_t offset, unsigned size,
                                      void* self);
    static void onPeriphWrite(uc_struct* uc, std::uint64_t offset, unsigned size,
                              std::uint64_t value, void* self);

    // Each mode's stack as the linker script placed it (from the image's
    // symbols): [bottom, top]. A mode's check starts once its sp was seen
    // inside, so the start-up code can set the stacks up.
    struct Stack {
        std::uint32_t bottom = 0, top = 0;
        bool known = false, armed = false;
    };
    void readStacks(const std::vector<char>& file);
    void checkStack(std::uint32_t cpsr, std::uint32_t pc);

    Board& board_;
    uc_struct* uc_ = nullptr;
    struct FreeDeleter {
        void operator()(std::uint8_t* p) const;
    };
    std::unique_ptr<std::uint8_t[], FreeDeleter> flashMem_, sramMem_, romMem_;
    std::vector<Block> armBlocks_, thumbBlocks_;
    std::vector<std::vector<std::uint8_t>> sramCode_;
    std::array<Stack, 6> stacks_{};  // usr/sys, irq, fiq, svc, abt, und
    bool stacksKnown_ = false;
    std::map<std::string, std::uint32_t> symbols_;
    struct Probe {
        std::uint32_t entry;
        std::function<void(std::uint64_t, std::uint64_t)> done;
        bool inCall = false;
        std::uint32_t returnTo = 0, sp = 0;
        std::uint64_t start = 0, startCycles = 0;
    };
    std::vector<Probe> probes_;
    void checkProbes(std::uint32_t addr, bool entries);
    // velmorSpin, the body of the firmware's wait loops: the core waits
    // for the next device event there. Skipped once per arrival.
    std::uint32_t spinAt_ = 1;
    bool spinSkipped_ = false;
    std::uint64_t instructions_ = 0;
    std::uint64_t cycles_ = 0;         // core clock cycles executed
    std::uint64_t syncedCycles_ = 0;   // ... of them turned into virtual time
    std::uint64_t nextDue_ = 0;        // cycles at which the next event or the deadline is due
    Time scheduledFor_ = 0;            // ... that event's time
    // The cycle model: what the blocks were decoded for (the memory
    // accelerator's mode and fetch time, changed together with costs_), the
    // end of the last block counted and what it leaves to the next
    // (owe()), and the lines the accelerator's buffers hold.
    std::uint32_t mamMode_ = 0, mamCycles_ = 7;
    std::uint16_t costs_ = 1;
    bool owed_ = false;
    std::uint32_t owedEnd_ = 1, owedTail_ = 0;
    std::uint32_t codeLine_ = ~0u, trailLine_ = ~0u, dataLine_ = ~0u;
    bool afterStore_ = false;  // the exact mode: the last instruction was a store
    std::uint64_t timeRemainder_ = 0;  // ns * cclk not yet turned into time
    std::uint64_t inverseOf_ = 0, inverse_ = 0;  // 2^64 / cclk, for the cclk it was made for
    // What the next block must look at before it runs: the CPSR again (the
    // last block may have changed the mode, the masks or the state; then
    // the interrupts too), the board (a register access happened, a run
    // starts), sp (the last block may have moved it).
    enum : std::uint8_t { kDueCpsr = 1, kDueBoard = 2, kDueStack = 4, kDueAll = 7 };
    std::uint8_t due_ = kDueAll;
    bool alwaysSlow_ = false;    // probes, gdb, preemptEvery: the board at every block
    std::uint32_t cpsr_ = 0xD3;  // as read at the last kDueCpsr
    bool thumb_ = false;
    std::uint32_t blockPc_ = 0;        // start of the block being executed
    std::uint32_t blockSize_ = 0;      // its bytes
    bool faultPcExact_ = false;        // accessPc found the instruction
    Time deadline_ = 0;
    bool stopped_ = false;   // this run ends at the next block
    bool waiting_ = false;   // ... because the core waits
    bool preempted_ = false; // ... because the deadline came
    std::uint32_t resumeAt_ = 0;   // where it goes on (bit 0: Thumb)
    bool resumePending_ = false;   // pc is to be set to resumeAt_
    // The boot ROM carrying out a command: the core waits in the ROM until
    // romUntil_, taking interrupts as the CPSR allows, then returns to
    // romReturn_. While it erases or programs, the flash cannot be read.
    bool romBusy_ = false, romFlashBusy_ = false;
    Time romUntil_ = 0;
    std::uint32_t romReturn_ = 0;
    // MEMMAP = 2: the bottom 64 bytes of SRAM show at 0, copied there when
    // MEMMAP changes; the flash's own vectors are kept meanwhile.
    bool vectorsInRam_ = false;
    std::array<std::uint8_t, 64> flashVectors_{};
    // preemptEvery: stops that the run does not end at.
    std::uint64_t preemptEvery_ = 0, blocksSincePreempt_ = 0, preemptions_ = 0;
    bool preemptedForTest_ = false, resumedHere_ = false;

    // The exact mode: instructions count one at a time in the code hook,
    // blocks count none. A hook that wrote pc (an exception taken, the
    // ROM entered) leaves the instruction it was called for unexecuted,
    // and the instruction hook ignores it until the next block starts.
    bool exact_ = false, pcWritten_ = false;
    std::size_t exactHook_ = 0;
    std::uint32_t insnPc_ = 0;  // the instruction under way (a fault's pc)
    struct StressedCall {
        bool in = false;
        std::uint32_t returnTo = 0, sp = 0;
        std::uint64_t call = 0, n = 0;
    };
    struct Stressed {
        std::uint32_t entry;
        std::function<void(const CallPoint&)> after;
        std::array<std::uint64_t, 2> calls{};
        std::array<StressedCall, 2> open{};  // task, IRQ/FIQ
    };
    std::vector<Stressed> stressed_;

    // Under gdb.
    GdbStub* gdb_ = nullptr;
    Halt halt_ = Halt::None;                        // stop for gdb before going on
    std::map<std::uint32_t, std::size_t> breakpoints_;  // address, its code hook
    std::size_t stepHook_ = 0;
    bool stepping_ = false, stepStarted_ = false;
    std::uint32_t stepFrom_ = 0;
    // Resuming at a breakpoint executes its instruction first.
    bool skipBreak_ = false;
    std::uint32_t skipBreakAt_ = 0;
    // A block's instructions count when it starts; a stop inside it owes
    // back the ones not executed.
    std::uint32_t countedFrom_ = 0, countedEnd_ = 0;
    std::uint64_t credit_ = 0;
    unsigned pollCountdown_ = 1;  // blocks until gdb's socket is looked at
    bool gdbPeripherals_ = false; // gdb may access the peripheral space
};

}  // namespace sim
