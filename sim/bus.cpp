#include "bus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <vector>

#include "simcrypto.h"
#include "zr_build_settings.h"

namespace tokensim {
namespace {

Bytes Reply(int32_t result, const Bytes& payload = Bytes())
{
    ByteWriter w;
    w.U32(static_cast<uint32_t>(result));
    w.Raw(payload);
    return std::move(w.Data());
}

Bytes TextReply(int32_t result, const std::string& text)
{
    ByteWriter w;
    w.Str(text);
    return Reply(result, w.Data());
}

std::string Upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

constexpr size_t kMaxStateFile = 16 * 1024 * 1024;

}  // namespace

bool WriteFileAtomically(const std::string& path, const Bytes& data)
{
    std::string tmp = path + ".tmp";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    bool ok = close(fd) == 0 && done == data.size();
    if (ok)
        ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}

bool ReadPrivateFile(const std::string& path, Bytes* data)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              (st.st_mode & 077) == 0 && static_cast<size_t>(st.st_size) <= kMaxStateFile;
    if (ok) {
        data->assign(static_cast<size_t>(st.st_size), 0);
        size_t done = 0;
        while (ok && done < data->size()) {
            ssize_t n = read(fd, data->data() + done, data->size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            if (ok)
                done += static_cast<size_t>(n);
        }
    }
    close(fd);
    return ok;
}

Bus::Bus(std::string stateDir, BusFile* bus) : stateDir_(std::move(stateDir)), bus_(bus) {}

Bus::~Bus() = default;

std::string Bus::TokenPath(const std::string& id) const { return stateDir_ + "/" + id + ".token"; }

void Bus::BumpGenerationLocked() { __atomic_add_fetch(&bus_->generation, 1, __ATOMIC_RELEASE); }

void Bus::SaveTokenLocked(Device& d)
{
    std::string id = ToHex(d.token->Serial());
    if (!WriteFileAtomically(TokenPath(id), SaveTokenState(*d.token))) {
        std::fprintf(stderr, "tokensimd: cannot save the state of token %s\n", id.c_str());
    }
    d.token->ClearDirty();
}

void Bus::SavePluggedListLocked()
{
    std::vector<std::pair<uint8_t, std::string>> order;
    for (const auto& p : plugged_)
        order.emplace_back(p.second->devnum, p.first);
    std::sort(order.begin(), order.end());
    std::string text;
    for (const auto& o : order)
        text += o.second + "\n";
    if (!WriteFileAtomically(stateDir_ + "/plugged", Bytes(text.begin(), text.end()))) {
        std::fprintf(stderr, "tokensimd: cannot save the list of plugged tokens\n");
    }
}

std::shared_ptr<Bus::Device> Bus::FindLocked(const std::string& id)
{
    auto it = plugged_.find(Upper(id));
    return it == plugged_.end() ? nullptr : it->second;
}

void Bus::SetDeviceNodes(const std::string& devfs, unsigned mode)
{
    std::lock_guard<std::mutex> lock(mu_);
    devfs_ = devfs;
    nodeMode_ = mode;
    // Open to all, whatever the umask, as /dev/bus/usb is: the nodes' modes
    // say who may use a token.
    for (const std::string& dir : {devfs, devfs + "/001"})
        if (mkdir(dir.c_str(), 0755) == 0)
            chmod(dir.c_str(), 0755);
}

std::shared_ptr<Bus::Device> Bus::PlugLocked(std::unique_ptr<Token> token, std::string* error)
{
    // Device numbers grow as on a real bus, so a token plugged again gets a
    // new link name.
    uint8_t devnum = 0;
    for (int i = 0; i < 126 && !devnum; ++i) {
        uint8_t candidate = uint8_t(lastDevnum_ >= 127 ? 2 : lastDevnum_ + 1);
        lastDevnum_ = candidate;
        bool used = false;
        for (const auto& p : plugged_)
            used = used || p.second->devnum == candidate;
        if (!used)
            devnum = candidate;
    }
    if (!devnum) {
        *error = "the bus is full";
        return nullptr;
    }
    auto d = std::make_shared<Device>();
    d->token = std::move(token);
    d->token->PowerOn();
    d->devnum = devnum;
    if (!devfs_.empty()) {
        const std::string node = DeviceNodePath(devfs_, devnum);
        unlink(node.c_str());
        const int fd = open(node.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            nodeMode_);
        if (fd != -1) {
            fchmod(fd, nodeMode_);
            close(fd);
        }
    }
    std::string id = ToHex(d->token->Serial());
    plugged_[id] = d;
    SaveTokenLocked(*d);
    SavePluggedListLocked();
    BumpGenerationLocked();
    return d;
}

void Bus::Restore()
{
    Bytes list;
    if (!ReadPrivateFile(stateDir_ + "/plugged", &list))
        return;
    std::istringstream in(std::string(list.begin(), list.end()));
    std::string id;
    std::lock_guard<std::mutex> lock(mu_);
    while (std::getline(in, id)) {
        Bytes serial;
        if (!FromHex(id, &serial) || serial.size() != 8 || ToHex(serial) != id)
            continue;
        Bytes state;
        std::string error;
        std::unique_ptr<Token> t;
        if (ReadPrivateFile(TokenPath(id), &state))
            t = LoadTokenState(state, &error);
        if (!t || ToHex(t->Serial()) != id || !PlugLocked(std::move(t), &error)) {
            std::fprintf(stderr, "tokensimd: token %s not plugged again: %s\n", id.c_str(),
                         error.empty() ? "no state" : error.c_str());
        }
    }
    SavePluggedListLocked();
}

Bytes Bus::Plug(ByteReader& r)
{
    PlugOptions o;
    o.family = r.U8();
    o.blank = r.U8() != 0;
    o.serial = r.Blob();
    o.oem = r.Blob();
    o.userPin = r.Str();
    o.soPin = r.Str();
    o.product = r.U8();
    if ((!o.serial.empty() && o.serial.size() != 8) || (!o.oem.empty() && o.oem.size() != 4)) {
        return TextReply(-1, "the serial number has 16 hex digits and the OEM identifier 8");
    }
    std::lock_guard<std::mutex> lock(mu_);
    std::unique_ptr<Token> token;
    std::string error;
    if (o.serial.empty()) {
        do {
            o.serial = crypto::Random(8);
        } while (plugged_.count(ToHex(o.serial)) ||
                 access(TokenPath(ToHex(o.serial)).c_str(), F_OK) == 0);
    }
    const std::string id = ToHex(o.serial);
    if (plugged_.count(id))
        return TextReply(-1, "token " + id + " is plugged already");
    Bytes state;
    if (ReadPrivateFile(TokenPath(id), &state)) {
        // A token seen before comes back with what it holds.
        if (o.blank || !o.oem.empty() || !o.userPin.empty() || !o.soPin.empty() || o.product) {
            return TextReply(
                -1, "token " + id +
                        " exists; plug it again without --blank, --oem, --product and PINs");
        }
        token = LoadTokenState(state, &error);
        if (token && token->Family() != o.family) {
            return TextReply(-1,
                             "token " + id + " is of family " + std::to_string(token->Family()));
        }
    } else if (access(TokenPath(id).c_str(), F_OK) == 0) {
        return TextReply(-1, "the state file of token " + id + " is not private to this user");
    } else {
        token = CreateToken(o, &error);
    }
    if (!token || !PlugLocked(std::move(token), &error))
        return TextReply(-1, error);
    return TextReply(0, id);
}

Bytes Bus::Unplug(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Device> d = FindLocked(id);
    if (!d)
        return TextReply(-1, "no token " + id + " is plugged");
    {
        std::lock_guard<std::mutex> dl(d->mu);
        d->present = false;
        SaveTokenLocked(*d);
    }
    if (!devfs_.empty())
        unlink(DeviceNodePath(devfs_, d->devnum).c_str());
    plugged_.erase(Upper(id));
    SavePluggedListLocked();
    BumpGenerationLocked();
    return TextReply(0, "unplugged " + Upper(id));
}

Bytes Bus::ListTokens()
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::pair<uint8_t, std::string>> lines;
    for (const auto& p : plugged_) {
        bool awaiting = false;
        {
            std::lock_guard<std::mutex> dl(p.second->mu);
            awaiting = p.second->token->AwaitingButton();
        }
        char line[160];
        std::snprintf(line, sizeof(line), "%s family %u bus 001 device %03u%s link %03u:001\n",
                      p.first.c_str(), p.second->token->Family(), p.second->devnum,
                      awaiting ? " awaiting-button" : "", p.second->devnum);
        lines.emplace_back(p.second->devnum, line);
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& l : lines)
        text += l.second;
    return TextReply(0, text);
}

Bytes Bus::Fault(const std::string& id, uint8_t kind, uint32_t count, uint32_t skip)
{
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Device> d = FindLocked(id);
    if (!d)
        return TextReply(-1, "no token " + id + " is plugged");
    if (count == 0)
        return TextReply(-1, "the count must be at least 1");
    std::lock_guard<std::mutex> dl(d->mu);
    switch (static_cast<FaultKind>(kind)) {
    case FaultKind::kBusy:
        d->faults.busy = FaultArm{skip, count};
        break;
    case FaultKind::kStall:
        d->faults.stall = FaultArm{skip, count};
        break;
    case FaultKind::kTimeout:
        d->faults.timeout = FaultArm{skip, count};
        break;
    case FaultKind::kGone:
        d->faults.gone = FaultArm{skip, count};
        break;
    case FaultKind::kBadStatus:
        d->faults.badStatus = FaultArm{skip, count};
        break;
    default:
        return TextReply(-1, "unknown fault");
    }
    return TextReply(0, "armed");
}

Bytes Bus::Button(const std::string& id, uint8_t outcome, uint32_t after)
{
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Device> d = FindLocked(id);
    if (!d)
        return TextReply(-1, "no token " + id + " is plugged");
    if (outcome < uint8_t(ButtonOutcome::kConfirm) || outcome > uint8_t(ButtonOutcome::kNever)) {
        return TextReply(-1, "unknown button outcome");
    }
    std::lock_guard<std::mutex> dl(d->mu);
    ButtonPlan plan;
    plan.outcome = static_cast<ButtonOutcome>(outcome);
    plan.after = after;
    if (!d->token->SetButton(plan))
        return TextReply(-1, "token " + Upper(id) + " has no button");
    return TextReply(0, "set");
}

Bytes Bus::ListDevices()
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::shared_ptr<Device>> devices;
    for (const auto& p : plugged_)
        devices.push_back(p.second);
    std::sort(devices.begin(), devices.end(),
              [](const auto& a, const auto& b) { return a->devnum < b->devnum; });
    ByteWriter w;
    w.U64(__atomic_load_n(&bus_->instance, __ATOMIC_ACQUIRE));
    w.U64(__atomic_load_n(&bus_->generation, __ATOMIC_ACQUIRE));
    w.U16(static_cast<uint16_t>(devices.size()));
    for (const auto& d : devices) {
        w.U8(d->devnum);
        w.U16(zr_settings::kUsbVendorId);
        w.U16(d->token->ProductId());
        w.U8(d->token->Family());
    }
    return Reply(0, w.Data());
}

Bytes Bus::Open(uint64_t conn, uint8_t devnum)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& p : plugged_) {
        if (p.second->devnum != devnum)
            continue;
        uint32_t id = nextHandle_++;
        if (nextHandle_ > 0x7FFFFFFF)
            nextHandle_ = 1;
        handles_[id] = HandleRef{conn, p.second};
        std::lock_guard<std::mutex> dl(p.second->mu);
        p.second->pipes[id] = BulkPipe();
        return Reply(static_cast<int32_t>(id));
    }
    return Reply(-ENODEV);
}

void Bus::DropConnection(uint64_t conn)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = handles_.begin(); it != handles_.end();) {
        if (it->second.conn == conn) {
            // The handle may hold the last reference to an unplugged device: keep
            // it alive until its lock is given back.
            std::shared_ptr<Device> device = it->second.device;
            {
                std::lock_guard<std::mutex> dl(device->mu);
                device->pipes.erase(it->first);
            }
            it = handles_.erase(it);
        } else {
            ++it;
        }
    }
}

Bytes Bus::OnHandle(Op op, ByteReader& r)
{
    const uint32_t id = r.U32();
    std::shared_ptr<Device> d;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = handles_.find(id);
        if (it == handles_.end())
            return Reply(-ENODEV);
        d = it->second.device;
        if (op == Op::kClose)
            handles_.erase(it);
    }
    std::lock_guard<std::mutex> dl(d->mu);
    auto pipe = d->pipes.find(id);
    if (op == Op::kClose) {
        if (pipe != d->pipes.end())
            d->pipes.erase(pipe);
        return Reply(0);
    }
    if (!d->present || pipe == d->pipes.end())
        return Reply(-ENODEV);
    switch (op) {
    case Op::kClaim:
    case Op::kRelease:
        return Reply(r.U32() == 0 ? 0 : -EINVAL);
    case Op::kDetach:
        // No kernel driver is ever bound to the simulated interface.
        return Reply(r.U32() == 0 ? -ENODATA : -EINVAL);
    case Op::kBulkWrite: {
        uint8_t ep = r.U8();
        Bytes data = r.Blob();
        if (ep != kEndpointOut)
            return Reply(-EINVAL);
        Device& dev = *d;
        int n = pipe->second.Write(data, dev.faults, [this, &dev](const Bytes& command) {
            Bytes answer = dev.token->Exchange(command);
            if (dev.token->Dirty())
                SaveTokenLocked(dev);
            return answer;
        });
        return Reply(n);
    }
    case Op::kBulkRead: {
        uint8_t ep = r.U8();
        uint32_t size = r.U32();
        if (ep != kEndpointIn)
            return Reply(-EINVAL);
        Bytes out;
        int n = pipe->second.Read(size, d->faults, &out);
        ByteWriter w;
        w.Blob(out);
        return Reply(n, w.Data());
    }
    case Op::kClearHalt: {
        uint8_t ep = r.U8();
        if (ep == kEndpointIn)
            pipe->second.ClearHalt();
        return Reply(ep == kEndpointIn || ep == kEndpointOut ? 0 : -EINVAL);
    }
    case Op::kReset:
        pipe->second.Reset();
        return Reply(0);
    default:
        return Reply(-EINVAL);
    }
}

Bytes Bus::Handle(uint64_t conn, const Bytes& request)
{
    try {
        ByteReader r(request);
        Op op = static_cast<Op>(r.U8());
        switch (op) {
        case Op::kListDevices:
            return ListDevices();
        case Op::kOpen:
            return Open(conn, r.U8());
        case Op::kClose:
        case Op::kClaim:
        case Op::kRelease:
        case Op::kDetach:
        case Op::kBulkWrite:
        case Op::kBulkRead:
        case Op::kClearHalt:
        case Op::kReset:
            return OnHandle(op, r);
        case Op::kPlug:
            return Plug(r);
        case Op::kUnplug:
            return Unplug(r.Str());
        case Op::kListTokens:
            return ListTokens();
        case Op::kFault: {
            std::string id = r.Str();
            uint8_t kind = r.U8();
            uint32_t count = r.U32();
            return Fault(id, kind, count, r.U32());
        }
        case Op::kButton: {
            std::string id = r.Str();
            uint8_t outcome = r.U8();
            return Button(id, outcome, r.U32());
        }
        }
    } catch (const ShortRecord&) {
    }
    return Reply(-EINVAL);
}

}  // namespace tokensim
