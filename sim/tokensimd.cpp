// tokensimd: plays the simulated tokens for every process that uses the
// stand-in libusb.
//
//   tokensimd [--socket PATH] [--state DIR] [--node-mode OCTAL] [--shared]
//
// The socket defaults to $TOKENSIM_SOCKET, else /tmp/tokensim.sock; the state
// directory to the socket path followed by ".state". Each plugged token has a
// device node (a regular file, mode 0660 as the udev rule leaves a token's
// node, unless --node-mode says otherwise)
// under the socket path followed by ".usb". --shared
// (root only) serves every local user, as the kernel's bus does: the socket is
// open to all and the bus file readable; who may use a token is then up to
// its node's mode. SIGTERM or SIGINT stops
// the daemon; token state is saved after every change.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "bus.h"
#include "simcrypto.h"
#include "wire.h"

namespace {

using tokensim::Bytes;

struct Connection {
    int fd = -1;
    uint64_t id = 0;
    std::thread thread;
    std::atomic<bool> done{false};
};

void Serve(tokensim::Bus* bus, Connection* c)
{
    Bytes request(tokensim::kMaxMessage);
    for (;;) {
        ssize_t n = recv(c->fd, request.data(), request.size(), MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || static_cast<size_t>(n) > request.size())
            break;
        Bytes reply = bus->Handle(c->id, Bytes(request.begin(), request.begin() + n));
        if (send(c->fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(reply.size()))
            break;
    }
    bus->DropConnection(c->id);
    c->done = true;
}

int Usage()
{
    std::fprintf(stderr, "usage: tokensimd [--socket PATH] [--state DIR] [--node-mode OCTAL] [--shared]\n");
    return 2;
}

// Marks a bus file left by an earlier daemon as stopped, so that clients
// still mapping it look again, then removes it.
void RetireBusFile(const std::string& path)
{
    if (!tokensim::IsPrivatePath(path, S_IFREG))
        return;
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(tokensim::BusFile))) {
            void* p =
                mmap(nullptr, sizeof(tokensim::BusFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) {
                __atomic_store_n(&static_cast<tokensim::BusFile*>(p)->instance, 0,
                                 __ATOMIC_RELEASE);
                munmap(p, sizeof(tokensim::BusFile));
            }
        }
        close(fd);
    }
    unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    std::string socketPath = tokensim::DefaultSocketPath();
    std::string stateDir;
    unsigned nodeMode = 0660;
    bool shared = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--socket" || a == "--state") && i + 1 < argc) {
            (a == "--socket" ? socketPath : stateDir) = argv[++i];
        } else if (a == "--shared" && geteuid() == 0) {
            shared = true;
        } else if (a == "--node-mode" && i + 1 < argc) {
            nodeMode = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 8)) & 0777;
        } else {
            return Usage();
        }
    }
    if (stateDir.empty())
        stateDir = socketPath + ".state";
    sockaddr_un addr{};
    if (socketPath.size() >= sizeof(addr.sun_path)) {
        std::fprintf(stderr, "tokensimd: socket path too long\n");
        return 1;
    }
    tokensim::crypto::ChannelKey();  // refuses to start with a key that does not fit the build

    // Everything the daemon creates is for its own user only.
    umask(077);
    if (mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "tokensimd: cannot create %s: %s\n", stateDir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    if (!tokensim::IsPrivatePath(stateDir, S_IFDIR)) {
        std::fprintf(stderr, "tokensimd: %s is not a directory private to this user\n",
                     stateDir.c_str());
        return 1;
    }

    // A leftover socket is replaced only when it is ours and nobody answers on it.
    struct stat st;
    if (lstat(socketPath.c_str(), &st) == 0) {
        tokensim::Client probe;
        if (!tokensim::IsPrivatePath(socketPath, S_IFSOCK)) {
            std::fprintf(stderr, "tokensimd: %s exists and is not a private socket\n",
                         socketPath.c_str());
            return 1;
        }
        if (probe.Connect(socketPath, nullptr)) {
            std::fprintf(stderr, "tokensimd: a daemon already serves %s\n", socketPath.c_str());
            return 1;
        }
        unlink(socketPath.c_str());
    }

    const std::string busPath = tokensim::BusFilePath(socketPath);
    if (lstat(busPath.c_str(), &st) == 0 && !tokensim::IsPrivatePath(busPath, S_IFREG)) {
        std::fprintf(stderr, "tokensimd: %s exists and is not a private file\n", busPath.c_str());
        return 1;
    }
    RetireBusFile(busPath);
    int busFd = open(busPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    void* busMap = MAP_FAILED;
    if (busFd >= 0 && ftruncate(busFd, sizeof(tokensim::BusFile)) == 0) {
        busMap =
            mmap(nullptr, sizeof(tokensim::BusFile), PROT_READ | PROT_WRITE, MAP_SHARED, busFd, 0);
    }
    if (busFd >= 0) {
        if (shared)
            fchmod(busFd, 0644);
        close(busFd);
    }
    if (busMap == MAP_FAILED) {
        std::fprintf(stderr, "tokensimd: cannot create %s: %s\n", busPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    auto* busFile = static_cast<tokensim::BusFile*>(busMap);
    busFile->magic = tokensim::kBusFileMagic;
    uint64_t instance = 0;
    while (instance == 0) {
        Bytes r = tokensim::crypto::Random(8);
        for (uint8_t b : r)
            instance = instance << 8 | b;
    }

    int listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listenFd, 64) != 0) {
        std::fprintf(stderr, "tokensimd: cannot listen on %s: %s\n", socketPath.c_str(),
                     std::strerror(errno));
        unlink(busPath.c_str());
        return 1;
    }
    if (shared)
        chmod(socketPath.c_str(), 0666);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (sigFd < 0) {
        std::fprintf(stderr, "tokensimd: signalfd: %s\n", std::strerror(errno));
        unlink(socketPath.c_str());
        unlink(busPath.c_str());
        return 1;
    }

    auto bus = std::make_unique<tokensim::Bus>(stateDir, busFile);
    bus->SetDeviceNodes(tokensim::DevfsPathFor(socketPath), nodeMode);
    bus->Restore();
    __atomic_store_n(&busFile->instance, instance, __ATOMIC_RELEASE);
    std::fprintf(stderr, "tokensimd: serving %s, state in %s\n", socketPath.c_str(),
                 stateDir.c_str());

    std::list<std::unique_ptr<Connection>> connections;
    uint64_t nextId = 1;
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {sigFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents)
            break;
        if (!(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                close((*it)->fd);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->id = nextId++;
        Connection* raw = c.get();
        c->thread = std::thread(Serve, bus.get(), raw);
        connections.push_back(std::move(c));
    }

    // Stop: no new clients, end every connection, mark the bus file stopped.
    close(listenFd);
    unlink(socketPath.c_str());
    for (auto& c : connections)
        shutdown(c->fd, SHUT_RDWR);
    for (auto& c : connections) {
        c->thread.join();
        close(c->fd);
    }
    connections.clear();
    bus.reset();
    __atomic_store_n(&busFile->instance, 0, __ATOMIC_RELEASE);
    munmap(busMap, sizeof(tokensim::BusFile));
    unlink(busPath.c_str());
    close(sigFd);
    return 0;
}
