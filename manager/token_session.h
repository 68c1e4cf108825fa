// The key manager's one object over the token library: the binding table, the
// handles of the connected device, the open application and container, and
// the last device event.
#pragma once

#include <string>
#include <vector>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <openssl/x509.h>

#include "skfapi.h"

// What the operations answer while no library is loaded.
inline constexpr ULONG kNoLibrary = 0xFFFFFFFF;
// A change of the token's store that the library could not read back (the
// token went, or did not answer the read): it may or may not be on it.
inline constexpr ULONG kChangeNotReadBack = SAR_DEVICE_REMOVED;
// Room for a certificate's display name, NUL included.
inline constexpr size_t kDisplayNameSize = 128;

class TokenSession {
public:
    static TokenSession& instance();

    // Loads the library from its installed place; 0, or -1 when it cannot be
    // opened (the table then stays empty).
    int loadLibrary();
    // The loaded table, or null.
    const SkfApi* api() const { return m_api.load(std::memory_order_acquire); }

    int lastEvent() const { return devEvent.load(std::memory_order_relaxed); }
    void setLastEvent(int event) { devEvent.store(event, std::memory_order_relaxed); }

    ULONG waitForDevEvent(char* name, ULONG* length, ULONG* event);
    // Ends a pending wait of the monitor thread.
    ULONG cancelWaitForDevEvent();
    ULONG connectDev(const char* name);
    ULONG connectByName(const char* name, DEVINFO* info);
    // Connected to the device (anew when it is another one, none, or gone
    // since) with the application open.
    ULONG attach(const std::string& name, const std::string& app);
    // The connected device went away: the next attach connects anew.
    void markGone() { m_gone.store(true, std::memory_order_relaxed); }
    // What the device list shows of a device (its information and application
    // list), read through a connection of its own that is closed again: the
    // session's connection, and the login that goes with it, stay as they are.
    // The application list's result; info is filled when it can be read.
    ULONG probeDevice(const char* name, DEVINFO* info, std::vector<char>* apps);
    // Closes the session's connection (its device went away).
    void disconnect();
    ULONG setLabel(const char* label);
    // The connected device's information, read again.
    ULONG getDevInfo(DEVINFO* info);
    ULONG enumApplication(char* names, ULONG* size);
    ULONG openApplication(const char* name);
    ULONG getPINInfo(ULONG type, ULONG* maxRetries, ULONG* remaining, BOOL* defaultPin);
    ULONG verifyPIN(ULONG type, const char* pin, ULONG* retries);
    ULONG changePIN(ULONG type, const char* oldPin, const char* newPin, ULONG* retries);
    ULONG enumContainer(char* names, ULONG* size);
    ULONG openContainer(const char* name);
    ULONG getContainerType(uint8_t* type);
    ULONG deleteContainer(const char* name);
    ULONG exportCertificate(BOOL sign, BYTE* buffer, ULONG* length);
    // The open container's certificate: the length first, then the bytes.
    bool readCertificate(bool sign, std::vector<BYTE>* der);
    ULONG exportPublicKey(BOOL sign, BYTE* buffer, ULONG* length);
    // "subject-CN issuer-CN" of the key pair's certificate into a text of
    // kDisplayNameSize bytes; 0, or -1 on any failure.
    int certificateDisplayName(uint8_t sign, char* text);
    // The same of a certificate's DER bytes.
    static int displayName(const std::vector<BYTE>& der, char* text);

    // Held by a worker thread for as long as it uses the handles below: the
    // GUI thread never takes it.
    std::mutex& lock() { return m_lock; }

    // The name of the device that hDev connects to; empty when none.
    std::string device;
    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApplication = nullptr;
    HCONTAINER hContainer = nullptr;
    std::atomic<int32_t> devEvent{0};

private:
    TokenSession() = default;
    // A device handle that a newer connection replaced: closed, so that scans
    // and clicks leave no sessions behind in the library.
    void im_Disconnect(DEVHANDLE old);

    std::atomic<const SkfApi*> m_api{nullptr};
    std::mutex m_lock;
    std::atomic<bool> m_gone{false};
};

// Whether an answer rules out that the token made the change asked for: the
// call was refused before it reached the token, or the token said no. Any
// other failure may have come after the token acted (a reply lost in a
// time-out, a token pulled at that moment).
bool changeRefused(ULONG rv);

// The last commonName of the name into text (at most 63 bytes and a NUL);
// 1, or 0 when an entry, its object or its data is missing.
int certCommonName(X509_NAME* name, char* text);
