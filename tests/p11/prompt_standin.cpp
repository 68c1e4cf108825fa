// Stands in for the prompt program in the prompt client's tests: records each
// run in /tmp/standin/calls and answers a PIN dialog as the next line of
// /tmp/standin/answers says:
//   pin TEXT   the PIN block of TEXT on the slot's reply pipe
//   close      the cancel answer
//   none       exits 0 without answering
//   fail       exits 255 without answering (as a second instance does)
//   hang       neither answers nor exits for a minute (as a hung program does)
//   pin-on-go TEXT  the PIN block of TEXT once /tmp/standin/go exists (a holder
//              slow to type), at most two minutes after the dialog came up
// The press-the-button screen waits on the base pipe for "close" and its NUL,
// after the milliseconds in /tmp/standin/screen_delay_ms when that file exists.
// The PIN block is made with OpenSSL, apart from the library's own code.
// Every run adds the descriptors it was started with to /tmp/standin/fds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "prompt_protocol.h"
#include "zr_build_settings.h"

namespace {

const char kCalls[] = "/tmp/standin/calls";

// The prompt pipes lie in the user's runtime directory.
std::string BasePipe() { return PromptCloseFifoPath(); }

void Record(const std::string& line) { std::ofstream(kCalls, std::ios::app) << line << "\n"; }

// The n-th answer, counted over the PIN dialogs run so far.
std::string NextAnswer()
{
    int n = 0;
    {
        std::ifstream in("/tmp/standin/dialogs");
        in >> n;
    }
    std::ofstream("/tmp/standin/dialogs") << n + 1;
    std::ifstream in("/tmp/standin/answers");
    std::string line;
    for (int i = 0; i <= n; ++i)
        if (!std::getline(in, line))
            return "none";
    return line;
}

std::vector<unsigned char> PinBlock(const std::string& text)
{
    std::vector<unsigned char> plain(text.begin(), text.end());
    plain.resize((plain.size() + 7) / 8 * 8, 0);
    std::vector<unsigned char> out(plain.size() + 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, zr_settings::kPromptPinKey, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

int Answer(const std::string& slot)
{
    std::string answer = NextAnswer();
    if (answer == "none")
        return 0;
    if (answer == "fail")
        return 255;
    if (answer == "hang") {
        std::this_thread::sleep_for(std::chrono::minutes(1));
        return 0;
    }
    const std::string onGo = "pin-on-go ";
    if (answer.compare(0, onGo.size(), onGo) == 0) {
        for (int i = 0; i < 12000 && access("/tmp/standin/go", F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answer = "pin " + answer.substr(onGo.size());
    }
    std::vector<unsigned char> bytes;
    if (answer == "close")
        bytes.assign(answer.begin(), answer.end());
    else if (answer.compare(0, 4, "pin ") == 0)
        bytes = PinBlock(answer.substr(4));
    std::string path = BasePipe() + "_" + slot;
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd == -1)
        return 0;
    ssize_t n = write(fd, bytes.data(), bytes.size());
    close(fd);
    return n == static_cast<ssize_t>(bytes.size()) ? 0 : 1;
}

int PressButtonScreen()
{
    // A screen slow to come up, as on a loaded machine.
    int delayMs = 0;
    std::ifstream("/tmp/standin/screen_delay_ms") >> delayMs;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    const std::string name = BasePipe();
    const char* path = name.c_str();
    mkfifo(path, 0600);
    int fd = open(path, O_RDONLY | O_NONBLOCK);
    Record("screen up");
    char buf[20] = {0};
    for (int i = 0; i < 500; ++i) {
        if (read(fd, buf, sizeof buf) >= 6 && memcmp(buf, "close", 6) == 0) {
            Record("screen closed");
            unlink(path);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 1;
}

// The descriptors the program was started with, in /tmp/standin/fds, before
// it opens anything of its own.
void RecordDescriptors()
{
    std::string fds;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    for (struct dirent* e; (e = readdir(dir)) != nullptr;)
        if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(dir))
            fds += std::string(e->d_name) + " ";
    closedir(dir);
    std::ofstream("/tmp/standin/fds", std::ios::app) << fds << "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    RecordDescriptors();
    if (argc < 3)
        return 255;
    const char* display = getenv("DISPLAY");
    std::string code = argv[2];
    Record(std::string(argv[1]) + " " + code + " " + (display ? display : "-"));
    if (code == "2052")
        return Answer(argv[1]);
    if (code == "2054")
        return PressButtonScreen();
    // A notice: long enough that a caller who did not wait would be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Record("end " + code);
    return 0;
}
