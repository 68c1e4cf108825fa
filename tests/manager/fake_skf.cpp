// The test stand-in for the token library (see fake_skf.h).
#include "fake_skf.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "skf_functions.h"

// Makes the exported entry points visible from the shared object even when the build hides symbols
// by default.
#define FAKE_EXPORT __attribute__((visibility("default")))

namespace {

constexpr ULONG kCancelled = 0x190;  // what the library's wait answers after a cancel

// One token as a test describes it: ParseDevice fills it from a "|"-separated line in the order
// name, label, serial, manufacturer, hardware version, application, tries left, default-PIN flag
// and PIN.
struct Device {
    std::string name, label, serial, manufacturer, application;
    uint8_t hwMajor = 0, hwMinor = 0;
    // A device given without the tries field keeps 0 here, so CheckPin answers its first PIN as
    // locked.
    ULONG triesLeft = 0;
    BOOL defaultPin = FALSE;
    // Used when the line has no ninth field; ChangePIN replaces it after a correct old PIN.
    std::string pin = "12345678";
};

constexpr ULONG kMaxTries = 10;

// A key container shared by every device: "container", "certfile", "failopen" and "drop" lines
// shape it, and OpenContainer hands out handles to it by name.
struct Container {
    std::string name;
    ULONG type = 0;
    ULONG bits[2] = {0, 0};  // encryption, signature
    // Indexed like bits: certs[1] is served for a signing export, certs[0] otherwise.
    std::vector<uint8_t> certs[2];
    // Set by "failopen": OpenContainer then answers SAR_FAIL for this name.
    bool failOpen = false;
};

// One WaitForDevEvent in progress; it lives on that call's stack and is listed in State::waiters
// only while the call runs.
struct Waiter {
    // A private pipe: CancelWaitForDevEvent writes a byte to wake[1] so the poll in that one wait
    // returns, and the wait then finds cancelled set.
    int wake[2] = {-1, -1};
    bool cancelled = false;
};

// All of the fake's state behind one mutex; every entry point takes lock before it reads or
// changes any other field.
struct State {
    std::mutex lock;
    bool started = false;
    std::vector<Device> devices;
    // Each open device handle mapped to the device name it was opened for; a handle whose name is
    // no longer in devices is stale.
    std::map<DEVHANDLE, std::string> handles;
    // Handles count up from here and are never reused, so a closed handle never aliases a newer
    // one.
    uintptr_t nextHandle = 0x1000;
    // Copied out whole to tests by FakeSkf_GetStats.
    FakeSkfStats stats{};
    int events[2] = {-1, -1};  // commands for the waits (read end non-blocking)
    // The waits in progress, each with the pipe that wakes it alone: two
    // waits never take each other's cancel.
    std::vector<struct Waiter*> waiters;
    // -1 when the variable is unset; otherwise polled by every wait as a third source of event
    // lines.
    int fifo = -1;             // FAKE_SKF_FIFO
    // Filled from the script, the events pipe and the fifo; TakeLine cuts whole lines off its
    // front.
    std::string pending;       // bytes read, not yet a whole line
    // Nonzero after "failall n": every later wait returns n at once, until a "failall 0" line
    // reaches a wait.
    ULONG failAll = 0;
    // Served by ExportCertificate when the handle names no open container.
    std::vector<uint8_t> certs[2];
    std::vector<Container> containers;
    // Container handles to the container name, so a dropped or deleted container leaves its
    // handles finding nothing.
    std::map<HCONTAINER, std::string> containerHandles;
    uintptr_t nextContainer = 0x50000;
    // One-shot: the next PIN check returns pinResult without touching the tries count, then clears
    // this flag.
    bool pinResultSet = false;
    ULONG pinResult = 0;
    // "wrongcount": the count a wrong PIN reports instead of the token's.
    bool wrongCountSet = false;
    ULONG wrongCount = 0;
    // "lasttry incorrect": the last try answers a wrong PIN with 0 tries
    // left, as the library does, instead of "locked".
    bool lastTryIncorrect = false;
    // Set by "hold 1": SetLabel, VerifyPIN and ChangePIN block in WaitWhileHeld until "hold 0" or
    // a reset.
    bool hold = false;
    // "holddev": every call that reaches this device waits, as for a token
    // that another program holds.
    std::string heldDevice;
    // Notified whenever hold or heldDevice changes, waking the calls blocked on either.
    std::condition_variable released;
    // What the calls under test were given, by key ("label", "verify", "old", "new", "changed",
    // "open", "delete"); read back through FakeSkf_Received.
    std::map<std::string, std::string> received;
    // "lose" and "refuse": the call (waits and cancels not counted) that
    // answers code instead of its own answer, after running or without.
    uint32_t faultCountdown = 0;
    // True for "lose" and "loseall", which run the call before returning the code; false for
    // "refuse".
    bool faultRuns = false;
    bool faultSticky = false;  // "loseall": every call from that one on
    // A command that gives no code, or code 0, gets SAR_UNKNOWNERR.
    ULONG faultCode = 0;
};

// Every entry point reaches the state through this; most go through Started so the script is
// loaded first.
State& S()
{
    static State* s = new State;  // never destroyed: waits may outlive static teardown
    return *s;
}

// Splits at every sep and keeps empty parts: "a||b" gives "a", "", "b", and an empty text gives
// one empty part, so the result is never empty.
std::vector<std::string> Split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

Device ParseDevice(const std::string& fields)
{
    // f[0] is always there, because Split returns at least one part.
    const std::vector<std::string> f = Split(fields, '|');
    Device d;
    d.name = f[0];
    if (f.size() > 1)
        d.label = f[1];
    if (f.size() > 2)
        d.serial = f[2];
    if (f.size() > 3)
        d.manufacturer = f[3];
    if (f.size() > 4) {
        unsigned major = 0, minor = 0;
        // "1.2" gives 1 and 2; a missing or malformed part leaves 0, and values over 255 wrap in
        // the cast to uint8_t.
        sscanf(f[4].c_str(), "%u.%u", &major, &minor);
        d.hwMajor = static_cast<uint8_t>(major);
        d.hwMinor = static_cast<uint8_t>(minor);
    }
    if (f.size() > 5)
        d.application = f[5];
    if (f.size() > 6)
        d.triesLeft = static_cast<ULONG>(strtoul(f[6].c_str(), nullptr, 10));
    // Only the exact text "1" marks the PIN as the default.
    if (f.size() > 7)
        d.defaultPin = f[7] == "1";
    if (f.size() > 8)
        d.pin = f[8];
    return d;
}

Device* FindDevice(State& s, const std::string& name)
{
    for (Device& d : s.devices)
        if (d.name == name)
            return &d;
    return nullptr;
}

// The device of an open handle, or null (counted as a stale handle).
Device* DeviceOf(State& s, DEVHANDLE h)
{
    auto it = s.handles.find(h);
    Device* d = it == s.handles.end() ? nullptr : FindDevice(s, it->second);
    // Both an unknown handle and one whose device has been unplugged land here.
    if (!d)
        ++s.stats.staleHandleCalls;
    return d;
}

// A name already present is replaced whole, so adding a device again resets its tries, label and
// PIN to the new line's values.
void ApplyAdd(State& s, const std::string& fields)
{
    Device d = ParseDevice(fields);
    if (Device* old = FindDevice(s, d.name))
        *old = d;
    else
        s.devices.push_back(d);
}

Container* FindContainer(State& s, const std::string& name)
{
    for (Container& c : s.containers)
        if (c.name == name)
            return &c;
    return nullptr;
}

// The container of an open handle, or null.
Container* ContainerOf(State& s, HCONTAINER h)
{
    auto it = s.containerHandles.find(h);
    return it == s.containerHandles.end() ? nullptr : FindContainer(s, it->second);
}

// Reads the whole file; a file that cannot be opened gives an empty vector, which
// ExportCertificate answers as no certificate.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        int c;
        while ((c = fgetc(f)) != EOF)
            bytes.push_back(static_cast<uint8_t>(c));
        fclose(f);
    }
    return bytes;
}

// The commands that take effect at once; false for any other.
bool ApplyNow(State& s, const std::string& l)
{
    // Each branch matches a fixed prefix; a line shorter than the prefix compares unequal, so it
    // falls through to the final false.
    if (l.compare(0, 4, "add ") == 0) {
        ApplyAdd(s, l.substr(4));
    } else if (l.compare(0, 10, "container ") == 0) {
        // Fields are name, type, signature bits and encryption bits, numbers read with base 0 so
        // hex works: "container c1|1|2048|1024" gives type 1, bits[1] 2048 and bits[0] 1024.
        const std::vector<std::string> f = Split(l.substr(10), '|');
        Container c;
        c.name = f[0];
        if (f.size() > 1)
            c.type = static_cast<ULONG>(strtoul(f[1].c_str(), nullptr, 0));
        if (f.size() > 2)
            c.bits[1] = static_cast<ULONG>(strtoul(f[2].c_str(), nullptr, 0));
        if (f.size() > 3)
            c.bits[0] = static_cast<ULONG>(strtoul(f[3].c_str(), nullptr, 0));
        // Replacing a container also drops its certificates and its failOpen mark.
        if (Container* old = FindContainer(s, c.name))
            *old = c;
        else
            s.containers.push_back(c);
    } else if (l.compare(0, 9, "certfile ") == 0) {
        // "certfile c1|1|path" loads path as c1's signing certificate; any second field other than
        // "1" picks the encryption one, and fewer than three fields or an unknown container change
        // nothing.
        const std::vector<std::string> f = Split(l.substr(9), '|');
        if (Container* c = f.size() > 2 ? FindContainer(s, f[0]) : nullptr)
            c->certs[f[1] == "1" ? 1 : 0] = ReadFile(f[2]);
    } else if (l.compare(0, 9, "failopen ") == 0) {
        if (Container* c = FindContainer(s, l.substr(9)))
            c->failOpen = true;
    } else if (l.compare(0, 8, "holddev ") == 0) {
        // "-" clears the held device and releases every call waiting on it.
        s.heldDevice = l.substr(8) == "-" ? std::string() : l.substr(8);
        s.released.notify_all();
    } else if (l.compare(0, 5, "drop ") == 0) {
        for (auto it = s.containers.begin(); it != s.containers.end(); ++it) {
            if (it->name == l.substr(5)) {
                s.containers.erase(it);
                break;
            }
        }
    } else if (l.compare(0, 5, "hold ") == 0) {
        s.hold = l.substr(5) == "1";
        s.released.notify_all();
    } else if (l.compare(0, 5, "lose ") == 0 || l.compare(0, 8, "loseall ") == 0 ||
               l.compare(0, 7, "refuse ") == 0) {
        const size_t space = l.find(' ');
        char* end = nullptr;
        // The count is the first number after the space, and end then points at the optional code:
        // "refuse 2 5" makes the second counted call return 5 without running.
        s.faultCountdown = static_cast<uint32_t>(strtoul(l.c_str() + space + 1, &end, 0));
        // Only "lose" and "loseall" begin with 'l', so "refuse" alone skips running the call.
        s.faultRuns = l[0] == 'l';
        s.faultSticky = l.compare(0, 8, "loseall ") == 0;
        s.faultCode = static_cast<ULONG>(strtoul(end, nullptr, 0));
        if (!s.faultCode)
            s.faultCode = SAR_UNKNOWNERR;
    } else if (l.compare(0, 10, "pinresult ") == 0) {
        s.pinResultSet = true;
        s.pinResult = static_cast<ULONG>(strtoul(l.c_str() + 10, nullptr, 0));
    } else if (l.compare(0, 11, "wrongcount ") == 0) {
        // "wrongcount off" turns it off; any other text turns it on with its number, text that is
        // no number giving 0.
        s.wrongCountSet = l.compare(11, std::string::npos, "off") != 0;
        s.wrongCount = static_cast<ULONG>(strtoul(l.c_str() + 11, nullptr, 0));
    } else if (l.compare(0, 8, "lasttry ") == 0) {
        // Any text other than "incorrect" turns this behaviour off.
        s.lastTryIncorrect = l.compare(8, std::string::npos, "incorrect") == 0;
    } else {
        return false;
    }
    return true;
}

// Runs once, under the lock, on the first call to any entry point: it makes the events pipe, opens
// the fifo and applies the script.
void Start(State& s)
{
    if (s.started)
        return;
    s.started = true;
    // Without the pipe no wait can be woken, so the process stops outright.
    if (pipe2(s.events, O_CLOEXEC) != 0)
        abort();
    // Several waits poll the one pipe: the one that comes second to its
    // bytes must find it empty, not block holding the lock.
    fcntl(s.events[0], F_SETFL, O_NONBLOCK);
    if (const char* fifo = getenv("FAKE_SKF_FIFO"))
        s.fifo = open(fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);  // read-write: never an end of file
    if (const char* script = getenv("FAKE_SKF_SCRIPT")) {
        if (FILE* f = fopen(script, "r")) {
            char line[512];
            // fgets splits a line longer than 511 characters, so each piece is handled as a line
            // of its own.
            while (fgets(line, sizeof line, f)) {
                std::string l(line);
                while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                    l.pop_back();
                // Event lines are there for the first waits, as the library
                // reports the tokens it finds at its start.
                if (!ApplyNow(s, l))
                    s.pending += l + '\n';
            }
            fclose(f);
        }
    }
}

// Start-up is done under the lock, which is dropped on return, so each caller takes it again.
State& Started()
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    Start(s);
    return s;
}

// A call that waits at the token, as one with a display waits for its button.
void WaitWhileHeld(State& s, std::unique_lock<std::mutex>& hold)
{
    ++s.stats.held;
    // The predicate is rechecked on every wake, so a notify for an unrelated change does not
    // release the call; the mutex is free while it is blocked.
    s.released.wait(hold, [&s] { return !s.hold; });
    --s.stats.held;
}

// A call to a device that another program holds waits until it lets go.
void WaitWhileDeviceHeld(State& s, std::unique_lock<std::mutex>& hold, const std::string& device)
{
    // With no device held, heldDevice is empty and no name passed here matches it.
    if (device.empty() || s.heldDevice != device)
        return;
    ++s.stats.held;
    s.released.wait(hold, [&s, &device] { return s.heldDevice != device; });
    --s.stats.held;
}

// The same for a call through a device handle.
void WaitWhileHandleHeld(State& s, std::unique_lock<std::mutex>& hold, DEVHANDLE h)
{
    auto it = s.handles.find(h);
    // The name is copied because the wait predicate holds it by reference, and DisConnectDev or
    // FakeSkf_Reset can erase the map entry while the lock is released.
    if (it != s.handles.end())
        WaitWhileDeviceHeld(s, hold, std::string(it->second));
}

// Copies the name with its NUL only when *len has room; either way *len becomes the size needed,
// so a short buffer shows only as a larger *len, with no error code.
void WriteName(const std::string& name, LPSTR out, ULONG* len)
{
    if (*len >= name.size() + 1)
        memcpy(out, name.c_str(), name.size() + 1);
    *len = static_cast<ULONG>(name.size() + 1);
}

// A name list into the caller's buffer; no buffer asks for its size.
ULONG CopyList(const std::string& list, LPSTR out, ULONG* pulSize)
{
    const ULONG size = static_cast<ULONG>(list.size());
    // The size counts every NUL: the list "a\0\0" is 3 bytes.
    if (!out) {
        *pulSize = size;
        return SAR_OK;
    }
    if (*pulSize < size) {
        *pulSize = size;
        return SAR_BUFFER_TOO_SMALL;
    }
    memcpy(out, list.data(), size);
    *pulSize = size;
    return SAR_OK;
}

// One whole line out of the pending bytes, if there is one.
bool TakeLine(State& s, std::string* line)
{
    // A partial last line stays in pending until its newline arrives.
    const size_t nl = s.pending.find('\n');
    if (nl == std::string::npos)
        return false;
    *line = s.pending.substr(0, nl);
    s.pending.erase(0, nl + 1);
    return true;
}

// Applies one event command; true with the event when it makes one, or with
// *rv set when it asks the wait to fail.
bool ApplyEvent(State& s, const std::string& line, std::string* name, ULONG* event, ULONG* rv)
{
    // Adds or replaces the device and reports event 1 with its name.
    if (line.compare(0, 5, "plug ") == 0) {
        Device d = ParseDevice(line.substr(5));
        ApplyAdd(s, line.substr(5));
        *name = d.name;
        *event = 1;
        *rv = SAR_OK;
        return true;
    }
    // Removes the device if present and reports event 2 either way; its open handles stay in
    // handles and turn stale.
    if (line.compare(0, 7, "unplug ") == 0) {
        const std::string n = line.substr(7);
        for (auto it = s.devices.begin(); it != s.devices.end(); ++it) {
            if (it->name == n) {
                s.devices.erase(it);
                break;
            }
        }
        *name = n;
        *event = 2;
        *rv = SAR_OK;
        return true;
    }
    // "failall 0" clears the setting and the wait goes on reading lines.
    if (line.compare(0, 8, "failall ") == 0) {
        s.failAll = static_cast<ULONG>(strtoul(line.c_str() + 8, nullptr, 0));
        if (s.failAll) {
            *rv = s.failAll;
            return true;
        }
        return false;
    }
    if (line.compare(0, 5, "fail ") == 0) {
        *rv = static_cast<ULONG>(strtoul(line.c_str() + 5, nullptr, 0));
        return true;
    }
    // An "add" that reaches a wait is applied but makes no event; any other line is dropped.
    if (line.compare(0, 4, "add ") == 0)
        ApplyAdd(s, line.substr(4));
    return false;
}

void ReadInto(State& s, int fd)
{
    char buf[512];
    // One read per ready source; the events read end is non-blocking, so when another wait emptied
    // it first this read fails and adds nothing.
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        s.pending.append(buf, static_cast<size_t>(n));
}

}  // namespace

namespace fake {

// Every name the fake does not play answers "not supported".
#define FAKE_STUB(name, params, args) \
    template <class... A>             \
    ULONG name(A...)                  \
    {                                 \
        return SAR_NOTSUPPORTYETERR;  \
    }
// A non-template function below with the same name is preferred for an exact argument match, so
// only the names the fake does not define fall to this template.
ZR_SKF_FUNCTIONS(FAKE_STUB)
#undef FAKE_STUB

ULONG WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent)
{
    State& s = Started();
    std::unique_lock<std::mutex> hold(s.lock);
    // Start times are kept only for as many waits as waitStartUs holds; the count goes on past
    // that.
    if (s.stats.waits < sizeof s.stats.waitStartUs / sizeof s.stats.waitStartUs[0])
        s.stats.waitStartUs[s.stats.waits] = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count());
    ++s.stats.waits;
    // Told to another process too: the waits begun so far.
    if (const char* log = getenv("FAKE_SKF_WAIT_LOG")) {
        if (FILE* f = fopen(log, "a")) {
            fprintf(f, "wait %u\n", s.stats.waits);
            fclose(f);
        }
    }
    // Checked after the counting, so a wait with bad arguments still counts as begun.
    if (!szDevName || !pulDevNameLen || !pulEvent)
        return SAR_INVALIDPARAMERR;
    if (s.failAll)
        return s.failAll;
    // me lives in this stack frame; leave takes it out of waiters before any return, so a later
    // cancel never writes through a pointer to a finished wait.
    Waiter me;
    if (pipe2(me.wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return SAR_FAIL;
    s.waiters.push_back(&me);
    ++s.stats.waiting;
    // Every return after registration goes through leave, which unlists the waiter, closes both
    // pipe ends and lowers waiting.
    const auto leave = [&](ULONG rv) {
        s.waiters.erase(std::find(s.waiters.begin(), s.waiters.end(), &me));
        close(me.wake[0]);
        close(me.wake[1]);
        --s.stats.waiting;
        return rv;
    };
    for (;;) {
        // Checked first on each pass, so a cancel wins over event lines already pending.
        if (me.cancelled) {
            ++s.stats.cancelledWaits;
            return leave(kCancelled);
        }
        std::string line, name;
        ULONG event = 0, rv = SAR_OK;
        // Lines that make no event are used up here; the first that does ends this wait, so one
        // line serves only one wait.
        while (TakeLine(s, &line)) {
            if (ApplyEvent(s, line, &name, &event, &rv)) {
                if (rv != SAR_OK)
                    return leave(rv);
                *pulEvent = event;
                WriteName(name, szDevName, pulDevNameLen);
                return leave(SAR_OK);
            }
        }
        struct pollfd fds[3] = {
            {s.events[0], POLLIN, 0}, {me.wake[0], POLLIN, 0}, {s.fifo, POLLIN, 0}};
        // The lock is released while blocked so commands, cancels and other calls can run; poll
        // has no timeout.
        hold.unlock();
        const int n = poll(fds, s.fifo == -1 ? 2 : 3, -1);
        hold.lock();
        // An interrupted poll just goes round the loop again.
        if (n < 0 && errno != EINTR)
            return leave(SAR_FAIL);
        // The wake pipe is never read: its byte only ends the poll, and the cancelled flag does
        // the rest.
        if (fds[0].revents & POLLIN)
            ReadInto(s, s.events[0]);
        if (s.fifo != -1 && (fds[2].revents & POLLIN))
            ReadInto(s, s.fifo);
    }
}

ULONG CancelWaitForDevEvent()
{
    State& s = Started();
    std::lock_guard<std::mutex> hold(s.lock);
    // Only waits listed now are marked, so a wait that begins after this returns does not see the
    // cancel.
    ++s.stats.cancels;
    // As in the library, a cancel ends the waits in progress only.
    for (Waiter* w : s.waiters) {
        w->cancelled = true;
        // The wake pipe is non-blocking, so a write to a full one fails rather than blocking with
        // the lock held.
        if (write(w->wake[1], "c", 1) != 1) {
            // Full: a byte is there already to wake it.
        }
    }
    return SAR_OK;
}

// Each device name ends in NUL, then one more NUL ends the list: devices "a" and "b" give
// "a\0b\0\0", 5 bytes, and no devices give a single byte.
ULONG EnumDev(BOOL, LPSTR szNameList, ULONG* pulSize)
{
    State& s = Started();
    std::lock_guard<std::mutex> hold(s.lock);
    std::string list;
    for (const Device& d : s.devices)
        list += d.name + '\0';
    list += '\0';
    const ULONG size = static_cast<ULONG>(list.size());
    // A zero size is answered as a size query too, unlike CopyList, which copies into the buffer.
    if (!szNameList || *pulSize == 0) {
        *pulSize = size;
        return SAR_OK;
    }
    if (*pulSize < size) {
        *pulSize = size;
        return SAR_BUFFER_TOO_SMALL;
    }
    memcpy(szNameList, list.data(), size);
    *pulSize = size;
    return SAR_OK;
}

ULONG ConnectDev(LPSTR szName, DEVHANDLE* phDev)
{
    State& s = Started();
    std::unique_lock<std::mutex> hold(s.lock);
    if (!szName)
        return SAR_NAMELENERR;
    // Waits before checking the result pointer and the device, so a held device blocks even a call
    // that then fails.
    WaitWhileDeviceHeld(s, hold, szName);
    if (!phDev)
        return SAR_INVALIDHANDLEERR;
    *phDev = nullptr;
    // The result was cleared first, so a failing connect leaves it null.
    if (!FindDevice(s, szName))
        return SAR_DEVICE_REMOVED;
    DEVHANDLE h = reinterpret_cast<DEVHANDLE>(s.nextHandle++);
    s.handles[h] = szName;
    ++s.stats.connects;
    s.stats.openConnections = static_cast<uint32_t>(s.handles.size());
    *phDev = h;
    return SAR_OK;
}

ULONG DisConnectDev(DEVHANDLE hDev)
{
    State& s = Started();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!hDev)
        return SAR_INVALIDHANDLEERR;
    // Closing an unknown handle still answers SAR_OK, only without counting a disconnect.
    if (s.handles.erase(hDev))
        ++s.stats.disconnects;
    s.stats.openConnections = static_cast<uint32_t>(s.handles.size());
    return SAR_OK;
}

ULONG GetDevInfo(DEVHANDLE hDev, DEVINFO* info)
{
    State& s = Started();
    std::unique_lock<std::mutex> hold(s.lock);
    WaitWhileHandleHeld(s, hold, hDev);
    Device* d = DeviceOf(s, hDev);
    if (!d)
        return SAR_DEVICE_REMOVED;
    // Every field not set below stays zero.
    memset(info, 0, sizeof *info);
    info->Version = {1, 0};
    // The text fields as given, a full field without its NUL.
    memcpy(info->Manufacturer, d->manufacturer.data(),
           std::min(d->manufacturer.size(), sizeof info->Manufacturer));
    memcpy(info->Label, d->label.data(), std::min(d->label.size(), sizeof info->Label));
    memcpy(info->SerialNumber, d->serial.data(),
           std::min(d->serial.size(), sizeof info->SerialNumber));
    info->HWVersion = {d->hwMajor, d->hwMinor};
    return SAR_OK;
}

ULONG EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize)
{
    State& s = Started();
    std::unique_lock<std::mutex> hold(s.lock);
    WaitWhileHandleHeld(s, hold, hDev);
    Device* d = DeviceOf(s, hDev);
    if (!d)
        return SAR_INVALIDHANDLEERR;
    // A device with no application lists nothing: the buffer is a lone NUL.
    std::string list = d->application.empty() ? std::string() : d->application + '\0';
    list += '\0';
    return CopyList(list, szAppName, pulSize);
}

ULONG OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication)
{
    State& s = Started();
    std::unique_lock<std::mutex> hold(s.lock);
    WaitWhileHandleHeld(s, hold, hDev);
    Device* d = DeviceOf(s, hDev);
    if (!d)
        return SAR_INVALIDHANDLEERR;
    // Only the one application name the device was given opens.
    if (!szAppName || d->application.empty() || d->application != szAppName)
        return SAR_APPLICATION_NOT_EXISTS;
    *phApplication = hDev;  // as in the library: the device handle
    return SAR_OK;
}

ULONG GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                 ULONG* pulRemainRetryCount, BOOL* pbDefaultPin)
{
    State& s = Started();
    std::unique_lock<std::mutex> hold(s.lock);
    WaitWhileHandleHeld(s, hold, hApplication);
    Device* d = DeviceOf(s, hApplication);
    if (!d)
        return SAR_INVALIDHANDLEERR;
    if (ulPINType != USER_TYPE)
        return SAR_USER_TYPE_INVALID;
    *pulMaxRetryCount = 10;
    *pulRemainRetryCount = d->triesLeft;
    *pbDefaultPin = d->defaultPin;
    return SAR_OK;
}

ULONG ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen)
{
    State& s = Started();
    std::lock_guard<std::mutex> hold(s.lock);
    // A container's own certificates; without an open container the ones set for all.
    const Container* c = ContainerOf(s, hContainer);
    // A nonzero bSignFlag picks index 1 in either set.
    const std::vector<uint8_t>& cert = c ? c->certs[bSignFlag ? 1 : 0] : s.certs[bSignFlag ? 1 : 0];
    if (cert.empty())
        return SAR_CERTNOTFOUNTERR;
    if (!pbCert) {
        *pulCertLen = static_cast<ULONG>(cert.size());
        return SAR_OK;
    }
    if (*pulCertLen < cert.size()) {
        *pulCertLen = static_cast<ULONG>(cert.size());
        return SAR_BUFFER_TOO_SMALL;
    }
    memcpy(pbCert, cert.data(), cert.size());
    *pulCertLen = static_cast<ULONG>(cert.size());
    return SAR_OK;
}

ULONG SetLabel(DEVHANDLE hDev, LPSTR szLabel)
{
    State& s = Started();
    std::unique_lock<std::mutex> hold(s.lock);
    // Waits on the global hold flag, not on heldDevice, unlike the enumeration calls.
    WaitWhileHeld(s, hold);
    // Counted before the handle check, so rejected calls count too.
    ++s.stats.labelCalls;
    Device* d = DeviceOf(s, hDev);
    if (!d)
        return SAR_INVALIDHANDLEERR;
    // A label longer than 32 characters is refused and nothing is recorded.
    if (!szLabel || strlen(szLabel) > 32)
        return SAR_INVALIDPARAMERR;
    s.received["label"] = szLabel;
    d->label = szLabel;
    return SAR_OK;
}

// Checks a PIN as a token does: a locked PIN stays locked, a wrong one costs a try.
ULONG CheckPin(State& s, Device* d, const char* pin, ULONG* retries)
{
    ++s.stats.pinCalls;
    if (s.pinResultSet) {
        s.pinResultSet = false;
        *retries = d->triesLeft;
        return s.pinResult;
    }
    // A locked PIN answers locked even for the right PIN and leaves the count at 0.
    if (d->triesLeft == 0) {
        *retries = 0;
        return SAR_PIN_LOCKED;
    }
    if (d->pin == pin) {
        // A correct PIN restores the full count.
        d->triesLeft = kMaxTries;
        *retries = d->triesLeft;
        return SAR_OK;
    }
    // With 3 tries a wrong PIN leaves 2 and answers incorrect; with 1 it leaves 0 and answers
    // locked, or incorrect under "lasttry incorrect".
    --d->triesLeft;
    *retries = d->triesLeft;
    // wrongcount changes only the reported count, and only while tries remain; the stored count
    // still drops.
    if (d->triesLeft && s.wrongCountSet)
        *retries = s.wrongCount;
    return d->triesLeft || s.lastTryIncorrect ? SAR_PIN_INCORRECT : SAR_PIN_LOCKED;
}

ULONG VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount)
{
    State& s = Started();
    std::unique_lock<std::mutex> hold(s.lock);
    WaitWhileHeld(s, hold);
    Device* d = DeviceOf(s, hApplication);
    if (!d)
        return SAR_INVALIDHANDLEERR;
    if (ulPINType != USER_TYPE || !szPIN || !pulRetryCount)
        return SAR_INVALIDPARAMERR;
    // Recorded before the check, so a test can read back a wrong PIN too.
    s.received["verify"] = szPIN;
    return CheckPin(s, d, szPIN, pulRetryCount);
}

ULONG ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                ULONG* pulRetryCount)
{
    State& s = Started();
    std::unique_lock<std::mutex> hold(s.lock);
    WaitWhileHeld(s, hold);
    Device* d = DeviceOf(s, hApplication);
    if (!d)
        return SAR_INVALIDHANDLEERR;
    if (ulPINType != USER_TYPE || !szOldPin || !szNewPin || !pulRetryCount)
        return SAR_INVALIDPARAMERR;
    s.received["old"] = szOldPin;
    s.received["new"] = szNewPin;
    // The old PIN goes through the same counting, so a wrong old PIN costs a try and leaves the
    // PIN unchanged.
    const ULONG rv = CheckPin(s, d, szOldPin, pulRetryCount);
    if (rv == SAR_OK) {
        d->pin = szNewPin;
        d->defaultPin = FALSE;
        s.received["changed"] = szNewPin;
    }
    return rv;
}

ULONG EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize)
{
    State& s = Started();
    std::unique_lock<std::mutex> hold(s.lock);
    WaitWhileHandleHeld(s, hold, hApplication);
    // Containers are not kept per device: every open application lists the same set.
    if (!DeviceOf(s, hApplication))
        return SAR_INVALIDHANDLEERR;
    std::string list;
    for (const Container& c : s.containers)
        list += c.name + '\0';
    list += '\0';
    return CopyList(list, szContainerName, pulSize);
}

ULONG OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)
{
    State& s = Started();
    // Neither hold nor heldDevice is checked here, unlike EnumContainer.
    std::lock_guard<std::mutex> hold(s.lock);
    if (!DeviceOf(s, hApplication))
        return SAR_INVALIDHANDLEERR;
    if (!szContainerName || !phContainer)
        return SAR_INVALIDPARAMERR;
    s.received["open"] = szContainerName;
    Container* c = FindContainer(s, szContainerName);
    // An unknown name and a failopen container give the same SAR_FAIL.
    if (!c || c->failOpen)
        return SAR_FAIL;
    // Each open gets a fresh handle, even for a container already open.
    HCONTAINER h = reinterpret_cast<HCONTAINER>(s.nextContainer++);
    s.containerHandles[h] = c->name;
    *phContainer = h;
    return SAR_OK;
}

ULONG GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType)
{
    State& s = Started();
    std::lock_guard<std::mutex> hold(s.lock);
    const Container* c = ContainerOf(s, hContainer);
    if (!c)
        return SAR_INVALIDHANDLEERR;
    *pulContainerType = c->type;
    return SAR_OK;
}

ULONG ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen)
{
    State& s = Started();
    std::lock_guard<std::mutex> hold(s.lock);
    const Container* c = ContainerOf(s, hContainer);
    if (!c)
        return SAR_INVALIDHANDLEERR;
    const ULONG bits = c->bits[bSignFlag ? 1 : 0];
    // A key exists only for a nonzero bit length and type 1 or 2; type 1 gets an RSA blob, type 2
    // an ECC one.
    if (!bits || (c->type != 1 && c->type != 2))
        return SAR_KEYNOTFOUNTERR;
    const ULONG size = c->type == 1 ? sizeof(RSAPUBLICKEYBLOB) : sizeof(ECCPUBLICKEYBLOB);
    // No buffer is a size query answered SAR_OK; a short buffer gets the size and
    // SAR_BUFFER_TOO_SMALL.
    if (!pbBlob || *pulBlobLen < size) {
        *pulBlobLen = size;
        return pbBlob ? SAR_BUFFER_TOO_SMALL : SAR_OK;
    }
    // The blob carries only the bit length, plus the algorithm for RSA; the key material stays
    // zero.
    memset(pbBlob, 0, size);
    if (c->type == 1) {
        RSAPUBLICKEYBLOB blob{};
        blob.AlgID = SGD_RSA;
        blob.BitLen = bits;
        memcpy(pbBlob, &blob, size);
    } else {
        ECCPUBLICKEYBLOB blob{};
        blob.BitLen = bits;
        memcpy(pbBlob, &blob, size);
    }
    *pulBlobLen = size;
    return SAR_OK;
}

ULONG DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName)
{
    State& s = Started();
    std::unique_lock<std::mutex> hold(s.lock);
    WaitWhileHandleHeld(s, hold, hApplication);
    // Counted before the handle check, so rejected deletes count too.
    ++s.stats.deletes;
    if (!DeviceOf(s, hApplication))
        return SAR_INVALIDHANDLEERR;
    if (!szContainerName)
        return SAR_INVALIDPARAMERR;
    s.received["delete"] = szContainerName;
    // Told to another process too (the real program under X).
    if (const char* log = getenv("FAKE_SKF_LOG")) {
        if (FILE* f = fopen(log, "a")) {
            fprintf(f, "delete %s\n", szContainerName);
            fclose(f);
        }
    }
    // Open handles to the deleted container stay mapped, but ContainerOf finds nothing for them
    // afterwards.
    for (auto it = s.containers.begin(); it != s.containers.end(); ++it) {
        if (it->name == szContainerName) {
            s.containers.erase(it);
            return SAR_OK;
        }
    }
    // An unknown name is still recorded and logged before it fails.
    return SAR_FAIL;
}

}  // namespace fake

namespace {

// Whether this call is the one "lose" or "refuse" picked: true with the
// answer it gives. Waits and cancels belong to the monitor, not to the
// operation under test: they do not count.
bool Faulted(const char* name, bool* runs, ULONG* code)
{
    if (!strcmp(name, "WaitForDevEvent") || !strcmp(name, "CancelWaitForDevEvent"))
        return false;
    State& s = Started();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.faultCountdown == 0)
        return false;
    // "lose 3" sets the countdown to 3: the first counted call leaves 2, the second 1, and the
    // third reaches 0 and is the one faulted.
    if (--s.faultCountdown != 0)
        return false;
    // Setting 1 makes the next call reach 0 again, so "loseall" faults each counted call from the
    // picked one on.
    if (s.faultSticky)
        s.faultCountdown = 1;
    ++s.stats.faults;
    *runs = s.faultRuns;
    *code = s.faultCode;
    return true;
}

}  // namespace

// Each exported SKF_ name asks Faulted first, then either forwards to fake::name or returns the
// armed code, running the call first when runs is set.
#define FAKE_SKF_EXPORT(name, params, args)       \
    extern "C" FAKE_EXPORT ULONG SKF_##name params \
    {                                             \
        bool runs = false;                        \
        ULONG code = 0;                           \
        if (!Faulted(#name, &runs, &code))        \
            return fake::name args;               \
        if (runs)                                 \
            fake::name args;                      \
        return code;                              \
    }
ZR_SKF_FUNCTIONS(FAKE_SKF_EXPORT)
#undef FAKE_SKF_EXPORT

extern "C" FAKE_EXPORT void FakeSkf_Control(const char* line)
{
    // Commands ApplyNow knows take effect before this returns; any other line is queued on the
    // events pipe for the next wait to read.
    State& s = Started();
    std::lock_guard<std::mutex> hold(s.lock);
    const std::string l(line);
    if (ApplyNow(s, l))
        return;
    const std::string out = l + "\n";
    // A short write stops the process, so a test never goes on after a half-written command.
    if (write(s.events[1], out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        abort();
}

extern "C" FAKE_EXPORT void FakeSkf_GetStats(FakeSkfStats* stats)
{
    State& s = Started();
    std::lock_guard<std::mutex> hold(s.lock);
    *stats = s.stats;
}

extern "C" FAKE_EXPORT void FakeSkf_Reset(void)
{
    State& s = Started();
    std::lock_guard<std::mutex> hold(s.lock);
    s.devices.clear();
    s.handles.clear();
    // The waiting count is kept because waits still blocked lower it when they leave; zeroing it
    // would make that count wrap.
    const uint32_t waiting = s.stats.waiting;
    s.stats = FakeSkfStats{};
    s.stats.waiting = waiting;
    s.pending.clear();
    s.failAll = 0;
    s.certs[0].clear();
    s.certs[1].clear();
    s.containers.clear();
    s.containerHandles.clear();
    s.pinResultSet = false;
    s.wrongCountSet = false;
    s.lastTryIncorrect = false;
    s.faultCountdown = 0;
    // Clearing both holds and notifying lets every blocked call go on.
    s.hold = false;
    s.heldDevice.clear();
    s.released.notify_all();
    s.released.notify_all();
    s.received.clear();
    // Unread commands go too.
    char buf[256];
    // The read end is non-blocking, so the loop ends once the pipe is empty; waits in progress
    // stay listed and go on waiting.
    while (read(s.events[0], buf, sizeof buf) > 0) {
    }
}

extern "C" FAKE_EXPORT void FakeSkf_SetCertificate(int sign, const uint8_t* der, uint32_t length)
{
    State& s = Started();
    std::lock_guard<std::mutex> hold(s.lock);
    // A zero length leaves the certificate empty, which ExportCertificate answers as not found.
    s.certs[sign ? 1 : 0].assign(der, der + length);
}

extern "C" FAKE_EXPORT void FakeSkf_SetContainerCertificate(const char* container, int sign,
                                                            const uint8_t* der, uint32_t length)
{
    State& s = Started();
    std::lock_guard<std::mutex> hold(s.lock);
    // An unknown container name is ignored.
    if (Container* c = FindContainer(s, container))
        c->certs[sign ? 1 : 0].assign(der, der + length);
}

extern "C" FAKE_EXPORT int FakeSkf_Received(const char* what, char* out, uint32_t size)
{
    State& s = Started();
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.received.find(what);
    if (it == s.received.end())
        return -1;
    // Copies at most size bytes with no NUL added and returns the full length, so a return above
    // size marks a cut value; -1 means the key was never recorded.
    const size_t n = std::min<size_t>(it->second.size(), size);
    memcpy(out, it->second.data(), n);
    return static_cast<int>(it->second.size());
}
