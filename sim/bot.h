// The token's side of the USB mass-storage Bulk-Only transport, one pipe
// state per open handle: command wrapper, OUT data phase cut at the announced
// length, the status wrapper in a read of its own, and the answer fetched
// with an IN wrapper (answer data, then a closing status wrapper).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "bytes.h"

namespace tokensim {

// One kind of fault: the first skip transfers it would spoil pass, then the
// next count are spoiled.
struct FaultArm {
    uint32_t skip = 0;
    uint32_t count = 0;
    // Whether this transfer is spoiled; uses up the skip, then the count.
    bool Take()
    {
        if (count == 0)
            return false;
        if (skip != 0) {
            --skip;
            return false;
        }
        --count;
        return true;
    }
};

// Faults armed with `tokensim fault`.
struct Faults {
    FaultArm busy;       // command-wrapper writes answer EBUSY
    FaultArm stall;      // IN reads halt the endpoint (EPIPE until cleared)
    FaultArm timeout;    // IN reads time out
    FaultArm gone;       // transfers answer ENODEV
    FaultArm badStatus;  // the command is refused with status 1
};

constexpr uint8_t kEndpointIn = 0x81;
constexpr uint8_t kEndpointOut = 0x02;
constexpr uint32_t kMaxCommand = 4096;

class BulkPipe {
public:
    using Runner = std::function<Bytes(const Bytes&)>;

    // An OUT transfer: bytes accepted or minus an errno value. A complete
    // command is handed to run, and its answer is kept for the IN wrapper.
    int Write(const Bytes& data, Faults& faults, const Runner& run);
    // An IN transfer of at most size bytes.
    int Read(uint32_t size, Faults& faults, Bytes* out);
    void ClearHalt() { halted_ = false; }
    void Reset();

private:
    enum class State { kIdle, kAwaitData, kFailed };
    void Status(uint8_t status);

    State state_ = State::kIdle;
    uint32_t expect_ = 0;  // announced OUT length
    uint8_t tag_[4] = {};  // echoed in the status wrappers
    bool havePending_ = false;
    Bytes pending_;         // the answer waiting for an IN wrapper
    std::deque<Bytes> in_;  // what the IN endpoint delivers, one message per read
    bool halted_ = false;
};

}  // namespace tokensim
