// A token double with the store's three files in memory, as the store's tests
// use it: every select, read and write reaches these files, the writes are
// recorded in order, and any exchange can be cut the ways a real one is.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fake_token.h"

namespace storetest {

typedef std::vector<CK_BYTE> Bytes;

struct Write {
    CK_ULONG fileId;
    CK_ULONG offset;
    CK_ULONG size;
};

// How an exchange with the token is cut.
enum class Cut {
    kNone,
    kNotApplied,  // the exchange fails and the token stays as it was
    kAnswerLost,  // the token takes the exchange, then its answer is lost
    kGone,        // the token is pulled: this exchange and every later one fail
    kKilled,      // the process is killed before it sends this exchange
};

// The exit status of a process killed by a cut (Cut::kKilled).
const int kKilledExit = 77;

// The store's three files on the token: the index, the public and the private
// object file.
const CK_ULONG kIndexFile = 0xA001;
const CK_ULONG kPubFile = 0xA002;
const CK_ULONG kPrvFile = 0xA003;

// A token with a file system in memory and the store's three files.
class FileToken : public zr_test::CFakeToken {
public:
    FileToken() : CFakeToken(nullptr, "dev:001")
    {
        files[0xA001] = Bytes(474, 0);
        files[0xA002] = Bytes(0x300, 0);
        files[0xA003] = Bytes(0x100, 0);
    }

    std::map<CK_ULONG, Bytes> files;
    CK_ULONG selected = 0;
    std::vector<Write> writes;
    std::vector<CK_ULONG> selects;
    int failWriteAt = -1;  // index in writes of the first write that fails, not applied
    int failWrites = 1;    // how many writes fail from there on, one sent again included
    int reads = 0;         // reads asked so far
    int failReadAt = -1;   // index (counted in reads) of a read that fails

    // Every select, size query, read and write is one exchange, counted from 0.
    // The exchange at cutAt is cut as cut says; kNotApplied and kAnswerLost cut
    // it cutTimes times in all, counting the times the same exchange (same
    // command, file, offset and size) is sent again.
    int exchanges = 0;
    Cut cut = Cut::kNone;
    int cutAt = -1;
    int cutTimes = 1;
    // Runs in the process a kKilled cut ends, just before it exits.
    std::function<void()> onKilled;
    CK_FLAGS pinFlags = 0;
    CK_RV pinInfoResult = CKR_OK;
    CK_RV accessResult = CKR_OK;
    std::vector<CK_ULONG> accessAsked;
    std::vector<std::string> keyCalls;

    CK_ULONG GetObjectFileId(CK_ULONG kind) override { return kind <= 2 ? 0xA001 + kind : 0xFFFF; }
    CK_RV cmdSelectFile(CK_ULONG fileId) override
    {
        selects.push_back(fileId);
        bool applied = false;
        const bool answered = Exchange('S', fileId, 0, 0, &applied);
        if (!files.count(fileId))
            return CKR_DEVICE_ERROR;
        if (applied)
            selected = fileId;
        return answered ? CKR_OK : CKR_DEVICE_ERROR;
    }
    CK_RV cmdGetFileSize(CK_ULONG fileId, CK_ULONG_PTR size) override
    {
        CK_RV rv = cmdSelectFile(fileId);
        if (rv == CKR_OK)
            *size = files[fileId].size();
        return rv;
    }
    CK_RV cmdReadBinary(CK_ULONG, CK_BYTE_PTR buffer, CK_ULONG offset, CK_ULONG size) override
    {
        const bool failed = reads++ == failReadAt;
        bool applied = false;
        if (!Exchange('R', selected, offset, size, &applied) || failed)
            return CKR_DEVICE_ERROR;
        Bytes& f = files[selected];
        if (offset + size > f.size())
            return CKR_DEVICE_ERROR;
        memcpy(buffer, f.data() + offset, size);
        return CKR_OK;
    }
    CK_RV cmdWriteBinary(CK_ULONG, CK_ULONG offset, const CK_BYTE* data, CK_ULONG size) override
    {
        writes.push_back({selected, offset, size});
        const int n = static_cast<int>(writes.size()) - 1;
        const bool refused = failWriteAt >= 0 && n >= failWriteAt && n < failWriteAt + failWrites;
        bool applied = false;
        const bool answered = Exchange('W', selected, offset, size, &applied);
        if (refused)
            return CKR_DEVICE_ERROR;
        Bytes& f = files[selected];
        if (offset + size > f.size())
            return CKR_DEVICE_ERROR;
        if (applied)
            memcpy(f.data() + offset, data, size);
        return answered ? CKR_OK : CKR_DEVICE_ERROR;
    }
    CK_RV GetPinInfo(AUX_PIN_INFO* info) override
    {
        info->tokenFlags = pinFlags;
        return pinInfoResult;
    }
    CK_RV CheckAccessRight(CK_ULONG right) override
    {
        accessAsked.push_back(right);
        return accessResult;
    }
    CK_RV RSAReadPubKey(CK_BYTE index, CK_BYTE_PTR, CK_ULONG_PTR modulusLen, CK_BYTE_PTR,
                        CK_ULONG_PTR exponentLen, CK_BBOOL flag) override
    {
        keyCalls.push_back("read " + std::to_string(index) + " " + std::to_string(*modulusLen) +
                           " " + std::to_string(*exponentLen) + " " + std::to_string(flag));
        return 0x1234;
    }
    CK_RV RSAWritePubKey(CK_BYTE index, const CK_BYTE* modulus, CK_ULONG modulusLen,
                         const CK_BYTE* exponent, CK_ULONG exponentLen) override
    {
        keyCalls.push_back("write " + std::to_string(index) + " " +
                           std::string(reinterpret_cast<const char*>(modulus), modulusLen) + " " +
                           std::string(reinterpret_cast<const char*>(exponent), exponentLen));
        return 0x4321;
    }

    uint32_t U32(CK_ULONG fileId, size_t offset)
    {
        uint32_t v;
        memcpy(&v, files[fileId].data() + offset, 4);
        return v;
    }
    std::string Text(CK_ULONG fileId, size_t offset, size_t n)
    {
        return std::string(reinterpret_cast<const char*>(files[fileId].data() + offset), n);
    }

private:
    typedef std::tuple<char, CK_ULONG, CK_ULONG, CK_ULONG> ExchangeKey;
    ExchangeKey m_cutKey;
    int m_cutsLeft = 0;

    // Counts one exchange: false when it is cut, *applied telling whether the
    // token took it all the same.
    bool Exchange(char command, CK_ULONG fileId, CK_ULONG offset, CK_ULONG size, bool* applied)
    {
        const int n = exchanges++;
        const ExchangeKey key(command, fileId, offset, size);
        if (cut == Cut::kKilled && n == cutAt) {
            if (onKilled)
                onKilled();
            _exit(kKilledExit);
        }
        bool isCut = false;
        if (cut == Cut::kGone) {
            isCut = cutAt >= 0 && n >= cutAt;
        } else if ((cut == Cut::kNotApplied || cut == Cut::kAnswerLost) && cutAt >= 0 &&
                   n >= cutAt) {
            if (n == cutAt) {
                m_cutKey = key;
                m_cutsLeft = cutTimes;
            }
            isCut = m_cutsLeft > 0 && key == m_cutKey;
            if (isCut)
                --m_cutsLeft;
        }
        *applied = !isCut || cut == Cut::kAnswerLost;
        return !isCut;
    }
};

// A token that also answers the PIN calls of token initialisation, and the
// key slots' public keys that loading a key reads.
class InitToken : public FileToken {
public:
    std::vector<CK_USER_TYPE> verified;
    Bytes reloadedPin;
    CK_RV VerifyPIN(CK_ULONG, CK_USER_TYPE user, const CK_BYTE*, CK_ULONG, uint16_t*) override
    {
        verified.push_back(user);
        return CKR_OK;
    }
    CK_RV ReloadUserPin(CK_BYTE_PTR, const CK_BYTE* pin, CK_ULONG len) override
    {
        reloadedPin.assign(pin, pin + len);
        return CKR_OK;
    }
    // Low-level initialisation: the token's OEM identifier, and a format that
    // gives the object files the asked sizes and writes the new header.
    CK_BYTE oem[4] = {0, 0, 0, 0};
    int formats = 0;
    // FALSE: the format leaves the caller's header buffer alone and only the
    // token holds the new header, as the second driver does.
    bool headerToCaller = true;
    CK_RV GetOEM_ID(CK_BYTE_PTR out) override
    {
        memcpy(out, oem, 4);
        return CKR_OK;
    }
    CK_RV LowLevelPKIInit(AUX_INIT_PARAM* params, CK_BYTE_PTR header) override;
    // Every key slot holds one RSA-1024 public key: a loaded key reads it.
    CK_RV RSAReadPubKey(CK_BYTE, CK_BYTE_PTR modulus, CK_ULONG_PTR modulusLen, CK_BYTE_PTR exponent,
                        CK_ULONG_PTR exponentLen, CK_BBOOL) override
    {
        if (*modulusLen < 128 || *exponentLen < 3)
            return CKR_BUFFER_TOO_SMALL;
        memset(modulus, 0xC5, 128);
        *modulusLen = 128;
        const CK_BYTE e[] = {1, 0, 1};
        memcpy(exponent, e, 3);
        *exponentLen = 3;
        return CKR_OK;
    }
};

// Runs body in a child process, as another process on the same token would:
// the token's files as the child leaves them, also when a cut kills it, are
// this token's afterwards. The child's exit status (body's result, or
// kKilledExit); 100 when it did not exit, 101 to 103 when its files did not
// come back.
template <typename Body>
int InChild(FileToken& token, Body body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 101;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto send = [&token, &fds] {
            Bytes out;
            for (const auto& f : token.files) {
                const uint64_t head[2] = {f.first, f.second.size()};
                const CK_BYTE* h = reinterpret_cast<const CK_BYTE*>(head);
                out.insert(out.end(), h, h + sizeof head);
                out.insert(out.end(), f.second.begin(), f.second.end());
            }
            for (size_t done = 0; done < out.size();) {
                ssize_t n = write(fds[1], out.data() + done, out.size() - done);
                if (n <= 0)
                    _exit(102);
                done += static_cast<size_t>(n);
            }
        };
        token.onKilled = send;
        const int status = body();
        send();
        _exit(status);
    }
    close(fds[1]);
    Bytes in;
    CK_BYTE buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        in.insert(in.end(), buf, buf + n);
    close(fds[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status))
        return 100;
    std::map<CK_ULONG, Bytes> files;
    for (size_t at = 0; at < in.size();) {
        uint64_t head[2];
        if (in.size() - at < sizeof head)
            return 103;
        memcpy(head, in.data() + at, sizeof head);
        at += sizeof head;
        if (in.size() - at < head[1])
            return 103;
        files[static_cast<CK_ULONG>(head[0])].assign(in.begin() + at, in.begin() + at + head[1]);
        at += head[1];
    }
    token.files = files;
    return WEXITSTATUS(status);
}

inline void PutU32(Bytes& b, size_t offset, uint32_t v) { memcpy(b.data() + offset, &v, 4); }

// A header as a token initialised by the library carries it.
inline void WriteTokenHeader(Bytes& index, uint32_t pubSize, uint32_t prvSize, uint32_t flags)
{
    memcpy(index.data(), "VIVO", 4);
    memcpy(index.data() + 10, "My token                        ", 32);
    memcpy(index.data() + 42, "Oxtan7100Auto   ", 16);
    memcpy(index.data() + 58, "0102030405060708", 16);
    PutU32(index, 74, flags);
    PutU32(index, 78, 16);
    PutU32(index, 82, 6);
    PutU32(index, 86, pubSize);
    PutU32(index, 90, prvSize);
    index[94] = 60;
    index[95] = 30;
    index[96] = 8;
    index[97] = 4;
    PutU32(index, 98, 600);
    index[102] = 2;
    index[103] = 5;
    index[104] = 3;
    index[105] = 7;
    index[106] = 0x5A;
}

inline CK_RV InitToken::LowLevelPKIInit(AUX_INIT_PARAM* params, CK_BYTE_PTR header)
{
    ++formats;
    files[0xA001] = Bytes(474, 0);
    files[0xA002] = Bytes(params->pubFileSize, 0);
    files[0xA003] = Bytes(params->prvFileSize, 0);
    WriteTokenHeader(files[0xA001], static_cast<uint32_t>(params->pubFileSize),
                     static_cast<uint32_t>(params->prvFileSize), 0);
    if (headerToCaller)
        memcpy(header, files[0xA001].data(), 114);
    return CKR_OK;
}

}  // namespace storetest
