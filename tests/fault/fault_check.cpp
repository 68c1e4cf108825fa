// The checker of the fault test, run as a fresh process after every round:
// it replays the journals of the round's clients into what each object may
// be, given what the clients were told, and compares that with what the
// library shows on the token through PKCS#11 and SKF. Then it checks that the
// token is still usable: login, search, create, change, destroy.
//
//   fault_check --lib LIBRARY --dir ROUND_DIR --baseline FILE          the
//       objects of the fresh token (none of the test's) into FILE
//   fault_check --lib LIBRARY --dir ROUND_DIR --baseline FILE --view NAME
//               [--probe]                                            the check
//
// The rules (what the store promises):
// - an answer CKR_OK is on the token, an error answer is not;
//   CKR_DEVICE_REMOVED and a call whose client was killed (an intent with no
//   answer) are in doubt: either outcome, never a mix;
// - SKF_CreateFile and SKF_WriteFile fold every engine error into one code,
//   so an SKF call answered with an error while the token was pulled is in
//   doubt too; other SKF errors are refusals;
// - a read that answered (a search, a value, a file) tells the truth;
// - data objects, EC certificates and SKF files are checked exactly;
// - RSA key pairs and RSA certificates fall under the enrolment policy: a
//   key generation or an RSA certificate import in another container may
//   remove them (the library removes superseded and uncertified credentials).
//   One of those that such a call could have reached may be missing; it may
//   never come back after a destroy answered CKR_OK, carry a wrong value, or
//   be there when its creation was refused. A removed object's handle is
//   handed out again only once a file's range of ids is used up, which a long
//   soak can reach: a client's read of one that may have been removed before
//   may then show another object, and a client's destroy of one may remove
//   the object that took its handle over, which counts as one more removal
//   under the policy (never of a data object, certificate or file).
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fault_common.h"
#include "zr_pkcs11_vendor.h"

using namespace fault;

namespace {

const uint64_t kNever = std::numeric_limits<uint64_t>::max();

struct Args {
    std::string lib, dir, baseline, view;
    bool makeBaseline = false;
    bool probe = false;
};

uint64_t g_t0 = 0;
// Failures by the time of what failed, printed in that order at the end, so
// that the first one printed is the earliest; the end state counts as last.
std::vector<std::pair<uint64_t, std::string>> g_failures;

void Fail(const std::string& text, uint64_t t = kNever) { g_failures.push_back({t, text}); }

std::string At(uint64_t t)
{
    if (t == kNever)
        return "never";
    char text[32];
    snprintf(text, sizeof text, "+%.3fs", t >= g_t0 ? (t - g_t0) / 1e9 : -((g_t0 - t) / 1e9));
    return text;
}

// ------------------------------------------------------------ the controller's events

struct Controller {
    std::vector<std::pair<uint64_t, uint64_t>> unplugged;  // [pulled, back)
    std::vector<std::pair<uint64_t, std::string>> events;
    // A moment by which each killed client was dead: the controller's next
    // line, written after it reaped the client.
    std::map<unsigned, uint64_t> dead;

    uint64_t Dead(unsigned client) const
    {
        auto it = dead.find(client);
        return it == dead.end() ? kNever : it->second;
    }
    bool Unplugged(uint64_t from, uint64_t to) const
    {
        for (const auto& u : unplugged)
            if (u.first <= to && from <= u.second)
                return true;
        return false;
    }
    // What the controller did last before t, for messages.
    std::string Before(uint64_t t) const
    {
        std::string last;
        for (const auto& e : events)
            if (e.first <= t)
                last = e.second + " at " + At(e.first);
        return last;
    }
};

Controller ReadController(const std::string& path)
{
    Controller c;
    uint64_t pulled = 0;
    bool out = false;
    std::vector<unsigned> killed;
    for (const auto& f : ReadJournal(path)) {
        if (f.size() < 2)
            continue;
        uint64_t t = strtoull(f[1].c_str(), nullptr, 10);
        for (unsigned id : killed)
            c.dead[id] = t;
        killed.clear();
        if (f[0] == "R") {
            g_t0 = t;
        } else if (f[0] == "U") {
            pulled = t;
            out = true;
            c.events.push_back({t, "unplug"});
        } else if (f[0] == "P") {
            if (out)
                c.unplugged.push_back({pulled, t});
            out = false;
            c.events.push_back({t, "plug"});
        } else if (f[0] == "F" && f.size() >= 4) {
            c.events.push_back({t, "fault " + f[2] + " x" + f[3]});
        } else if (f[0] == "K" && f.size() >= 3) {
            c.events.push_back({t, "SIGKILL client " + f[2]});
            killed.push_back(static_cast<unsigned>(strtoul(f[2].c_str(), nullptr, 10)));
        }
    }
    if (out)
        c.unplugged.push_back({pulled, kNever});
    return c;
}

// ------------------------------------------------------------ the journals

struct Event {
    unsigned client = 0;
    uint64_t t = 0;     // intent, or the time of a read
    uint64_t tEnd = 0;  // answer; for a call the client died in, when it was dead (or kNever)
    bool read = false;  // a read's result rather than a call
    std::string
        verb;  // create set destroy keygen fcreate fwrite fdelete; reads: absent value count
    bool answered = false;
    unsigned long rv = 0;
    Bytes value;            // what the call writes, or what the read found
    bool anyValue = false;  // a key pair whose modulus the client never learnt
    size_t offset = 0;
    unsigned count = 0;
};

struct Object {
    std::string cls, name;
    std::string detail;  // "private", "ec", "rsa"
    bool enrolment = false;
    uint64_t created = kNever;  // intent of the creating call
    std::vector<Event> events;

    std::string What() const
    {
        if (cls == "data")
            return "data object " + name + (detail == "prv" ? " (private)" : " (public)");
        if (cls == "cert")
            return (detail == "rsa" ? "RSA certificate " : "EC certificate ") + name;
        if (cls == "pub")
            return "public key " + name;
        if (cls == "prv")
            return "private key " + name;
        return "SKF file " + name;
    }
};

// A call of the enrolment policy: it may remove credentials of other
// containers (of all when container is empty).
struct Enrolment {
    std::string container;
    uint64_t t, tEnd;
};

struct Model {
    std::map<std::string, Object> objects;  // by "cls name"
    std::vector<Enrolment> enrolments;
    unsigned calls = 0, ok = 0, errors = 0, removed = 0, inFlight = 0, reads = 0;
};

Object& Obj(Model& m, const std::string& cls, const std::string& name)
{
    Object& o = m.objects[cls + " " + name];
    o.cls = cls;
    o.name = name;
    return o;
}

void LoadJournal(const std::string& path, unsigned client, uint64_t dead, Model& m)
{
    struct Pending {
        std::vector<std::string> f;
        uint64_t t;
    };
    std::map<std::string, Pending> pending;
    auto record = [&](const Pending& p, bool answered, uint64_t tEnd, unsigned long rv,
                      const std::string& extra) {
        const std::vector<std::string>& f = p.f;  // I t op verb cls name args...
        Event e;
        e.client = client;
        e.t = p.t;
        e.tEnd = answered ? tEnd : dead;
        e.verb = f[3];
        e.answered = answered;
        e.rv = rv;
        ++m.calls;
        if (!answered)
            ++m.inFlight;
        else if (rv == 0)
            ++m.ok;
        else if (rv == CKR_DEVICE_REMOVED || rv == SAR_DEVICE_REMOVED)
            ++m.removed;
        else
            ++m.errors;
        const std::string& cls = f[4];
        const std::string& name = f[5];
        if (e.verb == "keygen") {
            if (answered && rv == 0 && extra != "?")
                Unhex(extra, &e.value);
            else
                e.anyValue = true;
            m.enrolments.push_back({name, e.t, e.tEnd});
            for (const char* half : {"pub", "prv"}) {
                Object& o = Obj(m, half, name);
                o.enrolment = true;
                o.created = std::min(o.created, e.t);
                o.events.push_back(e);
            }
            return;
        }
        Object& o = Obj(m, cls, name);
        if (e.verb == "create") {
            o.detail = f.size() > 6 ? f[6] : "";
            if (f.size() > 7)
                Unhex(f[7], &e.value);
            o.created = std::min(o.created, e.t);
            if (cls == "cert" && o.detail == "rsa") {
                o.enrolment = true;
                m.enrolments.push_back({name, e.t, e.tEnd});
            }
        } else if (e.verb == "set") {
            if (f.size() > 6)
                Unhex(f[6], &e.value);
        } else if (e.verb == "fcreate") {
            e.value.assign(f.size() > 6 ? strtoul(f[6].c_str(), nullptr, 10) : 0, 0);
            o.created = std::min(o.created, e.t);
        } else if (e.verb == "fwrite") {
            e.offset = f.size() > 6 ? strtoul(f[6].c_str(), nullptr, 10) : 0;
            if (f.size() > 7)
                Unhex(f[7], &e.value);
        }
        o.events.push_back(e);
    };

    for (const auto& f : ReadJournal(path)) {
        if (f.size() < 3)
            continue;
        const uint64_t t = strtoull(f[1].c_str(), nullptr, 10);
        if (f[0] == "I" && f.size() >= 6) {
            pending[f[2]] = Pending{f, t};
        } else if (f[0] == "A" && f.size() >= 4) {
            auto it = pending.find(f[2]);
            if (it == pending.end())
                continue;
            record(it->second, true, t, strtoul(f[3].c_str(), nullptr, 16),
                   f.size() > 4 ? f[4] : "");
            pending.erase(it);
        } else if (f[0] == "O" && f.size() >= 5) {
            Event e;
            e.client = client;
            e.t = e.tEnd = t;
            e.read = true;
            e.verb = f[4];
            if (e.verb == "value" && f.size() > 5)
                Unhex(f[5], &e.value);
            if (e.verb == "count" && f.size() > 5)
                e.count = static_cast<unsigned>(strtoul(f[5].c_str(), nullptr, 10));
            Obj(m, f[2], f[3]).events.push_back(e);
            ++m.reads;
        }
    }
    for (const auto& p : pending)
        record(p.second, false, kNever, 0, "");
}

// ------------------------------------------------------------ replay

// One thing an object may be now, and the answer that allowed it.
struct State {
    bool present = false;
    bool any = false;  // any value (a key whose modulus is unknown)
    Bytes value;
    std::string why;

    bool Same(const State& o) const
    {
        return present == o.present && any == o.any && (!present || any || value == o.value);
    }
    bool Allows(bool isPresent, const Bytes& v) const
    {
        return present == isPresent && (!present || any || value == v);
    }
    std::string Text() const
    {
        if (!present)
            return "absent";
        return any ? "present (any value)" : Brief(value);
    }
};

void Add(std::vector<State>& s, const State& st)
{
    for (const State& have : s)
        if (have.Same(st))
            return;
    s.push_back(st);
}

std::string Candidates(const std::vector<State>& s)
{
    std::string text;
    for (const State& st : s)
        text += (text.empty() ? "" : "; or ") + st.Text() + " (" + st.why + ")";
    return text.empty() ? "nothing" : text;
}

// Where a found value first differs from the nearest expected one.
std::string Difference(const std::vector<State>& s, const Bytes& found)
{
    for (const State& st : s) {
        if (!st.present || st.any || st.value.size() != found.size())
            continue;
        size_t at = 0;
        while (at < found.size() && found[at] == st.value[at])
            ++at;
        size_t last = found.size();
        while (last > at && found[last - 1] == st.value[last - 1])
            --last;
        char text[96];
        snprintf(text, sizeof text, "; against %s it differs in bytes %zu to %zu",
                 st.Text().c_str(), at, last - 1);
        return text;
    }
    return "";
}

// The name of an answer in the interface the object was reached through.
std::string AnswerName(const Object& o, unsigned long rv)
{
    return o.cls == "file" && rv == 0 ? "SAR_OK" : RvName(rv);
}

enum Outcome { kDone, kRefused, kInDoubt };

struct Replay {
    const Model& model;
    const Controller& ctl;
    mutable unsigned inDoubt = 0;  // reads that may have shown another object

    Outcome Classify(const Object& o, const Event& e, std::string* why) const
    {
        const std::string rv = AnswerName(o, e.rv);
        const std::string who = " by client " + std::to_string(e.client);
        if (!e.answered) {
            *why = e.verb + " in flight at " + At(e.t) + who + " (killed)";
            return kInDoubt;
        }
        *why = e.verb + " answered " + rv + " at " + At(e.tEnd) + who;
        if (e.rv == 0)
            return kDone;
        if (e.rv == CKR_DEVICE_REMOVED || e.rv == SAR_DEVICE_REMOVED) {
            *why += " (in doubt)";
            return kInDoubt;
        }
        if (o.cls == "file" && ctl.Unplugged(e.t, e.tEnd)) {
            *why += " while the token was pulled (in doubt)";
            return kInDoubt;
        }
        return kRefused;
    }

    // Whether a call of the enrolment policy in another container, started
    // before t, may have run after the object was created.
    bool Superseded(const Object& o, uint64_t t) const
    {
        if (!o.enrolment)
            return false;
        for (const Enrolment& e : model.enrolments)
            if (e.container != o.name && e.t < t && e.tEnd > o.created)
                return true;
        return false;
    }

    std::string History(const Object& o) const
    {
        std::string text;
        size_t from = o.events.size() > 14 ? o.events.size() - 14 : 0;
        if (from > 0)
            text += "    ... " + std::to_string(from) + " earlier events\n";
        for (size_t i = from; i < o.events.size(); ++i) {
            const Event& e = o.events[i];
            std::string line = "    " + At(e.t) + " client " + std::to_string(e.client) + ": ";
            if (e.read) {
                line += "read: " + (e.verb == "value" ? Brief(e.value) : e.verb);
                if (e.verb == "count")
                    line += " " + std::to_string(e.count);
            } else {
                line += e.verb;
                if (e.verb == "fwrite")
                    line += " at " + std::to_string(e.offset);
                if (!e.value.empty())
                    line += " " + Brief(e.value);
                line +=
                    e.answered ? " -> " + AnswerName(o, e.rv) + " at " + At(e.tEnd) : " -> killed";
                std::string ctlEvent = ctl.Before(e.answered ? e.tEnd : e.t);
                if (!ctlEvent.empty())
                    line += "   [last controller step: " + ctlEvent + "]";
            }
            text += line + "\n";
        }
        return text;
    }

    // The states the answers allow at the end; failures of reads on the way.
    std::vector<State> Run(Object& o) const
    {
        std::stable_sort(o.events.begin(), o.events.end(),
                         [](const Event& a, const Event& b) { return a.t < b.t; });
        std::vector<State> s = {State{false, false, {}, "never created"}};
        for (const Event& e : o.events) {
            if (e.read) {
                Read(o, e, s);
                continue;
            }
            std::string why;
            Outcome out = Classify(o, e, &why);
            std::vector<State> next;
            if (e.verb == "create" || e.verb == "fcreate" || e.verb == "keygen") {
                // The modulus is read through the new key's handle after the
                // answer: if the policy removed the key by then, it may be
                // another key's.
                State made{true, e.anyValue || (e.verb == "keygen" && Superseded(o, e.tEnd)),
                           e.value, why};
                if (out == kDone)
                    next = {made};
                else {
                    next = s;
                    if (out == kInDoubt)
                        Add(next, made);
                }
            } else if (e.verb == "set" || e.verb == "fwrite") {
                next = out == kDone ? std::vector<State>() : s;
                bool any = false;
                for (const State& st : s) {
                    if (!st.present)
                        continue;
                    State changed = st;
                    changed.why = why;
                    if (e.verb == "set") {
                        changed.value = e.value;
                    } else {
                        if (st.any || e.offset + e.value.size() > st.value.size())
                            continue;
                        std::copy(e.value.begin(), e.value.end(), changed.value.begin() + e.offset);
                    }
                    any = true;
                    if (out != kRefused)
                        Add(next, changed);
                }
                if (out == kDone && !any) {
                    Fail(o.What() + ": " + why + ", but the answers before allow only: " +
                             Candidates(s) + "\n" + History(o),
                         e.t);
                    next = s;
                }
            } else if (e.verb == "destroy" || e.verb == "fdelete") {
                State gone{false, false, {}, why};
                if (out == kDone)
                    next = {gone};
                else {
                    next = s;
                    if (out == kInDoubt)
                        Add(next, gone);
                }
                // "No such file" is an answer by what is on the token.
                if (e.verb == "fdelete" && e.rv == SAR_FILE_NOT_EXIST) {
                    Event absent = e;
                    absent.read = true;
                    absent.verb = "absent";
                    Read(o, absent, next);
                }
            } else {
                next = s;
            }
            s = next;
        }
        return s;
    }

    void Read(const Object& o, const Event& e, std::vector<State>& s) const
    {
        const std::string who =
            "client " + std::to_string(e.client) + " read " + o.What() + " at " + At(e.t);
        if (e.verb == "count") {
            Fail(who + ": " + std::to_string(e.count) + " objects carry its name\n" + History(o),
                 e.t);
            return;
        }
        const bool present = e.verb == "value";
        std::vector<State> kept;
        for (const State& st : s)
            if (st.Allows(present, e.value))
                kept.push_back(st);
        if (kept.empty() && Superseded(o, e.t)) {
            // Removed by the policy before the read: the search finds nothing,
            // or the handle it gave shows whatever took it over since.
            State gone{false, false, {}, "removed by the enrolment policy"};
            if (present) {
                Add(s, gone);
                ++inDoubt;
                return;
            }
            kept.push_back(gone);
        }
        if (kept.empty()) {
            Fail(who + ": found " + (present ? Brief(e.value) : std::string("nothing")) +
                     "; the answers allow only: " + Candidates(s) +
                     (present ? Difference(s, e.value) : "") + "\n" + History(o),
                 e.t);
            kept.push_back(State{present, false, e.value, "as read"});
        }
        // What was read is what the object is now.
        s.clear();
        State now = kept.front();
        if (present) {
            now.any = false;
            now.value = e.value;
        }
        now.why += ", read at " + At(e.t);
        s.push_back(now);
    }
};

// ------------------------------------------------------------ the token

struct Found {
    std::string cls, name;
    Bytes value;
    bool priv = false;
};

struct TokenView {
    std::vector<Found> ours;
    std::vector<std::string> foreign;  // descriptions of objects not of the test
};

class Token {
public:
    bool Open(const std::string& lib, std::string* error);
    bool List(TokenView* view, std::string* error);
    bool ListFiles(const std::string& lib, std::map<std::string, Bytes>* files, std::string* error);
    bool Probe(std::string* error);
    bool ProbeFiles(std::string* error);

private:
    CK_RV Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, Bytes* out)
    {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        CK_RV rv = m_p->C_GetAttributeValue(m_s, h, &a, 1);
        if (rv != CKR_OK)
            return rv;
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return CKR_ATTRIBUTE_TYPE_INVALID;
        out->assign(a.ulValueLen, 0);
        a.pValue = out->data();
        return m_p->C_GetAttributeValue(m_s, h, &a, 1);
    }
    CK_RV Find(const CK_ATTRIBUTE* tmpl, CK_ULONG n, std::vector<CK_OBJECT_HANDLE>* out)
    {
        out->clear();
        CK_RV rv = m_p->C_FindObjectsInit(m_s, const_cast<CK_ATTRIBUTE*>(tmpl), n);
        if (rv != CKR_OK)
            return rv;
        CK_OBJECT_HANDLE h[64];
        CK_ULONG got = 0;
        while ((rv = m_p->C_FindObjects(m_s, h, 64, &got)) == CKR_OK && got > 0)
            out->insert(out->end(), h, h + got);
        CK_RV end = m_p->C_FindObjectsFinal(m_s);
        return rv != CKR_OK ? rv : end;
    }

    CK_FUNCTION_LIST_PTR m_p = nullptr;
    CK_SESSION_HANDLE m_s = CK_INVALID_HANDLE;
    Skf m_skf;
    DEVHANDLE m_dev = nullptr;
    HAPPLICATION m_app = nullptr;
};

bool Token::Open(const std::string& lib, std::string* error)
{
    m_p = LoadP11(lib, error);
    if (m_p == nullptr)
        return false;
    CK_RV rv = m_p->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        *error = "C_Initialize answered " + RvName(rv);
        return false;
    }
    // The token was plugged again just before: the library may take a moment.
    std::vector<CK_SLOT_ID> slots;
    for (int i = 0; i < 200; ++i) {
        CK_ULONG n = 0;
        rv = m_p->C_GetSlotList(CK_TRUE, nullptr, &n);
        if (rv == CKR_OK && n > 0) {
            slots.resize(n);
            rv = m_p->C_GetSlotList(CK_TRUE, slots.data(), &n);
            slots.resize(rv == CKR_OK ? n : 0);
        }
        if (!slots.empty())
            break;
        SleepMs(100);
    }
    if (slots.empty()) {
        *error = "no slot with a token in 20 s, C_GetSlotList answered " + RvName(rv);
        return false;
    }
    rv = m_p->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_s);
    if (rv != CKR_OK) {
        *error = "C_OpenSession answered " + RvName(rv);
        return false;
    }
    std::string pin = kUserPin;
    // No fault is armed and the token is plugged: the right PIN must pass.
    rv = m_p->C_Login(m_s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), pin.size());
    if (rv != CKR_OK) {
        *error = "C_Login with the right PIN answered " + RvName(rv);
        return false;
    }
    return true;
}

bool StartsWith(const Bytes& b, const char* prefix)
{
    size_t n = strlen(prefix);
    return b.size() >= n && memcmp(b.data(), prefix, n) == 0;
}

bool Token::List(TokenView* view, std::string* error)
{
    std::vector<CK_OBJECT_HANDLE> all;
    CK_RV rv = Find(nullptr, 0, &all);
    if (rv != CKR_OK) {
        *error = "the search of all objects answered " + RvName(rv);
        return false;
    }
    for (CK_OBJECT_HANDLE h : all) {
        Bytes clsBytes, label, app, value, priv;
        rv = Attr(h, CKA_CLASS, &clsBytes);
        if (rv != CKR_OK || clsBytes.size() != sizeof(CK_OBJECT_CLASS)) {
            *error = "object 0x" + Hex(reinterpret_cast<const unsigned char*>(&h), sizeof h) +
                     ": CKA_CLASS answered " + RvName(rv);
            return false;
        }
        CK_OBJECT_CLASS cls;
        memcpy(&cls, clsBytes.data(), sizeof cls);
        Attr(h, CKA_LABEL, &label);
        Attr(h, CKA_PRIVATE, &priv);
        Found f;
        f.name.assign(label.begin(), label.end());
        f.priv = !priv.empty() && priv[0] != 0;
        const bool ours = StartsWith(label, kNamePrefix);
        CK_ATTRIBUTE_TYPE valueType = CKA_VALUE;
        if (cls == CKO_DATA) {
            Attr(h, CKA_APPLICATION, &app);
            if (ours) {
                f.cls = "data";
            } else if (StartsWith(app, kNamePrefix)) {
                f.cls = "file";
                f.name.assign(app.begin(), app.end());
            }
        } else if (cls == CKO_CERTIFICATE && ours) {
            f.cls = "cert";
        } else if ((cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) && ours) {
            f.cls = cls == CKO_PUBLIC_KEY ? "pub" : "prv";
            valueType = CKA_MODULUS;
        } else if (cls == CKO_CONTAINER) {
            continue;  // the library's own bookkeeping of credentials
        }
        rv = Attr(h, valueType, &value);
        if (f.cls.empty()) {
            char text[64];
            snprintf(text, sizeof text, "class 0x%lx", static_cast<unsigned long>(cls));
            view->foreign.push_back(std::string(text) + " label '" + Hex(label) +
                                    "' application '" + Hex(app) + "' value " +
                                    (rv == CKR_OK ? Brief(value) : RvName(rv)));
            continue;
        }
        if (rv != CKR_OK) {
            *error = "reading the value of " + f.cls + " " + f.name + " answered " + RvName(rv);
            return false;
        }
        f.value = value;
        view->ours.push_back(f);
    }
    return true;
}

bool Token::ListFiles(const std::string& lib, std::map<std::string, Bytes>* files,
                      std::string* error)
{
    if (!LoadSkf(lib, &m_skf, error))
        return false;
    ULONG size = 0;
    ULONG rv = m_skf.EnumDev(TRUE, nullptr, &size);
    std::vector<char> list(size + 1, 0);
    if (rv == SAR_OK)
        rv = m_skf.EnumDev(TRUE, list.data(), &size);
    std::vector<std::string> devices = SplitList(list);
    if (rv != SAR_OK || devices.empty()) {
        *error = "SKF_EnumDev answered " + RvName(rv) + " with " + std::to_string(devices.size()) +
                 " devices";
        return false;
    }
    std::string pin = kUserPin;
    ULONG left = 0;
    if ((rv = m_skf.ConnectDev(&devices[0][0], &m_dev)) != SAR_OK ||
        (rv = m_skf.OpenApplication(m_dev, const_cast<char*>(kSkfApplication), &m_app)) != SAR_OK ||
        (rv = m_skf.VerifyPIN(m_app, USER_TYPE, &pin[0], &left)) != SAR_OK) {
        *error = "SKF connect, open application and verify PIN: " + RvName(rv);
        return false;
    }
    size = 0;
    rv = m_skf.EnumFiles(m_app, nullptr, &size);
    list.assign(size + 1, 0);
    if (rv == SAR_OK)
        rv = m_skf.EnumFiles(m_app, list.data(), &size);
    if (rv != SAR_OK) {
        *error = "SKF_EnumFiles answered " + RvName(rv);
        return false;
    }
    for (std::string name : SplitList(list)) {
        if (name.compare(0, strlen(kNamePrefix), kNamePrefix) != 0)
            continue;
        FILEATTRIBUTE info;
        rv = m_skf.GetFileInfo(m_app, &name[0], &info);
        Bytes data;
        if (rv == SAR_OK) {
            data.resize(info.FileSize);
            ULONG got = info.FileSize;
            rv = m_skf.ReadFile(m_app, &name[0], 0, info.FileSize, data.data(), &got);
            data.resize(std::min<ULONG>(got, info.FileSize));
        }
        if (rv != SAR_OK) {
            *error = "reading the listed file " + name + " answered " + RvName(rv);
            return false;
        }
        (*files)[name] = data;
    }
    return true;
}

// A data object made, found, changed, read back and destroyed.
bool Token::Probe(std::string* error)
{
    std::string label = "flt-probe";
    Bytes first(48, 0x5A), second(200, 0xA5);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof cls},           {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},         {CKA_LABEL, &label[0], label.size()},
        {CKA_VALUE, first.data(), first.size()},
    };
    CK_OBJECT_HANDLE h = 0;
    CK_RV rv = m_p->C_CreateObject(m_s, tmpl, 5, &h);
    if (rv != CKR_OK) {
        *error = "C_CreateObject of a private data object answered " + RvName(rv);
        return false;
    }
    std::vector<CK_OBJECT_HANDLE> found;
    rv = Find(tmpl, 4, &found);
    if (rv != CKR_OK || found.size() != 1) {
        *error = "the new data object was found " + std::to_string(found.size()) + " times (" +
                 RvName(rv) + ")";
        return false;
    }
    CK_ATTRIBUTE change = {CKA_VALUE, second.data(), second.size()};
    Bytes back;
    if ((rv = m_p->C_SetAttributeValue(m_s, found[0], &change, 1)) != CKR_OK ||
        (rv = Attr(found[0], CKA_VALUE, &back)) != CKR_OK || back != second) {
        *error = "changing the new data object: " + RvName(rv) + ", read back " + Brief(back);
        return false;
    }
    if ((rv = m_p->C_DestroyObject(m_s, found[0])) != CKR_OK) {
        *error = "C_DestroyObject answered " + RvName(rv);
        return false;
    }
    rv = Find(tmpl, 4, &found);
    if (rv != CKR_OK || !found.empty()) {
        *error = "the destroyed data object is still found (" + RvName(rv) + ")";
        return false;
    }
    return true;
}

bool Token::ProbeFiles(std::string* error)
{
    std::string name = "flt-probe-file";
    Bytes data(40, 0x3C), back(64, 0);
    ULONG got = static_cast<ULONG>(back.size());
    FILEATTRIBUTE info;
    ULONG rv;
    if ((rv = m_skf.CreateFile(m_app, &name[0], 64, SECURE_ANYONE_ACCOUNT,
                               SECURE_ANYONE_ACCOUNT)) != SAR_OK ||
        (rv = m_skf.WriteFile(m_app, &name[0], 10, data.data(), 40)) != SAR_OK ||
        (rv = m_skf.ReadFile(m_app, &name[0], 0, 64, back.data(), &got)) != SAR_OK || got != 64 ||
        !std::equal(data.begin(), data.end(), back.begin() + 10) ||
        (rv = m_skf.DeleteFile(m_app, &name[0])) != SAR_OK ||
        (rv = m_skf.GetFileInfo(m_app, &name[0], &info)) != SAR_FILE_NOT_EXIST) {
        *error = "SKF file create, write, read, delete: " + RvName(rv) + " (read " +
                 std::to_string(got) + " bytes)";
        return false;
    }
    return true;
}

// ------------------------------------------------------------ main

bool ParseArgs(int argc, char** argv, Args* a)
{
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        if (k == "--probe") {
            a->probe = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        std::string v = argv[++i];
        if (k == "--lib")
            a->lib = v;
        else if (k == "--dir")
            a->dir = v;
        else if (k == "--baseline")
            a->baseline = v;
        else if (k == "--view")
            a->view = v;
        else
            return false;
    }
    a->makeBaseline = a->view.empty();
    return !a->lib.empty() && !a->dir.empty() && !a->baseline.empty();
}

std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Args args;
    if (!ParseArgs(argc, argv, &args)) {
        fprintf(stderr,
                "usage: fault_check --lib LIB --dir ROUND_DIR --baseline FILE [--view NAME "
                "[--probe]]\n");
        return 2;
    }
    Token token;
    TokenView view;
    std::string error;
    const std::string where = args.makeBaseline ? "baseline" : args.view + " view";
    if (!token.Open(args.lib, &error) || !token.List(&view, &error)) {
        printf("FAIL (%s) the token is not usable: %s\n", where.c_str(), error.c_str());
        return 1;
    }
    if (args.makeBaseline) {
        std::ofstream out(args.baseline);
        for (const std::string& f : view.foreign)
            out << f << "\n";
        if (!view.ours.empty()) {
            printf("FAIL the fresh token already holds %zu objects of the test\n",
                   view.ours.size());
            return 1;
        }
        return out ? 0 : 1;
    }

    std::map<std::string, Bytes> files;
    if (!token.ListFiles(args.lib, &files, &error)) {
        printf("FAIL (%s) the token is not usable through SKF: %s\n", where.c_str(), error.c_str());
        return 1;
    }

    Controller ctl = ReadController(args.dir + "/controller.journal");
    Model model;
    if (DIR* d = opendir(args.dir.c_str())) {
        while (dirent* e = readdir(d)) {
            unsigned id = 0;
            char tail[16] = {0};
            if (sscanf(e->d_name, "c%u.%15s", &id, tail) == 2 && std::string(tail) == "journal")
                LoadJournal(args.dir + "/" + e->d_name, id, ctl.Dead(id), model);
        }
        closedir(d);
    }

    printf(
        "check (%s): replaying %u calls (%u CKR_OK, %u refused, %u device removed, %u in "
        "flight) and %u reads\n",
        where.c_str(), model.calls, model.ok, model.errors, model.removed, model.inFlight,
        model.reads);

    // The two roads to a file must agree.
    std::map<std::string, std::vector<const Found*>> found;
    for (const Found& f : view.ours)
        found[f.cls + " " + f.name].push_back(&f);
    for (const auto& file : files) {
        auto it = found.find("file " + file.first);
        if (it == found.end() || it->second.size() != 1 || it->second[0]->value != file.second)
            Fail("SKF file " + file.first + ": SKF reads " + Brief(file.second) +
                 ", PKCS#11 finds " +
                 (it == found.end()
                      ? std::string("no data object")
                      : std::to_string(it->second.size()) + " data objects" +
                            (it->second.size() == 1 ? " of " + Brief(it->second[0]->value)
                                                    : std::string())));
    }
    for (const auto& f : found)
        if (f.first.compare(0, 5, "file ") == 0 && !files.count(f.first.substr(5)))
            Fail("SKF file " + f.first.substr(5) + ": a data object holds it (" +
                 Brief(f.second[0]->value) + ") but SKF_EnumFiles does not list it");

    Replay replay{model, ctl};
    // A destroy through the handle of a key or certificate that the policy
    // may have removed before reaches whatever took that handle over: to the
    // others it is one more removal.
    std::vector<Enrolment> reused;
    for (const auto& entry : model.objects)
        for (const Event& e : entry.second.events) {
            std::string why;
            if (!e.read && e.verb == "destroy" && replay.Superseded(entry.second, e.t) &&
                replay.Classify(entry.second, e, &why) != kRefused)
                reused.push_back({"", e.t, e.tEnd});
        }
    model.enrolments.insert(model.enrolments.end(), reused.begin(), reused.end());
    unsigned exact = 0, superseded = 0;
    for (auto& entry : model.objects) {
        Object& o = entry.second;
        std::vector<State> allowed = replay.Run(o);
        auto it = found.find(entry.first);
        const std::vector<const Found*> none;
        const std::vector<const Found*>& here = it == found.end() ? none : it->second;
        if (here.size() > 1) {
            std::string values;
            for (const Found* f : here)
                values += " " + Brief(f->value) + ";";
            Fail(o.What() + ": " + std::to_string(here.size()) +
                 " objects carry its name:" + values + "\n" + replay.History(o));
            continue;
        }
        const bool present = !here.empty();
        const Bytes value = present ? here[0]->value : Bytes();
        bool allowedNow = false;
        for (const State& st : allowed)
            allowedNow = allowedNow || st.Allows(present, value);
        if (!allowedNow && !present && replay.Superseded(o, kNever)) {
            ++superseded;
            continue;
        }
        if (!allowedNow) {
            Fail(o.What() + ": on the token " + (present ? Brief(value) : std::string("nothing")) +
                 "; the answers allow only: " + Candidates(allowed) +
                 (present ? Difference(allowed, value) : "") + "\n" + replay.History(o));
            continue;
        }
        if (present && o.cls == "data" && here[0]->priv != (o.detail == "prv"))
            Fail(o.What() + ": on the token as a " + (here[0]->priv ? "private" : "public") +
                 " object");
        ++exact;
    }
    // The halves of a pair carry one modulus.
    for (const auto& f : found) {
        if (f.first.compare(0, 4, "pub ") != 0 || f.second.size() != 1)
            continue;
        auto prv = found.find("prv " + f.first.substr(4));
        if (prv != found.end() && prv->second.size() == 1 &&
            prv->second[0]->value != f.second[0]->value)
            Fail("key pair " + f.first.substr(4) + ": the public key's modulus " +
                 Brief(f.second[0]->value) + " is not the private key's " +
                 Brief(prv->second[0]->value));
    }
    for (const auto& f : found)
        if (!model.objects.count(f.first))
            Fail(f.first + ": on the token (" + Brief(f.second[0]->value) +
                 ") though no client ever made it");

    std::vector<std::string> baseline = ReadLines(args.baseline);
    std::multiset<std::string> before(baseline.begin(), baseline.end());
    for (const std::string& f : view.foreign) {
        auto it = before.find(f);
        if (it == before.end())
            Fail("an object the fresh token did not have and no client made: " + f);
        else
            before.erase(it);
    }
    for (const std::string& f : before)
        Fail("an object of the fresh token is gone: " + f);

    printf(
        "check (%s): %zu objects of the clients on the token, %zu of them files through SKF; "
        "%u objects as the answers allow, %u credentials gone under the enrolment policy "
        "(%u reads in doubt, %zu destroys counted as removals)\n",
        where.c_str(), view.ours.size(), files.size(), exact, superseded, replay.inDoubt,
        reused.size());

    if (args.probe) {
        if (!token.Probe(&error))
            Fail("(" + where + ") the token is not usable: " + error);
        else if (!token.ProbeFiles(&error))
            Fail("(" + where + ") the token is not usable through SKF: " + error);
        else
            printf(
                "check (%s): login, search, create, change and destroy work (PKCS#11 and "
                "SKF)\n",
                where.c_str());
    }
    std::stable_sort(g_failures.begin(), g_failures.end(),
                     [](const std::pair<uint64_t, std::string>& a,
                        const std::pair<uint64_t, std::string>& b) { return a.first < b.first; });
    for (const auto& f : g_failures)
        printf("FAIL %s\n", f.second.c_str());
    if (!g_failures.empty())
        printf("check (%s): %zu failures\n", where.c_str(), g_failures.size());
    return g_failures.empty() ? 0 : 1;
}
