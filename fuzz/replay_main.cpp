// The main of a fuzz target built without libFuzzer, with any compiler: runs
// the target once on every file named, and on every file of every folder
// named (in path order), as ctest does on the corpus kept in fuzz/corpus.
// Each input is copied into a block of exactly its size, so that a sanitizer
// build catches a read past it; a failed check in the target aborts.
//   Usage: TARGET_replay (FILE | FOLDER)...
// Exits 0 when every input ran, 1 when an input cannot be read or no input
// was found (a corpus that went missing must not pass).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool Run_File(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && !in) {
        std::fprintf(stderr, "%s: cannot be read\n", path.string().c_str());
        return false;
    }
    const std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size() ? bytes.size() : 1]);
    std::copy(bytes.begin(), bytes.end(), block.get());
    std::printf("%s (%zu bytes)\n", path.string().c_str(), bytes.size());
    std::fflush(stdout);   // the name is out before a failed check aborts
    LLVMFuzzerTestOneInput(block.get(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    long ran = 0;
    for (int a = 1; a < argc; ++a) {
        std::error_code error;
        std::vector<fs::path> files;
        if (fs::is_directory(argv[a], error)) {
            for (const fs::directory_entry& e : fs::directory_iterator(argv[a], error))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(argv[a]);
        }
        if (error) {
            std::fprintf(stderr, "%s: %s\n", argv[a], error.message().c_str());
            return 1;
        }
        for (const fs::path& f : files) {
            if (!Run_File(f)) return 1;
            ++ran;
        }
    }
    if (ran == 0) {
        std::fprintf(stderr, "no input: name the corpus folders or files\n");
        return 1;
    }
    std::printf("%ld inputs ran\n", ran);
    return 0;
}
