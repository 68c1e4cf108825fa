// The simulated USB bus of tokensimd: plugged tokens, open handles, faults,
// and the token state kept under the state directory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bot.h"
#include "token.h"
#include "wire.h"

namespace tokensim {

class Bus {
public:
    // stateDir must exist and be private; bus is the mapped bus file.
    Bus(std::string stateDir, BusFile* bus);
    ~Bus();

    // Where plugged tokens get their device nodes: "<devfs>/001/NNN", regular
    // files of the daemon's user with the given mode (the package's udev rule
    // makes a real one 0660 with the seat's user in its access list).
    void SetDeviceNodes(const std::string& devfs, unsigned mode);
    // Plugs again the tokens that were plugged when the daemon last stopped.
    void Restore();
    // Handles one request of connection conn; returns the reply.
    Bytes Handle(uint64_t conn, const Bytes& request);
    // A connection ended: its handles are closed.
    void DropConnection(uint64_t conn);

private:
    struct Device {
        std::mutex mu;
        std::unique_ptr<Token> token;
        uint8_t devnum = 0;
        bool present = true;
        Faults faults;
        std::map<uint32_t, BulkPipe> pipes;  // by handle
    };
    struct HandleRef {
        uint64_t conn;
        std::shared_ptr<Device> device;
    };

    Bytes ListDevices();
    Bytes Open(uint64_t conn, uint8_t devnum);
    Bytes OnHandle(Op op, ByteReader& r);
    Bytes Plug(ByteReader& r);
    Bytes Unplug(const std::string& id);
    Bytes ListTokens();
    Bytes Fault(const std::string& id, uint8_t kind, uint32_t count, uint32_t skip);
    Bytes Button(const std::string& id, uint8_t outcome, uint32_t after);

    std::shared_ptr<Device> PlugLocked(std::unique_ptr<Token> token, std::string* error);
    std::shared_ptr<Device> FindLocked(const std::string& id);
    void SaveTokenLocked(Device& d);
    void SavePluggedListLocked();
    void BumpGenerationLocked();
    std::string TokenPath(const std::string& id) const;

    const std::string stateDir_;
    BusFile* const bus_;
    std::mutex mu_;  // plugged devices, handles; taken before a device's own lock
    std::map<std::string, std::shared_ptr<Device>> plugged_;  // by id
    std::map<uint32_t, HandleRef> handles_;
    uint32_t nextHandle_ = 1;
    uint8_t lastDevnum_ = 1;
    std::string devfs_;
    unsigned nodeMode_ = 0660;
};

// Writes a file through a temporary and a rename, owner-only.
bool WriteFileAtomically(const std::string& path, const Bytes& data);
bool ReadPrivateFile(const std::string& path, Bytes* data);

}  // namespace tokensim
