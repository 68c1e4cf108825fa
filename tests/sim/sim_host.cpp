/*
 * Holds the host side of the simulator tests: hex and byte helpers, a process runner, Daemon
 * (which spawns tokensimd on a private socket and runs the tokensim control program against it), a
 * USB scan, the host's DES, MAC and secure-messaging builders, and Host (which carries each APDU
 * over Bulk-Only wrapper transfers). Host::Exchange is the only transport path. Send and Sw build
 * on it, and OpenChannel or OpenChannel35 set session_ and chained_, after which every Exchange
 * enciphers the command and deciphers the answer. Daemon's constructor exports TOKENSIM_SOCKET and
 * returns once the socket accepts a connection or the test has failed. Mode1, Mode2 and Mode3 take
 * the challenge as an argument, so the caller must fetch it from Host::Challenge just before
 * sending.
 */
#include "sim_host.h"

#include <gtest/gtest.h>
#include <mbedtls/bignum.h>
#include <mbedtls/des.h>
#include <mbedtls/md5.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "read_all.h"
#include "zr_build_settings.h"

extern char** environ;

namespace simtest {

// Blanks are dropped before the digits are paired, so "00 84" and "0084" give the same bytes. A
// trailing odd digit is ignored because of the i + 1 bound, so "ABC" gives {0xAB}. A pair that
// std::stoul cannot start parsing makes it throw.
Bytes H(const std::string& hex)
{
    Bytes b;
    std::string digits;
    for (char c : hex) {
        if (c != ' ')
            digits.push_back(c);
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        b.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return b;
}

// Two upper-case digits per byte with no separators, so {0x0A, 0xFF} gives "0AFF".
std::string Hex(const Bytes& b)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) {
        s.push_back(d[x >> 4]);
        s.push_back(d[x & 15]);
    }
    return s;
}

Bytes Cat(std::initializer_list<Bytes> pieces)
{
    Bytes out;
    for (const Bytes& p : pieces)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies n bytes of a build-settings array. The getters below fix the lengths: 8 bytes selects
// single DES in DesEcb and Mac, and 16 bytes selects two-key triple DES and the retail MAC.
Bytes Setting(const uint8_t* p, size_t n) { return Bytes(p, p + n); }
Bytes InstallKey() { return Setting(zr_settings::kInstallKey, 8); }
Bytes FileSystemKey() { return Setting(zr_settings::kFileSystemKey, 16); }
Bytes KeyMgmtKey() { return Setting(zr_settings::kKeyMgmtKey, 16); }

// The child's stdout is the pipe's write end, and its read end is closed in the child. Output is
// read to EOF before waitpid, so a child that fills the pipe cannot block forever. Stderr is not
// captured. Death by a signal, like a spawn failure, returns -1.
int Run(const std::vector<std::string>& argv, std::string* out)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn, not posix_spawnp, so argv[0] must be a path; PATH is not searched.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end before reading. Otherwise ReadAll would never see EOF,
    // because a writer would still be open.
    close(fds[1]);
    std::string text = zr_test::ReadAll(fds[0]);
    close(fds[0]);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Daemon::Daemon()
{
    // mkdtemp rewrites the XXXXXX in tmpl in place, and dir_ takes a copy of the resulting name.
    char tmpl[] = "/tmp/tokensim-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/sock";
    state_ = dir_ + "/state";
    // Overwrites any earlier value (the third argument is 1). The variable is not restored when
    // the Daemon is destroyed.
    setenv("TOKENSIM_SOCKET", socket_.c_str(), 1);
    Start();
}

Daemon::~Daemon()
{
    // Stop resets pid_ to -1, so a Daemon already stopped by the test is not signalled twice.
    if (pid_ > 0)
        Stop();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
}

void Daemon::Start()
{
    // The daemon gets the socket path and the state path, both inside dir_.
    std::vector<std::string> argv = {TOKENSIMD_PATH, "--socket", socket_, "--state", state_};
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // ASSERT_EQ in a void function returns from Start only. On a failure the test goes on with
    // pid_ as posix_spawn left it.
    ASSERT_EQ(0, posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ));
    // Ready once the socket answers.
    for (int i = 0; i < 500; ++i) {
        // Each probe opens a fresh SOCK_SEQPACKET socket and closes it at once. Up to 500 tries 10
        // ms apart gives the daemon about five seconds.
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr is zero-initialised and at most size - 1 bytes are copied, so sun_path stays
        // NUL-terminated even for a long path.
        std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
        bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(fd);
        if (up)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "tokensimd did not come up";
}

void Daemon::Stop()
{
    // pid_ is reset before the exit status is checked, so a failed expectation still leaves the
    // Daemon marked as stopped.
    ASSERT_GT(pid_, 0);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tokensimd status " << status;
}

int Daemon::Ctl(std::vector<std::string> args, std::string* out)
{
    // args is taken by value, so prepending the program path and socket leaves the caller's vector
    // untouched.
    args.insert(args.begin(), {TOKENSIM_PATH, "--socket", socket_});
    return Run(args, out);
}

std::string Daemon::Plug(const std::vector<std::string>& extra, const std::string& family)
{
    // The family defaults to "15" in the header, and extra options follow the family.
    std::vector<std::string> args = {"plug", "--family", family};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string out;
    EXPECT_EQ(0, Ctl(args, &out));
    // The id is printed with trailing newlines, and these are removed so the id can go straight
    // into H() or back to "unplug".
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::vector<struct usb_device*> ScanTokens()
{
    // Both rescans run on every call, so a token plugged since the last scan shows up. Devices are
    // chosen by vendor id alone.
    usb_find_busses();
    usb_find_devices();
    std::vector<struct usb_device*> found;
    for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device* d = bus->devices; d; d = d->next) {
            if (d->descriptor.idVendor == zr_settings::kUsbVendorId)
                found.push_back(d);
        }
    }
    return found;
}

std::string LinkName(struct usb_device* dev)
{
    // Device file name, a colon, then the bus directory name.
    return std::string(dev->filename) + ":" + dev->bus->dirname;
}

// ---- Host-side cryptography -------------------------------------------------

Bytes DesEcb(const Bytes& key, const Bytes& data, bool encrypt)
{
    // The key length picks the cipher: 8 bytes gives single DES, 16 gives two-key triple DES, and
    // any other length is read as a 24-byte three-key triple DES key. Each 8-byte block is
    // processed on its own (ECB) with no padding, so data must be a multiple of 8.
    Bytes out(data.size());
    if (key.size() == 8) {
        mbedtls_des_context c;
        mbedtls_des_init(&c);
        encrypt ? mbedtls_des_setkey_enc(&c, key.data()) : mbedtls_des_setkey_dec(&c, key.data());
        for (size_t i = 0; i < data.size(); i += 8)
            mbedtls_des_crypt_ecb(&c, &data[i], &out[i]);
        mbedtls_des_free(&c);
    } else {
        mbedtls_des3_context c;
        mbedtls_des3_init(&c);
        if (key.size() == 16) {
            encrypt ? mbedtls_des3_set2key_enc(&c, key.data())
                    : mbedtls_des3_set2key_dec(&c, key.data());
        } else {
            encrypt ? mbedtls_des3_set3key_enc(&c, key.data())
                    : mbedtls_des3_set3key_dec(&c, key.data());
        }
        for (size_t i = 0; i < data.size(); i += 8)
            mbedtls_des3_crypt_ecb(&c, &data[i], &out[i]);
        mbedtls_des3_free(&c);
    }
    return out;
}

// Always appends 0x80, even to aligned data, then zeros to a multiple of 8. For example, 5 bytes
// become 8 and 8 bytes become 16.
static void Pad80(Bytes* b)
{
    b->push_back(0x80);
    while (b->size() % 8)
        b->push_back(0);
}

Bytes Mac(const Bytes& key, const Bytes& iv, const Bytes& data)
{
    // DES-CBC over the padded data from the challenge; the retail MAC then
    // deciphers the last block with K2 and enciphers it with K1 again.
    Bytes m = data;
    // The padding makes the data a whole number of blocks, as mbedtls_des_crypt_cbc needs.
    Pad80(&m);
    Bytes chain(m.size()), ivCopy = iv;
    mbedtls_des_context c;
    mbedtls_des_init(&c);
    // Only the first 8 key bytes (K1) drive the CBC pass, whatever the key length.
    mbedtls_des_setkey_enc(&c, key.data());
    // mbedtls_des_crypt_cbc overwrites its IV argument, hence ivCopy. chain holds every cipher
    // block, and its last 8 bytes are the plain CBC-MAC.
    mbedtls_des_crypt_cbc(&c, MBEDTLS_DES_ENCRYPT, m.size(), ivCopy.data(), m.data(), chain.data());
    mbedtls_des_free(&c);
    Bytes last(chain.end() - 8, chain.end());
    if (key.size() == 16) {
        Bytes k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.end());
        last = DesEcb(k1, DesEcb(k2, last, false), true);
    }
    // The first 4 bytes are kept; these are the 4 that Mode1 and Mode2 count in Lc + 4.
    last.resize(4);
    return last;
}

Bytes ChainedDes(const Bytes& key, const Bytes& data, bool encrypt)
{
    // k starts as the base key and is rebuilt from it for each block.
    Bytes out(data.size()), k = key;
    for (size_t i = 0; i < data.size(); i += 8) {
        Bytes in(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + 8));
        Bytes res = DesEcb(k, in, encrypt);
        std::copy(res.begin(), res.end(), out.begin() + static_cast<long>(i));
        // Encrypting chains on the output and decrypting on the input; both are the cipher text,
        // so both directions derive the same key sequence. Only the first 8 key bytes are XORed,
        // which is the whole key for the 8-byte key of OpenChannel35.
        const Bytes& c = encrypt ? res : in;
        for (int j = 0; j < 8; ++j)
            k[j] = static_cast<uint8_t>(key[j] ^ c[j]);
    }
    return out;
}

Bytes TokenPin(const std::string& pin)
{
    Bytes d(16);
    // MD5 of the PIN text gives the 16-byte token PIN, a two-key triple DES key for Mode3.
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), d.data());
    for (uint8_t& b : d) {
        // Any 0xFF digest byte is stored as 0xFE.
        if (b == 0xFF)
            b = 0xFE;
    }
    return d;
}

Bytes Mode1(const Bytes& header, const Bytes& data, const Bytes& key, const Bytes& challenge)
{
    Bytes c = header;
    // Lc counts the 4 MAC bytes appended below; for 4 data bytes Lc is 08 and the command is 13
    // bytes.
    c.push_back(static_cast<uint8_t>(data.size() + 4));
    c.insert(c.end(), data.begin(), data.end());
    // The challenge is the CBC IV, so the MAC is valid only for that challenge.
    Bytes mac = Mac(key, challenge, c);
    c.insert(c.end(), mac.begin(), mac.end());
    return c;
}

Bytes Mode2(const Bytes& header, const Bytes& data, const Bytes& key, const Bytes& challenge)
{
    // Above 251 bytes the plaintext length prefix takes two bytes, big-endian.
    const bool extended = data.size() > 251;
    Bytes plain;
    if (extended) {
        plain = {static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    } else {
        plain = {static_cast<uint8_t>(data.size())};
    }
    plain.insert(plain.end(), data.begin(), data.end());
    Pad80(&plain);
    // Prefix, data and 80 padding are enciphered in ECB under the same key as the MAC. For 16 data
    // bytes, 17 bytes pad to 24, and Lc becomes 28.
    Bytes crypt = DesEcb(key, plain, true);
    Bytes c = header;
    size_t lc = crypt.size() + 4;
    if (extended) {
        // The extended Lc is 00 then two big-endian bytes.
        c.insert(c.end(), {0x00, static_cast<uint8_t>(lc >> 8), static_cast<uint8_t>(lc)});
    } else {
        c.push_back(static_cast<uint8_t>(lc));
    }
    c.insert(c.end(), crypt.begin(), crypt.end());
    // The MAC covers header, Lc and cryptogram, never the plaintext.
    Bytes mac = Mac(key, challenge, c);
    c.insert(c.end(), mac.begin(), mac.end());
    return c;
}

Bytes Encode(const Bytes& header, const Bytes& data, uint32_t le)
{
    Bytes c = header;
    // Data above 255 bytes takes the three-byte 00 Lc1 Lc2 form. Empty data adds no Lc byte at
    // all.
    if (data.size() > 255) {
        c.insert(c.end(),
                 {0x00, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())});
    } else if (!data.empty()) {
        c.push_back(static_cast<uint8_t>(data.size()));
    }
    c.insert(c.end(), data.begin(), data.end());
    // With extended Lc and no data, Encode(00B03800, {}, 300) gives 00B03800 00 01 2C.
    if (le > 255) {
        c.insert(c.end(), {0x00, static_cast<uint8_t>(le >> 8), static_cast<uint8_t>(le)});
    } else if (le) {
        c.push_back(static_cast<uint8_t>(le));
    }
    // A header-only command gets a 00 byte, so it is always at least 5 bytes.
    if (c.size() == 4)
        c.push_back(0x00);
    return c;
}

Bytes Mode3(const Bytes& header, const Bytes& key, const Bytes& challenge)
{
    // Lc 08 and the 8-byte challenge enciphered under key, which in VerifyPin is the token PIN.
    return Cat({header, {0x08}, DesEcb(key, challenge, true)});
}

// ---- Host -------------------------------------------------------------------

const Bytes kGoodStatus = H("55534253 44332211 00000000 00");

// A 31-byte command wrapper: a fixed 8-byte start, the transfer length little-endian in bytes 8 to
// 11, flags in byte 12, then a fixed tail. For length 70 the length bytes are 46 00 00 00.
Bytes Wrapper(uint32_t length, uint8_t flags)
{
    Bytes w = H("55534243 44332211");
    for (int i = 0; i < 4; ++i)
        w.push_back(static_cast<uint8_t>(length >> (8 * i)));
    w.insert(w.end(),
             {flags, 0x00, 0x0A, 0xFF, 'O', 'X', 'T', 'A', 'N', 0, 0, 0, 'U', 0, 0, 0, 0, 0, 0});
    return w;
}

Host::Host(struct usb_device* dev)
{
    // A failed open is recorded without stopping the test, and h_ then stays null.
    h_ = usb_open(dev);
    EXPECT_NE(nullptr, h_);
    if (h_)
        usb_claim_interface(h_, 0);
}

Host::~Host()
{
    if (h_) {
        usb_release_interface(h_, 0);
        usb_close(h_);
    }
}

bool Host::Exchange(const Bytes& command, Bytes* answer)
{
    answer->clear();
    Bytes out = command;
    // In the chained channel the command gets 80, then zeros to a multiple of 64, and is
    // enciphered with ChainedDes.
    if (chained_) {
        out.push_back(0x80);
        while (out.size() % 64)
            out.push_back(0);
        out = ChainedDes(session_, out, true);
    } else if (!session_.empty()) {
        Pad80(&out);
        out = DesEcb(session_, out, true);
    }
    Bytes cbw = Wrapper(static_cast<uint32_t>(out.size()), 0x00);
    // Endpoint 0x02 is bulk OUT and 0x81 bulk IN, each transfer with a 2000 ms timeout. The
    // wrapper announces the unpadded out.size().
    int r = usb_bulk_write(h_, 0x02, reinterpret_cast<const char*>(cbw.data()), 31, 2000);
    if (r != 31)
        return lastError_ = r, false;
    // Above 63 bytes the data phase is padded to a multiple of 64.
    size_t len =
        (out.size() <= 63 || out.size() % 64 == 0) ? out.size() : (out.size() + 63) / 64 * 64;
    // Examples: 63 bytes go as 63, 70 bytes go as 128, and 128 bytes stay 128.
    Bytes data = out;
    data.resize(len, 0);
    r = usb_bulk_write(h_, 0x02, reinterpret_cast<const char*>(data.data()), static_cast<int>(len),
                       2000);
    if (r != static_cast<int>(len))
        return lastError_ = r, false;
    char csw[13];
    r = usb_bulk_read(h_, 0x81, csw, 13, 2000);
    if (r != 13)
        return lastError_ = r, false;
    // A non-zero status byte is a refused command, not a transfer error, so lastError_ is 0.
    if (csw[12] != 0)
        return lastError_ = 0, false;
    // The IN wrapper asks for up to 4160 bytes, the size of buf.
    Bytes inw = Wrapper(4160, 0x80);
    r = usb_bulk_write(h_, 0x02, reinterpret_cast<const char*>(inw.data()), 31, 2000);
    if (r != 31)
        return lastError_ = r, false;
    Bytes buf(4160);
    r = usb_bulk_read(h_, 0x81, reinterpret_cast<char*>(buf.data()), 4160, 2000);
    if (r < 0)
        return lastError_ = r, false;
    buf.resize(static_cast<size_t>(r));
    // If the first IN read is already the good status, there was no data phase and the answer
    // stays empty. Otherwise the data came first and a good status must follow it.
    if (buf != kGoodStatus) {
        r = usb_bulk_read(h_, 0x81, csw, 13, 2000);
        if (r != 13 || Bytes(csw, csw + 13) != kGoodStatus)
            return lastError_ = r, false;
        *answer = buf;
    }
    if (chained_ && !answer->empty() && answer->size() % 8 == 0) {
        // 80 and zeros end the answer.
        Bytes plain = ChainedDes(session_, *answer, false);
        size_t i = plain.size();
        while (i > 0 && plain[i - 1] == 0)
            --i;
        if (i == 0 || plain[i - 1] != 0x80)
            return lastError_ = 0, false;
        plain.resize(i - 1);
        *answer = plain;
    } else if (!session_.empty() && !answer->empty() && answer->size() % 8 == 0) {
        // Answers under the plain session key carry a count pad: the last byte gives how many
        // bytes to drop, from 1 to 8. An answer whose length is not a multiple of 8 is returned as
        // it came, which is how a clear 6F87 passes through.
        Bytes plain = DesEcb(session_, *answer, false);
        size_t pad = plain.back();
        if (pad == 0 || pad > 8)
            return lastError_ = 0, false;
        plain.resize(plain.size() - pad);
        *answer = plain;
    }
    return true;
}

Bytes Host::Send(const Bytes& command, uint16_t* sw)
{
    Bytes answer;
    *sw = 0;
    if (!Exchange(command, &answer) || answer.size() < 2) {
        // A failed exchange or an answer under 2 bytes adds a non-fatal failure and leaves *sw at
        // 0.
        ADD_FAILURE() << "exchange of " << Hex(command) << " failed: " << lastError_;
        return {};
    }
    *sw = static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
    answer.resize(answer.size() - 2);
    return answer;
}

uint16_t Host::Sw(const Bytes& command)
{
    uint16_t sw;
    // The answer data is discarded; only the status word is kept.
    Send(command, &sw);
    return sw;
}

// The host's unwrap of a channel set-up answer: the raw public operation
// with the channel key of the build settings; empty when it fails.
static Bytes UnwrapChannelBlock(const Bytes& wrapped)
{
    mbedtls_mpi n, e, c, m;
    for (mbedtls_mpi* x : {&n, &e, &c, &m})
        mbedtls_mpi_init(x);
    mbedtls_mpi_read_binary(&n, zr_settings::kChannelModulus, 128);
    mbedtls_mpi_read_binary(&e, zr_settings::kChannelExponent, 4);
    // The size is checked only after the read. Any wrapped block that is not exactly 128 bytes, or
    // whose exponentiation fails, gives an empty result.
    mbedtls_mpi_read_binary(&c, wrapped.data(), wrapped.size());
    Bytes block(128);
    if (wrapped.size() != 128 || mbedtls_mpi_exp_mod(&m, &c, &e, &n, nullptr) != 0 ||
        mbedtls_mpi_write_binary(&m, block.data(), block.size()) != 0) {
        block.clear();
    }
    for (mbedtls_mpi* x : {&n, &e, &c, &m})
        mbedtls_mpi_free(x);
    return block;
}

void Host::OpenChannel()
{
    // session_ is cleared so the set-up command itself goes out in clear; chained_ is left as it
    // was.
    session_.clear();
    uint16_t sw;
    Bytes wrapped = Send(H("80FE0000 02 3F00 80"), &sw);
    ASSERT_EQ(0x9000, sw);
    Bytes block = UnwrapChannelBlock(wrapped);
    ASSERT_EQ(128u, block.size());
    // The session key at bytes 80 to 103.
    session_.assign(block.begin() + 80, block.begin() + 104);
}

void Host::OpenChannel35()
{
    // CloseChannel clears both the key and chained_, so the set-up command goes out in clear.
    CloseChannel();
    uint16_t sw;
    Bytes wrapped = Send(H("0047474B 80"), &sw);
    ASSERT_EQ(0x9000, sw);
    Bytes block = UnwrapChannelBlock(wrapped);
    ASSERT_EQ(128u, block.size());
    // The channel key: the first 8 bytes, 01 first.
    ASSERT_EQ(0x01, block[0]);
    // 8 bytes, a single DES key for ChainedDes.
    session_.assign(block.begin(), block.begin() + 8);
    chained_ = true;
}

Bytes Host::Challenge()
{
    uint16_t sw;
    // The 8-byte challenge serves as the MAC IV in Mode1 and Mode2 and as the plaintext in Mode3.
    // The checks are non-fatal, so a short answer still returns.
    Bytes c = Send(H("00840000 08"), &sw);
    EXPECT_EQ(0x9000, sw);
    EXPECT_EQ(8u, c.size());
    return c;
}

uint16_t Host::VerifyPin(int which, const std::string& pin)
{
    // A challenge is fetched right before each verify, because a challenge serves only the next
    // command. which becomes P2.
    Bytes challenge = Challenge();
    return Sw(Mode3({0x00, 0x82, 0x00, static_cast<uint8_t>(which)}, TokenPin(pin), challenge));
}

uint16_t Host::SelectApp()
{
    Bytes aid(16, 0);
    // Fifteen characters are copied without their terminator; the sixteenth AID byte is the zero
    // from the constructor.
    std::memcpy(aid.data(), "Halverdon-VX418", 15);
    return Sw(Cat({H("00A40400 10"), aid}));
}

}  // namespace simtest
