// The certificate page against the fake library: the container tree for no,
// one and several containers with key pairs and certificates of both usages,
// certificate names of every string type, export byte for byte and its
// failures, the viewer's private file and its start without a shell, and
// deletion only after the confirmation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <QStandardItemModel>
#include <QTabWidget>
#include <QTreeView>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cert_file.h"
#include "mainwindow.h"
#include "manager_test_support.h"
#include "token_session.h"
#include "ui_mainwindow.h"

using manager_test::App;
using manager_test::BoxAnswerer;
using manager_test::Cn;
using manager_test::Fake;
using manager_test::FakeWithOneToken;
using manager_test::MakeCertificate;
using manager_test::Name;
using manager_test::Tree;
using manager_test::WaitFor;
using manager_test::WindowOverFake;

namespace {

// "张三 Bob" as a BMPString (UTF-16 big-endian): zero bytes inside.
const std::string kBmpZhangSan("\x5F\x20\x4E\x09\x00\x20\x00\x42\x00\x6F\x00\x62", 12);

TEST(CertificateNames, EveryStringTypeAsUtf8)
{
    struct Case {
        const char* what;
        Cn cn;
        const char* utf8;
    } cases[] = {
        {"UTF8String", {u8"Zoë 张", MBSTRING_UTF8}, u8"Zoë 张"},
        {"BMPString", {kBmpZhangSan, V_ASN1_BMPSTRING}, u8"张三 Bob"},
        {"UniversalString",
         {std::string("\0\0\0Z\0\0\0o\0\0\0\xEB", 12), V_ASN1_UNIVERSALSTRING},
         u8"Zoë"},
        {"PrintableString", {"Root CA 1", V_ASN1_PRINTABLESTRING}, "Root CA 1"},
        {"IA5String", {"ca@example.org", V_ASN1_IA5STRING}, "ca@example.org"},
        {"T61String (Latin-1)", {"Jos\xE9", V_ASN1_T61STRING}, u8"José"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        X509_NAME* name = Name({c.cn});
        char text[64] = {};
        EXPECT_EQ(certCommonName(name, text), 1);
        EXPECT_STREQ(text, c.utf8);
        X509_NAME_free(name);
    }
    // A long name is cut at 63 bytes, never inside a character.
    std::string longName;
    for (int k = 0; k < 30; ++k)
        longName += u8"张";
    X509_NAME* name = Name({{longName, MBSTRING_UTF8}});
    char text[64];
    memset(text, 'x', sizeof text);
    certCommonName(name, text);
    EXPECT_EQ(std::string(text), longName.substr(0, 63));
    X509_NAME_free(name);
}

const char kDevice[] = "HV SLOT 1";

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Hands each message box that comes up to answer, while the timer runs.
void OnEachBox(QTimer* watch, std::function<void(QWidget*)> answer)
{
    watch->setInterval(5);
    QObject::connect(watch, &QTimer::timeout, [answer] {
        QWidget* box = QApplication::activeModalWidget();
        if (box && box->objectName() == "myMessageBox" && box->isVisible())
            answer(box);
    });
    watch->start();
}

class Certificates : public ::testing::Test, protected WindowOverFake {
protected:
    void SetUp() override
    {
        App();
        boxes.reset(new BoxAnswerer);
        ASSERT_TRUE(FakeWithOneToken(std::string(kDevice) + "|Key|SN1|Maker|1.0|ZRAPP|6|0"))
            << "the fake library is not at the installed path";
        w.reset(new MainWindow);
        ASSERT_TRUE(WaitFor([&] { return fake().Stats().waiting == 1; }));
        QTest::qWait(50);
        w->setSaveFileChooser([this](QWidget*, const QString& caption, const QString& suggested) {
            ++chooserCalls;
            chooserCaption = caption;
            chooserSuggested = suggested;
            return saveAs;
        });
    }
    void TearDown() override { Close(); }
    std::vector<std::string> Show()
    {
        w->chooseApp(kDevice);
        return Tree(w->certificates());
    }
    // Selects the item at the path of rows.
    void Select(std::initializer_list<int> rows)
    {
        QModelIndex index;
        for (int r : rows)
            index = w->certificates()->index(r, 0, index);
        ASSERT_TRUE(index.isValid());
        ui()->treeView->setCurrentIndex(index);
    }
    void Certificate(const char* container, bool sign, const std::vector<uint8_t>& der)
    {
        fake().setContainerCertificate(container, sign ? 1 : 0, der.data(),
                                       static_cast<uint32_t>(der.size()));
    }

    QString saveAs;
    int chooserCalls = 0;
    QString chooserCaption, chooserSuggested;
};

TEST_F(Certificates, NoApplicationOrNoContainers)
{
    EXPECT_TRUE(Show().empty());
    EXPECT_EQ(ui()->tabWidget->currentIndex(), MainWindow::kPageCert);
    EXPECT_TRUE(ui()->btn_VerifyPIN->isEnabled());
    EXPECT_TRUE(ui()->btn_ChangeLabel->isEnabled());
    EXPECT_FALSE(ui()->btn_ExpCert->isEnabled()) << "export waits for a verified PIN";
    EXPECT_FALSE(ui()->btn_DelCtn->isEnabled());
    EXPECT_TRUE(ui()->btn_ViewCert->isEnabled());

    fake().Do(std::string("add ") + kDevice + "|Key|SN1|Maker|1.0||6|0");
    fake().Do("container C1|1|2048|2048");
    EXPECT_TRUE(Show().empty()) << "a device without an application shows nothing";
    EXPECT_FALSE(ui()->btn_VerifyPIN->isEnabled());
    EXPECT_FALSE(ui()->btn_ChangePIN->isEnabled());
}

TEST_F(Certificates, TheApplicationRowOfTheDeviceTreeOpensThePage)
{
    fake().Do("container C1|1|2048|2048");
    ASSERT_EQ(w->devices()->rowCount(), 1);
    QStandardItem* device = w->devices()->item(0);
    ASSERT_EQ(device->rowCount(), 1);
    w->Dev_App_selected(device->child(0)->index());
    EXPECT_EQ(ui()->tabWidget->currentIndex(), MainWindow::kPageCert);
    EXPECT_EQ(w->certificates()->rowCount(), 1);
    EXPECT_TRUE(ui()->treeView->isExpanded(w->certificates()->item(0)->index()));
    // The device row itself: its information page.
    w->Dev_App_selected(device->index());
    EXPECT_EQ(ui()->tabWidget->currentIndex(), MainWindow::kPageKey);
    EXPECT_EQ(ui()->tabWidget_2->currentIndex(), MainWindow::kKeyPageInfo);
}

TEST_F(Certificates, ADeviceThatIsGoneShowsNothing)
{
    fake().Do("container C1|1|2048|2048");
    ASSERT_EQ(Show().size(), 7u);
    // Not the application of the device connected before.
    w->chooseApp("HV SLOT 9");
    EXPECT_EQ(w->certificates()->rowCount(), 0);
    EXPECT_FALSE(ui()->btn_VerifyPIN->isEnabled());
    EXPECT_FALSE(ui()->btn_ChangePIN->isEnabled());
}

TEST_F(Certificates, OneContainerSignatureCertificate)
{
    fake().Do("container C1|1|2048|2048");
    Certificate("C1", true, MakeCertificate({{"Alice"}}, {{"Bank Root"}}));
    const std::vector<std::string> expected = {
        "C1(container)",  "  Sign(RSA2048)", "    Alice Bank Root",
        "    Public key", "    Private key", "  Encrypt&Decrypt(RSA2048)",
        "    Public key", "    Private key",
    };
    EXPECT_EQ(Show(), expected);
    EXPECT_TRUE(ui()->treeView->isHeaderHidden());
}

TEST_F(Certificates, SeveralContainers)
{
    // In list order: encryption certificate only (it comes first), mixed RSA
    // sizes without certificates, ECC 256 with both certificates (a BMPString
    // subject), an ECC size outside the table, an empty container, one that
    // cannot be opened.
    fake().Do("container Enc|1|1024|1024");
    fake().Do("container Mixed|1|1024|2048");
    fake().Do("container Ecc|2|256|256");
    fake().Do("container Ecc192|2|192|192");
    fake().Do("container Empty|0|0|0");
    fake().Do("container Closed|1|2048|2048");
    fake().Do("failopen Closed");
    Certificate("Enc", false, MakeCertificate({{"Bob"}}, {{"CA"}}));
    Certificate("Ecc", true, MakeCertificate({{kBmpZhangSan, V_ASN1_BMPSTRING}}, {{u8"根证书"}}));
    Certificate("Ecc", false, MakeCertificate({{"Carol"}, {"Carol Enc"}}, {{"CA"}}));
    const std::vector<std::string> expected = {
        "Enc(container)",
        "  Encrypt&Decrypt(RSA1024)",
        "    Bob CA",
        "    Public key",
        "    Private key",
        "  Sign(RSA1024)",
        "    Public key",
        "    Private key",
        "Mixed(container)",
        "  Sign(RSA1024)",
        "    Public key",
        "    Private key",
        "  Encrypt&Decrypt(RSA2048)",
        "    Public key",
        "    Private key",
        "Ecc(container)",
        "  Sign(ECC256)",
        u8"    张三 Bob 根证书",
        "    Public key",
        "    Private key",
        "  Encrypt&Decrypt(ECC256)",
        "    Carol Enc CA",  // the last commonName
        "    Public key",
        "    Private key",
        "Ecc192(container)",
        "Empty(container)",
        "Closed(container)",
        // One that cannot be read is said, never shown as empty.
        "  This container could not be read whole from the U Key.",
    };
    EXPECT_EQ(Show(), expected);

    // A key pair without a readable size shows neither itself nor its certificate.
    fake().Do("container Enc|1|1024|0");
    EXPECT_EQ(Show()[1], "  Sign(RSA1024)");
}

TEST_F(Certificates, AnUnreadableCertificateNameShowsTheDefault)
{
    fake().Do("container C1|1|2048|2048");
    const std::vector<uint8_t> notDer = {0x30, 0x03, 0x02, 0x01, 0x05};
    Certificate("C1", true, notDer);
    EXPECT_EQ(Show()[2], "    Certificate");
}

TEST_F(Certificates, ExportByteForByteBothUsages)
{
    fake().Do("container A|1|2048|2048");
    fake().Do("container B|2|256|256");
    const std::vector<uint8_t> signB = MakeCertificate({{"Sign B"}}, {{"CA"}});
    const std::vector<uint8_t> encB = MakeCertificate({{kBmpZhangSan, V_ASN1_BMPSTRING}}, {{"CA"}});
    Certificate("A", true, MakeCertificate({{"Sign A"}}, {{"CA"}}));
    Certificate("B", true, signB);
    Certificate("B", false, encB);
    Show();  // the last container built stays open: B

    char dir[] = "/tmp/exportXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", dir, 1);
    struct Case {
        std::initializer_list<int> rows;
        const std::vector<uint8_t>* der;
    };
    // B's encryption certificate, then B's signature certificate.
    int n = 0;
    for (const auto& c : {Case{{1, 1, 0}, &encB}, Case{{1, 0, 0}, &signB}}) {
        saveAs = QString("%1/cert%2.cer").arg(dir).arg(n++);
        Select(c.rows);
        ui()->btn_ExpCert->setEnabled(true);
        ui()->btn_ExpCert->click();
        EXPECT_EQ(boxes->take(), "Export Certificate: export cert success.");
        EXPECT_EQ(ReadAll(saveAs.toStdString()), Bytes(*c.der));
        EXPECT_EQ(fake().Received("open"), "B");
    }
    EXPECT_EQ(chooserCaption, "Export Certificate");
    // In the holder's home, not the manager's working directory ("/").
    EXPECT_EQ(chooserSuggested, QString::fromUtf8(dir) + "/quenor.cer");
    setenv("HOME", oldHome.c_str(), 1);

    // A's certificate while B is the open container: A is opened first.
    saveAs = QString("%1/a.cer").arg(dir);
    Select({0, 0, 0});
    ui()->btn_ExpCert->click();
    EXPECT_EQ(boxes->take(), "Export Certificate: export cert success.");
    EXPECT_EQ(fake().Received("open"), "A");
    X509* a = nullptr;
    const std::string bytes = ReadAll(saveAs.toStdString());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    a = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    ASSERT_NE(a, nullptr);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(a), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Sign A");
    X509_free(a);
}

TEST_F(Certificates, ExportFailures)
{
    fake().Do("container A|1|2048|2048");
    fake().Do("container B|1|2048|2048");
    Certificate("A", true, MakeCertificate({{"Sign A"}}, {{"CA"}}));
    Certificate("B", true, MakeCertificate({{"Sign B"}}, {{"CA"}}));
    Show();

    // Cancelled: nothing at all.
    ui()->btn_ExpCert->setEnabled(true);
    Select({0, 0, 0});
    saveAs.clear();
    ui()->btn_ExpCert->click();
    EXPECT_EQ(chooserCalls, 1);
    EXPECT_EQ(boxes->take(), "");

    // A file that cannot be written is a failure, not a success.
    saveAs = "/nonexistent-dir/quenor.cer";
    ui()->btn_ExpCert->click();
    EXPECT_EQ(boxes->take(), "Export Certificate: export cert failed.");
    saveAs = "/proc/version";
    ui()->btn_ExpCert->click();
    EXPECT_EQ(boxes->take(), "Export Certificate: export cert failed.");

    // The selected container can no longer be opened: B, still open from the
    // tree, must not stand in for it, and the holder is told why.
    char dir[] = "/tmp/exportXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    saveAs = QString(dir) + "/a.cer";
    fake().Do("failopen A");
    ui()->btn_ExpCert->click();
    EXPECT_EQ(boxes->take(),
              "Export Certificate: The container A could not be read from the U Key: nothing was "
              "done.");
    EXPECT_NE(access(saveAs.toUtf8().constData(), F_OK), 0)
        << "no file for a certificate never read";
}

TEST_F(Certificates, OnlyCertificateItemsExportOrView)
{
    fake().Do("container A|1|2048|2048");
    Certificate("A", true, MakeCertificate({{"Sign A"}}, {{"CA"}}));
    Show();
    saveAs = "/tmp/never.cer";
    for (std::initializer_list<int> rows :
         {std::initializer_list<int>{0}, {0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 1, 0}}) {
        Select(rows);
        ui()->btn_ExpCert->click();
        EXPECT_TRUE(boxes->boxes().empty());
        // View says what to choose.
        ui()->btn_ViewCert->click();
        EXPECT_EQ(boxes->take(), "View Certificate: Please select a cert");
    }
    EXPECT_EQ(chooserCalls, 0);
    EXPECT_NE(access("/tmp/never.cer", F_OK), 0);
}

TEST_F(Certificates, ContainersAreOpenedByTheirOwnBytes)
{
    // A name that is no UTF-8 (GBK): its text shows replacement characters,
    // but the container opened and deleted is the token's name, byte for byte.
    const std::string gbk = "\xD5\xC5\xC8\xFD";
    fake().Do("container " + gbk + "|1|2048|2048");
    Certificate(gbk.c_str(), true, MakeCertificate({{"Zhang"}}, {{"CA"}}));
    ASSERT_EQ(Show().size(), 8u);
    char dir[] = "/tmp/exportXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    saveAs = QString(dir) + "/z.cer";
    ui()->btn_ExpCert->setEnabled(true);
    Select({0, 0, 0});
    ui()->btn_ExpCert->click();
    EXPECT_EQ(boxes->take(), "Export Certificate: export cert success.");
    EXPECT_EQ(fake().Received("open"), gbk);

    Select({0});
    ui()->btn_DelCtn->setEnabled(true);
    ui()->btn_DelCtn->click();
    EXPECT_EQ(fake().Received("delete"), gbk);
    EXPECT_TRUE(Tree(w->certificates()).empty());
}

TEST_F(Certificates, OnlyOkOnTheConfirmationDeletes)
{
    // Every way out of the question but its OK keeps the container: Escape,
    // the title bar's close, and the box taken away from outside.
    fake().Do("container First|1|2048|2048");
    Show();
    ui()->btn_DelCtn->setEnabled(true);
    boxes.reset();  // answered here
    const struct {
        const char* what;
        void (*answer)(QWidget*);
    } ways[] = {
        {"Escape", [](QWidget* box) { QTest::keyClick(box, Qt::Key_Escape); }},
        {"Escape on the focused button",
         [](QWidget* box) {
             QWidget* focus = box->focusWidget();
             QTest::keyClick(focus ? focus : box, Qt::Key_Escape);
         }},
        {"close", [](QWidget* box) { box->close(); }},
        {"hidden", [](QWidget* box) { box->hide(); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        Select({0});
        bool asked = false;
        QTimer watch;
        OnEachBox(&watch, [&](QWidget* box) {
            watch.stop();
            asked = true;
            way.answer(box);
        });
        ui()->btn_DelCtn->click();
        EXPECT_TRUE(asked);
        EXPECT_EQ(fake().Stats().deletes, 0u);
        EXPECT_EQ(Tree(w->certificates()).front(), "First(container)");
    }
}

TEST_F(Certificates, DeleteOnlyAfterConfirmation)
{
    fake().Do("container First|1|2048|2048");
    fake().Do("container Last|1|1024|1024");
    Show();
    ui()->btn_DelCtn->setEnabled(true);

    // Anything but a container item (a key pair, a key): no question and no
    // deletion; the holder is told what Delete removes.
    for (std::initializer_list<int> rows : {std::initializer_list<int>{1, 0}, {1, 0, 0}}) {
        Select(rows);
        ui()->btn_DelCtn->click();
        EXPECT_EQ(boxes->take(),
                  "Delete Container: Please select a container: Delete removes a "
                  "whole container with its keys and certificates");
    }
    EXPECT_EQ(fake().Stats().deletes, 0u);

    Select({1});
    boxes->pressOk(false);
    ui()->btn_DelCtn->click();
    ASSERT_EQ(boxes->boxes().size(), 1u);
    EXPECT_EQ(boxes->boxes()[0].title, "Delete Container");
    EXPECT_EQ(boxes->boxes()[0].text,
              "The container Last will be deleted with its keys. Do you want to continue?");
    EXPECT_TRUE(boxes->boxes()[0].twoButtons);
    boxes->take();
    EXPECT_EQ(fake().Stats().deletes, 0u) << "cancel deletes nothing";
    EXPECT_EQ(Tree(w->certificates()).size(), 14u);

    boxes->pressOk(true);
    ui()->btn_DelCtn->click();
    EXPECT_EQ(boxes->take(),
              "Delete Container: The container Last will be deleted with its keys. Do you want to "
              "continue?");
    EXPECT_EQ(fake().Received("delete"), "Last");
    const std::vector<std::string> left = Tree(w->certificates());
    ASSERT_EQ(left.size(), 7u);
    EXPECT_EQ(left[0], "First(container)");
}

// A reply lost at each call of a deletion, of the reads that check the
// container before the question and before the deletion, and of the page
// rebuilt after it: the containers the token lists afterwards tell whether it
// went, and the holder is told so; where the token cannot say, that it may
// have gone. Never that it failed when it went, nor that it went when it did
// not; a check that could not read deletes nothing and says so.
TEST_F(Certificates, ADeletionWithALostReplyIsToldAsTheTokenHasIt)
{
    const std::string unsure =
        "Delete Container: USB-Keylet did not confirm the deletion: the container may have been "
        "deleted";
    const std::string question =
        "Delete Container: The container Last will be deleted with its keys. Do you want to "
        "continue?";
    const std::string deleted = "Delete Container: Object successfully deleted";
    const std::string failed = "Delete Container: Operation failed";
    const std::string unread =
        "Delete Container: The container Last could not be read from the U Key: nothing was done.";
    // The deletion's own call: the first whose lost answer still deleted.
    int deleteAt = 0;
    for (const char* kind : {"lose", "refuse", "loseall"}) {
        for (int at = 1;; ++at) {
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(at));
            fake().Do("container First|1|2048|2048");
            fake().Do("container Last|1|1024|1024");
            Show();
            ui()->btn_DelCtn->setEnabled(true);
            Select({1});
            boxes->take();
            const uint32_t faults = fake().Stats().faults;
            const uint32_t deletes = fake().Stats().deletes;
            fake().Do(std::string(kind) + " " + std::to_string(at));
            ui()->btn_DelCtn->click();
            fake().Do("refuse 0");
            const bool met = fake().Stats().faults > faults;
            // The deletion ran on the token (a refused call never does).
            const bool gone = fake().Stats().deletes > deletes;
            std::vector<std::string> said;
            for (const BoxAnswerer::Box& b : boxes->boxes())
                said.push_back((b.title + ": " + b.text).toStdString());
            boxes->take();
            ASSERT_FALSE(said.empty());
            ASSERT_LE(said.size(), 2u);
            if (said.back() == unread) {
                EXPECT_FALSE(gone) << "a check that could not read deletes nothing";
                EXPECT_EQ(fake().Stats().deletes, deletes);
            } else {
                EXPECT_EQ(said[0], question);
            }
            if (said.size() == 2 && said[1] != unread) {
                if (gone)
                    EXPECT_TRUE(said[1] == deleted || said[1] == unsure) << said[1];
                else
                    EXPECT_TRUE(said[1] == failed || said[1] == unsure) << said[1];
            }
            if (!deleteAt && gone && std::string(kind) == "lose") {
                deleteAt = at;
                // Its answer lost, the token's list tells: it went.
                EXPECT_EQ(said, (std::vector<std::string>{question, deleted}));
                EXPECT_EQ(Tree(w->certificates()).size(), 7u);
            }
            if (at == deleteAt && std::string(kind) == "refuse") {
                EXPECT_EQ(said, (std::vector<std::string>{question, failed}));
                EXPECT_EQ(Tree(w->certificates()).size(), 14u);
            }
            if (at == deleteAt && std::string(kind) == "loseall") {
                EXPECT_EQ(said, (std::vector<std::string>{question, unsure}))
                    << "nothing can tell: the holder is told";
            }
            if (!met)
                break;
        }
    }
    EXPECT_GT(deleteAt, 1) << "the container is read again before it is deleted";
}

// A token pulled while the question is open: Continue says it is gone and
// opens no page of it.
TEST_F(Certificates, ATokenPulledDuringTheQuestionIsSaidToBeGone)
{
    fake().Do("container First|1|2048|2048");
    Show();
    ui()->btn_DelCtn->setEnabled(true);
    Select({0});
    boxes.reset();  // answered here
    QStringList said;
    QTimer watch;
    OnEachBox(&watch, [&](QWidget* box) {
        said << box->findChild<QLabel*>("lab_msg")->text();
        if (said.size() == 1) {
            fake().Do(std::string("unplug ") + kDevice);
            EXPECT_TRUE(WaitFor([&] { return w->devices()->rowCount() == 0; }));
        }
        box->findChild<QPushButton*>("btn_msg_ok")->click();
    });
    ui()->btn_DelCtn->click();
    watch.stop();
    ASSERT_EQ(said.size(), 2);
    EXPECT_EQ(said[1], "USB-Keylet removed");
    EXPECT_EQ(fake().Stats().deletes, 0u);
    EXPECT_NE(ui()->tabWidget->currentIndex(), MainWindow::kPageCert);
    EXPECT_EQ(w->certificates()->rowCount(), 0);
}

// ---- the viewer ----------------------------------------------------------

class Viewer : public Certificates {
protected:
    void SetUp() override
    {
        Certificates::SetUp();
        char bin[] = "/tmp/viewerbinXXXXXX";
        ASSERT_NE(mkdtemp(bin), nullptr);
        record = std::string(bin) + "/record";
        // A stand-in for the desktop's viewer: its arguments, and the file as it found it.
        script = std::string(bin) + "/" + MainWindow::kCertViewer;
        std::ofstream(script)
            << "#!/bin/sh\n"
               "{ echo \"$#\"; printf '%s\\n' \"$@\"; stat -c '%a %F' \"$1\"; } > " +
                   record +
                   ".tmp\n"
                   "cp \"$1\" " +
                   record +
                   ".copy\n"
                   "mv " +
                   record + ".tmp " + record + "\n";
        chmod(script.c_str(), 0700);
        oldPath = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (std::string(bin) + ":" + oldPath).c_str(), 1);
        char run[] = "/tmp/runtimeXXXXXX";
        ASSERT_NE(mkdtemp(run), nullptr);
        runtime = run;
        setenv("XDG_RUNTIME_DIR", run, 1);

        fake().Do("container A|2|256|256");
        Certificate("A", false, der);
        Show();
        Select({0, 0, 0});
    }
    void TearDown() override
    {
        setenv("PATH", oldPath.c_str(), 1);
        unsetenv("XDG_RUNTIME_DIR");
        Certificates::TearDown();
    }
    // What the viewer was started with: argument count, arguments, mode and type of the file.
    std::string Started()
    {
        if (!WaitFor([&] { return access(record.c_str(), F_OK) == 0; }, 5000))
            return "<not started>";
        const std::string r = ReadAll(record);
        unlink(record.c_str());
        return r;
    }

    // Whether a viewer was started: the window starts it detached, and the start
    // returns once the stand-in runs, so it is running now or, ended, has left
    // its record.
    bool ViewerStarted() const
    {
        bool running = false;
        DIR* proc = opendir("/proc");
        while (proc && !running) {
            const struct dirent* entry = readdir(proc);
            if (!entry)
                break;
            if (atoi(entry->d_name) <= 0)
                continue;
            std::string cmdline = ReadAll(std::string("/proc/") + entry->d_name + "/cmdline");
            running = cmdline.find(script) != std::string::npos;
        }
        if (proc)
            closedir(proc);
        return running || access(record.c_str(), F_OK) == 0;
    }

    std::vector<uint8_t> der = MakeCertificate({{kBmpZhangSan, V_ASN1_BMPSTRING}}, {{"CA"}});
    std::string script, record, oldPath, runtime;
};

TEST_F(Viewer, APrivateFileAndNoShell)
{
    ui()->btn_ViewCert->click();
    const std::string file = runtime + "/zrbankqn/quenor.cer";
    EXPECT_EQ(Started(), "1\n" + file + "\n600 regular file\n");
    EXPECT_EQ(ReadAll(record + ".copy"), Bytes(der));

    // A double click views too; a name with shell characters stays one argument.
    const std::string odd = runtime + "/a dir;$(touch pwned)";
    ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", odd.c_str(), 1);
    emit ui()->treeView->doubleClicked(ui()->treeView->currentIndex());
    EXPECT_EQ(Started(), "1\n" + odd + "/zrbankqn/quenor.cer\n600 regular file\n");
    EXPECT_NE(access("pwned", F_OK), 0);
    EXPECT_TRUE(boxes->boxes().empty());
}

TEST_F(Viewer, AnExistingLinkIsReplacedNeverFollowed)
{
    const std::string victim = runtime + "/victim";
    std::ofstream(victim) << "keep me";
    const std::string dir = runtime + "/zrbankqn";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/quenor.cer").c_str()), 0);
    ui()->btn_ViewCert->click();
    EXPECT_EQ(Started(), "1\n" + dir + "/quenor.cer\n600 regular file\n");
    EXPECT_EQ(ReadAll(victim), "keep me");
    EXPECT_EQ(ReadAll(dir + "/quenor.cer"), Bytes(der));
}

// A runtime directory open to others is passed over for the user's own
// fallback (for root, as these tests run, under /run, private to the test);
// when no directory qualifies the holder is told and nothing is written,
// least of all under a name in /tmp.
TEST_F(Viewer, OnlyAPrivateRuntimeDirectoryIsUsed)
{
    ASSERT_EQ(geteuid(), 0u) << "the tests run as root in their own namespace";
    ASSERT_EQ(chmod(runtime.c_str(), 0755), 0);
    const std::string own = "/run/zrbankqn";
    ui()->btn_ViewCert->click();
    EXPECT_EQ(Started(), "1\n" + own + "/quenor.cer\n600 regular file\n");
    EXPECT_TRUE(boxes->boxes().empty());

    // The fallback taken over by a link, opened to others, or not a
    // directory: refused, no viewer, a message, no file anywhere else.
    const std::string elsewhere = runtime + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    const std::string tmpName = "/tmp/ukeymgr-" + std::to_string(geteuid());
    for (int round = 0; round < 3; ++round) {
        // The test's own /run: whatever the user's processes left there goes.
        std::filesystem::remove_all(own);
        if (round == 0) {
            ASSERT_EQ(symlink(elsewhere.c_str(), own.c_str()), 0);
        } else if (round == 1) {
            ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
            ASSERT_EQ(chmod(own.c_str(), 0777), 0);
        } else {
            std::ofstream(own) << "a file";
        }
        EXPECT_FALSE(w->viewCertificate(0)) << round;
        EXPECT_EQ(boxes->take(),
                  "View Certificate: The certificate cannot be shown: its file cannot be made in "
                  "a private folder of yours (XDG_RUNTIME_DIR, mode 0700)")
            << round;
        EXPECT_NE(access(record.c_str(), F_OK), 0) << round;
        EXPECT_NE(access((elsewhere + "/quenor.cer").c_str(), F_OK), 0) << round;
        EXPECT_NE(access(tmpName.c_str(), F_OK), 0) << round;
    }
    std::filesystem::remove_all(own);
}

TEST_F(Viewer, AContainerThatCannotBeOpenedIsNotStoodInFor)
{
    // Another container is the open one when the selected one fails to open.
    fake().Do("container B|2|256|256");
    Certificate("B", false, MakeCertificate({{"B"}}, {{"CA"}}));
    Show();
    Select({0, 0, 0});
    fake().Do("failopen A");
    ui()->btn_ViewCert->click();
    EXPECT_FALSE(ViewerStarted());
    EXPECT_EQ(fake().Received("open"), "A");
    EXPECT_NE(access(record.c_str(), F_OK), 0);
    EXPECT_EQ(boxes->take(),
              "View Certificate: The container A could not be read from the U Key: nothing was "
              "done.");
}

// A certificate taken away since the page showed it: nothing to view, the
// holder is told, and the page shows the container as it is now.
TEST_F(Viewer, ACertificateGoneSinceThePageShowedItIsSaid)
{
    fake().setContainerCertificate("A", 0, nullptr, 0);
    ui()->btn_ViewCert->click();
    EXPECT_FALSE(ViewerStarted());
    EXPECT_NE(access(record.c_str(), F_OK), 0);
    EXPECT_EQ(boxes->take(),
              "View Certificate: The container A changed on the U Key after this page showed it: "
              "nothing was done. The page now shows what the U Key holds.");
    EXPECT_EQ(Tree(w->certificates()),
              (std::vector<std::string>{"A(container)", "  Sign(ECC256)", "    Public key",
                                        "    Private key", "  Encrypt&Decrypt(ECC256)",
                                        "    Public key", "    Private key"}));
}

}  // namespace
