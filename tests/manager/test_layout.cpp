// Every page and message box of the key manager in each language file, at the
// scale the run is given (QT_SCALE_FACTOR): no text cut, the longest counter
// texts included, and a picture of each under shots-fit/<scale>/<language>.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <memory>
#include <string>

#include "mainwindow.h"
#include "manager_test_support.h"
#include "mymessagebox.h"
#include "text_fit.h"
#include "token_session.h"
#include "ui_mainwindow.h"

using manager_test::App;
using manager_test::BoxAnswerer;
using manager_test::Fake;
using manager_test::WaitFor;

namespace {

// The name the fake token is added under in SetUp; the tests reach it only as the first row of the
// device list.
const char kDevice[] = "HV SLOT 1";
// The same PIN is the last field of the token line in SetUp and is typed before Verify PIN's OK,
// so that call reaches the token with its own PIN.
const char kPin[] = "Qw7#er";

// id is both the language file installed in SetUp and the last folder of the pictures; env is the
// LANG value for that run.
struct Lang {
    int id;
    const char* env;
};

class Layout : public ::testing::TestWithParam<Lang> {
protected:
    void SetUp() override
    {
        App();
        // LANG is set before the languages are installed and the window is built, so each
        // parameter's run starts under its own locale.
        setenv("LANG", GetParam().env, 1);
        manager_test::InstallLanguages({2052, 1028, 1033});
        Fake& f = Fake::At();
        ASSERT_NE(f.control, nullptr) << "the fake library is not at the installed path";
        // Clears what an earlier test or parameter left on the fake before this run's token and
        // containers are added.
        f.reset();
        TokenSession::instance().setLastEvent(0);
        f.Do(std::string("add ") + kDevice + "|ZR Key 01|0123456789ABCDEF|Quenor Technology Co., " +
             "Ltd.|1.2|ZRAPP|6|1|" + kPin);
        f.Do("container ZhangSan-RSA|1|2048|2048");
        f.Do("container LiSi-SM2|2|256|256");
        // A subject with both CJK and Latin characters, put on the RSA container only; the SM2
        // container has no certificate.
        const std::vector<uint8_t> cert =
            manager_test::MakeCertificate({{u8"张三 ZhangSan"}}, {{"ZR Bank CA"}});
        f.setContainerCertificate("ZhangSan-RSA", 1, cert.data(),
                                  static_cast<uint32_t>(cert.size()));
        boxes.reset(new BoxAnswerer);
        w.reset(new MainWindow);
        // Waits until the fake reports one waiting call and the device list has at least one row
        // (a row count of zero reads as false).
        ASSERT_TRUE(WaitFor([&] { return f.Stats().waiting == 1 && w->devices()->rowCount(); }));
        w->show();
        // Example: with a scale name of "2" and the parameter 1033, pictures go under ZR_SHOTS_DIR
        // followed by "-fit/2/1033".
        dir = std::string(ZR_SHOTS_DIR) + "-fit/" + text_fit::ScaleName() + "/" +
              std::to_string(GetParam().id);
    }
    void TearDown() override
    {
        w.reset();
        boxes.reset();
        // Releases any hold last, so a test that stopped while the token was held does not leave
        // the next run's calls waiting.
        Fake::At().Do("hold 0");
    }
    Ui_MainWindow* ui() { return w->form(); }
    // The window's texts are whole; its picture is kept.
    void Check(QWidget* window, const std::string& name)
    {
        // Lets pending layout and paint events apply, so the texts are measured as they are drawn.
        QApplication::processEvents();
        // The check must return at least 1; a result of 0 fails the test under the window's name.
        EXPECT_GE(text_fit::CheckWindow(window, name), 1) << name;
        text_fit::SaveShot(window, dir, name);
    }

    std::unique_ptr<BoxAnswerer> boxes;
    std::unique_ptr<MainWindow> w;
    std::string dir;
};

TEST_P(Layout, EveryPage)
{
    Check(w.get(), "main");
    ui()->treeView_Dev->setCurrentIndex(w->devices()->index(0, 0));
    // The selection is set and the handler is called directly, so the information page is open
    // without a click.
    w->Dev_App_selected(w->devices()->index(0, 0));
    ASSERT_EQ(ui()->tabWidget_2->currentIndex(), MainWindow::kKeyPageInfo);
    Check(w.get(), "device-info");
    w->btn_Logo();
    Check(w.get(), "about");
    // Choosing the device again leaves the about page before the label page is opened.
    w->Dev_App_selected(w->devices()->index(0, 0));

    // The longest counters each field can show.
    ui()->btn_ChangeLabel->click();
    // 31 one-byte letters; the next text's 11 characters take three UTF-8 bytes each, so the label
    // page is shot at 31 and at 33 bytes.
    ui()->NewLabelEdit->setText(QString(31, 'L'));
    Check(w.get(), "label");
    ui()->NewLabelEdit->setText(QString::fromUtf8("张三的工作证书钥匙一号"));  // 33 bytes
    Check(w.get(), "label-too-long");

    ui()->btn_VerifyPIN->click();
    ui()->VerifyPIN_Edit->setText(QString(16, 'x'));
    Check(w.get(), "verify-pin");
    // While the token works, the counter says so; afterwards it is a counter again.
    Fake::At().Do("hold 1");
    // Runs from the loop the click below keeps running: it waits until the held call is running,
    // shoots the page, then releases the hold so the verify can finish.
    QTimer::singleShot(0, [this] {
        ASSERT_TRUE(WaitFor([this] { return w->tokenCallRunning(); }));
        Check(w.get(), "verify-pin-waiting");
        Fake::At().Do("hold 0");
    });
    ui()->VerifyPIN_Edit->setText(kPin);
    ui()->btn_VerifyPIN_OK->click();
    // Exactly one box, the verify's answer, is expected; take() clears it before the next page.
    ASSERT_EQ(boxes->boxes().size(), 1u);
    boxes->take();
    // Refilled to 16 characters so the counter is shot again after the call has ended.
    ui()->VerifyPIN_Edit->setText(QString(16, 'x'));
    Check(w.get(), "verify-pin-after-call");

    ui()->btn_ChangePIN->click();
    for (QLineEdit* edit : {ui()->OldPIN_Edit, ui()->NewPIN_Edit, ui()->ConfirmPIN_Edit})
        edit->setText(QString(16, 'x'));
    Check(w.get(), "change-pin");

    // The first application under the first device, which opens the certificate page.
    w->Dev_App_selected(w->devices()->index(0, 0, w->devices()->index(0, 0)));
    ASSERT_EQ(ui()->tabWidget->currentIndex(), MainWindow::kPageCert);
    ui()->treeView_Dev->expandAll();
    ui()->treeView->expandAll();
    // The signature certificate chosen, as before a view or an export.
    ui()->treeView->setCurrentIndex(
        w->certificates()->index(0, 0, w->certificates()->index(0, 0, w->certificates()->index(0, 0))));
    Check(w.get(), "certificates");
}

TEST_P(Layout, EveryMessageBox)
{
    const int32_t codes[] = {kMsgVerifyPinOk,        kMsgChangePinOk,
                             kMsgPinTooShort,        kMsgPinNoMix,
                             kMsgPinRepeats,         kMsgPinMismatch,
                             kMsgPinSameAsOld,       kMsgPinLocked,
                             kMsgChangePinCancelled, kMsgPinWrong,
                             kMsgUnblockOk,          kMsgUnblockFailed,
                             kMsgInitialiseOk,       kMsgInitialiseFailed,
                             kMsgChangeAuthKeyFirst, kMsgConfirmInitialise,
                             kMsgDefaultPin,         kMsgPinOneClass,
                             kMsgPinSimple,          kMsgPinCharacters,
                             kMsgLabelTooLong,       kMsgLabelChanged,
                             kMsgSelectCert,         kMsgConfirmDelete,
                             kMsgObjectDeleted,      kMsgDevAuthFailed,
                             kMsgAuthKeyChanged,     kMsgAuthKeyChangeFailed,
                             kMsgAuthKeyLength,      kMsgAuthKeyMismatch,
                             kMsgOperationFailed,    kMsgSelectCertDot,
                             kMsgImportCertOk,       kMsgExportCertOk,
                             kMsgCertMissing,        kMsgImportCertFailed,
                             kMsgExportCertFailed,   kMsgPinChangeUnsure,
                             kMsgLabelChangeUnsure,  kMsgDeleteUnsure,
                             kMsgDeviceGone,         kMsgPinNotChanged,
                             kMsgPinWrongNoCount,    kMsgSelectContainer};
    myMessageBox* box = w->messageBox();
    // Each box is shown, checked and hidden before the next code, so only one box is on screen per
    // picture.
    for (int32_t code : codes) {
        box->setMessage(code, kTitleDeleteContainer, 5);
        Check(box, "message-" + std::to_string(code));
        box->hide();
    }
    // The messages that name a container (64 bytes, the longest a token
    // takes) and a certificate's subject (a commonName of 63 bytes).
    const QStringList names = {QString(64, QChar('W')), QString(63, QChar('M'))};
    for (int32_t code : {kMsgContainerChanged, kMsgContainerGone, kMsgContainerUnread,
                         kMsgConfirmDeleteNamed, kMsgConfirmDeleteNoCert}) {
        // Only the named delete question takes both the container and the subject; the other four
        // get the container name alone.
        box->setMessage(code, kTitleDeleteContainer, 0,
                        code == kMsgConfirmDeleteNamed ? names : QStringList{names[0]});
        Check(box, "message-" + std::to_string(code));
        box->hide();
    }
}

TEST_P(Layout, TheExportDialogShowsThePlacesAndEveryColumn)
{
    QDir().mkpath(QDir::homePath() + "/Documents");
    bool seen = false;
    QTimer poll;
    poll.setInterval(5);
    // Polls every 5 ms for the modal file dialog; stopping the timer at once makes the check run a
    // single time.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QFileDialog* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll.stop();
        QApplication::processEvents();
        // Qt's own dialog: its places pane and its detailed file list.
        QWidget* places = dialog->findChild<QWidget*>("sidebar");
        QTreeView* files = dialog->findChild<QTreeView*>("treeView");
        // Both children are found only in Qt's own widget dialog; otherwise seen stays false and
        // the test fails below.
        if (places && files) {
            seen = true;
            EXPECT_GE(places->width(), places->sizeHint().width());
            QHeaderView* header = files->header();
            // For each visible column, the larger of the header's and the content's size hint is
            // added; columns needing 120 and 80 pixels make the viewport need at least 200.
            int needed = 0;
            for (int c = 0; c < header->count(); ++c)
                if (!header->isSectionHidden(c))
                    needed += std::max(header->sectionSizeHint(c),
                                       static_cast<QAbstractItemView*>(files)->sizeHintForColumn(c));
            EXPECT_GE(files->viewport()->width(), needed) << "the list's columns are cut";
            text_fit::SaveShot(dialog, dir, "export-dialog");
        }
        // Rejecting the dialog is what makes chooseExportFile return the empty string checked
        // below.
        dialog->reject();
    });
    poll.start();
    EXPECT_EQ(MainWindow::chooseExportFile(w.get(), "Export Certificate",
                                           QDir::homePath() + "/quenor.cer"),
              QString());
    EXPECT_TRUE(seen);
}

// The same three ids that SetUp installs, each paired with its locale.
const Lang kLangs[] = {{2052, "zh_CN.UTF-8"}, {1028, "zh_TW.UTF-8"}, {1033, "en_US.UTF-8"}};

INSTANTIATE_TEST_SUITE_P(EachLanguageFile, Layout, ::testing::ValuesIn(kLangs),
                         [](const ::testing::TestParamInfo<Lang>& info) {
                             // The id becomes the test name's suffix, as in EveryPage/2052.
                             return std::to_string(info.param.id);
                         });

}  // namespace
