// What an AIR application ships beside the native library, the extension
// descriptor and the ActionScript class, held against the library as built:
// the runtime finds the entry points by the descriptor's names and the host
// functions by the names the class passes to ExtensionContext.call, so a
// mismatch in either fails only at run time on a Mac.

#include "ElfSymbols.h"
#include "LoadedExtension.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The bytes come back unchanged, as the stream is opened in binary mode. An unreadable file is
// recorded as a test failure and yields an empty string, so callers go on and find nothing in it.
std::string readFile(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // ADD_FAILURE is non-fatal, so it can be used in a function that returns a value; the
        // fatal ASSERT macros need a void one.
        ADD_FAILURE() << "cannot read " << path;
        return std::string();
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// ---- Scanning ---------------------------------------------------------------

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isWordChar(char c)
{
    // isalnum is undefined for negative values other than EOF, and plain char may be signed, so
    // the byte goes through unsigned char first.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Returns text.size() when only spaces are left, so callers check the bound before they index with
// the result.
std::size_t skipSpaces(const std::string& text, std::size_t at)
{
    while (at < text.size() && isSpace(text[at])) {
        ++at;
    }
    return at;
}

std::string trimmed(const std::string& text)
{
    const std::size_t first = skipSpaces(text, 0);
    // For text of nothing but spaces, first already equals text.size(), so the loop below stops at
    // once and the result is empty.
    std::size_t last = text.size();
    while (last > first && isSpace(text[last - 1])) {
        --last;
    }
    return text.substr(first, last - first);
}

// The word starting at `at`, `at` moved past it.
std::string readWord(const std::string& text, std::size_t& at)
{
    const std::size_t first = at;
    // The dot counts here though isWordChar leaves it out, so a qualified name such as Owner.NAME
    // is read as one word.
    while (at < text.size() && (isWordChar(text[at]) || text[at] == '.')) {
        ++at;
    }
    return text.substr(first, at - first);
}

// The quoted string at `at` (either quote), `at` moved past it; false if
// there is none.
bool readQuoted(const std::string& text, std::size_t& at, std::string& value)
{
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) {
        return false;
    }
    // Only the same quote character closes the string, so an apostrophe inside double quotes stays
    // part of the value. On failure neither `at` nor `value` has been changed.
    const std::size_t close = text.find(text[at], at + 1);
    if (close == std::string::npos) {
        return false;
    }
    value = text.substr(at + 1, close - at - 1);
    at = close + 1;
    return true;
}

// Where each occurrence of `word` starts that is not part of a longer word.
std::vector<std::size_t> wordsAt(const std::string& text, const std::string& word)
{
    std::vector<std::size_t> found;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const std::size_t after = at + word.size();
        // The first test on each side guards the index, so a word at the very start or end of the
        // text counts as whole. With "id", the text "id=" matches, while "idle" and "valid" do
        // not.
        if ((at == 0 || !isWordChar(text[at - 1])) && (after >= text.size() || !isWordChar(text[after]))) {
            found.push_back(at);
        }
    }
    return found;
}

// The quoted string assigned to `name` in `text`: an XML attribute
// name="value", or with `typed` an ActionScript NAME:String = "value".
// Empty if there is none.
std::string assignedString(const std::string& text, const std::string& name, bool typed)
{
    // An occurrence that is not followed by an assignment of a quoted string is passed over. In
    // xmlns:a="x" xmlns="y" the first xmlns is followed by a colon, so with `typed` false the
    // result is y.
    for (std::size_t at : wordsAt(text, name)) {
        std::size_t cursor = skipSpaces(text, at + name.size());
        // Steps over the colon and the type name, so that the cursor stands at the equals sign
        // whether or not a type is given.
        if (typed && cursor < text.size() && text[cursor] == ':') {
            cursor = skipSpaces(text, cursor + 1);
            readWord(text, cursor);
            cursor = skipSpaces(text, cursor);
        }
        if (cursor < text.size() && text[cursor] == '=') {
            cursor = skipSpaces(text, cursor + 1);
            std::string value;
            if (readQuoted(text, cursor, value)) {
                return value;
            }
        }
    }
    return std::string();
}

// ---- The descriptor -------------------------------------------------------

struct Platform {
    std::string name;
    std::string nativeLibrary;
    std::string initializer;
    std::string finalizer;
};

// What readDescriptor found. A part that the XML lacks stays empty, and the tests report it
// through their comparisons.
struct Descriptor {
    std::string xmlNamespace;
    std::string id;
    std::string versionNumber;
    std::vector<Platform> platforms;
};

// Both parts are raw text: `attributes` runs from the tag name to the closing angle bracket, and
// `content` from there to the end tag, inner elements included, so it can be searched again with
// elements or elementText.
struct XmlElement {
    std::string attributes;
    std::string content;
};

// Copies the stretches between comments. `at` is the end of the last comment: for a<!--b-->c the
// loop appends "a" and sets `at` to 9, and the final append adds "c". A comment without an end
// drops the rest of the text.
std::string withoutXmlComments(const std::string& xml)
{
    std::string kept;
    std::size_t at = 0;
    for (std::size_t open = xml.find("<!--"); open != std::string::npos; open = xml.find("<!--", at)) {
        kept.append(xml, at, open - at);
        const std::size_t close = xml.find("-->", open + 4);
        at = close == std::string::npos ? xml.size() : close + 3;
    }
    kept.append(xml, std::min(at, xml.size()), std::string::npos);
    return kept;
}

// The <tag> elements in `xml`, in order; none of them may nest in another.
std::vector<XmlElement> elements(const std::string& xml, const std::string& tag)
{
    std::vector<XmlElement> found;
    const std::string open = "<" + tag;
    const std::string close = "</" + tag;
    for (std::size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
        const std::size_t nameEnd = at + open.size();
        if (nameEnd >= xml.size() || !(isSpace(xml[nameEnd]) || xml[nameEnd] == '>')) {
            continue;  // a longer tag name such as <platforms>
        }
        const std::size_t contentStart = xml.find('>', nameEnd);
        std::size_t closeAt = contentStart;
        // Looks for an end tag whose name is exactly `tag`: </platforms> is passed over when
        // looking for </platform>, while spaces before the bracket are allowed. If the spaces run
        // to the end of the text, the index equals xml.size(), where std::string yields a null
        // character, so the comparison fails without reading out of bounds.
        while (closeAt != std::string::npos) {
            closeAt = xml.find(close, closeAt);
            if (closeAt == std::string::npos || xml[skipSpaces(xml, closeAt + close.size())] == '>') {
                break;
            }
            ++closeAt;
        }
        // Without a complete start tag and an end tag the element is dropped and the search ends;
        // elements already found are still returned.
        if (contentStart == std::string::npos || closeAt == std::string::npos) {
            break;
        }
        found.push_back({xml.substr(nameEnd, contentStart - nameEnd),
                         xml.substr(contentStart + 1, closeAt - contentStart - 1)});
    }
    return found;
}

// The trimmed text of the first <tag> element in `xml`; empty if none.
std::string elementText(const std::string& xml, const std::string& tag)
{
    const std::vector<XmlElement> found = elements(xml, tag);
    return found.empty() ? std::string() : trimmed(found.front().content);
}

// Comments are removed first, so that a commented-out platform is not counted as declared. The
// platforms are searched in the whole text rather than inside the extension element.
Descriptor readDescriptor()
{
    const std::string xml = withoutXmlComments(readFile(FLICKERLOOM_AIR_DESCRIPTOR));
    Descriptor descriptor;
    const std::vector<XmlElement> extension = elements(xml, "extension");
    if (!extension.empty()) {
        descriptor.xmlNamespace = assignedString(extension.front().attributes, "xmlns", false);
    }
    for (const XmlElement& platform : elements(xml, "platform")) {
        descriptor.platforms.push_back({assignedString(platform.attributes, "name", false),
                                        elementText(platform.content, "nativeLibrary"),
                                        elementText(platform.content, "initializer"),
                                        elementText(platform.content, "finalizer")});
    }
    // The platforms hold no <id> or <versionNumber>, so the first ones are the extension's.
    descriptor.id = elementText(xml, "id");
    descriptor.versionNumber = elementText(xml, "versionNumber");
    return descriptor;
}

// http://ns.adobe.com/air/extension/ followed by a version such as 33.1.
bool isExtensionNamespace(const std::string& uri)
{
    const std::string prefix = "http://ns.adobe.com/air/extension/";
    if (uri.compare(0, prefix.size(), prefix) != 0 || uri.size() == prefix.size()) {
        return false;
    }
    // A dot is accepted only straight after a digit, and the last character must be a digit. So
    // 33.1 passes, while "33.", ".1" and "3..1" fail.
    bool digitBefore = false;
    for (std::size_t at = prefix.size(); at < uri.size(); ++at) {
        const bool digit = std::isdigit(static_cast<unsigned char>(uri[at])) != 0;
        if (!digit && !(uri[at] == '.' && digitBefore)) {
            return false;
        }
        digitBefore = digit;
    }
    return digitBefore;
}

// ---- The ActionScript class -----------------------------------------------

// Drops // and /* */ comments, so that code in the documentation is not
// taken for the class's own; string literals are kept whole.
std::string withoutComments(const std::string& source)
{
    std::string code;
    std::size_t i = 0;
    while (i < source.size()) {
        const char c = source[i];
        // Strings are tested before comments, so that the two slashes in a literal holding a web
        // address do not start a comment.
        if (c == '"' || c == '\'') {
            std::size_t end = i + 1;
            while (end < source.size() && source[end] != c) {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the literal. This step can pass the end of the source, hence the clamp below.
                end += source[end] == '\\' ? 2 : 1;
            }
            end = std::min(end + 1, source.size());
            code.append(source, i, end - i);
            i = end;
        } else if (source.compare(i, 2, "//") == 0) {
            // Stops at the newline rather than after it. The next round copies it, which keeps
            // words on neighbouring lines apart.
            i = std::min(source.find('\n', i), source.size());
        } else if (source.compare(i, 2, "/*") == 0) {
            const std::size_t close = source.find("*/", i + 2);
            // The space stands in for the comment, so that the words on either side of it do not
            // join into one.
            code += ' ';
            i = close == std::string::npos ? source.size() : close + 2;
        } else {
            code += c;
            ++i;
        }
    }
    return code;
}

// The number of arguments after the first in a call whose opening
// parenthesis is at `open`: the top-level commas before its closing one.
int argumentsAfterFirst(const std::string& code, std::size_t open)
{
    // Only commas at depth 1 separate arguments of this call. For ("f", g(a, b), c) the comma
    // inside g is met at depth 2 and ignored, so the result is 2. Strings are skipped whole, as
    // they may hold commas and brackets.
    int depth = 0;
    int commas = 0;
    for (std::size_t i = open; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '"' || c == '\'') {
            i = code.find(c, i + 1);
            if (i == std::string::npos) {
                break;
            }
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (--depth == 0) {
                return commas;
            }
        } else if (c == ',' && depth == 1) {
            ++commas;
        }
    }
    // The call is not closed. No entry of argumentsRead is -1, so the argument check fails for
    // such a call to a known function.
    return -1;
}

// One call through ExtensionContext.call whose name is a string literal.
struct HostCall {
    std::string function;  // the name handed to ExtensionContext.call
    int arguments = 0;     // those after the name
};

struct ActionScriptClass {
    // Empty if no opening call with a literal or a resolvable constant was found.
    std::string extensionId;
    // Calls by the method they are made in.
    std::map<std::string, std::vector<HostCall>> callsByMethod;
};

// The first argument of createExtensionContext, a literal or a constant.
std::string extensionIdOpened(const std::string& code)
{
    for (std::size_t at : wordsAt(code, "createExtensionContext")) {
        std::size_t cursor = skipSpaces(code, at + std::string("createExtensionContext").size());
        // A mention of the name without a call is passed over. The first mention followed by a
        // parenthesis decides the result, even if its constant cannot be resolved.
        if (cursor >= code.size() || code[cursor] != '(') {
            continue;
        }
        cursor = skipSpaces(code, cursor + 1);
        std::string id;
        if (readQuoted(code, cursor, id)) {
            return id;
        }
        const std::string constant = readWord(code, cursor);
        // Drops a qualifier, as the constant is declared under its bare name: Owner.NAME becomes
        // NAME. Without a dot rfind gives npos, and npos + 1 wraps to 0, which keeps the whole
        // word.
        return assignedString(code, constant.substr(constant.rfind('.') + 1), true);
    }
    return std::string();
}

ActionScriptClass readActionScriptClass()
{
    const std::string code = withoutComments(readFile(FLICKERLOOM_AIR_CLASS));
    ActionScriptClass as;
    as.extensionId = extensionIdOpened(code);

    // No function nests in another, so a method's body runs to the next one.
    std::vector<std::pair<std::string, std::size_t>> methods;
    for (std::size_t at : wordsAt(code, "function")) {
        std::size_t cursor = skipSpaces(code, at + std::string("function").size());
        // The position kept is that of the `function` keyword, which therefore also marks where
        // the method before it ends.
        methods.emplace_back(readWord(code, cursor), at);
    }
    const std::vector<std::size_t> calls = wordsAt(code, "call");
    for (std::size_t m = 0; m < methods.size(); ++m) {
        const std::size_t end = m + 1 < methods.size() ? methods[m + 1].second : code.size();
        // Indexing creates the entry even for a method that makes no calls, so a test can tell a
        // missing method from one that lacks its call. Functions of the same name share an entry.
        std::vector<HostCall>& inMethod = as.callsByMethod[methods[m].first];
        for (std::size_t at : calls) {
            // Only a member call counts, so the character before must be a dot; the test for 0
            // comes first to keep at - 1 in range.
            if (at < methods[m].second || at >= end || at == 0 || code[at - 1] != '.') {
                continue;
            }
            const std::size_t open = skipSpaces(code, at + 4);
            if (open >= code.size() || code[open] != '(') {
                continue;
            }
            std::size_t cursor = skipSpaces(code, open + 1);
            std::string function;
            // A call whose first argument is not a string literal is left out, since its name
            // cannot be read from the source.
            if (readQuoted(code, cursor, function)) {
                inMethod.push_back({function, argumentsAfterFirst(code, open)});
            }
        }
    }
    return as;
}

// ---- The library ------------------------------------------------------------

std::set<std::string> exportedFunctions()
{
    // The dynamic symbol table is the one that dlsym resolves names from, so it shows what the
    // runtime can reach.
    const ElfSymbolTable dynamic = readElfSymbols(LoadedExtension::path(), SHT_DYNSYM);
    EXPECT_EQ(dynamic.error, "");
    std::set<std::string> exported;
    for (const ElfSymbol& symbol : dynamic.symbols) {
        // Leaves out imports, which are undefined here, as well as data and symbols with local
        // binding or hidden visibility. What remains are the functions that can be found from
        // outside the library.
        if (symbol.defined && symbol.binding != STB_LOCAL && symbol.type == STT_FUNC &&
            (symbol.visibility == STV_DEFAULT || symbol.visibility == STV_PROTECTED)) {
            exported.insert(symbol.name);
        }
    }
    return exported;
}

// The names are copied into strings, so the rows stay usable after the context is destroyed on
// return.
std::vector<std::string> tableRows()
{
    ExtensionContext context;
    std::vector<std::string> rows;
    for (uint32_t row = 0; row < context.functionCount(); ++row) {
        rows.emplace_back(reinterpret_cast<const char*>(context.table()[row].name));
    }
    return rows;
}

// The arguments each host function reads: a call from the class with fewer
// makes the function read past the end of its argv.
const std::map<std::string, int> argumentsRead = {
    {"flickerloom_create", 0},   {"flickerloom_free", 0},          {"flickerloom_addFrame", 3},
    {"flickerloom_finish", 0},   {"flickerloom_getStream", 1},     {"flickerloom_getStreamSize", 0},
    {"flickerloom_setDelay", 1}, {"flickerloom_setRepeat", 1},     {"flickerloom_start", 0},
};

// A row's name is this prefix and the name of the method that calls it: flickerloom_addFrame
// belongs to addFrame.
const std::string hostPrefix = "flickerloom_";

}  // namespace

TEST(AirDescriptor, DeclaresBothMacPlatformsWithTheBuiltFramework)
{
    const Descriptor descriptor = readDescriptor();
    const std::string framework = std::string(FLICKERLOOM_EXTENSION_BASE_NAME) + ".framework";
    // Names are compared whole, so the first does not also count the second. Platforms of other
    // names are ignored here.
    for (const char* wanted : {"MacOS-x86", "MacOS-x86-64"}) {
        SCOPED_TRACE(wanted);
        int found = 0;
        for (const Platform& platform : descriptor.platforms) {
            if (platform.name == wanted) {
                ++found;
                EXPECT_EQ(platform.nativeLibrary, framework)
                    << "have the descriptor's nativeLibrary on the left, want the framework the build makes";
            }
        }
        // Catches a platform that is missing as well as one that is declared twice.
        EXPECT_EQ(found, 1) << "have " << found << " platform elements of this name, want 1";
    }
}

TEST(AirDescriptor, EntryPointsAreTheLibrarysExports)
{
    const LoadedExtension& extension = LoadedExtension::get();
    // Fatal, because the lookups below use the handle of the loaded library.
    ASSERT_EQ(extension.error, "");
    const std::set<std::string> exported = exportedFunctions();
    const Descriptor descriptor = readDescriptor();
    // With no platforms the loop below would check nothing and the test would pass.
    ASSERT_FALSE(descriptor.platforms.empty()) << "have no platform in the descriptor";
    for (const Platform& platform : descriptor.platforms) {
        SCOPED_TRACE(platform.name);
        // Comparing sets checks both directions: a name that is not exported fails, and so does an
        // export that the descriptor does not name. An initializer and finalizer of the same name
        // collapse to one element, which cannot equal two exports.
        EXPECT_EQ((std::set<std::string>{platform.initializer, platform.finalizer}), exported)
            << "have the descriptor's initializer and finalizer on the left, want the exported functions";
        // Both names are exports; this tells them apart by what they do, as
        // LoadedExtension took the initializer for the one that sets up contexts.
        EXPECT_EQ(dlsym(extension.handle, platform.initializer.c_str()),
                  reinterpret_cast<void*>(extension.extInitializer))
            << "have initializer " << platform.initializer << ", want the function that hands out the context initializer";
        EXPECT_EQ(dlsym(extension.handle, platform.finalizer.c_str()), reinterpret_cast<void*>(extension.extFinalizer))
            << "have finalizer " << platform.finalizer << ", want the extension's finalizer";
    }
}

TEST(AirDescriptor, IdIsTheClasssAndVersionIsTheProjects)
{
    const Descriptor descriptor = readDescriptor();
    EXPECT_TRUE(isExtensionNamespace(descriptor.xmlNamespace))
        << "have namespace \"" << descriptor.xmlNamespace << "\", want http://ns.adobe.com/air/extension/<version>";
    // Needed beside the next comparison, which would hold if both ids were empty.
    EXPECT_FALSE(descriptor.id.empty()) << "have no <id>";
    EXPECT_EQ(readActionScriptClass().extensionId, descriptor.id)
        << "have the id the class opens its context with on the left, want the descriptor's";
    EXPECT_EQ(descriptor.versionNumber, FLICKERLOOM_VERSION)
        << "have the descriptor's versionNumber on the left, want the project's version";
}

TEST(AirClass, CallsExactlyTheTableRows)
{
    const std::vector<std::string> rows = tableRows();
    // An empty table would leave the second loop with nothing to check.
    ASSERT_FALSE(rows.empty());
    std::set<std::string> called;
    // The range binds to a member of the returned temporary, which keeps the whole object alive
    // until the loop ends.
    for (const auto& [method, calls] : readActionScriptClass().callsByMethod) {
        for (const HostCall& call : calls) {
            called.insert(call.function);
        }
    }
    for (const std::string& name : called) {
        EXPECT_NE(std::find(rows.begin(), rows.end(), name), rows.end())
            << "the class calls \"" << name << "\", which is no row of the library's table";
    }
    for (const std::string& row : rows) {
        EXPECT_EQ(called.count(row), 1u) << "the table row \"" << row << "\" is never called by the class";
    }
}

// The first loop goes from the table to the class and wants one call of each row in the method
// named after it. The second goes over the calls in all methods, so a call made from a method of
// another name has its arguments checked too.
TEST(AirClass, EachHostFunctionHasItsMethodPassingItsArguments)
{
    const ActionScriptClass as = readActionScriptClass();
    for (const std::string& row : tableRows()) {
        SCOPED_TRACE(row);
        // Keeps argumentsRead complete: a new row without a count fails here, as the second loop
        // would skip its calls.
        EXPECT_EQ(argumentsRead.count(row), 1u) << "a row this test does not know: add its argument count";
        if (row.compare(0, hostPrefix.size(), hostPrefix) != 0) {
            ADD_FAILURE() << "want rows named " << hostPrefix << "<method>";
            continue;
        }
        const std::string methodName = row.substr(hostPrefix.size());
        const auto method = as.callsByMethod.find(methodName);
        if (method == as.callsByMethod.end()) {
            ADD_FAILURE() << "have no method " << methodName << " in the class";
            continue;
        }
        int callsOfRow = 0;
        for (const HostCall& call : method->second) {
            callsOfRow += call.function == row ? 1 : 0;
        }
        EXPECT_EQ(callsOfRow, 1) << "have " << callsOfRow << " calls of the row in " << methodName << ", want 1";
    }
    for (const auto& [method, calls] : as.callsByMethod) {
        for (const HostCall& call : calls) {
            const auto wanted = argumentsRead.find(call.function);
            // Names without a count are skipped. Either they are rows, reported by the loop above,
            // or they are not in the table, which CallsExactlyTheTableRows reports.
            if (wanted != argumentsRead.end()) {
                // The count must match exactly, so surplus arguments fail as well. For
                // flickerloom_addFrame the class has to pass the name and 3 more.
                EXPECT_EQ(call.arguments, wanted->second)
                    << method << " calls \"" << call.function << "\" with " << call.arguments
                    << " arguments, want " << wanted->second;
            }
        }
    }
}
