// The socket protocol between the stand-in libusb, the control command and
// tokensimd.
//
// One Unix SOCK_SEQPACKET connection per client process; each request is one
// message and gets exactly one reply message. A request starts with its Op
// byte, a reply with a signed 32-bit result (a count, a handle, 0, or minus
// an errno value); the fields that follow are little-endian (see bytes.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bytes.h"

namespace tokensim {

enum class Op : uint8_t {
    // Bus side, used by the stand-in libusb.
    kListDevices =
        1,   // -> u64 instance, u64 generation, u16 n, n x (u8 devnum, u16 vid, u16 pid, u8 family)
    kOpen,   // u8 devnum -> handle
    kClose,  // u32 handle
    kClaim,  // u32 handle, u32 interface
    kRelease,    // u32 handle, u32 interface
    kDetach,     // u32 handle, u32 interface
    kBulkWrite,  // u32 handle, u8 endpoint, blob data -> count
    kBulkRead,   // u32 handle, u8 endpoint, u32 size -> count, blob data
    kClearHalt,  // u32 handle, u8 endpoint
    kReset,      // u32 handle
    // Control side, used by the tokensim command.
    kPlug = 0x40,  // u8 family, u8 blank, blob serial (0 or 8), blob oem (0 or 4), str user PIN,
                   // str SO PIN,
                   // u8 product (0 default, 1 a, 2 b) -> str id or error
    kUnplug,       // str id -> str message
    kListTokens,   // -> str listing
    kFault,        // str id, u8 FaultKind, u32 count, u32 skip -> str message
    kButton,       // str id, u8 ButtonOutcome (token.h), u32 polls -> str message
};

enum class FaultKind : uint8_t { kBusy = 1, kStall, kTimeout, kGone, kBadStatus };

// Largest message either side sends.
constexpr size_t kMaxMessage = 64 * 1024;
constexpr uint32_t kBusFileMagic = 0x53554254;  // "TBUS"

// Shared, read-only for clients: lets enumeration skip the socket while
// nothing was plugged or unplugged. instance is 0 once the daemon stopped.
struct BusFile {
    uint32_t magic;
    uint32_t reserved;
    uint64_t instance;
    uint64_t generation;
};

// $TOKENSIM_SOCKET, else /tmp/tokensim.sock.
std::string DefaultSocketPath();
// Where the device nodes of the tokens of the daemon at that socket are: the
// socket path followed by ".usb"; a token's node is "<dir>/001/<devnum, 3
// digits>". The stand-in libusb tells programs through USB_DEVFS_PATH, the
// variable libusb-0.1 finds its nodes by.
std::string DevfsPathFor(const std::string& socketPath);
std::string DeviceNodePath(const std::string& devfs, uint8_t devnum);
inline std::string BusFilePath(const std::string& socketPath) { return socketPath + ".bus"; }

// True when path is of the given type (S_IFSOCK, S_IFREG, S_IFDIR), owned by
// the effective user and closed to group and others. Never follows a link.
// A bus that root's daemon serves to every user (tokensimd --shared), as the
// kernel's USB bus is root's: a socket or file owned by root that only root
// can change.
bool IsRootBusPath(const std::string& path, unsigned type);
bool IsPrivatePath(const std::string& path, unsigned type);

// A blocking client connection; not thread-safe (callers serialise).
class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Refuses a socket that is not private to this user.
    bool Connect(const std::string& path, std::string* error);
    void Close();
    bool Connected() const { return fd_ >= 0; }
    // Sends one request and waits for its reply; false (and closed) on failure.
    bool Call(const Bytes& request, Bytes* reply);

private:
    int fd_ = -1;
    // Where replies are received: made once and never zeroed, so that only
    // the bytes a reply fills are ever touched, as a real bus reads into the
    // caller's buffer (a zeroed 64 KiB per connection cost each client
    // process a fault per page).
    std::unique_ptr<uint8_t[]> inbox_;
};

}  // namespace tokensim
