"""Just enough of a little-endian ELF32 reader for the post-link steps:
sections (with their file offsets) and symbols."""

import struct

SHT_PROGBITS = 1
SHT_SYMTAB = 2
SHT_NOBITS = 8
SHF_ALLOC = 0x2
SHN_ABS = 0xFFF1


class Section:
    def __init__(self, name, kind, flags, addr, offset, size):
        self.name = name
        self.kind = kind
        self.flags = flags
        self.addr = addr
        self.offset = offset
        self.size = size

    @property
    def alloc(self):
        return bool(self.flags & SHF_ALLOC)


class Elf32:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
            raise ValueError(f"{path}: not a little-endian ELF32 file")
        (self.e_machine,) = struct.unpack_from("<H", d, 18)
        shoff, = struct.unpack_from("<I", d, 32)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", d, 46)
        raw = [struct.unpack_from("<10I", d, shoff + i * shentsize) for i in range(shnum)]
        strtab = raw[shstrndx]
        names = d[strtab[4]:strtab[4] + strtab[5]]
        self.sections = []
        for s in raw:
            name = names[s[0]:names.index(b"\0", s[0])].decode()
            self.sections.append(Section(name, s[1], s[2], s[3], s[4], s[5]))
        self._raw = raw
        self._symbols = None

    def section(self, name):
        for s in self.sections:
            if s.name == name:
                return s
        return None

    def symbols(self):
        """Name -> (value, section index) of every named symbol."""
        if self._symbols is None:
            self._symbols = {}
            for s in self._raw:
                if s[1] != SHT_SYMTAB:
                    continue
                link = self._raw[s[6]]
                strs = self.data[link[4]:link[4] + link[5]]
                for off in range(s[4], s[4] + s[5], 16):
                    st_name, value, _size, _info, _other, shndx = struct.unpack_from(
                        "<IIIBBH", self.data, off)
                    if st_name:
                        name = strs[st_name:strs.index(b"\0", st_name)].decode()
                        self._symbols[name] = (value, shndx)
        return self._symbols

    def symbol(self, name):
        sym = self.symbols().get(name)
        if sym is None:
            raise KeyError(f"symbol {name} missing: linked without target/lpc21xx.ld?")
        return sym[0]

    def file_offset(self, addr, length):
        """File offset of [addr, addr+length) inside one loaded section."""
        for s in self.sections:
            if (s.kind == SHT_PROGBITS and s.alloc and s.addr <= addr
                    and addr + length <= s.addr + s.size):
                return s.offset + (addr - s.addr)
        raise ValueError(f"no loaded section holds 0x{addr:08X}..0x{addr + length - 1:08X}")
