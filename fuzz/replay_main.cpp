// Replays files through a fuzz target's entry function, without libFuzzer: every file named on the
// command line, and every file below a named folder, once each, in path order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int replay(const std::filesystem::path& file) {
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(file));
    // Exactly the file's size, as libFuzzer allocates it, so that a read past the end is caught.
    const auto bytes = std::make_unique<std::uint8_t[]>(size);
    std::ifstream in(file, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes.get()), static_cast<std::streamsize>(size))) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
    }
    std::fprintf(stderr, "replaying %s\n", file.c_str());
    LLVMFuzzerTestOneInput(bytes.get(), size);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (!std::filesystem::is_directory(path)) {
            files.push_back(path);
            continue;
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "no input files\n");
        return 1;
    }
    int failed = 0;
    for (const auto& file : files) failed |= replay(file);
    std::fprintf(stderr, "%zu inputs replayed\n", files.size());
    return failed;
}
