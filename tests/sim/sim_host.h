// A small host for the simulator tests: starts its own tokensimd, drives the
// control command, and talks to the tokens through the libusb-0.1 API with
// Bulk-Only framing, the enciphered channel and secure messaging written by
// hand (mbed TLS for the ciphers, so the oracle shares no code with the
// simulator, which uses OpenSSL).
#pragma once

#include <usb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

// "00 84 00 00 08" (blanks optional) to bytes.
Bytes H(const std::string& hex);
std::string Hex(const Bytes& b);
Bytes Cat(std::initializer_list<Bytes> pieces);
Bytes Setting(const uint8_t* p, size_t n);

// Runs a program and waits for it; returns its exit status, stdout in *out.
int Run(const std::vector<std::string>& argv, std::string* out = nullptr);

// One tokensimd with a socket and state directory of its own under /tmp;
// TOKENSIM_SOCKET points at it while it lives.
class Daemon {
public:
    Daemon();
    ~Daemon();
    void Start();
    // SIGTERM, then expects a clean exit.
    void Stop();
    // tokensim --socket ... args; returns its exit status.
    int Ctl(std::vector<std::string> args, std::string* out = nullptr);
    // Plugs a token of the family and returns its id.
    std::string Plug(const std::vector<std::string>& extra = {}, const std::string& family = "15");

    const std::string& socket() const { return socket_; }

private:
    std::string dir_, socket_, state_;
    pid_t pid_ = -1;
};

// The first family's Bulk-Only framing: a command wrapper (OUT: flags 00,
// IN: flags 80) and the status wrapper of a good command.
Bytes Wrapper(uint32_t length, uint8_t flags);
extern const Bytes kGoodStatus;

// Tokens of the configured vendor on the stand-in bus, after a rescan.
std::vector<struct usb_device*> ScanTokens();
std::string LinkName(struct usb_device* dev);

// A minimal driver for one token: opens the device, claims interface 0 and
// exchanges commands as the first family's transport does.
class Host {
public:
    explicit Host(struct usb_device* dev);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    usb_dev_handle* handle() const { return h_; }
    // One exchange: wrapper, padded data, status, IN wrapper, answer, closing
    // status. False when a transfer failed or a status was not good; the
    // failing libusb result is in lastError().
    bool Exchange(const Bytes& command, Bytes* answer);
    // An APDU: the answer's data, the status word in *sw (0 on a failed exchange).
    Bytes Send(const Bytes& command, uint16_t* sw);
    uint16_t Sw(const Bytes& command);
    // 80 FE: unwraps the session key; every later exchange is enciphered.
    void OpenChannel();
    // The second family's 00 47 47 4B 80: the 8-byte key starts the unwrapped
    // block; every later exchange is padded to 64 bytes and enciphered with
    // single DES under chained block keys.
    void OpenChannel35();
    void CloseChannel()
    {
        session_.clear();
        chained_ = false;
    }
    const Bytes& session() const { return session_; }
    Bytes Challenge();
    // Mode 3: the challenge enciphered under the token PIN of pin.
    uint16_t VerifyPin(int which, const std::string& pin);
    uint16_t SelectApp();
    int lastError() const { return lastError_; }

private:
    usb_dev_handle* h_ = nullptr;
    Bytes session_;
    bool chained_ = false;
    int lastError_ = 0;
};

// Host-side cryptography of secure messaging.
Bytes DesEcb(const Bytes& key, const Bytes& data, bool encrypt);  // 8, 16 or 24-byte key
Bytes Mac(const Bytes& key, const Bytes& iv, const Bytes& data);  // CBC-MAC or retail MAC
// The second family's channel cipher: block 0 under the key, block i under
// the key XOR the cipher text of block i - 1.
Bytes ChainedDes(const Bytes& key, const Bytes& data, bool encrypt);
Bytes TokenPin(const std::string& pin);
// Mode 1: header (CLA INS P1 P2), data, the MAC over header, Lc + 4 and data.
Bytes Mode1(const Bytes& header, const Bytes& data, const Bytes& key, const Bytes& challenge);
// Mode 2: the length field and data enciphered, then the MAC; short form up
// to 251 data bytes, extended form above.
Bytes Mode2(const Bytes& header, const Bytes& data, const Bytes& key, const Bytes& challenge);
// Mode 3: the challenge enciphered as the data.
Bytes Mode3(const Bytes& header, const Bytes& key, const Bytes& challenge);

// A command as the first driver encodes it without secure messaging: short
// or extended length field, no Le, one-byte Le or 00 Le1 Le2.
Bytes Encode(const Bytes& header, const Bytes& data, uint32_t le);

Bytes InstallKey();
Bytes FileSystemKey();
Bytes KeyMgmtKey();

}  // namespace simtest
