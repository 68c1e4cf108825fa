// The plain build of a fuzz target: feeds each file named on the command line
// (or each file of a named folder) to the target's entry function once, so the
// normal test suite replays the seeds and the crashing inputs kept as
// regression files. A folder that does not exist is skipped (no regression yet).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

bool RunFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    // A copy of exactly the input's size, so that a read past its end is seen.
    uint8_t* copy = new uint8_t[data.size() ? data.size() : 1];
    std::copy(data.begin(), data.end(), copy);
    LLVMFuzzerTestOneInput(copy, data.size());
    delete[] copy;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    int files = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        struct stat st;
        if (stat(arg.c_str(), &st) != 0)
            continue;
        if (!S_ISDIR(st.st_mode)) {
            ok = RunFile(arg) && ok;
            ++files;
            continue;
        }
        std::vector<std::string> names;
        if (DIR* d = opendir(arg.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(arg + "/" + e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            ok = RunFile(n) && ok;
            ++files;
        }
    }
    printf("replay: %d inputs\n", files);
    return ok && files > 0 ? 0 : 1;
}
