#pragma once

// The extension's shared library loaded with dlopen, as the runtime loads it,
// and reached only through ExtInitializer and the function tables that its
// context initializer hands out.

#include "FlashRuntimeExtensions.h"

#include <cstdint>
#include <string>
#include <vector>

struct LoadedExtension {
    void* handle = nullptr;
    FREInitializer extInitializer = nullptr;
    FREFinalizer extFinalizer = nullptr;
    FREContextInitializer contextInitializer = nullptr;
    FREContextFinalizer contextFinalizer = nullptr;
    std::string error;  // empty once loaded

    static const char* path();
    // Loaded once per process and never unloaded, as the runtime does.
    static const LoadedExtension& get();
};

// One extension context: the table its initializer handed out.
class ExtensionContext {
public:
    ExtensionContext();
    ~ExtensionContext();
    ExtensionContext(const ExtensionContext&) = delete;
    ExtensionContext& operator=(const ExtensionContext&) = delete;

    uint32_t functionCount() const { return count_; }
    const FRENamedFunction* table() const { return table_; }
    // Null when the table has no row of that name.
    const FRENamedFunction* row(const std::string& name) const;
    // Calls the named host function through the stand-in runtime. A name missing
    // from the table fails the current test and gives null.
    FREObject call(const std::string& name, const std::vector<FREObject>& arguments = {}) const;

private:
    FREContext handle_;
    uint32_t count_ = 0;
    const FRENamedFunction* table_ = nullptr;
};
