#include "arm7.h"

#include "armdecode.h"

#include <elf.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace sim {

namespace {

constexpr std::uint32_t kModeMask = 0x1F, kModeFiq = 0x11, kModeIrq = 0x12, kModeSvc = 0x13, kModeAbt = 0x17,
                        kModeUnd = 0x1B;
constexpr std::uint32_t kCpsrI = 0x80, kCpsrF = 0x40, kCpsrT = 0x20;
constexpr std::uint32_t kIapPage = Arm7::kRomPage, kIapPageSize = Arm7::kRomPageSize;
// Where the core waits while the ROM carries out a command: a Thumb b .
// right after the entry.
constexpr std::uint32_t kRomWait = Arm7::kIapEntry + 2;
constexpr std::uint32_t kMemmapUserRam = 2;
constexpr std::uint32_t kVectorPage = 64;  // the bytes MEMMAP maps
constexpr unsigned kIapErase = 52, kIapCopy = 51;
// Part identification the ROM reports (an LPC21xx with 512 KB flash and
// 32 KB SRAM).
constexpr std::uint32_t kPartId = 0x0002FF25;
// Under gdb, its socket is looked at for a Ctrl-C every so many blocks
// (some hundred times a second of host time).
constexpr unsigned kGdbPollBlocks = 1u << 14;

// Unicorn's exception numbers (QEMU's EXCP_*) for the ARM core.
constexpr std::uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpPrefetchAbort = 3, kExcpDataAbort = 4,
                        kExcpBkpt = 7;

Arm7* toArm(void* p) { return static_cast<Arm7*>(p); }

std::uint32_t reg(uc_engine* uc, int r) {
    std::uint32_t v = 0;
    uc_reg_read(uc, r, &v);
    return v;
}
void setReg(uc_engine* uc, int r, std::uint32_t v) { uc_reg_write(uc, r, &v); }
constexpr int kCoreRegs[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                               UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                               UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                               UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

const char* modeName(std::uint32_t mode) {
    switch (mode & kModeMask) {
        case 0x10: return "User";
        case 0x11: return "FIQ";
        case 0x12: return "IRQ";
        case 0x13: return "Supervisor";
        case 0x17: return "Abort";
        case 0x1B: return "Undefined";
        case 0x1F: return "System";
        default: return "invalid";
    }
}

constexpr std::uint32_t kSysCtlBase = 0xE01FC000, kSysCtlSize = 0x200;

bool inFlash(std::uint64_t a) { return a < Arm7::kFlashSize; }
bool inSram(std::uint64_t a) { return a - Arm7::kSramBase < Arm7::kSramSize; }

// The memory accelerator's buffers hold 128-bit lines of flash.
constexpr unsigned kLineShift = 4;
constexpr std::uint32_t kNoLine = 0xFFFF0000u;  // a line no address has (nor the one after it)

}  // namespace

Arm7::Arm7(Board& board) : board_(board) {
    auto check = [](uc_err e, const char* what) {
        if (e != UC_ERR_OK) {
            std::fprintf(stderr, "velmor-sim: Unicorn: %s: %s\n", what, uc_strerror(e));
            std::abort();
        }
    };
    check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "uc_open");
    // The ARMv4T core closest to the ARM7TDMI; only accepted before the
    // first mapping.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_TI925T), "CPU model");
    // Flash is read-only to the program: only the ROM's IAP call changes it.
    // Both live in buffers of this class, so that decoding a block or
    // reading a table costs no call into the emulator.
    auto buffer = [](std::size_t size) {
        auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(4096, size));
        if (!p) std::abort();
        std::memset(p, 0, size);
        return p;
    };
    flashMem_.reset(buffer(kFlashSize));
    sramMem_.reset(buffer(kSramSize));
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flashMem_.get()), "flash");
    // SRAM is served as device memory (Unicorn 2.0.1 sends every store to
    // RAM through its code-invalidation path, several times what a device
    // callback costs); a page becomes RAM once code runs from it.
    check(mapSram() ? UC_ERR_OK : UC_ERR_MAP, "SRAM");
    armBlocks_.resize((kFlashSize + kSramSize + kIapPageSize) / 4);
    thumbBlocks_.resize((kFlashSize + kSramSize + kIapPageSize) / 2);
    romMem_.reset(buffer(kIapPageSize));
    check(uc_mem_map_ptr(uc_, kIapPage, kIapPageSize, UC_PROT_READ | UC_PROT_EXEC, romMem_.get()), "boot ROM");
    // The ROM entry is served by the block hook, which returns to the
    // caller itself: no instruction of the ROM page ever runs. (No code
    // hook for it: with one, Unicorn 2.0.1 leaves pc stale after a stop.)
    const std::uint16_t rom[2] = {0x4770, 0xE7FE};  // bx lr; b .
    check(uc_mem_write(uc_, kIapEntry, rom, sizeof rom), "boot ROM");
    check(uc_mmio_map(uc_, kPeriphBase, 0x20000000, reinterpret_cast<uc_cb_mmio_read_t>(onPeriphRead),
                      this, reinterpret_cast<uc_cb_mmio_write_t>(onPeriphWrite), this),
          "peripherals");

    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(onBlock), this, 1, 0), "hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(onInterrupt), this, 1, 0),
          "hook");
    // Every load and store, for the alignment check: the only place that
    // sees an unaligned access whole (to device memory, SRAM and the
    // peripherals here, the emulator splits one into aligned accesses).
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(onAccess), this, 1, 0),
          "hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(onBadAccess), this, 1, 0),
          "hook");

    board_.attachCpu([this](Time deadline) { return run(deadline); });
    board_.sysctl().onMemmapChange([this](std::uint32_t memmap) { remapVectors(memmap); });
}

Arm7::~Arm7() {
    board_.sysctl().onMemmapChange({});
    board_.attachCpu({});
    if (uc_) uc_close(uc_);
}

void Arm7::FreeDeleter::operator()(std::uint8_t* p) const { std::free(p); }

// SRAM as the program loads and stores it. (The emulator splits an
// unaligned access to device memory into aligned ones before they get
// here: the hook sees it whole and checks it.)
std::uint64_t Arm7::onSramRead(uc_engine*, std::uint64_t offset, unsigned size, void* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, static_cast<SramPage*>(p)->bytes + offset, size);
    return v;
}

void Arm7::onSramWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* p) {
    const auto v = static_cast<std::uint32_t>(value);
    std::memcpy(static_cast<SramPage*>(p)->bytes + offset, &v, size);
}

// The first fetch from an SRAM page: from now on it is RAM to the emulator,
// the same bytes.
bool Arm7::runCodeFrom(std::uint32_t addr) {
    const std::size_t page = (addr - kSramBase) / kSramCodePage;
    if (codePages_[page]) return false;
    codePages_[page] = true;
    return mapSram();
}

// SRAM as a few regions: runs of device pages, each with the offset of its
// start (the emulator hands a region's callbacks offsets from there), and
// the pages code runs from as RAM, the same bytes.
bool Arm7::mapSram() {
    for (const auto& [base, size] : sramRegions_)
        if (uc_mem_unmap(uc_, base, size) != UC_ERR_OK) return false;
    sramRegions_.clear();
    constexpr std::size_t kPages = kSramSize / kSramCodePage;
    for (std::size_t first = 0, end; first < kPages; first = end) {
        for (end = first + 1; end < kPages && codePages_[end] == codePages_[first];) ++end;
        const std::uint32_t base = kSramBase + static_cast<std::uint32_t>(first * kSramCodePage);
        const std::uint32_t size = static_cast<std::uint32_t>((end - first) * kSramCodePage);
        std::uint8_t* bytes = sramMem_.get() + first * kSramCodePage;
        sramRuns_[first] = {bytes};
        const uc_err e = codePages_[first]
                             ? uc_mem_map_ptr(uc_, base, size, UC_PROT_ALL, bytes)
                             : uc_mmio_map(uc_, base, size, reinterpret_cast<uc_cb_mmio_read_t>(onSramRead),
                                           &sramRuns_[first], reinterpret_cast<uc_cb_mmio_write_t>(onSramWrite),
                                           &sramRuns_[first]);
        if (e != UC_ERR_OK) return false;
        sramRegions_.emplace_back(base, size);
    }
    return true;
}

bool Arm7::readGuest(std::uint32_t addr, void* out, std::size_t n) {
    if (const std::uint8_t* p = hostPointer(addr, static_cast<std::uint32_t>(n))) {
        std::memcpy(out, p, n);
        return true;
    }
    return uc_mem_read(uc_, addr, out, n) == UC_ERR_OK;
}

// Writes from outside the program (the ROM's results, gdb): SRAM in the
// buffer, where code may need its translations dropped.
bool Arm7::writeGuest(std::uint32_t addr, const void* data, std::size_t n) {
    const std::uint64_t end = std::uint64_t{addr} + n;
    if (inSram(addr) && end <= kSramBase + std::uint64_t{kSramSize}) {
        std::memcpy(sramMem_.get() + (addr - kSramBase), data, n);
    } else if (uc_mem_write(uc_, addr, data, n) != UC_ERR_OK) {
        return false;
    }
    uc_ctl_remove_cache(uc_, addr, end);
    forgetBlocks(addr, static_cast<std::uint32_t>(end));
    return true;
}

const std::uint8_t* Arm7::hostPointer(std::uint32_t addr, std::uint32_t size) const {
    if (inFlash(addr) && std::uint64_t{addr} + size <= kFlashSize) return flashMem_.get() + addr;
    if (inSram(addr) && std::uint64_t{addr} - kSramBase + size <= kSramSize) return sramMem_.get() + (addr - kSramBase);
    if (addr - kIapPage < kIapPageSize && std::uint64_t{addr} - kIapPage + size <= kIapPageSize)
        return romMem_.get() + (addr - kIapPage);
    return nullptr;
}

bool Arm7::load(const std::string& elfPath, std::string& error) {
    std::ifstream in(elfPath, std::ios::binary);
    if (!in) {
        error = "cannot read " + elfPath;
        return false;
    }
    in.seekg(0, std::ios::end);
    std::vector<char> file(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(file.data(), static_cast<std::streamsize>(file.size()));
    Elf32_Ehdr eh{};
    if (file.size() < sizeof eh) {
        error = elfPath + " is no ELF file";
        return false;
    }
    std::memcpy(&eh, file.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM) {
        error = elfPath + " is no 32-bit little-endian ARM ELF file";
        return false;
    }
    std::vector<std::uint8_t> flash(kFlashSize, 0xFF);  // erased
    bool any = false;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph{};
        const std::size_t at = eh.e_phoff + std::size_t{i} * eh.e_phentsize;
        if (at + sizeof ph > file.size()) {
            error = elfPath + ": program header outside the file";
            return false;
        }
        std::memcpy(&ph, file.data() + at, sizeof ph);
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        // Only flash survives until reset: every loaded byte must live there
        // (initialised data is copied to SRAM by the start-up code).
        if (std::uint64_t{ph.p_paddr} + ph.p_filesz > kFlashSize ||
            std::uint64_t{ph.p_offset} + ph.p_filesz > file.size()) {
            char msg[120];
            std::snprintf(msg, sizeof msg, ": segment at 0x%08X (%u bytes) does not fit flash",
                          ph.p_paddr, ph.p_filesz);
            error = elfPath + msg;
            return false;
        }
        std::memcpy(flash.data() + ph.p_paddr, file.data() + ph.p_offset, ph.p_filesz);
        any = true;
    }
    if (!any) {
        error = elfPath + " has nothing to load";
        return false;
    }
    // The boot loader starts a user image only if its eight vector words
    // sum to zero.
    std::uint32_t sum = 0;
    for (unsigned w = 0; w < 8; ++w) {
        std::uint32_t v;
        std::memcpy(&v, flash.data() + 4 * w, 4);
        sum += v;
    }
    if (sum != 0) {
        char msg[160];
        std::snprintf(msg, sizeof msg,
                      ": no valid user code: the eight vector words sum to 0x%08X, not 0 "
                      "(word 0x14 holds the checksum); the boot loader would not start it",
                      sum);
        error = elfPath + msg;
        return false;
    }
    uc_mem_write(uc_, kFlashBase, flash.data(), flash.size());
    std::copy_n(flash.begin(), kVectorPage, flashVectors_.begin());
    vectorsInRam_ = romBusy_ = romFlashBusy_ = false;
    forgetBlocks(kFlashBase, kFlashBase + kFlashSize);
    syncFlashFromModel();
    readStacks(file);
    spinAt_ = symbol("velmorSpin");
    if (spinAt_ == 0) spinAt_ = 1;  // no block starts there
    spinSkipped_ = false;
    // Reset: Supervisor mode, IRQ and FIQ masked, ARM state, at 0.
    setReg(uc_, UC_ARM_REG_CPSR, 0xD3);
    setReg(uc_, UC_ARM_REG_PC, 0);
    instructions_ = cycles_ = syncedCycles_ = 0;
    timeRemainder_ = 0;
    due_ = kDueAll;
    // Out of reset the core fills its pipeline at 0.
    refreshCosts();
    codeLine_ = trailLine_ = dataLine_ = kNoLine;
    oweJump();
    owedTail_ = 0;
    return true;
}

std::uint32_t Arm7::symbol(const std::string& name) const {
    const auto it = symbols_.find(name);
    return it == symbols_.end() ? 0 : it->second;
}

void Arm7::probe(std::uint32_t entry, std::function<void(std::uint64_t, std::uint64_t)> done) {
    probes_.push_back({entry, std::move(done)});
    alwaysSlow_ = true;
}

// At a block's start, before its instructions count: a probed function
// returned from (at its caller's address, with the stack as it was at the
// call: a recursive or interrupted call returns elsewhere), checked before
// an interrupt is taken there; or one entered, checked after.
void Arm7::checkProbes(std::uint32_t addr, bool entries) {
    const std::uint32_t sp = reg(uc_, UC_ARM_REG_SP);
    for (Probe& p : probes_) {
        if (!entries && p.inCall && addr == p.returnTo && sp == p.sp) {
            p.inCall = false;
            p.done(instructions_ - p.start, cycles_ - p.startCycles);
        } else if (entries && !p.inCall && addr == p.entry) {
            p.inCall = true;
            p.returnTo = reg(uc_, UC_ARM_REG_LR) & ~1u;
            p.sp = sp;
            p.start = instructions_;
            p.startCycles = cycles_;
        }
    }
}

std::uint32_t Arm7::readWord(std::uint32_t addr) {
    std::uint32_t v = 0;
    if (const std::uint8_t* p = hostPointer(addr, 4)) std::memcpy(&v, p, 4);
    else readGuest(addr, &v, sizeof v);
    return v;
}

// The image's symbols, and the stacks' bounds from those the linker script
// defines; an image without them runs unchecked.
void Arm7::readStacks(const std::vector<char>& file) {
    stacks_ = {};
    stacksKnown_ = false;
    symbols_.clear();
    Elf32_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    auto section = [&](unsigned i, Elf32_Shdr& sh) {
        const std::size_t at = eh.e_shoff + std::size_t{i} * eh.e_shentsize;
        if (eh.e_shoff == 0 || at + sizeof sh > file.size()) return false;
        std::memcpy(&sh, file.data() + at, sizeof sh);
        return true;
    };
    static constexpr const char* kTops[] = {"__stack_usr_top", "__stack_irq_top", "__stack_fiq_top",
                                            "__stack_svc_top", "__stack_abt_top", "__stack_und_top"};
    std::array<std::uint32_t, 7> bound{};  // __stacks_start, then each top
    std::array<bool, 7> found{};
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf32_Shdr sh, str;
        if (!section(i, sh) || sh.sh_type != SHT_SYMTAB || !section(sh.sh_link, str)) continue;
        if (std::uint64_t{sh.sh_offset} + sh.sh_size > file.size() ||
            std::uint64_t{str.sh_offset} + str.sh_size > file.size())
            continue;
        for (std::size_t at = sh.sh_offset; at + sizeof(Elf32_Sym) <= sh.sh_offset + sh.sh_size;
             at += sizeof(Elf32_Sym)) {
            Elf32_Sym sym;
            std::memcpy(&sym, file.data() + at, sizeof sym);
            if (sym.st_name >= str.sh_size) continue;
            const char* name = file.data() + str.sh_offset + sym.st_name;
            const std::size_t room = str.sh_size - sym.st_name;
            if (strnlen(name, room) == room) continue;
            if (*name) symbols_[name] = sym.st_value;
            if (std::strcmp(name, "__stacks_start") == 0) bound[0] = sym.st_value, found[0] = true;
            for (unsigned m = 0; m < 6; ++m)
                if (std::strcmp(name, kTops[m]) == 0) bound[m + 1] = sym.st_value, found[m + 1] = true;
        }
    }
    for (unsigned m = 0; m < 6; ++m) {
        if (!found[m] || !found[m + 1] || bound[m] > bound[m + 1]) return;
        stacks_[m].bottom = bound[m];
        stacks_[m].top = bound[m + 1];
        stacks_[m].known = true;
    }
    stacksKnown_ = true;
}

void Arm7::checkStack(std::uint32_t cpsr, std::uint32_t pc) {
    std::size_t m;
    switch (cpsr & kModeMask) {
        case 0x10: case 0x1F: m = 0; break;
        case kModeIrq: m = 1; break;
        case 0x11: m = 2; break;
        case kModeSvc: m = 3; break;
        case kModeAbt: m = 4; break;
        case kModeUnd: m = 5; break;
        default: return;
    }
    Stack& st = stacks_[m];
    const std::uint32_t sp = reg(uc_, UC_ARM_REG_SP);
    const bool inside = sp >= st.bottom && sp <= st.top;
    if (!st.armed) {
        st.armed = inside;
        return;
    }
    if (!inside) {
        char msg[128];
        std::snprintf(msg, sizeof msg, "%s-mode stack ran past its region 0x%08X-0x%08X: sp 0x%08X",
                      modeName(cpsr), st.bottom, st.top, sp);
        faultAt(msg, pc);
    }
}

// The non-volatile store's sectors are the Flash model's: the program reads
// them as memory, so mirror the model's bytes into the emulated flash.
void Arm7::syncFlashFromModel() {
    uc_mem_write(uc_, Flash::kBase, board_.flash().bytes(), Flash::kSize);
    forgetBlocks(Flash::kBase, Flash::kBase + Flash::kSize);
}

void Arm7::advanceTime(std::uint64_t n) {
    instructions_ += n;
    cycles_ += n;
    syncTime();
}

// The cycles at the core clock; the remainder carries over, so time stays
// exact whatever the blocks and however often it is brought up to date.
void Arm7::syncTime() {
    const std::uint64_t n = cycles_ - syncedCycles_;
    if (n == 0) return;
    syncedCycles_ = cycles_;
    const std::uint64_t cclk = board_.sysctl().cclkHz();
    if (cclk != inverseOf_) {
        inverseOf_ = cclk;
        inverse_ = ~std::uint64_t{0} / cclk;
    }
    // x / cclk by a multiplication, never more than the quotient (and for
    // the small x here at most one short), then corrected.
    const std::uint64_t x = timeRemainder_ + n * 1000000000ull;
    Time dt = static_cast<Time>((static_cast<unsigned __int128>(x) * inverse_) >> 64);
    timeRemainder_ = x - dt * cclk;
    while (timeRemainder_ >= cclk) {
        ++dt;
        timeRemainder_ -= cclk;
    }
    if (dt) board_.clock().advance(dt);
}

// The cycle count at which the time reaches the next device event or the
// run's deadline: until then a block can skip looking at the board.
void Arm7::scheduleSync() {
    Clock& clock = board_.clock();
    const Time now = clock.now();
    const Time next = std::min(deadline_, clock.nextEventTime());
    scheduledFor_ = next;
    if (next <= now) {
        nextDue_ = cycles_;
        return;
    }
    // Far deadlines are looked at again on the way.
    const Time ahead = std::min<Time>(next - now, kSec);
    const std::uint64_t cclk = board_.sysctl().cclkHz();
    const std::uint64_t need = ahead * cclk - std::min<std::uint64_t>(timeRemainder_, ahead * cclk);
    nextDue_ = syncedCycles_ + (need + 999999999ull) / 1000000000ull;
}

// The memory accelerator as the system control block has it now; blocks
// decoded for other settings are decoded again, and its buffers start
// empty.
void Arm7::refreshCosts() {
    const SysCtl& sc = board_.sysctl();
    if (sc.mamMode() == mamMode_ && sc.mamCycles() == mamCycles_) return;
    mamMode_ = sc.mamMode();
    mamCycles_ = sc.mamCycles();
    codeLine_ = trailLine_ = dataLine_ = kNoLine;
    if (++costs_ == 0) {
        costs_ = 1;
        for (auto* v : {&armBlocks_, &thumbBlocks_})
            for (Block& b : *v) b.size = 0;
    }
}

// A code fetch of the block being decoded: from the flash, what the
// accelerator makes of it (a sequential one is prefetched when it is on at
// all; a non-sequential one, in mode 1, is a flash read); elsewhere one
// cycle.
std::uint32_t Arm7::fetchCycles(std::uint32_t addr, bool nonSequential) const {
    if (!inFlash(addr)) return 1;
    if (mamMode_ == 0 || (mamMode_ == 1 && nonSequential)) return mamCycles_;
    return 1;
}

// The two fetches that refill the pipeline at a jump's target (the first
// non-sequential). Fully enabled, the accelerator serves the line from its
// buffers when it holds it: the line executing before the jump, the one
// prefetched after it, or the last branch target it had to read; a line
// it reads becomes the branch trail. A second fetch in the next line
// waits for that line's read too.
std::uint32_t Arm7::refillCycles(std::uint32_t addr) {
    if (!inFlash(addr)) return 2;
    const std::uint32_t line = addr >> kLineShift;
    const bool sameLine = (addr & 15) + (thumb_ ? 2 : 4) < 16;
    const std::uint32_t read = mamCycles_ + (sameLine ? 1 : mamCycles_);
    if (mamMode_ == 0) return 2 * mamCycles_;
    if (mamMode_ == 1) return read;
    if (line == codeLine_ || line == codeLine_ + 1 || line == trailLine_) return 2;
    trailLine_ = line;
    return read;
}

// A data read of the flash: a flash read, but fully enabled from the
// accelerator's data buffer when it holds the line.
std::uint32_t Arm7::flashDataCycles(std::uint32_t addr) {
    if (mamMode_ < 2) return mamCycles_;
    const std::uint32_t line = addr >> kLineShift;
    if (line == dataLine_) return 1;
    dataLine_ = line;
    return mamCycles_;
}

// At the start of the block at `addr`, what the last one counted left to
// it: the refill when the core jumped here (anywhere but that block's end:
// a branch taken, a load into pc, an exception), and the I cycles of its
// tail's conditional instructions whose conditions the flags now meet.
void Arm7::settle(std::uint32_t addr) {
    owed_ = false;
    if (addr != owedEnd_) cycles_ += refillCycles(addr);
    if (owedTail_) {
        const std::uint32_t cpsr = reg(uc_, UC_ARM_REG_CPSR);
        for (std::uint32_t t = owedTail_; t; t >>= 8)
            if (armdecode::conditionHolds((t >> 4) & 0xF, cpsr)) cycles_ += t & 0xF;
        owedTail_ = 0;
    }
}

// The block at `addr` as translated (`size` bytes) in the core's present
// state, the first time it runs, or with other bytes than it had.
const Arm7::Block& Arm7::lookUp(std::uint32_t addr, std::uint32_t size) {
    Block* b = blockSlot(addr, thumb_);
    if (!b) faultAt("instruction fetch outside flash and SRAM", addr);
    if (b->size == size && b->code && b->costs == costs_) {
        const auto& was = sramCode_[b->code - 1];
        if (std::memcmp(was.data(), hostPointer(addr, size), size) == 0) return *b;
    }
    decode(addr, size, *b);
    return *b;
}

void Arm7::decode(std::uint32_t addr, std::uint32_t size, Block& b) {
    const std::uint32_t step = thumb_ ? 2 : 4;
    b.size = static_cast<std::uint16_t>(size);
    b.instructions = static_cast<std::uint16_t>(size / step);
    b.dueAfter = 0;
    b.flags = 0;
    b.costs = costs_;
    // Its cycles but for the data cycles and the refill at its entry: each
    // instruction's fetch and I cycles. A multiplier known here (an
    // immediate or a literal put in the register earlier in the block)
    // gives the multiply's m; else m is taken as 4. A conditional
    // instruction's I cycles count if it executes: after the block's last
    // flag change, as the flags at its end say (the tail, up to four);
    // before it, as if it did.
    std::uint32_t cycles = 0, tail = 0, tailCycles = 0;
    unsigned tailLength = 0;
    std::array<std::uint32_t, 16> known{};
    std::uint32_t knownRegs = 0;
    bool afterStore = false;
    const std::uint8_t* p = hostPointer(addr, size);
    for (std::uint32_t at = 0; p && at + step <= size; at += step) {
        const armdecode::Insn d = armdecode::at(p + at, thumb_, addr + at);
        if (d.writesSp) b.dueAfter |= kDueStack;
        if (d.writesCpsr) b.dueAfter |= kDueAll;
        if (b.instructions == 1 && d.branchToSelf) b.flags |= kBranchToSelf | kSpecial;
        // The fetch after a store's data cycle is non-sequential.
        cycles += fetchCycles(addr + at, afterStore);
        afterStore = d.access && d.write && !d.swap;
        std::uint32_t internal = d.internal;
        if (d.mulReg != armdecode::Insn::kNone)
            internal += d.mulExtra + ((knownRegs >> d.mulReg) & 1
                                          ? armdecode::multiplierCycles(known[d.mulReg], d.mulSigned)
                                          : 4);
        const bool flags = d.setsFlags;
        if (flags) {
            cycles += tailCycles;
            tail = tailCycles = tailLength = 0;
        }
        if (d.cond != armdecode::Insn::kAlways && internal && !flags && internal < 16 && tailLength < 4) {
            tail |= (std::uint32_t{d.cond} << 4 | internal) << (8 * tailLength++);
            tailCycles += internal;
        } else {
            cycles += internal;
        }
        knownRegs &= ~std::uint32_t{d.writes};
        if (d.constReg != armdecode::Insn::kNone && d.cond == armdecode::Insn::kAlways) {
            std::uint32_t v = d.constValue;
            const std::uint8_t* lit = d.fromLiteral ? hostPointer(d.constValue, 4) : nullptr;
            if (lit) std::memcpy(&v, lit, 4);
            if (lit || !d.fromLiteral) {
                known[d.constReg] = v;
                knownRegs |= 1u << d.constReg;
            }
        }
    }
    b.cycles = cycles;
    b.tail = tail;
    if (addr == spinAt_ || addr == kIapEntry) b.flags |= kSpecial;
    if (inSram(addr) && p) {
        // Code in SRAM can change under the block: the bytes are compared
        // each time it runs.
        if (!b.code) {
            sramCode_.emplace_back();
            b.code = static_cast<std::uint32_t>(sramCode_.size());
        }
        sramCode_[b.code - 1].assign(p, p + size);
        b.flags |= kVerify;
    }
}

// Code in [from, to) changed (or was loaded): its blocks are decoded anew.
void Arm7::forgetBlocks(std::uint32_t from, std::uint32_t to) {
    // Those that start inside, and those that start before and reach in.
    for (std::uint32_t a = (from >= 4096 ? from - 4096 : 0) & ~1u; a < to; a += 2) {
        for (bool thumb : {true, false}) {
            if (!thumb && (a & 3)) continue;
            Block* b = blockSlot(a, thumb);
            if (b && b->size && (a >= from || a + b->size > from)) b->size = 0;
        }
    }
}

bool Arm7::run(Time deadline) {
    deadline_ = deadline;
    stopped_ = waiting_ = preempted_ = false;
    due_ = kDueAll;
    if (gdb_ && halt_ == Halt::None && gdb_->pollStop()) halt_ = Halt::Interrupt;
    for (;;) {
        if (halt_ != Halt::None) serveGdb();
        std::uint32_t pc = reg(uc_, UC_ARM_REG_PC);
        if (reg(uc_, UC_ARM_REG_CPSR) & kCpsrT) pc |= 1;
        // No until address: the run ends in a block hook.
        const uc_err e = uc_emu_start(uc_, pc, ~std::uint64_t{0}, 0, 0);
        if (resumePending_) {
            // A stop before a block: that block is where the core goes on.
            resumePending_ = false;
            setReg(uc_, UC_ARM_REG_PC, resumeAt_);
        }
        if (codePage_) {
            // The fetch that made an SRAM page RAM: from there again, now
            // that the emulator translates it from RAM.
            setReg(uc_, UC_ARM_REG_PC, codePage_ | ((reg(uc_, UC_ARM_REG_CPSR) & kCpsrT) ? 1u : 0u));
            codePage_ = 0;
            due_ = kDueAll;
            continue;
        }
        if (e == UC_ERR_INSN_INVALID) {
            // Unicorn stops at an undefined instruction instead of taking
            // the exception: enter it as the core would, lr past it.
            const std::uint32_t at = reg(uc_, UC_ARM_REG_PC);
            const bool thumb = reg(uc_, UC_ARM_REG_CPSR) & kCpsrT;
            enterException(kModeUnd, 0x04, at + (thumb ? 2 : 4));
            continue;
        }
        if (e != UC_ERR_OK) fault(std::string("emulation stopped: ") + uc_strerror(e), blockPc_);
        if (halt_ != Halt::None) continue;
        if (preemptedForTest_) {
            stopped_ = preemptedForTest_ = false;
            continue;
        }
        if (stopped_) break;
    }
    syncTime();
    board_.setIrqContext(false);
    return preempted_;
}

void Arm7::enterException(std::uint32_t mode, std::uint32_t vector, std::uint32_t lr, bool maskFiq) {
    const std::uint32_t old = reg(uc_, UC_ARM_REG_CPSR);
    // CPSR first: it switches the register banks the SPSR and LR writes hit.
    setReg(uc_, UC_ARM_REG_CPSR, (old & ~(kModeMask | kCpsrT)) | mode | kCpsrI | (maskFiq ? kCpsrF : 0));
    setReg(uc_, UC_ARM_REG_SPSR, old);
    setReg(uc_, UC_ARM_REG_LR, lr);
    setReg(uc_, UC_ARM_REG_PC, vector);
    due_ = kDueAll;
    pcWritten_ = true;
    oweJump();  // the refill at the vector
}

// Ends this uc_emu_start before the block at `addr` has run a single
// instruction; run() goes on there. Unicorn 2.0.1 does not put pc back to
// the block after a stop while any code hook exists (gdb's breakpoints and
// steps): the pc register can still hold the start of an earlier block,
// and resuming from it would run that block twice. So the address to go
// on from is kept here and written to pc once the emulation has returned.
void Arm7::stopBefore(std::uint32_t addr, std::uint32_t cpsr) {
    resumeAt_ = addr | ((cpsr & kCpsrT) ? 1u : 0u);
    resumePending_ = true;
    due_ = kDueAll;
    uc_emu_stop(uc_);
}

// Before every translated block runs. The fast path counts the block and
// goes on; the slow one brings time up to date and looks at interrupts,
// idle, the deadline and the wait loops (see due_).
void Arm7::onBlock(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* p) {
    Arm7& a = *toArm(p);
    const auto addr = static_cast<std::uint32_t>(address);
    a.pcWritten_ = false;
    if (a.due_ & kDueCpsr) {
        a.cpsr_ = reg(uc, UC_ARM_REG_CPSR);
        a.thumb_ = a.cpsr_ & kCpsrT;
        a.due_ &= ~kDueCpsr;
    }
    if (a.owed_) a.settle(addr);
    if (a.due_ & kDueBoard) a.refreshCosts();
    if (a.romFlashBusy_ && inFlash(address) && !(a.vectorsInRam_ && address < kVectorPage)) {
        char msg[112];
        std::snprintf(msg, sizeof msg,
                      "instruction fetch from flash at 0x%08X while the boot ROM erases or programs it",
                      addr);
        a.faultAt(msg, addr);
    }
    const Block& b = a.block(addr, size);
    a.blockPc_ = addr;
    a.blockSize_ = size;
    if ((a.due_ & kDueBoard) || a.alwaysSlow_ || (b.flags & kSpecial) || a.cycles_ >= a.nextDue_) {
        a.slowBlock(addr, size, b);
        return;
    }
    if ((a.due_ & kDueStack) && a.stacksKnown_) a.checkStack(a.cpsr_, addr);
    a.cycles_ += b.cycles;
    a.instructions_ += b.instructions;
    a.due_ = b.dueAfter;
    a.owe(addr, b);
}

void Arm7::slowBlock(std::uint32_t addr, std::uint32_t size, const Block& b) {
    const std::uint32_t cpsr = cpsr_;
    Board& board = board_;
    if (stopped_) {
        stopBefore(addr, cpsr);
        return;
    }
    syncTime();
    if (resumedHere_ && addr != (resumeAt_ & ~1u)) {
        char msg[112];
        std::snprintf(msg, sizeof msg, "after a stop before the block at 0x%08X the core went on at 0x%08X",
                      resumeAt_ & ~1u, addr);
        faultAt(msg, addr);
    }
    if (gdb_) {
        if (skipBreak_ && addr != skipBreakAt_) skipBreak_ = false;
        if (--pollCountdown_ == 0) {
            pollCountdown_ = kGdbPollBlocks;
            if (gdb_->pollStop()) {
                halt_ = Halt::Interrupt;
                stopBefore(addr, cpsr);
                return;
            }
        }
    }
    // A write of 1 to PCON: the core sleeps until an enabled source asserts.
    if (board.sysctl().idleRequested() && !board.vic().irqAsserted() && !board.vic().fiqAsserted()) {
        stopped_ = waiting_ = true;
        stopBefore(addr, cpsr);
        return;
    }
    // A probed call that returns here ends before an interrupt taken here.
    if (!probes_.empty()) checkProbes(addr, false);
    // Taken before the block's first instruction, FIQ first: the routine
    // returns with subs pc, lr, #4.
    if (enterInterrupt(addr)) return;
    if (board.clock().now() >= deadline_) {
        stopped_ = preempted_ = true;
        stopBefore(addr, cpsr);
        return;
    }
    if (preemptEvery_ && !resumedHere_ && ++blocksSincePreempt_ >= preemptEvery_) {
        // As a deadline would: the run goes on at once (run()), with this
        // block, which is not stopped before again.
        blocksSincePreempt_ = 0;
        resumedHere_ = true;
        ++preemptions_;
        stopped_ = preemptedForTest_ = true;
        stopBefore(addr, cpsr);
        return;
    }
    resumedHere_ = false;
    if ((due_ & kDueStack) && stacksKnown_) checkStack(cpsr, addr);
    if (!probes_.empty()) checkProbes(addr, true);
    if (addr == spinAt_ && !stepping_) {
        // A wait loop: nothing changes until a device event, so let time
        // pass as the board decides; the call then returns and the loop
        // looks again.
        if (!spinSkipped_) {
            spinSkipped_ = true;
            stopped_ = waiting_ = true;
            stopBefore(addr, cpsr);
            return;
        }
        spinSkipped_ = false;
    }
    if (addr == kRomWait && romBusy_) {
        // Interrupts were taken above. With one pending that the CPSR
        // holds off, nothing but time can happen before the command ends.
        const bool held = board.vic().irqAsserted() || board.vic().fiqAsserted();
        if (held) board.clock().advanceTo(std::min(romUntil_, std::max(deadline_, board.clock().now())));
        if (board.clock().now() >= romUntil_) {
            finishRom();
            return;
        }
        stopped_ = true;
        (held ? preempted_ : waiting_) = true;
        stopBefore(addr, cpsr);
        return;
    }
    if (b.flags & kBranchToSelf) {
        const std::uint32_t mode = cpsr & kModeMask;
        if (mode == kModeUnd || mode == kModeAbt || mode == kModeSvc) {
            char msg[96];
            std::snprintf(msg, sizeof msg, "the core spins in its %s-mode exception handler", modeName(mode));
            faultAt(msg, addr);
        }
        // A loop that waits for ever: nothing changes until an interrupt,
        // so let time pass as the board decides (unless gdb steps through
        // it).
        if (!board.vic().irqAsserted() && !stepping_) {
            advanceTime(1);
            stopped_ = waiting_ = true;
            stopBefore(addr, cpsr);
            return;
        }
    }
    if (addr == kIapEntry) {
        callRom();
        return;
    }
    // (The exact mode counts each instruction as it starts, its conditions
    // and multipliers as they are. Under gdb a block stopped inside still
    // counts its cycles whole.)
    std::uint64_t n = exact_ ? 0 : b.instructions;
    if (gdb_ && !exact_) n = countForGdb(addr, size, n);
    cycles_ += exact_ ? 0 : b.cycles;
    instructions_ += n;
    due_ = b.dueAfter;
    owe(addr, b);
    if (exact_) owedTail_ = 0;
    afterStore_ = false;
    scheduleSync();
}

// --- interrupts at instruction granularity ------------------------------

void Arm7::exactInterrupts(bool on) {
    if (on == exact_) return;
    if (on) {
        uc_hook h;
        if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(onInstruction), this, 1, 0) != UC_ERR_OK)
            faultAt("no code hook for the exact interrupt mode", reg(uc_, UC_ARM_REG_PC));
        exactHook_ = h;
        // Blocks then count nothing: every one takes the slow path.
        alwaysSlow_ = true;
    } else {
        uc_hook_del(uc_, exactHook_);
        alwaysSlow_ = !probes_.empty() || gdb_ || preemptEvery_ || !stressed_.empty();
    }
    exact_ = on;
    // Translations made without (or with) the hook's calls go.
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    uc_ctl_remove_cache(uc_, kSramBase, kSramBase + kSramSize);
    uc_ctl_remove_cache(uc_, kIapPage, kIapPage + kIapPageSize);
}

void Arm7::afterEachInstruction(std::uint32_t entry, std::function<void(const CallPoint&)> after) {
    stressed_.push_back({entry & ~1u, std::move(after)});
    exactInterrupts(true);
}

// Before each instruction in the exact mode. Everything before it has
// completed; the block hook looked at the board before the block's first.
void Arm7::onInstruction(uc_engine*, std::uint64_t address, std::uint32_t size, void* p) {
    Arm7& a = *toArm(p);
    // A stop or a jump decided before this instruction: it does not run now.
    if (a.resumePending_ || a.pcWritten_ || a.codePage_) return;
    const auto addr = static_cast<std::uint32_t>(address);
    bool look = addr != a.blockPc_ && ((a.due_ & kDueBoard) || a.cycles_ >= a.nextDue_);
    if (!a.stressed_.empty() && a.stressPoint(addr)) look = true;
    if (look && a.takeInterruptAt(addr)) return;
    // As the blocks count: a Thumb bl pair (which the emulator runs as one)
    // is two instructions.
    std::uint64_t n = a.thumb_ ? size / 2 : 1;
    a.insnPc_ = addr;
    if (a.gdb_) n = a.countForGdb(addr, size, n);
    a.cycles_ += n ? a.instructionCycles(addr, size) : 0;
    a.instructions_ += n;
}

// What the instruction at `addr` (`size` bytes: a Thumb bl pair is both
// halves) costs as the exact mode runs it: as the block's decode counts
// it, but for its condition and its multiplier, looked at now.
std::uint32_t Arm7::instructionCycles(std::uint32_t addr, std::uint32_t size) {
    const std::uint32_t step = thumb_ ? 2 : 4;
    std::uint32_t cycles = 0;
    for (std::uint32_t at = addr; at < addr + std::max(size, step); at += step) {
        const std::uint8_t* p = hostPointer(at, step);
        if (!p) return cycles + 1;
        const armdecode::Insn d = armdecode::at(p, thumb_, at);
        cycles += fetchCycles(at, afterStore_);
        afterStore_ = d.access && d.write && !d.swap;
        if (d.cond != armdecode::Insn::kAlways && !armdecode::conditionHolds(d.cond, reg(uc_, UC_ARM_REG_CPSR)))
            continue;
        cycles += d.internal;
        if (d.mulReg != armdecode::Insn::kNone)
            cycles += d.mulExtra + armdecode::multiplierCycles(reg(uc_, kCoreRegs[d.mulReg]), d.mulSigned);
    }
    return cycles;
}

// The board brought up to date before the instruction at `addr`: an
// interrupt pending now is taken instead of it (FIQ first), the routine
// returning to it with subs pc, lr, #4.
bool Arm7::takeInterruptAt(std::uint32_t addr) {
    syncTime();
    if (enterInterrupt(addr)) return true;
    scheduleSync();
    return false;
}

// An interrupt the CPSR lets in, taken before the instruction at `addr`
// (FIQ first). The entry's first cycle fetches what would have run: 2S+1N
// with the refill at the vector.
bool Arm7::enterInterrupt(std::uint32_t addr) {
    const Vic& vic = board_.vic();
    const bool fiq = vic.fiqAsserted() && !(cpsr_ & kCpsrF);
    if (!fiq && !(vic.irqAsserted() && !(cpsr_ & kCpsrI))) return false;
    ++cycles_;
    if (fiq) enterException(kModeFiq, 0x1C, addr + 4, true);
    else enterException(kModeIrq, 0x18, addr + 4);
    return true;
}

// The stressed functions' calls, before the instruction at `addr`: true
// when a point's callback ran.
bool Arm7::stressPoint(std::uint32_t addr) {
    const std::uint32_t mode = cpsr_ & kModeMask;
    const std::size_t slot = mode == kModeIrq || mode == kModeFiq ? 1 : 0;
    bool called = false;
    for (Stressed& s : stressed_) {
        StressedCall& routine = s.open[1];
        if (slot == 0 && routine.in) {
            // An exception return ended the call (an interrupt routine's
            // own, or one it made): the first instruction back is its last
            // point.
            routine.in = false;
            syncTime();
            s.after({routine.call, routine.n, true, true});
            called = true;
        }
        StressedCall& c = s.open[slot];
        if (c.in) {
            const bool back = addr == c.returnTo && reg(uc_, UC_ARM_REG_SP) == c.sp;
            if (c.n) {
                syncTime();
                s.after({c.call, c.n, back, slot == 1});
                called = true;
            }
            c.in = !back;
        }
        if (!c.in && addr == s.entry) {
            c.in = true;
            c.returnTo = reg(uc_, UC_ARM_REG_LR) & ~1u;
            c.sp = reg(uc_, UC_ARM_REG_SP);
            c.call = s.calls[slot]++;
            c.n = 0;
        }
        if (c.in) ++c.n;
    }
    return called;
}

// The boot ROM's IAP entry, reached by a call (bx) with the return address
// in lr: the command runs here, then the ROM returns (bx lr, counted as its
// one instruction). The pc write leaves the hook's block unexecuted and
// goes on at the caller.
void Arm7::callRom() {
    const std::uint32_t cmdAddr = reg(uc_, UC_ARM_REG_R0), cpsr = reg(uc_, UC_ARM_REG_CPSR);
    std::uint32_t command = 0;
    if (inSram(cmdAddr)) readGuest(cmdAddr, &command, sizeof command);
    const bool erasesOrPrograms = command == kIapErase || command == kIapCopy;
    // The flash goes unreadable for the command: an interrupt would fetch
    // its vector there.
    if (erasesOrPrograms && !vectorsInRam_ && (~cpsr & (kCpsrI | kCpsrF))) {
        char msg[160];
        std::snprintf(msg, sizeof msg,
                      "boot ROM call to erase or program the flash with IRQ or FIQ enabled and the "
                      "vectors in flash (MEMMAP %u)",
                      static_cast<unsigned>(board_.sysctl().memmap()));
        fault(msg, reg(uc_, UC_ARM_REG_LR));
    }
    // The command's effect at once (nothing can read the flash before it
    // ends), its time spent waiting in the ROM.
    Time busy = 0;
    board_.flash().onBusy([&busy](Time t) { busy += t; });
    serveIap();
    board_.flash().onBusy({});
    advanceTime(gdb_ ? countForGdb(kIapEntry, 0, 1) : 1);
    romReturn_ = reg(uc_, UC_ARM_REG_LR);
    if (busy == 0) {
        finishRom();
        return;
    }
    romBusy_ = true;
    romFlashBusy_ = erasesOrPrograms;
    romUntil_ = board_.clock().now() + busy;
    board_.clock().schedule(romUntil_, [] {});  // the board owes the core the command's end
    setReg(uc_, UC_ARM_REG_PC, kRomWait | 1);
    due_ = kDueAll;
    pcWritten_ = true;
    oweJump();
}

// The ROM returns (bx lr) to its caller.
void Arm7::finishRom() {
    romBusy_ = romFlashBusy_ = false;
    setReg(uc_, UC_ARM_REG_PC, romReturn_);
    due_ = kDueAll;
    pcWritten_ = true;
    oweJump();
}

// MEMMAP = 2 maps the bottom 64 bytes of SRAM at 0, where the core fetches
// its vectors; 1 maps the flash's again.
void Arm7::remapVectors(std::uint32_t memmap) {
    if (memmap == 0) board_.unmodelled("MEMMAP 0: the boot block's vectors at 0 are not modelled");
    const bool ram = memmap == kMemmapUserRam;
    if (ram == vectorsInRam_) return;
    std::array<std::uint8_t, kVectorPage> v{};
    if (ram) readGuest(kSramBase, v.data(), v.size());
    else v = flashVectors_;
    writeGuest(kFlashBase, v.data(), v.size());
    vectorsInRam_ = ram;
}

// An IAP command: its table at r0, the result table at r1.
void Arm7::serveIap() {
    const std::uint32_t cmdAddr = reg(uc_, UC_ARM_REG_R0), resAddr = reg(uc_, UC_ARM_REG_R1);
    std::array<std::uint32_t, 5> c{};
    std::array<std::uint32_t, 3> r{};
    if (!inSram(cmdAddr) || !inSram(resAddr + 8) || (cmdAddr & 3) || (resAddr & 3))
        fault("IAP call with its tables outside SRAM or unaligned", reg(uc_, UC_ARM_REG_LR));
    readGuest(cmdAddr, c.data(), sizeof c);
    Flash& f = board_.flash();
    switch (c[0]) {
        case 50: r[0] = f.prepare(c[1], c[2]); break;
        case 51: {
            if (c[2] & 3) {
                r[0] = Flash::SRC_ADDR_ERROR;
            } else if (!inSram(c[2]) || c[3] > kSramSize || !inSram(c[2] + c[3] - 1)) {
                r[0] = Flash::SRC_ADDR_NOT_MAPPED;
            } else {
                std::vector<std::uint8_t> src(c[3]);
                readGuest(c[2], src.data(), src.size());
                r[0] = f.copyRamToFlash(c[1], src.data(), c[3], c[4]);
            }
            break;
        }
        case 52: r[0] = f.erase(c[1], c[2], c[3]); break;
        case 53: r[0] = f.blankCheck(c[1], c[2]); break;
        case 54: r[0] = Flash::CMD_SUCCESS; r[1] = kPartId; break;
        case 56: {
            // Compare: flash or RAM on either side, word-aligned, a multiple of 4.
            if ((c[1] | c[2] | c[3]) & 3) {
                r[0] = (c[1] & 3) ? Flash::DST_ADDR_ERROR : (c[2] & 3) ? Flash::SRC_ADDR_ERROR
                                                                        : Flash::COUNT_ERROR;
                break;
            }
            std::vector<std::uint8_t> x(c[3]), y(c[3]);
            if (!readGuest(c[1], x.data(), x.size())) {
                r[0] = Flash::DST_ADDR_NOT_MAPPED;
                break;
            }
            if (!readGuest(c[2], y.data(), y.size())) {
                r[0] = Flash::SRC_ADDR_NOT_MAPPED;
                break;
            }
            r[0] = Flash::CMD_SUCCESS;
            for (std::uint32_t i = 0; i < c[3]; i += 4)
                if (std::memcmp(&x[i], &y[i], 4) != 0) {
                    r[0] = Flash::COMPARE_ERROR;
                    r[1] = i;
                    break;
                }
            break;
        }
        default: r[0] = Flash::INVALID_COMMAND; break;
    }
    syncFlashFromModel();
    writeGuest(resAddr, r.data(), sizeof r);
}

void Arm7::onInterrupt(uc_engine* uc, std::uint32_t intno, void* p) {
    Arm7& a = *toArm(p);
    const std::uint32_t pc = reg(uc, UC_ARM_REG_PC);
    const bool thumb = reg(uc, UC_ARM_REG_CPSR) & kCpsrT;
    switch (intno) {
        case kExcpSwi:  // pc is past the SWI already
            a.enterException(kModeSvc, 0x08, pc);
            return;
        case kExcpUdef:  // pc is the undefined instruction
            a.enterException(kModeUnd, 0x04, pc + (thumb ? 2 : 4));
            return;
        case kExcpPrefetchAbort: a.fault("prefetch abort", pc);
        case kExcpDataAbort: a.fault("data abort", pc);
        case kExcpBkpt: a.fault("breakpoint instruction", pc);
        default: {
            char msg[48];
            std::snprintf(msg, sizeof msg, "CPU exception %u", intno);
            a.fault(msg, pc);
        }
    }
}

// Every memory access: catch what silicon would do differently or what
// would corrupt the image.
void Arm7::onAccess(uc_engine*, int type, std::uint64_t address, int size, std::int64_t, void* p) {
    Arm7& a = *toArm(p);
    if (address & (static_cast<unsigned>(size) - 1)) a.unaligned(type == UC_MEM_WRITE, size, address);
    // The data cycle: a peripheral's is the board's (onPeriphRead/Write).
    if (inFlash(address)) a.cycles_ += a.flashDataCycles(static_cast<std::uint32_t>(address));
    else if (address < kPeriphBase) ++a.cycles_;
    if (a.romFlashBusy_ && type == UC_MEM_READ && inFlash(address) &&
        !(a.vectorsInRam_ && address < kVectorPage)) {
        char msg[112];
        std::snprintf(msg, sizeof msg, "read of flash at 0x%08X while the boot ROM erases or programs it",
                      static_cast<std::uint32_t>(address));
        a.fault(msg, a.accessPc(false, size, reg(a.uc_, UC_ARM_REG_PC)));
    }
}

void Arm7::unaligned(bool write, int size, std::uint64_t address) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "unaligned %d-byte %s of 0x%08X (a real ARM7 rotates it)", size,
                  write ? "write" : "read", static_cast<std::uint32_t>(address));
    fault(msg, accessPc(write, size, reg(uc_, UC_ARM_REG_PC)));
}

bool Arm7::onBadAccess(uc_engine* uc, int type, std::uint64_t address, int size, std::int64_t,
                       void* p) {
    Arm7& a = *toArm(p);
    if ((type == UC_MEM_FETCH_PROT || type == UC_MEM_FETCH_UNMAPPED) && inSram(address) &&
        a.runCodeFrom(static_cast<std::uint32_t>(address))) {
        // The translation under way read the device mapping: the run stops
        // here and goes on at the address (run()).
        a.codePage_ = static_cast<std::uint32_t>(address);
        return false;
    }
    const char* what = "invalid access";
    switch (type) {
        case UC_MEM_WRITE_PROT:
            what = inFlash(address) ? "write to flash outside the IAP call" : "write to read-only memory";
            break;
        case UC_MEM_READ_UNMAPPED: what = "read of unmapped memory"; break;
        case UC_MEM_WRITE_UNMAPPED: what = "write to unmapped memory"; break;
        case UC_MEM_FETCH_UNMAPPED: what = "instruction fetch from unmapped memory"; break;
        case UC_MEM_FETCH_PROT: what = "instruction fetch outside flash and SRAM"; break;
        default: break;
    }
    char msg[112];
    std::snprintf(msg, sizeof msg, "%s: %d bytes at 0x%08X", what, size,
                  static_cast<std::uint32_t>(address));
    const bool data = type != UC_MEM_FETCH_UNMAPPED && type != UC_MEM_FETCH_PROT;
    const bool write = type == UC_MEM_WRITE_PROT || type == UC_MEM_WRITE_UNMAPPED;
    a.fault(msg, data ? a.accessPc(write, size, reg(uc, UC_ARM_REG_PC)) : reg(uc, UC_ARM_REG_PC));
}

std::uint64_t Arm7::onPeriphRead(uc_engine*, std::uint64_t offset, unsigned size, void* p) {
    Arm7& a = *toArm(p);
    const std::uint32_t addr = kPeriphBase + static_cast<std::uint32_t>(offset);
    a.syncTime();
    // The mode as the block started: the emulator ends a block after any
    // write to the CPSR.
    a.board_.setIrqContext((a.cpsr_ & kModeMask) == kModeIrq);
    const std::uint32_t cycles = a.board_.accessCycles(addr);
    const std::uint32_t v = a.board_.read(addr, size);
    a.cycles_ += cycles;
    a.syncedCycles_ += cycles;  // the board's clock has them
    a.afterAccess(addr, false);
    return v;
}

void Arm7::onPeriphWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                         void* p) {
    Arm7& a = *toArm(p);
    const std::uint32_t addr = kPeriphBase + static_cast<std::uint32_t>(offset);
    a.syncTime();
    a.board_.setIrqContext((a.cpsr_ & kModeMask) == kModeIrq);
    const std::uint32_t cycles = a.board_.accessCycles(addr);
    a.board_.write(addr, static_cast<std::uint32_t>(value), size);
    a.cycles_ += cycles;
    a.syncedCycles_ += cycles;
    a.afterAccess(addr, true);
}

// What a register access can change for the blocks after it: an interrupt
// the core takes, idle mode or the clock set up (system control writes),
// a device event scheduled; the next block looks at the board only then.
void Arm7::afterAccess(std::uint32_t addr, bool write) {
    Vic& vic = board_.vic();
    if ((write && addr - kSysCtlBase < kSysCtlSize) || (!(cpsr_ & kCpsrI) && vic.irqAsserted()) ||
        (!(cpsr_ & kCpsrF) && vic.fiqAsserted()))
        due_ |= kDueBoard;
    else if (std::min(deadline_, board_.clock().nextEventTime()) != scheduledFor_)
        scheduleSync();
    // (The same event ahead: the access's cycles moved the count and the
    // clock alike, the clock by no more than them.)
}

std::string Arm7::registerDump() {
    static constexpr const char* kNames[] = {"r0", "r1", "r2",  "r3",  "r4", "r5", "r6", "r7",
                                             "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    std::string s;
    char buf[64];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(buf, sizeof buf, "%s%-3s 0x%08X", (i % 4) ? "  " : "\n  ", kNames[i],
                      reg(uc_, kCoreRegs[i]));
        s += buf;
    }
    const std::uint32_t cpsr = reg(uc_, UC_ARM_REG_CPSR);
    std::snprintf(buf, sizeof buf, "\n  cpsr 0x%08X (%s mode%s%s)", cpsr, modeName(cpsr),
                  (cpsr & kCpsrI) ? ", IRQ off" : "", (cpsr & kCpsrT) ? ", Thumb" : "");
    s += buf;
    if ((cpsr & kModeMask) != 0x10 && (cpsr & kModeMask) != 0x1F) {
        std::snprintf(buf, sizeof buf, "  spsr 0x%08X", reg(uc_, UC_ARM_REG_SPSR));
        s += buf;
    }
    return s;
}

std::uint32_t Arm7::accessPc(bool write, int size, std::uint32_t fallback) {
    // The exact mode knows the instruction under way.
    if (exact_ && insnPc_ - blockPc_ < blockSize_) {
        faultPcExact_ = true;
        return insnPc_;
    }
    const bool thumb = reg(uc_, UC_ARM_REG_CPSR) & kCpsrT;
    const std::uint32_t step = thumb ? 2 : 4;
    const std::uint8_t* p = hostPointer(blockPc_, blockSize_);
    std::uint32_t found = 0;
    int matches = 0;
    for (std::uint32_t at = 0; p && at + step <= blockSize_; at += step) {
        const armdecode::Insn d = armdecode::at(p + at, thumb);
        if (d.access != 0 && (d.write == write || d.swap) && (size == 0 || d.access == size)) {
            found = blockPc_ + at;
            ++matches;
        }
    }
    faultPcExact_ = matches == 1;
    return faultPcExact_ ? found : fallback;
}

void Arm7::faultAt(const std::string& what, std::uint32_t pc) {
    faultPcExact_ = true;
    fault(what, pc);
}

void Arm7::fault(const std::string& what, std::uint32_t pc) {
    char where[192];
    // The core as it stood before the faulting instruction, pc included
    // (for the dump and for gdb).
    if (faultPcExact_) setReg(uc_, UC_ARM_REG_PC, pc);
    if (faultPcExact_)
        std::snprintf(where, sizeof where, " at pc 0x%08X, in the block at 0x%08X, after %llu instructions; registers:",
                      pc, blockPc_, static_cast<unsigned long long>(instructions_));
    else
        std::snprintf(where, sizeof where,
                      " in the block at 0x%08X (pc register 0x%08X; inside hooks it may still "
                      "hold the block's start), after %llu instructions; registers:",
                      blockPc_, pc, static_cast<unsigned long long>(instructions_));
    const std::string message = "emulated ARM7: " + what + where + registerDump();
    if (gdb_ && gdb_->connected()) {
        // gdb gets to look at the core as the fault left it; it cannot go
        // on, so every resume stops again at once. The run ends when gdb
        // detaches or kills it.
        std::fprintf(stderr, "velmor-sim: a fault stopped the core for gdb; the run ends when gdb "
                             "detaches or kills it\n");
        const int sig = what.rfind("unaligned", 0) == 0 ? GdbStub::kSigBus : GdbStub::kSigSegv;
        std::string note = "velmor-sim: " + message;
        for (;;) {
            const GdbStub::Resume r = gdb_->serve(*this, sig, note);
            if (r == GdbStub::Resume::Detach || r == GdbStub::Resume::Kill) break;
            note.clear();
        }
    }
    board_.fault(message);
}

// --- under gdb ---------------------------------------------------------

void Arm7::attachGdb(GdbStub& stub) {
    gdb_ = &stub;
    halt_ = Halt::Reset;
    alwaysSlow_ = true;
}

void Arm7::serveGdb() {
    const Halt why = halt_;
    halt_ = Halt::None;
    if (why == Halt::Reset) gdb_->waitForClient();
    switch (gdb_->serve(*this, why == Halt::Interrupt ? GdbStub::kSigInt : GdbStub::kSigTrap)) {
        case GdbStub::Resume::Continue: setStepping(false); break;
        case GdbStub::Resume::Step: setStepping(true); break;
        case GdbStub::Resume::Detach:
            // The core runs on as without gdb (another may connect).
            setStepping(false);
            clearBreakpoints();
            break;
        case GdbStub::Resume::Kill:
            std::fprintf(stderr, "velmor-sim: killed from gdb\n");
            if (beforeFaultExit) beforeFaultExit();
            std::exit(0);
    }
    const std::uint32_t pc = reg(uc_, UC_ARM_REG_PC);
    stepFrom_ = pc;
    stepStarted_ = false;
    skipBreakAt_ = pc;
    skipBreak_ = breakpoints_.count(pc) != 0;
}

void Arm7::haltAt(std::uint32_t address, Halt why) {
    halt_ = why;
    // The block was counted whole when it started.
    if (address >= countedFrom_ && address < countedEnd_)
        credit_ += (countedEnd_ - address) / ((reg(uc_, UC_ARM_REG_CPSR) & kCpsrT) ? 2 : 4);
    countedEnd_ = 0;
    stopBefore(address, reg(uc_, UC_ARM_REG_CPSR));
}

std::uint64_t Arm7::countForGdb(std::uint32_t block, std::uint32_t size, std::uint64_t n) {
    countedFrom_ = block;
    countedEnd_ = block + size;
    const std::uint64_t owed = std::min(n, credit_);
    credit_ -= owed;
    return n - owed;
}

void Arm7::onBreakpoint(uc_engine*, std::uint64_t address, std::uint32_t, void* p) {
    Arm7& a = *toArm(p);
    if (a.stopped_ || a.halt_ != Halt::None || a.pcWritten_) return;
    if (a.skipBreak_ && address == a.skipBreakAt_) {
        a.skipBreak_ = false;
        return;
    }
    a.haltAt(static_cast<std::uint32_t>(address), Halt::Breakpoint);
}

// Every instruction while a step is under way: the first is the one being
// stepped (unless an exception came first), the next is where it stops.
void Arm7::onStep(uc_engine*, std::uint64_t address, std::uint32_t, void* p) {
    Arm7& a = *toArm(p);
    if (a.stopped_ || a.halt_ != Halt::None || a.pcWritten_) return;
    if (!a.stepStarted_ && address == a.stepFrom_) {
        a.stepStarted_ = true;
        return;
    }
    a.haltAt(static_cast<std::uint32_t>(address), Halt::Step);
}

void Arm7::setStepping(bool on) {
    if (on == stepping_) return;
    if (on) {
        uc_hook h;
        if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(onStep), this, 1, 0) != UC_ERR_OK)
            return;
        stepHook_ = h;
    } else {
        uc_hook_del(uc_, stepHook_);
    }
    stepping_ = on;
    // Blocks translated before (or during) the step lack (or carry) the
    // hook's calls. (Dropping them by range: a whole flush resets all of
    // the translation cache, some seconds.)
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    uc_ctl_remove_cache(uc_, kSramBase, kSramBase + kSramSize);
    uc_ctl_remove_cache(uc_, kIapPage, kIapPage + kIapPageSize);
}

bool Arm7::setBreakpoint(std::uint32_t addr, bool on) {
    auto it = breakpoints_.find(addr);
    if (on && it == breakpoints_.end()) {
        uc_hook h;
        if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(onBreakpoint), this, addr, addr) !=
            UC_ERR_OK)
            return false;
        breakpoints_.emplace(addr, h);
    } else if (!on && it != breakpoints_.end()) {
        uc_hook_del(uc_, it->second);
        breakpoints_.erase(it);
    } else {
        return true;
    }
    uc_ctl_remove_cache(uc_, addr, addr + 4);
    return true;
}

void Arm7::clearBreakpoints() {
    while (!breakpoints_.empty()) setBreakpoint(breakpoints_.begin()->first, false);
}

namespace {
constexpr int kGdbRegs[GdbTarget::kRegisters] = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_CPSR};
}  // namespace

std::uint32_t Arm7::readRegister(int n) {
    return n >= 0 && n < kRegisters ? reg(uc_, kGdbRegs[n]) : 0;
}

void Arm7::writeRegister(int n, std::uint32_t value) {
    if (n >= 0 && n < kRegisters) setReg(uc_, kGdbRegs[n], value);
    due_ = kDueAll;
}

bool Arm7::command(const std::string& line, std::string& out) {
    if (line == "peripherals on" || line == "peripherals off") {
        gdbPeripherals_ = line == "peripherals on";
        out = gdbPeripherals_ ? "gdb's memory accesses at 0xE0000000 and up now reach the devices, "
                                "as the core's would (reads included)\n"
                              : "the peripheral space is closed to gdb\n";
        return true;
    }
    if (line == "help" || line.empty()) {
        out = "monitor peripherals on|off: let gdb read and write the device registers "
              "(off at first: reads can change them)\n";
        return true;
    }
    return false;
}

std::size_t Arm7::readMemory(std::uint32_t addr, std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const std::uint64_t a = std::uint64_t{addr} + done;
        std::uint64_t end = 0;
        if (inFlash(a)) end = kFlashBase + std::uint64_t{kFlashSize};
        else if (inSram(a)) end = kSramBase + std::uint64_t{kSramSize};
        else if (a - kIapPage < kIapPageSize) end = kIapPage + std::uint64_t{kIapPageSize};
        if (end) {
            const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, end - a));
            if (!readGuest(static_cast<std::uint32_t>(a), out + done, chunk)) break;
            done += chunk;
            continue;
        }
        if (!gdbPeripherals_ || a < kPeriphBase || a > 0xFFFFFFFFull) break;
        // A register at a time, as a word load would read it.
        const std::uint32_t word = static_cast<std::uint32_t>(a) & ~3u;
        const std::uint32_t v = board_.read(word, 4);
        for (std::uint32_t i = static_cast<std::uint32_t>(a) & 3; i < 4 && done < n; ++i)
            out[done++] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    return done;
}

bool Arm7::writeMemory(std::uint32_t addr, const std::uint8_t* data, std::size_t n) {
    const std::uint64_t end = std::uint64_t{addr} + n;
    const bool flash = end <= kFlashSize, sram = inSram(addr) && end <= kSramBase + std::uint64_t{kSramSize};
    if (flash || sram) {
        // The non-volatile store's sectors are the Flash model's: only the
        // firmware changes them, through the IAP call.
        if (flash && addr < Flash::kBase + Flash::kSize && end > Flash::kBase) return false;
        return writeGuest(addr, data, n);
    }
    // A register write of the width gdb asks for.
    if (!gdbPeripherals_ || addr < kPeriphBase || (n != 1 && n != 2 && n != 4) || (addr & (n - 1)))
        return false;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint32_t{data[i]} << (8 * i);
    board_.write(addr, v, static_cast<unsigned>(n));
    return true;
}

}  // namespace sim
