// What the pages read of a token: plain data filled on a worker thread and
// drawn on the GUI thread, and compared again before an action.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "skfapi.h"

// Whether a failed read says the object is not there, rather than that it
// could not be read.
bool answersAbsent(ULONG rv);

// A name list of any length: its size is asked first, and the buffer grows
// to whatever size the call answers. The names in order; SAR_OK or the
// failed call's answer.
ULONG readNameList(const std::function<ULONG(LPSTR, ULONG*)>& call,
                   std::vector<std::string>* names);

struct KeyPairRead {
    ULONG bits = 0;  // 0: no key pair
    std::vector<BYTE> publicKey;
    std::vector<BYTE> cert;  // empty: no certificate
};

struct ContainerRead {
    std::string name;
    // The first read that failed (an absence is no failure); SAR_OK when whole.
    ULONG rv = SAR_OK;
    uint8_t type = 0;
    KeyPairRead pairs[2];  // [0] exchange, [1] signature

    // The same container: name, type, key pairs and certificates byte for byte.
    bool sameAs(const ContainerRead& other) const;
};

// A container through an open application handle: opened, its type, and
// each key pair's certificate and public key.
ULONG readContainer(const SkfApi& skf, HAPPLICATION app, const std::string& name,
                    ContainerRead* out);

// The containers of an open application, each read whole.
ULONG readContainers(const SkfApi& skf, HAPPLICATION app, std::vector<ContainerRead>* out);

struct DeviceRead {
    ULONG rv = SAR_OK;  // the connection; SAR_DEVICE_REMOVED when the name is not listed
    ULONG infoRv = SAR_FAIL;
    DEVINFO info{};
    ULONG appsRv = SAR_FAIL;
    std::string app;  // the first application; empty: none
    ULONG pinRv = SAR_FAIL;
    ULONG maxRetries = 0;
    ULONG remaining = 0;
    BOOL defaultPin = FALSE;
    ULONG listRv = SAR_FAIL;  // containers: only when asked for
    std::vector<ContainerRead> containers;
};

// A device read through a connection of its own, closed again: the session's
// connection and its login stay as they are.
DeviceRead readDevice(const SkfApi& skf, const std::string& name, bool withContainers);
