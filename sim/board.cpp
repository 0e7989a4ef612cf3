/*
 * Runs firmware built for the host against modelled peripherals, on one thread and in virtual
 * time. The firmware has its own stack; runUntilIdle and runFor switch to it, and it switches back
 * when it idles, spins or passes the run's deadline, after which the run loop moves the clock to
 * the next event. Register accesses go through read and write, which charge time, find the
 * claiming region, record the access and, in task code, are also where interrupts are taken. CPSR,
 * the in-interrupt flag and the clock are shared by both sides, so boot must come before a run
 * unless an emulated CPU is attached.
 */
#include "board.h"

#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define VELMOR_ASAN_FIBER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMOR_ASAN_FIBER 1
#endif
#endif
#ifdef VELMOR_ASAN_FIBER
#include <sanitizer/common_interface_defs.h>
#endif

namespace sim {

namespace {
constexpr std::uint32_t kVicVectAddr = 0xFFFFF030;
// These are disable bits: a set bit masks IRQ or FIQ.
constexpr std::uint32_t kCpsrI = 0x80, kCpsrF = 0x40;
constexpr std::uint32_t kMemmapUserRam = 2;
constexpr std::size_t kFirmwareStack = 512 * 1024;
}  // namespace

// The firmware runs on a stack of its own and hands control back to the
// board whenever it waits: a coroutine, so everything stays on one thread
// and deterministic.
// AddressSanitizer is told of each switch (which stack is in use), or it
// takes one stack's frames for the other's.
struct Board::Fiber {
    // Each switch saves the running side in one context and loads the other, so a call to
    // toFirmware returns when the firmware next calls toHost, and the reverse.
    ucontext_t fw{}, host{};
    std::vector<char> stack;
    int (*entry)() = nullptr;
    bool finished = false;

    void toFirmware() {
#ifdef VELMOR_ASAN_FIBER
        __sanitizer_start_switch_fiber(&hostFake_, stack.data(), stack.size());
#endif
        swapcontext(&host, &fw);
#ifdef VELMOR_ASAN_FIBER
        __sanitizer_finish_switch_fiber(hostFake_, nullptr, nullptr);
#endif
    }
    void toHost() {
#ifdef VELMOR_ASAN_FIBER
        // A finished firmware never comes back: its fake frames can go.
        __sanitizer_start_switch_fiber(finished ? nullptr : &fwFake_, hostBottom_, hostSize_);
#endif
        swapcontext(&fw, &host);
#ifdef VELMOR_ASAN_FIBER
        __sanitizer_finish_switch_fiber(fwFake_, &hostBottom_, &hostSize_);
#endif
    }
    // makecontext passes no pointer portably, so the entry finds its fiber through the current
    // board. It must not return: uc_link is null, and returning would end the thread.
    static void trampoline() {
        Board& b = Board::current();
#ifdef VELMOR_ASAN_FIBER
        // On first entry there are no earlier fake frames to restore, hence the null. The call
        // also yields the host stack's bounds, which toHost needs for its first switch.
        __sanitizer_finish_switch_fiber(nullptr, &b.fw_->hostBottom_, &b.fw_->hostSize_);
#endif
        b.fw_->entry();
        // Must be set before the switch, since toHost and resumeFirmware both test it.
        b.fw_->finished = true;
        b.fw_->toHost();
    }

    // The sanitizer's state of each side's frames, the host's stack.
    void* hostFake_ = nullptr;
    void* fwFake_ = nullptr;
    const void* hostBottom_ = nullptr;
    std::size_t hostSize_ = 0;
};

Board::Board(const BoardOptions& options)
    : opt_(options),
      sysctl_(clock_, gpio_, vic_, options.foscHz),
      rtc_(clock_),
      timer0_("TIMER0", clock_, vic_, 4, [this] { return sysctl_.pclkHz(); }),
      timer1_("TIMER1", clock_, vic_, 5, [this] { return sysctl_.pclkHz(); }),
      // TxD0 on P0.0, RxD0 on P0.1: pin function 1 in PINSEL0.
      uart0_("UART0", clock_, vic_, 6, [this] { return sysctl_.pclkHz(); }, gpio_, 0, 1, 1),
      flash_(clock_),
      devices_(clock_, gpio_) {
    // The firmware reaches its hardware through the single current_ pointer, so a second live
    // board would take over the first one's accesses.
    if (current_) {
        std::fprintf(stderr, "velmor-sim: only one virtual board per process\n");
        std::abort();
    }
    current_ = this;
    clock_.seedJitter(options.seed);
    map(0xE0004000, 0x80, timer0_);
    map(0xE0008000, 0x80, timer1_);
    map(0xE000C000, 0x40, uart0_);
    map(0xE0024000, 0x88, rtc_);
    map(0xE0028000, 0x20, gpio_);
    map(0xE002C000, 0x18, gpio_.pinSelect());
    map(0xE01FC000, 0x200, sysctl_);
    map(0xFFFFF000, 0x1000, vic_);
    map(0xE001C000, 0x1C, i2c0_);
    if (options.eepromFitted) i2c0_.bus().attach(kEepromAddr, eeprom_);
    if (!options.eepromFile.empty()) eeprom_.attachFile(options.eepromFile);
    i2c0_.bus().attach(kI2cSwitchAddr, i2cSwitch_);
    for (int n = 0; n < I2cBusSwitch::kBranches; ++n) {
        // Register 0 of each branch device holds its branch number, so a read through the bus
        // switch shows which branch answered.
        branchDevices_[static_cast<std::size_t>(n)].reg(0) = static_cast<std::uint8_t>(n);
        i2cSwitch_.branch(n).attach(kBranchDeviceAddr, branchDevices_[static_cast<std::size_t>(n)]);
    }
    if (!options.flashFile.empty()) flash_.attachFile(options.flashFile);
    if (options.switchChip) zl_ = std::make_unique<Zl50409>(*this);
}

// Once cleared, another board may be built in the same process.
Board::~Board() { current_ = nullptr; }

Board* Board::current_ = nullptr;

void Board::noBoard() {
    std::fprintf(stderr, "velmor-sim: firmware touched hardware with no virtual board\n");
    std::abort();
}


Zl50409& Board::zl() {
    if (!zl_) fault("this board has no switch chip (BoardOptions::switchChip is off)");
    return *zl_;
}

void Board::map(std::uint32_t base, std::uint32_t size, Peripheral& p) {
    regions_.push_back({base, size, &p});
    lastRegion_ = nullptr;
    // Regions moved with the vector: each slot again.
    vpbSlots_.fill(nullptr);
    std::array<int, kVpbSlots> count{};
    for (auto& r : regions_) {
        // The address is 64 bits wide because a region may end at the top of the address space:
        // the VIC's 0xFFFFF000 + 0x1000 is 0x100000000, which would wrap to 0 in 32 bits and leave
        // the loop without a pass.
        for (std::uint64_t a = r.base & ~((1u << kVpbSlotBits) - 1); a < std::uint64_t{r.base} + r.size;
             a += 1u << kVpbSlotBits) {
            // Slots cover 0xE0000000 to 0xE01FFFFF. An address below the base wraps to a huge
            // value and is skipped by the same test.
            if (a - kVpbBase >= (std::uint64_t{kVpbSlots} << kVpbSlotBits)) continue;
            const std::size_t slot = static_cast<std::size_t>((a - kVpbBase) >> kVpbSlotBits);
            // A slot keeps its pointer while one region touches it; a second one sets it to null,
            // and decode then falls back to the search in lookUp.
            vpbSlots_[slot] = ++count[slot] == 1 ? &r : nullptr;
        }
    }
}

Board::Region* Board::lookUp(std::uint32_t addr) {
    // The unsigned difference tests both ends at once, as an address below the base wraps to a
    // large number. Where regions overlap, the one mapped first wins.
    for (auto& r : regions_)
        if (addr - r.base < r.size) {
            if (addr - kVpbBase >= (kVpbSlots << kVpbSlotBits)) lastRegion_ = &r;
            return &r;
        }
    return nullptr;
}



void (*beforeFaultExit)() = nullptr;

// May run on the firmware's stack, so it ends the process with _exit, without unwinding or running
// destructors. _exit does not flush stdio, hence the explicit flushes.
void Board::fault(const std::string& message) {
    if (beforeFaultExit) beforeFaultExit();
    std::fflush(stdout);
    std::fprintf(stderr, "velmor-sim: fault at %.3f us: %s\n", clock_.now() / 1000.0,
                 message.c_str());
    std::fflush(stderr);
    _exit(70);
}

void Board::unmodelled(const std::string& message) {
    if (opt_.strict) fault(message);
    if (std::find(warned_.begin(), warned_.end(), message) != warned_.end()) return;
    warned_.push_back(message);
    std::fprintf(stderr, "velmor-sim: warning: %s\n", message.c_str());
}

std::uint32_t Board::read(std::uint32_t addr, unsigned width) {
    // Interrupt routines are neither preempted nor nested, and do not trigger the task hook. An
    // emulated CPU handles all this itself.
    if (!inIrq_ && !cpuRun_) {
        if (inFirmware_ && clock_.now() >= preemptAt_) preemptIfDue();
        // The hook comes before the interrupt check, so an interrupt it raises is taken ahead of
        // this very access.
        if (taskHook_) taskHook_(accesses_);
        if (!(cpsr_ & kCpsrI) && vic_.irqAsserted()) takeInterrupts();
    }
    ++accesses_;
    // Time moves before the device is read, so the value reflects events that fall due during the
    // access.
    clock_.advance(accessTime(addr));
    Region* r = decode(addr);
    std::uint32_t v = 0;
    if (r) {
        v = r->p->read(addr - r->base, width);
    } else {
        char msg[80];
        std::snprintf(msg, sizeof msg, "read of 0x%08X, which no device claims", addr);
        if (opt_.strict) fault(msg);
        std::fprintf(stderr, "velmor-sim: warning: %s\n", msg);
    }
    // Width 1 keeps 0xFF and width 2 keeps 0xFFFF. Width 4 must skip this, as a shift by 32 is
    // undefined.
    if (width < 4) v &= (1u << (8 * width)) - 1;
    Access a{clock_.now(), false, width, addr, v, inIrq_};
    recorder_.add(a);
    if (opt_.trace) std::fprintf(stderr, "%s\n", toString(a).c_str());
    return v;
}

void Board::write(std::uint32_t addr, std::uint32_t value, unsigned width) {
    if (!inIrq_ && !cpuRun_) {
        if (inFirmware_ && clock_.now() >= preemptAt_) preemptIfDue();
        if (taskHook_) taskHook_(accesses_);
        if (!(cpsr_ & kCpsrI) && vic_.irqAsserted()) takeInterrupts();
    }
    ++accesses_;
    clock_.advance(accessTime(addr));
    if (width < 4) value &= (1u << (8 * width)) - 1;
    Access a{clock_.now(), true, width, addr, value, inIrq_};
    // Recorded before the device acts, so that accesses or a fault caused by the write come after
    // it in the record.
    recorder_.add(a);
    if (opt_.trace) std::fprintf(stderr, "%s\n", toString(a).c_str());
    Region* r = decode(addr);
    if (r) {
        r->p->write(addr - r->base, value, width);
    } else {
        char msg[80];
        std::snprintf(msg, sizeof msg, "write of 0x%08X, which no device claims", addr);
        if (opt_.strict) fault(msg);
        std::fprintf(stderr, "velmor-sim: warning: %s\n", msg);
    }
}

void Board::setCpsr(std::uint32_t v) {
    idleWakeups_ = 0;
    cpsr_ = (cpsr_ & 0x00FFFF00u) | (v & 0xFF0000FFu);
    if (!inIrq_) takeInterrupts();
}

// A host function pointer may not fit the VIC's 32-bit vector registers, so each routine gets a
// number instead: the third one registered is 0x00010020. Registering it again returns the same
// handle, and takeInterrupts turns it back into the index.
std::uint32_t Board::isrHandle(void (*isr)()) {
    auto it = std::find(isrs_.begin(), isrs_.end(), isr);
    std::size_t i = it - isrs_.begin();
    if (it == isrs_.end()) isrs_.push_back(isr);
    return 0x00010000u + 0x10u * static_cast<std::uint32_t>(i);
}

unsigned Board::romCall(bool flashBusy, const std::function<unsigned()>& command) {
    // The test holds if either mask bit is clear: CPSR 0xDF passes, while 0x9F (FIQ enabled) is
    // refused unless the vectors are in RAM.
    if (flashBusy && (~cpsr_ & (kCpsrI | kCpsrF)) && sysctl_.memmap() != kMemmapUserRam)
        fault("boot ROM call to erase or program the flash with IRQ or FIQ enabled and the "
              "vectors in flash (MEMMAP " + std::to_string(sysctl_.memmap()) + ")");
    flash_.onBusy([this](Time t) {
        // The end is fixed up front, so time spent in interrupt routines overlaps the busy period
        // instead of extending it. Going event by event lets each interrupt be taken when it
        // arises, not at the end.
        const Time end = clock_.now() + t;
        for (;;) {
            takeInterrupts();
            const auto next = clock_.nextEvent(false);
            if (!next || *next > end) break;
            clock_.advanceTo(*next);
        }
        clock_.advanceTo(end);
        takeInterrupts();
    });
    const unsigned result = command();
    flash_.onBusy({});
    return result;
}

// The core takes IRQ between two instructions: CPSR to IRQ mode with I set,
// the vector loads VICVectAddr and jumps there; the routine's return
// restores the CPSR it found.
void Board::takeInterrupts() {
    while (!(cpsr_ & kCpsrI) && !inIrq_ && vic_.irqAsserted()) {
        std::uint32_t saved = cpsr_;
        cpsr_ = (cpsr_ & ~0x3Fu) | kCpsrI | 0x12u;
        // Set before the vector read, so that this read neither yields to the host nor runs the
        // task hook, and is recorded as interrupt context.
        inIrq_ = true;
        std::uint32_t handle = read(kVicVectAddr, 4);
        std::uint32_t index = (handle - 0x00010000u) / 0x10u;
        if (handle < 0x00010000u || (handle & 0xF) || index >= isrs_.size()) {
            char msg[80];
            std::snprintf(msg, sizeof msg, "IRQ vector 0x%08X is no interrupt routine", handle);
            fault(msg);
        }
        isrs_[index]();
        if (vic_.inService()) {
            char msg[80];
            std::snprintf(msg, sizeof msg,
                          "interrupt routine at 0x%08X returned without writing VICVectAddr",
                          handle);
            fault(msg);
        }
        cpsr_ = saved;
        inIrq_ = false;
    }
}

void Board::idle() {
    if (vic_.irqAsserted()) {
        // A pending source wakes the core at once. A core that sleeps again
        // and again with IRQ masked would spin here for ever: say so.
        if (++idleWakeups_ > 1000000) fault("idle with IRQ masked while an interrupt is pending");
        clock_.advance(accessTime());
        return;
    }
    idleWakeups_ = 0;
    if (fw_ && !fw_->finished) {
        fwIdle_ = true;
        fw_->toHost();
        fwIdle_ = false;
        return;
    }
    // Called outside a booted firmware (a module test): sleep to the next event.
    auto next = clock_.nextEvent(false);
    if (!next) fault("idle with nothing that could wake the core");
    clock_.advanceTo(*next);
}

// Unlike idle, this yields even while an interrupt is pending, and charges one access time first
// so that a polling loop moves the clock.
void Board::spin() {
    clock_.advance(accessTime());
    if (fw_ && !fw_->finished) {
        fwIdle_ = true;
        fw_->toHost();
        fwIdle_ = false;
    }
}

void Board::boot(int (*entry)()) {
    fw_ = std::make_unique<Fiber>();
    fw_->entry = entry;
    fw_->stack.resize(kFirmwareStack);
    // makecontext needs a context already filled by getcontext, with the stack set in between. No
    // firmware code runs until the first resumeFirmware.
    getcontext(&fw_->fw);
    fw_->fw.uc_stack.ss_sp = fw_->stack.data();
    fw_->fw.uc_stack.ss_size = fw_->stack.size();
    fw_->fw.uc_link = nullptr;
    makecontext(&fw_->fw, &Fiber::trampoline, 0);
}

void Board::resumeFirmware() {
    if (cpuRun_) {
        preempted_ = cpuRun_(preemptAt_);
        return;
    }
    if (!fw_) fault("no firmware booted");
    if (fw_->finished) fault("the firmware's main returned");
    inFirmware_ = true;
    fw_->toFirmware();
    inFirmware_ = false;
    if (fw_->finished) fault("the firmware's main returned");
}

// A firmware that never waits (a busy loop, an interrupt storm) still hands
// control back once the run's time is up: at its next register access.
void Board::preemptIfDue() {
    // The inFirmware_ test matters because tests also access registers from the host's stack,
    // where there is nothing to switch away from. An interrupt routine runs to its end even past
    // the deadline.
    if (inFirmware_ && clock_.now() >= preemptAt_) {
        preempted_ = true;
        fw_->toHost();
    }
}

bool Board::runUntilIdle(Time limit) {
    const Time deadline = clock_.now() + limit;
    preemptAt_ = deadline;
    for (;;) {
        preempted_ = false;
        resumeFirmware();
        if (preempted_) return false;
        // The firmware has work at the present time, so it is resumed without moving the clock.
        if (vic_.irqAsserted()) continue;
        auto fg = clock_.nextEvent(true);
        if (!fg) return true;
        if (*fg > deadline) {
            clock_.advanceTo(deadline);
            return false;
        }
        // Foreground work decides whether to go on, but the clock stops at events of either kind.
        // With a character due in 5 ms and a timer tick in 1 ms, it goes to the tick first and
        // lets the firmware handle it.
        clock_.advanceTo(*clock_.nextEvent(false));
    }
}

void Board::runFor(Time duration) {
    const Time target = clock_.now() + duration;
    preemptAt_ = target;
    for (;;) {
        preempted_ = false;
        resumeFirmware();
        if (preempted_) return;
        if (vic_.irqAsserted()) continue;
        auto next = clock_.nextEvent(false);
        // An event exactly at the target still runs, but the firmware then yields at its next
        // register access in task code and carries on in the following run.
        if (!next || *next > target) break;
        clock_.advanceTo(*next);
    }
    clock_.advanceTo(target);
}

}  // namespace sim
