// Shared by the prompt program's tests: the application object, the recorder
// of the run's ending, modal-dialog handling, pipes and the PIN-block oracle.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "multilang.h"
#include "program_test_support.h"
#include "prompt_protocol.h"
#include "read_all.h"
#include "runtime_dir.h"
#include "showui_common.h"
#include "zr_build_settings.h"

namespace showui_test {

inline QApplication* App() { return program_test::App("showui_test"); }

using program_test::Spawn;
using program_test::WaitChild;

// No language file: every text is the built-in one.
inline void UseBuiltInTexts()
{
    oxtan::SetLangDir("/tmp/no-such-dir");
    oxtan::SetLangFilePrefix("hvcsp");
    oxtan::SetLangID(2052);
}

// Records how the windows end the run, instead of ending the test process.
struct EndRecorder {
    static std::vector<int>& Statuses()
    {
        static std::vector<int> statuses;
        return statuses;
    }
    static void Hook(int status) { Statuses().push_back(status); }
    static void Install()
    {
        Statuses().clear();
        setEndProcessHook(&EndRecorder::Hook);
    }
};

// Runs fn once on the next modal dialog that comes up while the returned
// watcher lives; letting it go cancels the wait.
inline std::unique_ptr<QTimer> OnNextModal(std::function<void(QWidget*)> fn)
{
    std::unique_ptr<QTimer> timer(new QTimer);
    QTimer* t = timer.get();
    timer->setInterval(10);
    QObject::connect(t, &QTimer::timeout, [t, fn] {
        QWidget* w = QApplication::activeModalWidget();
        if (w && w->isVisible()) {
            t->stop();
            fn(w);
        }
    });
    timer->start();
    return timer;
}

// Saves a picture of a window for people to look at.
inline void SaveShot(QWidget* w, const char* name)
{
    QDir().mkpath(ZR_SHOTS_DIR);
    w->grab().save(QString(ZR_SHOTS_DIR "/") + name + ".png");
}

// The library's side of a reply pipe: created owner-only and opened for reading.
inline int OpenReplyReader(const std::string& path)
{
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0)
        return -1;
    return open(path.c_str(), O_RDONLY | O_NONBLOCK);
}

using zr_test::ReadAll;

// Independent DES-EDE3 in ECB mode (OpenSSL) under the build's PIN-block key.
inline std::string Des3Ecb(const std::string& in, bool encrypt)
{
    std::string out(in.size() + 16, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, zr_settings::kPromptPinKey, nullptr,
                      encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n1,
                     reinterpret_cast<const unsigned char*>(in.data()),
                     static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// The PIN block a text must travel as: zero-filled to whole blocks, enciphered.
inline std::string ExpectedPinBlock(const std::string& text)
{
    std::string plain = text;
    plain.resize((text.size() + 7) / 8 * 8, '\0');
    return Des3Ecb(plain, true);
}

inline std::string FileText(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the file at path with the text, with the given mode.
inline void WriteFile(const char* path, const std::string& text, mode_t mode = 0600)
{
    unlink(path);
    std::ofstream(path, std::ios::binary) << text;
    chmod(path, mode);
}

// The prompt program's running mark, read without taking it: {1} while a
// prompt program of this user holds it, {} otherwise.
inline std::vector<int> MarkAttachCounts()
{
    const std::string path = UserRuntimePath(kPromptInstanceKey);
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        return {};
    // An open file description of its own: a probe that gets the lock frees it at once.
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held ? std::vector<int>{1} : std::vector<int>{};
}

}  // namespace showui_test
