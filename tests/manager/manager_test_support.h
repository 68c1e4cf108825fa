// Shared by the key manager's tests: the application object, the fake token
// library's controls, language files and waiting.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_skf.h"
#include "mainwindow.h"
#include "multilang.h"
#include "program_test_support.h"
#include "skfapi.h"
#include "token_session.h"
#include "ui_mainwindow.h"

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace manager_test {

// A home and a settings folder of the test's own, before Qt reads either:
// Qt's file dialog keeps its state there, and one run must not reach the
// next, nor the user's own settings.
inline void PrivateHome()
{
    static const bool made = [] {
        char dir[] = "/tmp/manager-home-XXXXXX";
        if (!mkdtemp(dir))
            return false;
        setenv("HOME", dir, 1);
        setenv("XDG_CONFIG_HOME", (std::string(dir) + "/.config").c_str(), 1);
        return true;
    }();
    (void)made;
}

inline QApplication* App()
{
    PrivateHome();
    QApplication* app = program_test::App("manager_test");
    // The window hides rather than closes: a message box must not end the loop.
    QApplication::setQuitOnLastWindowClosed(false);
    // A desktop with a tray, unless a test says otherwise (offscreen has none).
    MainWindow::setTrayProbe([] { return true; });
    return app;
}

using program_test::Spawn;
using program_test::WaitChild;

// The controls of the fake library, found in the copy that the manager loads.
struct Fake {
    void (*control)(const char*) = nullptr;
    void (*stats)(FakeSkfStats*) = nullptr;
    void (*reset)() = nullptr;
    void (*setCertificate)(int, const uint8_t*, uint32_t) = nullptr;
    void (*setContainerCertificate)(const char*, int, const uint8_t*, uint32_t) = nullptr;
    int (*received)(const char*, char*, uint32_t) = nullptr;

    static Fake& At(const char* path = kSkfLibraryPath)
    {
        static std::map<std::string, Fake> fakes;
        Fake& f = fakes[path];
        if (!f.control) {
            void* h = dlopen(path, RTLD_NOW);
            if (!h)
                return f;
            f.control = reinterpret_cast<void (*)(const char*)>(dlsym(h, "FakeSkf_Control"));
            f.stats = reinterpret_cast<void (*)(FakeSkfStats*)>(dlsym(h, "FakeSkf_GetStats"));
            f.reset = reinterpret_cast<void (*)()>(dlsym(h, "FakeSkf_Reset"));
            f.setCertificate = reinterpret_cast<void (*)(int, const uint8_t*, uint32_t)>(
                dlsym(h, "FakeSkf_SetCertificate"));
            f.setContainerCertificate =
                reinterpret_cast<void (*)(const char*, int, const uint8_t*, uint32_t)>(
                    dlsym(h, "FakeSkf_SetContainerCertificate"));
            f.received = reinterpret_cast<int (*)(const char*, char*, uint32_t)>(
                dlsym(h, "FakeSkf_Received"));
        }
        return f;
    }
    void Do(const std::string& line) { control(line.c_str()); }
    // What the fake last received for what ("label", "verify", "old", "new",
    // "delete", "open"); "<none>" when nothing came.
    std::string Received(const char* what)
    {
        char buf[512];
        const int n = received(what, buf, sizeof buf);
        return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
    }
    FakeSkfStats Stats()
    {
        FakeSkfStats s{};
        stats(&s);
        return s;
    }
};

// Answers the message boxes that the window runs modally: records each one's
// title and text, and presses continue/OK (or cancel when told so).
// The fake library with only the token of these "add" fields and no event
// left from before; false when the fake is not at the installed path.
inline bool FakeWithOneToken(const std::string& fields)
{
    Fake& fake = Fake::At();
    if (!fake.control)
        return false;
    fake.reset();
    TokenSession::instance().setLastEvent(0);
    fake.Do("add " + fields);
    return true;
}

class BoxAnswerer {
public:
    struct Box {
        QString title;
        QString text;
        bool twoButtons;
    };
    explicit BoxAnswerer(bool pressOk = true) : m_pressOk(pressOk)
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { im_Answer(); });
        m_timer.start();
    }
    void pressOk(bool ok) { m_pressOk = ok; }
    const std::vector<Box>& boxes() const { return m_boxes; }
    // The one box shown since the last call, as "title: text"; "" for none,
    // "<several>" for more than one.
    std::string take()
    {
        std::string one;
        if (m_boxes.size() == 1)
            one = (m_boxes[0].title + ": " + m_boxes[0].text).toStdString();
        else if (m_boxes.size() > 1)
            one = "<several>";
        m_boxes.clear();
        return one;
    }

private:
    void im_Answer()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal->objectName() != "myMessageBox" || !modal->isVisible())
            return;
        QLabel* text = modal->findChild<QLabel*>("lab_msg");
        QPushButton* cancel = modal->findChild<QPushButton*>("btn_msg_cancel");
        QPushButton* ok = modal->findChild<QPushButton*>("btn_msg_ok");
        const bool two = cancel && !cancel->isHidden();
        m_boxes.push_back({modal->windowTitle(), text ? text->text() : QString(), two});
        (m_pressOk || !two ? ok : cancel)->click();
    }
    QTimer m_timer;
    bool m_pressOk;
    std::vector<Box> m_boxes;
};

// Certificates made with OpenSSL. One commonName: its bytes and their ASN.1 string type (an
// MBSTRING_ type converts from UTF-8; a V_ASN1_ type takes the bytes as they are).
// A window over the fake library and a box answerer; the window goes first.
struct WindowOverFake {
    std::unique_ptr<MainWindow> w;
    std::unique_ptr<BoxAnswerer> boxes;

    Fake& fake() { return Fake::At(); }
    Ui_MainWindow* ui() { return w->form(); }
    void Close()
    {
        w.reset();
        boxes.reset();
    }
};

struct Cn {
    std::string bytes;
    int type = MBSTRING_UTF8;
};

inline X509_NAME* Name(const std::vector<Cn>& cns)
{
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Org"), -1, -1, 0);
    for (const Cn& cn : cns)
        X509_NAME_add_entry_by_NID(name, NID_commonName, cn.type,
                                   reinterpret_cast<const unsigned char*>(cn.bytes.data()),
                                   static_cast<int>(cn.bytes.size()), -1, 0);
    return name;
}

inline std::vector<uint8_t> MakeCertificate(const std::vector<Cn>& subject,
                                            const std::vector<Cn>& issuer)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 11);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* s = Name(subject);
    X509_NAME* i = Name(issuer);
    X509_set_subject_name(cert, s);
    X509_set_issuer_name(cert, i);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    std::vector<uint8_t> out(der, der + len);
    OPENSSL_free(der);
    X509_NAME_free(s);
    X509_NAME_free(i);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// The tree as lines, two blanks a level.
inline std::vector<std::string> Tree(QStandardItemModel* model)
{
    std::vector<std::string> lines;
    std::function<void(QStandardItem*, int)> walk = [&](QStandardItem* item, int depth) {
        lines.push_back(std::string(static_cast<size_t>(depth) * 2, ' ') +
                        item->text().toStdString());
        for (int r = 0; r < item->rowCount(); ++r)
            walk(item->child(r), depth + 1);
    };
    for (int r = 0; r < model->rowCount(); ++r)
        walk(model->item(r), 0);
    return lines;
}

// Runs the event loop until the condition holds or ms have passed.
inline bool WaitFor(const std::function<bool()>& condition, int ms = 5000)
{
    return QTest::qWaitFor(condition, ms);
}

// The [strings] of a language file, read here on their own (an oracle that
// does not use the program's reader).
inline std::map<unsigned long, std::string> ReadStrings(const std::string& path)
{
    std::map<unsigned long, std::string> strings;
    std::ifstream in(path);
    std::string line;
    bool inStrings = false;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (line[0] == '[') {
            inStrings = line == "[strings]";
            continue;
        }
        const size_t eq = line.find('=');
        if (inStrings && eq != std::string::npos)
            strings[std::stoul(line.substr(0, eq))] = line.substr(eq + 1);
    }
    return strings;
}

inline std::string InstalledLangDir() { return ZR_INSTALL_ROOT "/lang"; }

// The installed language folder holds exactly the files of these ids.
inline void InstallLanguages(const std::vector<int>& ids)
{
    for (int id : {2052, 1028, 1033})
        unlink((InstalledLangDir() + "/hvcsp_" + std::to_string(id) + ".lng").c_str());
    for (int id : ids) {
        const std::string name = "/hvcsp_" + std::to_string(id) + ".lng";
        std::ifstream in(MANAGER_LANG_SRC + name, std::ios::binary);
        std::ofstream out(InstalledLangDir() + name, std::ios::binary);
        out << in.rdbuf();
    }
}

inline std::map<unsigned long, std::string> SourceStrings(int id)
{
    return ReadStrings(std::string(MANAGER_LANG_SRC) + "/hvcsp_" + std::to_string(id) + ".lng");
}

// The text a language shows for an id: its file's, or the built-in one.
inline QString Expected(int langId, unsigned long id, const char* builtIn)
{
    if (langId == 0)
        return QString::fromUtf8(builtIn);
    const auto strings = SourceStrings(langId);
    auto it = strings.find(id);
    return QString::fromStdString(it == strings.end() ? std::string(builtIn) : it->second);
}

// The running processes of a program (zombies left out).
inline std::vector<pid_t> ProcessesOf(const std::string& program)
{
    std::vector<pid_t> pids;
    char real[4096];
    if (!realpath(program.c_str(), real))
        return pids;
    DIR* dir = opendir("/proc");
    if (!dir)
        return pids;
    while (struct dirent* entry = readdir(dir)) {
        const int pid = atoi(entry->d_name);
        if (pid <= 0)
            continue;
        const std::string proc = std::string("/proc/") + entry->d_name;
        char exe[4096];
        const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0)
            continue;
        exe[n] = '\0';
        if (std::string(exe) != real)
            continue;
        std::ifstream status(proc + "/status");
        std::string line;
        bool zombie = false;
        while (std::getline(status, line))
            if (line.rfind("State:", 0) == 0)
                zombie = line.find('Z') != std::string::npos;
        if (!zombie)
            pids.push_back(pid);
    }
    closedir(dir);
    return pids;
}

}  // namespace manager_test
