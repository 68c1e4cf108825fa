#include "bot.h"

#include <cerrno>
#include <cstring>

namespace tokensim {
namespace {

// The vendor command block every wrapper carries: FF "OXTAN" 00 00 00 'U',
// then six zero bytes.
const uint8_t kCommandBlock[16] = {0xFF, 'O', 'X', 'T', 'A', 'N', 0, 0, 0, 'U', 0, 0, 0, 0, 0, 0};

constexpr uint8_t kStatusGood = 0;
constexpr uint8_t kStatusFailed = 1;
constexpr uint8_t kStatusPhaseError = 2;

struct Wrapper {
    uint8_t tag[4];
    uint32_t length;
    bool in;
};

bool ParseWrapper(const Bytes& d, Wrapper* w)
{
    if (d.size() != 31 || std::memcmp(d.data(), "USBC", 4) != 0 || d[13] != 0 || d[14] != 10 ||
        std::memcmp(&d[15], kCommandBlock, 16) != 0 || (d[12] != 0x00 && d[12] != 0x80)) {
        return false;
    }
    std::memcpy(w->tag, &d[4], 4);
    w->length =
        uint32_t(d[8]) | uint32_t(d[9]) << 8 | uint32_t(d[10]) << 16 | uint32_t(d[11]) << 24;
    w->in = d[12] == 0x80;
    return w->in ? w->length > 0 : (w->length > 0 && w->length <= kMaxCommand);
}

// The host pads an OUT data phase above 63 bytes to a multiple of 64.
uint32_t PaddedLength(uint32_t n) { return (n <= 63 || n % 64 == 0) ? n : (n + 63) / 64 * 64; }

}  // namespace

void BulkPipe::Status(uint8_t status)
{
    Bytes csw{'U', 'S', 'B', 'S', tag_[0], tag_[1], tag_[2], tag_[3], 0, 0, 0, 0, status};
    in_.push_back(csw);
}

void BulkPipe::Reset()
{
    state_ = State::kIdle;
    havePending_ = false;
    pending_.clear();
    in_.clear();
    halted_ = false;
}

int BulkPipe::Write(const Bytes& data, Faults& faults, const Runner& run)
{
    if (faults.gone.Take()) {
        return -ENODEV;
    }
    const int accepted = static_cast<int>(data.size());
    if (state_ == State::kAwaitData) {
        state_ = State::kIdle;
        if (data.size() != PaddedLength(expect_)) {
            Status(kStatusPhaseError);
            return accepted;
        }
        if (faults.badStatus.Take()) {
            Status(kStatusFailed);
            return accepted;
        }
        pending_ = run(Bytes(data.begin(), data.begin() + expect_));
        havePending_ = true;
        Status(kStatusGood);
        return accepted;
    }
    if (faults.busy.Take()) {
        return -EBUSY;
    }
    Wrapper w;
    if (!ParseWrapper(data, &w)) {
        // After a bad wrapper the token swallows what follows until the host
        // reads the phase-error status.
        if (state_ == State::kIdle) {
            in_.clear();
            havePending_ = false;
            std::memset(tag_, 0, sizeof(tag_));
            Status(kStatusPhaseError);
            state_ = State::kFailed;
        }
        return accepted;
    }
    in_.clear();
    std::memcpy(tag_, w.tag, 4);
    state_ = State::kIdle;
    if (!w.in) {
        havePending_ = false;
        pending_.clear();
        expect_ = w.length;
        state_ = State::kAwaitData;
    } else if (!havePending_ || pending_.size() > w.length) {
        havePending_ = false;
        Status(kStatusPhaseError);
    } else {
        // An answer whose length is a multiple of the packet size ends as with a
        // zero-length packet: the data and the status are two reads.
        if (!pending_.empty())
            in_.push_back(pending_);
        havePending_ = false;
        pending_.clear();
        Status(kStatusGood);
    }
    return accepted;
}

int BulkPipe::Read(uint32_t size, Faults& faults, Bytes* out)
{
    out->clear();
    if (faults.gone.Take()) {
        return -ENODEV;
    }
    if (halted_)
        return -EPIPE;
    if (faults.stall.Take()) {
        halted_ = true;
        return -EPIPE;
    }
    if (faults.timeout.Take()) {
        return -ETIMEDOUT;
    }
    if (in_.empty())
        return -ETIMEDOUT;
    Bytes msg = std::move(in_.front());
    in_.pop_front();
    if (in_.empty() && state_ == State::kFailed)
        state_ = State::kIdle;
    if (msg.size() > size)
        return -EOVERFLOW;
    *out = std::move(msg);
    return static_cast<int>(out->size());
}

}  // namespace tokensim
