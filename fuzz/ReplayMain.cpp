// Runs a fuzz target over files, and directories of files, one input after
// another, so that without libFuzzer a committed corpus replays as an
// ordinary test. Each input's name is printed before it runs, so a failure
// or crash names its input.
//
// With --digests first, it prints instead one line per input: the file's
// name and the digest of the bytes the target wrote for it, for comparing
// two builds.

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::vector<std::filesystem::path> inputsIn(const std::filesystem::path& path)
{
    std::vector<std::filesystem::path> inputs;
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
        inputs.push_back(path);
        return inputs;
    }
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        if (entry.is_regular_file()) {
            inputs.push_back(entry.path());
        }
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

}  // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    int first = 1;
    const bool digests = argc > 1 && std::string(argv[1]) == "--digests";
    first += digests ? 1 : 0;
    std::vector<std::filesystem::path> inputs;
    for (int i = first; i < argc; ++i) {
        const auto found = inputsIn(argv[i]);
        inputs.insert(inputs.end(), found.begin(), found.end());
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: %s [--digests] INPUT_OR_DIRECTORY...; no inputs found\n", argv[0]);
        return 1;
    }
    for (const auto& input : inputs) {
        std::ifstream file(input, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "cannot read %s\n", input.c_str());
            return 1;
        }
        const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!digests) {
            std::printf("%s (%zu bytes)\n", input.c_str(), bytes.size());
            std::fflush(stdout);
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        const uint64_t digest = takeOutputDigest();
        if (digests) {
            std::printf("%s %016" PRIx64 "\n", input.filename().c_str(), digest);
        }
    }
    if (!digests) {
        std::printf("%zu inputs ran\n", inputs.size());
    }
    return 0;
}
