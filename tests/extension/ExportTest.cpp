// What the loader sees of the extension library: exactly the two entry
// points, the runtime's functions left for the host process, and the
// internal functions under the names of their table rows.

#include "ElfSymbols.h"
#include "LoadedExtension.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <set>
#include <utility>
#include <vector>

namespace {

bool isExportedDefinition(const ElfSymbol& symbol)
{
    // A weak definition counts as exported, since its binding is not STB_LOCAL; hidden and
    // internal visibility do not.
    return symbol.defined && symbol.binding != STB_LOCAL &&
           (symbol.visibility == STV_DEFAULT || symbol.visibility == STV_PROTECTED);
}

const ElfSymbol* findSymbol(const ElfSymbolTable& table, const std::string& name)
{
    // The result points into the table's own vector, so it is valid while that table lives
    // unchanged; of several equal names the first wins.
    for (const ElfSymbol& symbol : table.symbols) {
        if (symbol.name == name) {
            return &symbol;
        }
    }
    return nullptr;
}

}  // namespace

TEST(ExportList, OnlyTheTwoEntryPointsAreExported)
{
    const ElfSymbolTable dynamic = readElfSymbols(LoadedExtension::path(), SHT_DYNSYM);
    ASSERT_EQ(dynamic.error, "");
    std::set<std::string> exported;
    for (const ElfSymbol& symbol : dynamic.symbols) {
        if (isExportedDefinition(symbol)) {
            // The set sorts the names and merges repeats, so the comparison below does not depend
            // on table order.
            exported.insert(symbol.name);
            EXPECT_EQ(symbol.type, STT_FUNC) << symbol.name << " is exported but is no function";
        }
    }
    EXPECT_EQ(exported, (std::set<std::string>{"ExtFinalizer", "ExtInitializer"}))
        << "have the exported symbols on the left, want only the two entry points";
}

TEST(ExportList, RuntimeFunctionsAreLeftToTheLoadingProcess)
{
    const ElfSymbolTable dynamic = readElfSymbols(LoadedExtension::path(), SHT_DYNSYM);
    ASSERT_EQ(dynamic.error, "");
    for (const char* name : {"FREAcquireByteArray", "FREReleaseByteArray", "FREGetObjectAsUint32",
                             "FRENewObjectFromBool", "FRENewObjectFromDouble"}) {
        // A function the library calls but does not define still has an entry here, with an
        // undefined section index. No entry at all means the library never refers to it.
        const ElfSymbol* symbol = findSymbol(dynamic, name);
        ASSERT_NE(symbol, nullptr) << "have no dynamic symbol " << name << ", want an undefined reference";
        EXPECT_FALSE(symbol->defined) << "have " << name << " defined in the library, want it undefined";
    }
}

TEST(ExportList, InternalFunctionsCarryTheirOwnNames)
{
    const LoadedExtension& extension = LoadedExtension::get();
    ASSERT_EQ(extension.error, "");
    // Local symbols are absent from the dynamic table, so the internal functions have to be looked
    // up in the full one.
    const ElfSymbolTable full = readElfSymbols(LoadedExtension::path(), SHT_SYMTAB);
    ASSERT_EQ(full.error, "") << "the library must keep its full symbol table";
    link_map* library = nullptr;
    // The link map holds the load bias, which turns a symbol's value in the file into its address
    // in this process.
    ASSERT_EQ(dlinfo(extension.handle, RTLD_DI_LINKMAP, &library), 0) << dlerror();

    // The rows' names and addresses can be read only through a context's table, so one is kept
    // open here.
    ExtensionContext context;
    std::vector<std::pair<std::string, const void*>> functions = {
        {"ContextInitializer", reinterpret_cast<const void*>(extension.contextInitializer)},
        {"ContextFinalizer", reinterpret_cast<const void*>(extension.contextFinalizer)},
    };
    for (uint32_t row = 0; row < context.functionCount(); ++row) {
        functions.emplace_back(reinterpret_cast<const char*>(context.table()[row].name),
                               reinterpret_cast<const void*>(context.table()[row].function));
    }
    for (const auto& [name, address] : functions) {
        SCOPED_TRACE(name);
        const ElfSymbol* symbol = findSymbol(full, name);
        ASSERT_NE(symbol, nullptr) << "have no symbol of that name, want one at the function's address";
        EXPECT_EQ(symbol->type, STT_FUNC);
        EXPECT_EQ(symbol->binding, STB_LOCAL) << "want a symbol the loader does not see";
        // With a bias of 0x7f0000000000 and a symbol value of 0x1200, the function must sit at
        // 0x7f0000001200.
        EXPECT_EQ(reinterpret_cast<const void*>(library->l_addr + symbol->value), address)
            << "have the symbol's address on the left, want the function's";
    }
}
