// A simulated token: one personality per token family behind one interface.
#pragma once

#include <memory>
#include <string>

#include "bytes.h"

namespace tokensim {

// What `tokensim plug` asks for. Empty serial or OEM: chosen by the daemon.
struct PlugOptions {
    uint8_t family = 0;
    uint8_t product = 0;  // family 35: 1 model A, 2 model B; 0 the family's default
    bool blank = false;
    Bytes serial;  // 8 bytes
    Bytes oem;     // 4 bytes
    std::string userPin;
    std::string soPin;
};

// The holder at a token's confirm button (`tokensim button`): the token
// answers "waiting" to `after` polls of a wait, then reports the outcome;
// kNever keeps it waiting.
enum class ButtonOutcome : uint8_t { kConfirm = 1, kRefuse, kFail, kNever };
struct ButtonPlan {
    ButtonOutcome outcome = ButtonOutcome::kConfirm;
    uint32_t after = 1;
};

class Token {
public:
    virtual ~Token() = default;

    virtual uint8_t Family() const = 0;
    virtual uint16_t ProductId() const = 0;
    virtual const Bytes& Serial() const = 0;

    // The token is plugged in: every volatile state starts afresh.
    virtual void PowerOn() = 0;
    // One command as the OUT data phase carried it (cut at the announced
    // length); returns what the IN data phase delivers.
    virtual Bytes Exchange(const Bytes& command) = 0;

    // The holder's next decisions; false for a token without a button.
    virtual bool SetButton(const ButtonPlan&) { return false; }
    // Whether the token waits for its holder's button now.
    virtual bool AwaitingButton() const { return false; }

    // Persistent state (files, keys, PINs, counters); Dirty() tells whether it
    // changed since the last Save().
    virtual void Save(ByteWriter& w) const = 0;
    bool Dirty() const { return dirty_; }
    void ClearDirty() { dirty_ = false; }

protected:
    void MarkDirty() { dirty_ = true; }

private:
    bool dirty_ = false;
};

// The options every new token checks: serial number and OEM identifier
// sizes, no PINs on a blank token. False with a message.
bool CheckNewToken(const PlugOptions& options, std::string* error);

// A new token of the requested family; nullptr with a message when the
// family is not simulated or an option does not fit it.
std::unique_ptr<Token> CreateToken(const PlugOptions& options, std::string* error);

// The state file of a token: family, then the personality's own state.
Bytes SaveTokenState(const Token& token);
std::unique_ptr<Token> LoadTokenState(const Bytes& state, std::string* error);

}  // namespace tokensim
