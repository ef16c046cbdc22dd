#pragma once

// Reads the symbol tables of a little-endian ELF file, 32- or 64-bit: the
// format of the shared library the extension builds into here.

#include <cstdint>
#include <string>
#include <vector>

struct ElfSymbol {
    std::string name;
    uint64_t value = 0;
    bool defined = false;
    unsigned char binding = 0;     // STB_*
    unsigned char type = 0;        // STT_*
    unsigned char visibility = 0;  // STV_*
};

struct ElfSymbolTable {
    std::string error;  // empty when the table was read
    std::vector<ElfSymbol> symbols;
};

// sectionType is SHT_DYNSYM for what the loader sees, SHT_SYMTAB for the
// full table that an unstripped library keeps.
ElfSymbolTable readElfSymbols(const std::string& path, uint32_t sectionType);
