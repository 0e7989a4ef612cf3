// The ARM firmware image the emulated core's tests load, and the skip for
// a build without it; tiny images of their own, written to /tmp.
#pragma once

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace test {
// Only a path: nothing here checks that the file exists, so a test that loads it runs
// REQUIRE_FIRMWARE first.
inline const std::string kFirmwareImage = armBuildDir() + "/firmware.elf";

// A minimal image: one PT_LOAD segment at 0 holding
// vectors (each a branch) and code; the checksum word is filled in.
// Symbols, when given, go into a symbol table (the stacks' bounds).
inline std::string tinyImage(const std::string& name, std::vector<std::uint32_t> words,
                             const std::vector<std::pair<std::string, std::uint32_t>>& symbols = {}) {
    // Shorter input is padded with zero words, so the checksum loop and words[5] stay in range;
    // longer input keeps its length.
    words.resize(std::max<std::size_t>(words.size(), 8));
    std::uint32_t sum = 0;
    for (int i = 0; i < 8; ++i)
        if (i != 5) sum += words[static_cast<std::size_t>(i)];
    // Makes the first eight words sum to zero modulo 2^32, whatever the caller put in word 5: if
    // the other seven sum to 0x10000100, it becomes 0xEFFFFF00.
    words[5] = 0u - sum;
    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_ARM;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = 1;
    Elf32_Phdr ph{};
    ph.p_type = PT_LOAD;
    // The words follow both headers directly, at 52 + 32 = 84; the load address stays 0 from the
    // initializer.
    ph.p_offset = sizeof eh + sizeof ph;
    ph.p_filesz = ph.p_memsz = static_cast<Elf32_Word>(4 * words.size());
    ph.p_flags = PF_R | PF_X;
    std::vector<char> f(sizeof eh + sizeof ph + 4 * words.size());
    std::memcpy(f.data(), &eh, sizeof eh);
    std::memcpy(f.data() + sizeof eh, &ph, sizeof ph);
    std::memcpy(f.data() + ph.p_offset, words.data(), 4 * words.size());
    if (!symbols.empty()) {
        std::string strtab(1, '\0');
        // ELF reserves symbol 0 as a null entry, and the leading NUL in strtab gives it an empty
        // name at offset 0.
        std::vector<Elf32_Sym> symtab(1);
        for (const auto& [symName, value] : symbols) {
            Elf32_Sym sym{};
            // Taken before the name is appended, so it is the name's own offset: after "ab" at 1,
            // the next name starts at 4.
            sym.st_name = static_cast<Elf32_Word>(strtab.size());
            sym.st_value = value;
            sym.st_shndx = SHN_ABS;
            symtab.push_back(sym);
            strtab += symName + '\0';
        }
        std::array<Elf32_Shdr, 3> sh{};
        sh[1].sh_type = SHT_SYMTAB;
        // Index of the string table section, where the st_name offsets are looked up.
        sh[1].sh_link = 2;
        sh[1].sh_entsize = sizeof(Elf32_Sym);
        sh[1].sh_offset = static_cast<Elf32_Off>(f.size());
        sh[1].sh_size = static_cast<Elf32_Word>(symtab.size() * sizeof(Elf32_Sym));
        f.insert(f.end(), reinterpret_cast<const char*>(symtab.data()),
                 reinterpret_cast<const char*>(symtab.data() + symtab.size()));
        sh[2].sh_type = SHT_STRTAB;
        sh[2].sh_offset = static_cast<Elf32_Off>(f.size());
        sh[2].sh_size = static_cast<Elf32_Word>(strtab.size());
        f.insert(f.end(), strtab.begin(), strtab.end());
        eh.e_shoff = static_cast<Elf32_Off>(f.size());
        eh.e_shentsize = sizeof(Elf32_Shdr);
        eh.e_shnum = 3;
        f.insert(f.end(), reinterpret_cast<const char*>(sh.data()),
                 reinterpret_cast<const char*>(sh.data() + sh.size()));
        // The copy at the front of f predates the section fields; without this second one a reader
        // would find no symbol table.
        std::memcpy(f.data(), &eh, sizeof eh);
    }
    const std::string path = "/tmp/velmor-emu-" + name + "-" + std::to_string(getpid()) + ".elf";
    // The temporary stream closes at the end of this statement, so the data is flushed before the
    // caller gets the path.
    std::ofstream(path, std::ios::binary).write(f.data(), static_cast<std::streamsize>(f.size()));
    return path;
}

}  // namespace test

// A macro because GTEST_SKIP returns from the function it stands in: use it in the test body,
// since in a helper it would leave only the helper.
#define REQUIRE_FIRMWARE()                                                                    \
    do {                                                                                      \
        if (access(::test::kFirmwareImage.c_str(), R_OK) != 0)                                \
            GTEST_SKIP() << ::test::kFirmwareImage << " is missing: build the ARM images first"; \
    } while (0)
