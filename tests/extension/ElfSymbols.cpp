/*
 * Loads a whole file into a string, picks the 32- or 64-bit record layouts from its class byte,
 * and copies out the entries of the first section of the requested type whose entry size fits that
 * layout. Symbol names come from the string table which that section links to. Offsets are taken
 * from the file itself, so records are copied through a bounds-checked read. A failure travels as
 * text in the returned table, with the path put in front at the end, so a caller tests that text
 * before it uses the symbols.
 */
#include "ElfSymbols.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// The field names are the same in both classes, but widths and the order within a symbol differ,
// so one template can walk either layout.
struct Elf32 {
    using Header = Elf32_Ehdr;
    using Section = Elf32_Shdr;
    using Symbol = Elf32_Sym;
};

struct Elf64 {
    using Header = Elf64_Ehdr;
    using Section = Elf64_Shdr;
    using Symbol = Elf64_Sym;
};

// Copies a record out of the file image; false when it lies outside it.
template <typename Record>
bool readAt(const std::string& image, uint64_t offset, Record* record)
{
    // Testing the offset first keeps the subtraction from wrapping. For a 100-byte image and a
    // 64-byte record, offset 36 is the last that passes.
    if (offset > image.size() || image.size() - offset < sizeof(Record)) {
        return false;
    }
    std::memcpy(record, image.data() + offset, sizeof(Record));
    return true;
}

std::string stringAt(const std::string& image, uint64_t tableOffset, uint64_t tableSize, uint32_t offset)
{
    if (offset >= tableSize || tableOffset > image.size() || image.size() - tableOffset < tableSize) {
        return {};
    }
    const char* start = image.data() + tableOffset + offset;
    // strnlen stops at the table's end, so a name without a terminator does not run on into other
    // bytes.
    return std::string(start, strnlen(start, tableSize - offset));
}

template <typename Elf>
ElfSymbolTable readSymbols(const std::string& image, uint32_t sectionType)
{
    ElfSymbolTable table;
    typename Elf::Header header;
    if (!readAt(image, 0, &header)) {
        table.error = "truncated ELF header";
        return table;
    }
    for (uint16_t index = 0; index < header.e_shnum; ++index) {
        typename Elf::Section section;
        typename Elf::Section strings;
        if (!readAt(image, header.e_shoff + uint64_t{index} * header.e_shentsize, &section)) {
            table.error = "section header out of the file";
            return table;
        }
        if (section.sh_type != sectionType || section.sh_entsize != sizeof(typename Elf::Symbol)) {
            continue;
        }
        if (!readAt(image, header.e_shoff + uint64_t{section.sh_link} * header.e_shentsize, &strings)) {
            table.error = "string table header out of the file";
            return table;
        }
        // Steps over whole entries; a partial one at the section's end is not read.
        for (uint64_t offset = 0; offset + sizeof(typename Elf::Symbol) <= section.sh_size;
             offset += sizeof(typename Elf::Symbol)) {
            typename Elf::Symbol raw;
            if (!readAt(image, section.sh_offset + offset, &raw)) {
                table.error = "symbol out of the file";
                return table;
            }
            ElfSymbol symbol;
            symbol.name = stringAt(image, strings.sh_offset, strings.sh_size, raw.st_name);
            symbol.value = raw.st_value;
            symbol.defined = raw.st_shndx != SHN_UNDEF;
            // The 32- and 64-bit forms pack these fields alike.
            symbol.binding = ELF64_ST_BIND(raw.st_info);
            symbol.type = ELF64_ST_TYPE(raw.st_info);
            symbol.visibility = ELF64_ST_VISIBILITY(raw.st_other);
            table.symbols.push_back(symbol);
        }
        return table;
    }
    table.error = "no symbol table of that type";
    return table;
}

}  // namespace

ElfSymbolTable readElfSymbols(const std::string& path, uint32_t sectionType)
{
    std::ifstream file(path, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ElfSymbolTable table;
    // A file that cannot be opened gives an empty image and ends here. The size test comes first
    // because the bytes after it are indexed directly.
    if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0 ||
        image[EI_DATA] != ELFDATA2LSB) {
        table.error = "not a little-endian ELF file";
    } else if (image[EI_CLASS] == ELFCLASS32) {
        table = readSymbols<Elf32>(image, sectionType);
    } else if (image[EI_CLASS] == ELFCLASS64) {
        table = readSymbols<Elf64>(image, sectionType);
    } else {
        table.error = "unknown ELF class";
    }
    if (!table.error.empty()) {
        table.error = path + ": " + table.error;
    }
    return table;
}
