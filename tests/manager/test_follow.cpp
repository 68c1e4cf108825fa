// The pages follow the token against the fake library, as another program
// changes it: an action acts only on the container the page shows (or on
// nothing, and says so), the window stays alive while a token is held, every
// list length is read, and every failed read is said.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "mainwindow.h"
#include "manager_test_support.h"
#include "token_reads.h"
#include "token_session.h"
#include "ui_mainwindow.h"

using manager_test::App;
using manager_test::BoxAnswerer;
using manager_test::Fake;
using manager_test::FakeWithOneToken;
using manager_test::MakeCertificate;
using manager_test::Tree;
using manager_test::WaitFor;
using manager_test::WindowOverFake;

namespace {

const char kDevice[] = "HV SLOT 1";
const char kOther[] = "HV SLOT 2";

const std::string kChanged = " changed on the U Key after this page showed it: nothing was done. "
                             "The page now shows what the U Key holds.";
const std::string kGone = " is no longer on the U Key: nothing was done.";

class Follow : public ::testing::Test, protected WindowOverFake {
protected:
    void SetUp() override
    {
        App();
        boxes.reset(new BoxAnswerer);
        ASSERT_TRUE(FakeWithOneToken(std::string(kDevice) + "|Key|SN1|Maker|1.0|ZRAPP|10|0"))
            << "the fake library is not at the installed path";
        w.reset(new MainWindow);
        ASSERT_TRUE(WaitFor([&] { return Listed(kDevice); }));
        char dir[] = "/tmp/followXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
        w->setSaveFileChooser([this](QWidget*, const QString&, const QString&) {
            if (duringChooser)
                duringChooser();
            return saveAs;
        });
    }
    void TearDown() override { Close(); }
    // The device's row is there and filled (its application row under it).
    bool Listed(const char* name)
    {
        for (int i = 0; i < w->devices()->rowCount(); ++i)
            if (w->devices()->item(i)->data(MainWindow::kDeviceNameRole).toString() == name)
                return w->devices()->item(i)->hasChildren();
        return false;
    }
    std::vector<std::string> Show()
    {
        w->chooseApp(kDevice);
        return Tree(w->certificates());
    }
    // The first child of an item, down the given number of levels.
    QModelIndex FirstBelow(QModelIndex index, int levels)
    {
        for (int i = 0; i < levels; ++i)
            index = w->certificates()->index(0, 0, index);
        return index;
    }
    // The container's row, or an invalid index.
    QModelIndex RowOf(const std::string& name)
    {
        for (int r = 0; r < w->certificates()->rowCount(); ++r) {
            const QModelIndex i = w->certificates()->index(r, 0);
            if (i.data(MainWindow::kContainerNameRole).toByteArray().toStdString() == name)
                return i;
        }
        return QModelIndex();
    }
    void Certificate(const std::string& container, bool sign, const std::vector<uint8_t>& der)
    {
        fake().setContainerCertificate(container.c_str(), sign ? 1 : 0, der.data(),
                                       static_cast<uint32_t>(der.size()));
    }
    bool Contains(const std::vector<std::string>& lines, const std::string& text)
    {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::string folder;
    QString saveAs;
    std::function<void()> duringChooser;
};

// Another program replaces a container (a new key pair and certificate under
// the same name, as a re-enrolment does) or removes it after the page read
// it: Delete, Export and View act on nothing, say so, and the page shows the
// token as it is. Delete's question is never asked for what is not shown.
TEST_F(Follow, AnActionOnAContainerChangedSinceThePageActsOnNothing)
{
    const std::vector<uint8_t> certA = MakeCertificate({{"Alice"}}, {{"CA"}});
    const std::vector<uint8_t> certB = MakeCertificate({{"Bob"}}, {{"CA"}});
    enum Action { kDelete, kExport, kView };
    const struct {
        const char* what;
        Action action;
        bool removed;
    } cases[] = {
        {"delete replaced", kDelete, false}, {"delete removed", kDelete, true},
        {"export replaced", kExport, false}, {"export removed", kExport, true},
        {"view replaced", kView, false},     {"view removed", kView, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "ctn" + std::to_string(++n);
        fake().Do("container " + name + "|1|2048|2048");
        Certificate(name, true, certA);
        ASSERT_TRUE(Contains(Show(), "Alice CA"));
        const QModelIndex row = RowOf(name);
        ASSERT_TRUE(row.isValid());
        ui()->treeView->setCurrentIndex(c.action == kDelete ? row : FirstBelow(row, 2));
        if (c.removed) {
            fake().Do("drop " + name);
        } else {
            fake().Do("container " + name + "|1|2048|1024");
            Certificate(name, true, certB);
        }
        const uint32_t deletes = fake().Stats().deletes;
        saveAs = QString::fromStdString(folder + "/" + name + ".cer");
        const char* title = "";
        switch (c.action) {
        case kDelete:
            ui()->btn_DelCtn->setEnabled(true);
            ui()->btn_DelCtn->click();
            title = "Delete Container";
            break;
        case kExport:
            ui()->btn_ExpCert->setEnabled(true);
            ui()->btn_ExpCert->click();
            title = "Export Certificate";
            break;
        case kView:
            ui()->btn_ViewCert->click();
            title = "View Certificate";
            break;
        }
        EXPECT_EQ(boxes->take(), std::string(title) + ": The container " + name +
                                     (c.removed ? kGone : kChanged));
        EXPECT_EQ(fake().Stats().deletes, deletes) << "nothing deleted";
        EXPECT_NE(access(saveAs.toUtf8().constData(), F_OK), 0) << "nothing exported";
        const std::vector<std::string> now = Tree(w->certificates());
        EXPECT_EQ(RowOf(name).isValid(), !c.removed) << "the page shows the token as it is";
        if (!c.removed) {
            EXPECT_TRUE(Contains(now, "Bob CA"));
            EXPECT_FALSE(Contains(now, "Alice CA"));
        }
        if (!c.removed)
            fake().Do("drop " + name);
    }
}

// The question names the container and its certificate's subject. A
// container replaced while the question is open is not deleted on its OK.
TEST_F(Follow, TheQuestionNamesWhatGoesAndAReplacementMeanwhileIsKept)
{
    fake().Do("container ctnA|1|2048|2048");
    Certificate("ctnA", true, MakeCertificate({{"Alice"}}, {{"CA"}}));
    Show();
    ui()->treeView->setCurrentIndex(RowOf("ctnA"));
    ui()->btn_DelCtn->setEnabled(true);
    boxes.reset();  // answered here
    QStringList said;
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* box = QApplication::activeModalWidget();
        if (!box || box->objectName() != "myMessageBox" || !box->isVisible())
            return;
        said << box->findChild<QLabel*>("lab_msg")->text();
        if (said.size() == 1) {
            // Another program re-enrols under the same name.
            fake().Do("container ctnA|1|2048|2048");
            Certificate("ctnA", true, MakeCertificate({{"Bob"}}, {{"CA"}}));
        }
        box->findChild<QPushButton*>("btn_msg_ok")->click();
    });
    watch.start();
    ui()->btn_DelCtn->click();
    watch.stop();
    ASSERT_EQ(said.size(), 2);
    EXPECT_EQ(said[0], "The container ctnA will be deleted with its keys and the certificate of "
                       "Alice. Do you want to continue?");
    EXPECT_EQ(said[1], QString::fromStdString("The container ctnA" + kChanged));
    EXPECT_EQ(fake().Stats().deletes, 0u);
    EXPECT_TRUE(Contains(Tree(w->certificates()), "Bob CA"));
}

// A token pulled while the export's file is being chosen: the holder is
// told that it was removed, and no file is written.
TEST_F(Follow, AnExportAfterAPullSaysWhy)
{
    fake().Do("container ctnA|1|2048|2048");
    Certificate("ctnA", true, MakeCertificate({{"Alice"}}, {{"CA"}}));
    Show();
    ui()->treeView->setCurrentIndex(FirstBelow(RowOf("ctnA"), 2));
    ui()->btn_ExpCert->setEnabled(true);
    saveAs = QString::fromStdString(folder + "/pulled.cer");
    duringChooser = [this] {
        fake().Do(std::string("unplug ") + kDevice);
        EXPECT_TRUE(WaitFor([&] { return w->devices()->rowCount() == 0; }));
    };
    ui()->btn_ExpCert->click();
    EXPECT_EQ(boxes->take(), "Export Certificate: USB-Keylet removed");
    EXPECT_NE(access(saveAs.toUtf8().constData(), F_OK), 0);
}

// A token pulled while its PIN is verified: removed, not "failed".
TEST_F(Follow, APullDuringVerifyPinSaysRemoved)
{
    w->chooseDev(kDevice);
    ui()->btn_VerifyPIN->click();
    ui()->VerifyPIN_Edit->setText("12345678");
    fake().Do("hold 1");
    QTimer watch;
    watch.setInterval(5);
    bool pulled = false;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (pulled || fake().Stats().held != 1)
            return;
        pulled = true;
        fake().Do(std::string("unplug ") + kDevice);
        // The list follows while the call waits; then the token answers.
        EXPECT_TRUE(WaitFor([&] { return w->devices()->rowCount() == 0; }));
        fake().Do("hold 0");
    });
    watch.start();
    ui()->btn_VerifyPIN_OK->click();
    watch.stop();
    EXPECT_TRUE(pulled);
    EXPECT_EQ(boxes->take(), "Verify PIN: USB-Keylet removed");
    // Nothing of the token that went stays usable.
    for (QPushButton* b : {ui()->btn_VerifyPIN, ui()->btn_ChangePIN, ui()->btn_ChangeLabel,
                           ui()->btn_ExpCert, ui()->btn_DelCtn})
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    EXPECT_TRUE(ui()->treeView_Dev->isEnabled());
}

// Another program holds one token: a click on it leaves the window's loop
// running (a posted event is handled while the call waits), the status line
// says which U Key is busy, and another token can be chosen meanwhile; the
// held read, answered late, does not overwrite the page chosen after it.
TEST_F(Follow, AHeldTokenLeavesTheWindowAndTheOtherTokensAlive)
{
    fake().Do(std::string("plug ") + kOther + "|Key2|SN2|Maker|1.0|ZRAPP|10|0");
    ASSERT_TRUE(WaitFor([&] { return Listed(kOther); }));
    fake().Do("container ctnA|1|2048|2048");
    fake().Do(std::string("holddev ") + kDevice);
    struct {
        bool posted = false;
        bool handledWhileHeld = false;
        QString status;
        QStringList busy;
        bool otherChosenWhileHeld = false;
    } seen;
    QObject context;
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (seen.posted || fake().Stats().held != 1)
            return;
        seen.posted = true;
        QMetaObject::invokeMethod(
            &context,
            [&] {
                seen.handledWhileHeld = fake().Stats().held == 1;
                seen.status = ui()->label_bottom->text();
                seen.busy = w->busyDevices();
                for (int i = 0; i < w->devices()->rowCount(); ++i)
                    if (w->devices()->item(i)->data(MainWindow::kDeviceNameRole) == kOther)
                        w->Dev_App_selected(w->devices()->index(i, 0));
                seen.otherChosenWhileHeld = fake().Stats().held == 1 &&
                                            w->information()->item(1, 1)->text() == "SN2";
                fake().Do("holddev -");
            },
            Qt::QueuedConnection);
    });
    watch.start();
    w->chooseApp(kDevice);
    watch.stop();
    EXPECT_TRUE(seen.handledWhileHeld);
    EXPECT_EQ(seen.status, QString("The U Key ") + kDevice + " is busy: waiting for it...");
    EXPECT_TRUE(seen.busy.contains(kDevice));
    EXPECT_TRUE(seen.otherChosenWhileHeld);
    EXPECT_EQ(w->pageDevice(), kOther) << "the later choice stays";
    EXPECT_EQ(w->information()->item(1, 1)->text(), "SN2");
    EXPECT_EQ(w->certificates()->rowCount(), 0) << "the held read shows nothing late";
    EXPECT_TRUE(ui()->label_bottom->text().endsWith("SN2"));
}

// Started while another program holds one token: the window is made, the
// free token is listed and filled, the held one is listed while it is
// awaited, and filled once it answers.
TEST_F(Follow, StartedDuringAHoldTheFreeTokenIsListed)
{
    w.reset();
    fake().Do(std::string("add ") + kOther + "|Key2|SN2|Maker|1.0|ZRAPP|10|0");
    fake().Do(std::string("holddev ") + kDevice);
    w.reset(new MainWindow);
    // Seen from the window's loop while the held token keeps its answer.
    bool seen = false;
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (seen || !Listed(kOther) || w->devices()->rowCount() != 2)
            return;
        seen = true;
        // Each scan's look at it waits (the first look and the start's event).
        EXPECT_GE(fake().Stats().held, 1u) << "the held token still keeps its answer";
        EXPECT_FALSE(Listed(kDevice));
        EXPECT_TRUE(w->busyDevices().contains(kDevice));
        fake().Do("holddev -");
    });
    watch.start();
    EXPECT_TRUE(WaitFor([&] { return seen && Listed(kDevice); }));
    watch.stop();
    EXPECT_EQ(w->devices()->rowCount(), 2);
}

// Another program spends or locks the PIN: on the next device event the
// page shows the tries the token has, and what a verified PIN allowed (Export
// and Delete) waits for a new verification; a locked PIN greys Verify and
// Change PIN.
TEST_F(Follow, ThePinStateFollowsAnotherProgram)
{
    w->chooseDev(kDevice);
    ui()->btn_VerifyPIN->click();
    ui()->VerifyPIN_Edit->setText("12345678");
    ui()->btn_VerifyPIN_OK->click();
    ASSERT_EQ(boxes->take(), "Verify PIN: Successfully verify the USB-Keylet password");
    ASSERT_TRUE(ui()->btn_ExpCert->isEnabled());
    const struct {
        int tries;
        const char* shown;
        bool pinActions;
    } cases[] = {{9, "9", true}, {0, "0(Locked)", false}};
    int plugged = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tries);
        fake().Do(std::string("add ") + kDevice + "|Key|SN1|Maker|1.0|ZRAPP|" +
                  std::to_string(c.tries) + "|0");
        // Any device event: here another token comes.
        const std::string other = "HV SLOT " + std::to_string(++plugged);
        fake().Do("plug " + other + "|K|SN" + std::to_string(plugged) + "|Maker|1.0|ZRAPP|10|0");
        EXPECT_TRUE(WaitFor([&] { return w->information()->item(4, 1)->text() == c.shown; }));
        EXPECT_FALSE(ui()->btn_ExpCert->isEnabled());
        EXPECT_FALSE(ui()->btn_DelCtn->isEnabled());
        EXPECT_EQ(ui()->btn_VerifyPIN->isEnabled(), c.pinActions);
        EXPECT_EQ(ui()->btn_ChangePIN->isEnabled(), c.pinActions);
    }
}

// A token with 41 containers of 64-byte names (a list of 2,665 bytes): every
// one is listed, with what it holds.
TEST_F(Follow, FortyOneContainersOfLongNames)
{
    std::vector<std::string> names;
    for (int i = 0; i < 41; ++i) {
        std::string name = "container-" + std::to_string(100 + i) + "-";
        name.resize(64, 'x');
        names.push_back(name);
        fake().Do("container " + name + "|1|2048|2048");
    }
    Certificate(names.back(), true, MakeCertificate({{"Last"}}, {{"CA"}}));
    const std::vector<std::string> tree = Show();
    ASSERT_EQ(w->certificates()->rowCount(), 41);
    for (int i = 0; i < 41; ++i)
        EXPECT_TRUE(RowOf(names[static_cast<size_t>(i)]).isValid()) << i;
    EXPECT_TRUE(Contains(tree, "Last CA"));
    EXPECT_EQ(tree.size(), 41u * 7 + 1);
}

// A signature certificate beside the container's exchange pair (no
// signature key) is shown, and can be exported.
TEST_F(Follow, ASignatureCertificateBesideAnExchangePairIsShown)
{
    fake().Do("container ctnX|1|0|2048");
    const std::vector<uint8_t> cert = MakeCertificate({{"Signer"}}, {{"CA"}});
    Certificate("ctnX", true, cert);
    const std::vector<std::string> tree = Show();
    EXPECT_EQ(tree, (std::vector<std::string>{"ctnX(container)", "  Signer CA",
                                              "  Encrypt&Decrypt(RSA2048)", "    Public key",
                                              "    Private key"}));
    ui()->treeView->setCurrentIndex(FirstBelow(RowOf("ctnX"), 1));
    ui()->btn_ExpCert->setEnabled(true);
    saveAs = QString::fromStdString(folder + "/signer.cer");
    ui()->btn_ExpCert->click();
    EXPECT_EQ(boxes->take(), "Export Certificate: export cert success.");
    std::ifstream in(saveAs.toStdString(), std::ios::binary);
    const std::vector<uint8_t> written((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
    EXPECT_EQ(written, cert);
}

// One refused call at each exchange of each page's reads: the page is whole,
// or it says what could not be read; never a page that is empty or partial
// without a word.
TEST_F(Follow, EveryFailedReadIsSaid)
{
    fake().Do("container ctnA|1|2048|2048");
    fake().Do("container ctnB|2|256|256");
    Certificate("ctnA", true, MakeCertificate({{"Alice"}}, {{"CA"}}));
    Certificate("ctnB", false, MakeCertificate({{"Bob"}}, {{"CA"}}));
    const auto info = [this] {
        std::vector<std::string> rows;
        for (int r = 0; r < w->information()->rowCount(); ++r)
            rows.push_back(w->information()->item(r, 1)->text().toStdString());
        return rows;
    };
    const std::vector<std::string> wholeTree = Show();
    const std::vector<std::string> wholeInfo = info();
    ASSERT_EQ(wholeTree.size(), 16u);
    for (bool certPage : {false, true}) {
        int faults = 0;
        for (int at = 1;; ++at) {
            SCOPED_TRACE(std::string(certPage ? "containers" : "information") + " " +
                         std::to_string(at));
            const uint32_t before = fake().Stats().faults;
            fake().Do("refuse " + std::to_string(at));
            if (certPage)
                w->chooseApp(kDevice);
            else
                w->chooseDev(kDevice);
            fake().Do("refuse 0");
            if (fake().Stats().faults == before)
                break;
            ++faults;
            const std::string status = ui()->label_bottom->text().toStdString();
            const bool said = status.find("The U Key did not answer.") != std::string::npos ||
                              Contains(info(), "(could not be read)") ||
                              (certPage && Contains(Tree(w->certificates()), "could not be read"));
            const bool whole =
                info() == wholeInfo && (!certPage || Tree(w->certificates()) == wholeTree);
            EXPECT_TRUE(whole || said) << status;
            // The next round starts from the whole page.
            certPage ? (void)Show() : w->chooseDev(kDevice);
        }
        EXPECT_GT(faults, certPage ? 12 : 6);
    }
}

// A name list read whatever its length: asked for its size, then read; a
// list that grew in between is read again at the size the call answers.
TEST(NameLists, ReadWhateverTheirLength)
{
    const std::string two = std::string("a\0bc\0\0", 6);
    const std::string three = std::string("a\0bc\0def\0\0", 10);
    const struct {
        const char* what;
        std::vector<std::string> answers;  // the list at each call
        ULONG sizeRv;
        ULONG rv;
        std::vector<std::string> names;
    } cases[] = {
        {"none", {std::string()}, SAR_OK, SAR_OK, {}},
        {"one NUL", {std::string(1, '\0')}, SAR_OK, SAR_OK, {}},
        {"two", {two, two}, SAR_OK, SAR_OK, {"a", "bc"}},
        {"grew once", {two, three, three}, SAR_OK, SAR_OK, {"a", "bc", "def"}},
        {"unterminated", {std::string("a\0bc", 4), std::string("a\0bc", 4)}, SAR_OK, SAR_OK,
         {"a", "bc"}},
        {"size refused", {two}, SAR_FAIL, SAR_FAIL, {}},
        {"keeps growing",
         {std::string(4, 'x'), std::string(8, 'x'), std::string(16, 'x'), std::string(32, 'x'),
          std::string(64, 'x'), std::string(128, 'x')},
         SAR_OK, SAR_BUFFER_TOO_SMALL, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t call = 0;
        const auto enumerate = [&](LPSTR list, ULONG* size) -> ULONG {
            const std::string& now = c.answers[std::min(call++, c.answers.size() - 1)];
            if (!list) {
                *size = static_cast<ULONG>(now.size());
                return c.sizeRv;
            }
            if (*size < now.size()) {
                *size = static_cast<ULONG>(now.size());
                return SAR_BUFFER_TOO_SMALL;
            }
            memcpy(list, now.data(), now.size());
            *size = static_cast<ULONG>(now.size());
            return SAR_OK;
        };
        std::vector<std::string> names = {"left from before"};
        EXPECT_EQ(readNameList(enumerate, &names), c.rv);
        EXPECT_EQ(names, c.names);
    }
}

}  // namespace
