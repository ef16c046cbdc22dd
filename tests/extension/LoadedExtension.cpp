/*
 * Loads the extension's shared library once per process, runs its ExtInitializer and keeps the two
 * context functions that come back. Each ExtensionContext then asks the context initializer for a
 * function table and calls the functions in it by name through testruntime::invoke. A failed load
 * is carried as text in the error field and becomes a test failure when a context is constructed.
 */
#include "LoadedExtension.h"

#include "TestRuntime.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <vector>

namespace {

// The runtime keeps every table it was handed; so do we, as the extension
// never releases them. The list itself is never destroyed, so the tables
// stay reachable for the leak checker at exit.
std::vector<const FRENamedFunction*>& tablesHandedOut()
{
    static auto* tables = new std::vector<const FRENamedFunction*>;
    return *tables;
}

LoadedExtension load()
{
    LoadedExtension extension;
    // RTLD_NOW: every FRE* function must resolve from this executable at once.
    extension.handle = dlopen(LoadedExtension::path(), RTLD_NOW | RTLD_LOCAL);
    if (extension.handle == nullptr) {
        extension.error = dlerror();
        return extension;
    }
    extension.extInitializer = reinterpret_cast<FREInitializer>(dlsym(extension.handle, "ExtInitializer"));
    extension.extFinalizer = reinterpret_cast<FREFinalizer>(dlsym(extension.handle, "ExtFinalizer"));
    // Checked before the call below, since dlsym gives null for a symbol the library does not
    // export.
    if (extension.extInitializer == nullptr || extension.extFinalizer == nullptr) {
        extension.error = "ExtInitializer or ExtFinalizer is not exported";
        return extension;
    }
    void* extensionData = nullptr;
    extension.extInitializer(&extensionData, &extension.contextInitializer, &extension.contextFinalizer);
    if (extension.contextInitializer == nullptr || extension.contextFinalizer == nullptr) {
        extension.error = "ExtInitializer handed out no context initializer or finalizer";
    }
    return extension;
}

}  // namespace

const char* LoadedExtension::path()
{
    return FLICKERLOOM_EXTENSION_PATH;
}

const LoadedExtension& LoadedExtension::get()
{
    static const LoadedExtension extension = load();
    return extension;
}

// The object's own address serves as the context handle, so contexts alive together have different
// handles; this is also why the class cannot be copied. After a failed load count_ stays 0, so
// row() finds nothing and call() fails the test instead of reading a null table.
ExtensionContext::ExtensionContext() : handle_(this)
{
    const LoadedExtension& extension = LoadedExtension::get();
    if (!extension.error.empty()) {
        ADD_FAILURE() << "loading " << LoadedExtension::path() << ": " << extension.error;
        return;
    }
    static const uint8_t contextType[] = "";
    extension.contextInitializer(nullptr, contextType, handle_, &count_, &table_);
    tablesHandedOut().push_back(table_);
}

ExtensionContext::~ExtensionContext()
{
    const LoadedExtension& extension = LoadedExtension::get();
    // Still null when loading stopped before ExtInitializer ran.
    if (extension.contextFinalizer != nullptr) {
        extension.contextFinalizer(handle_);
    }
}

const FRENamedFunction* ExtensionContext::row(const std::string& name) const
{
    for (uint32_t index = 0; index < count_; ++index) {
        // Compares the text, not the pointers; with duplicate names the first row wins.
        if (name == reinterpret_cast<const char*>(table_[index].name)) {
            return &table_[index];
        }
    }
    return nullptr;
}

FREObject ExtensionContext::call(const std::string& name, const std::vector<FREObject>& arguments) const
{
    const FRENamedFunction* named = row(name);
    if (named == nullptr) {
        ADD_FAILURE() << "the function table has no " << name;
        return nullptr;
    }
    return testruntime::invoke(named->function, handle_, named->functionData, arguments);
}
