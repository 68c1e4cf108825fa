// Every text of every window, in each language file: no label or button cuts
// its text. A label that needs more lines than the form gives it must have
// grown, and the window with it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <fstream>
#include <functional>
#include <memory>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QTextEdit>

#include "multilang.h"
#include "prompt_main.h"
#include "mymessagebox.h"
#include "pindialog.h"
#include "prompt_protocol.h"
#include "screens.h"
#include "show_nuvrui.h"
#include "showui_test_support.h"
#include "text_fit.h"

using showui_test::App;

namespace {

// Checks the window's texts and keeps its picture, by scale and language.
int CheckWindow(QWidget* window, const std::string& what, int32_t lang, const std::string& name)
{
    // The returned count is what each test holds to a minimum, so a window whose texts were never
    // found fails even though nothing was cut.
    const int checked = text_fit::CheckWindow(window, what);
    // Pictures land in a folder per scale and language, for example ZR_SHOTS_DIR followed by
    // "-fit/<scale>/1033" for language 1033, so runs at different scales or languages never
    // overwrite each other.
    text_fit::SaveShot(window,
                       std::string(ZR_SHOTS_DIR) + "-fit/" + text_fit::ScaleName() + "/" +
                           std::to_string(lang),
                       name);
    return checked;
}

// The text of an id straight from a language file.
std::string FileString(int32_t lang, const std::string& id)
{
    // For language 2052 this reads hvcsp_2052.lng from SHOWUI_LANG_SRC, the same directory SetUp
    // hands to oxtan.
    std::ifstream in(std::string(SHOWUI_LANG_SRC) + "/hvcsp_" + std::to_string(lang) + ".lng");
    std::string line;
    // The first line wins. Matching id plus "=" keeps id 2028 from matching a line for 20280.
    while (std::getline(in, line))
        if (line.compare(0, id.size() + 1, id + "=") == 0)
            return line.substr(id.size() + 1);
    // A missing file or id gives an empty string, so an expectation against it then passes only if
    // the window shows no text.
    return std::string();
}

class TextFit : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override
    {
        // App() runs first in SetUp, before the language is set and before any test builds a
        // widget.
        App();
        showui_test::EndRecorder::Install();
        oxtan::SetLangDir(SHOWUI_LANG_SRC);
        oxtan::SetLangFilePrefix("hvcsp");
        // The language comes from the suite parameter and is set in SetUp, so every widget a test
        // builds takes its texts from that file.
        oxtan::SetLangID(static_cast<unsigned long>(GetParam()));
        // Leftover close pipe and transaction file from earlier runs are removed here, and again
        // in TearDown.
        unlink(PromptCloseFifoPath().c_str());
        unlink(kTransactionInfoFile);
    }
    void TearDown() override
    {
        unlink(PromptCloseFifoPath().c_str());
        unlink(kTransactionInfoFile);
    }
};

}  // namespace

TEST_P(TextFit, PinDialogs)
{
    const int32_t lang = GetParam();
    for (int32_t code : {2052, 2053, 2059}) {
        PinDialog dialog;
        dialog.setPrompt(1, code, lang);
        const std::string what = "lang " + std::to_string(lang) + " code " + std::to_string(code);
        // Each PIN dialog must have at least three texts checked; `what` names the language and
        // code on failure.
        EXPECT_GE(CheckWindow(&dialog, what, lang, "pin-" + std::to_string(code)), 3) << what;
        // The fields stay below their labels and above the buttons.
        QWidget* page = dialog.findChild<QTabWidget*>("tab_func")->currentWidget();
        // The buttons' top is taken in dialog coordinates so it compares directly with each
        // field's mapped bottom edge.
        const int buttonsTop =
            dialog.findChild<QPushButton*>("OKBtn")->mapTo(&dialog, QPoint()).y();
        // Only the line edits on the current tab page are checked; each one's bottom edge, mapped
        // from (0, height), must not pass the buttons' top.
        for (QLineEdit* edit : page->findChildren<QLineEdit*>())
            EXPECT_LE(edit->mapTo(&dialog, QPoint(0, edit->height())).y(), buttonsTop) << what;
    }
    // The prompt is the file's own text.
    PinDialog dialog;
    dialog.setPrompt(1, 2052, lang);
    std::string prompt = FileString(lang, "33035");
    // The file's text must hold two %d, or find gives npos and replace throws; the first becomes 6
    // and the second 16, the numbers the dialog is expected to show for code 2052.
    prompt.replace(prompt.find("%d"), 2, "6");
    prompt.replace(prompt.find("%d"), 2, "16");
    EXPECT_EQ(dialog.findChild<QLabel*>("Lab_VP_1")->text().toStdString(), prompt);
}

TEST_P(TextFit, MessageBoxes)
{
    const int32_t lang = GetParam();
    for (int32_t code : {kMsgPinTooShort, kMsgPinSixInARow, kMsgPinSixInSequence, kMsgPinMismatch,
                         kMsgPinSameAsOld, kMsgPinLocked, kMsgTriesLeft, kMsgPinWrongNoCount,
                         kMsgPinLenRange, kMsgPinInvalidChars, kMsgDeviceRemoved, kMsgReplug}) {
        myMessageBox box;
        box.setMessage(code, 3);
        const std::string what =
            "lang " + std::to_string(lang) + " message " + std::to_string(code);
        EXPECT_GE(CheckWindow(&box, what, lang, "message-" + std::to_string(code)), 2) << what;
    }
}

TEST_P(TextFit, Screens)
{
    const int32_t lang = GetParam();
    const struct {
        const char* what;
        const char* name;
        const char* keyInfo;
        mode_t mode;
        std::function<QWidget*()> make;
    } screens[] = {
        {"wait", "wait", nullptr, 0, [] { return new WaitUI; }},
        {"press the button", "press-button", nullptr, 0, [] { return new countdown; }},
        {"press the button, close refused", "press-button-closed", nullptr, 0,
         [] {
             // Showing and then closing the screen before the check measures it in the state left
             // after a close request.
             countdown* screen = new countdown;
             screen->show();
             screen->close();
             return screen;
         }},
        // The program that asks may have a long name: it is cut to the line.
        {"press the button, long caller", "press-button-caller", nullptr, 0,
         [] {
             countdown* screen = new countdown;
             screen->setCallerName(QString(120, 'W') + QString::fromUtf8("网上银行客户端"));
             return screen;
         }},
        {"press the button, long caller, close refused", "press-button-caller-closed", nullptr,
         0,
         [] {
             countdown* screen = new countdown;
             // Seven characters repeated 20 times gives a 140-character caller name.
             screen->setCallerName(QString::fromUtf8("網上銀行客戶端").repeated(20));
             screen->show();
             screen->close();
             return screen;
         }},
        {"transaction", "transaction", "Amount:100.00 CNYblack\nPayee:Zhang San\n", 0600,
         [] { return new show_NUVRUI; }},
        {"transaction refused", "transaction-refused", "Amount:1.00\n", 0644,
         [] { return new show_NUVRUI; }},
    };
    for (const auto& s : screens) {
        // The transaction text is written with its mode before the screen is built; screens
        // without keyInfo leave the file as it was.
        if (s.keyInfo)
            showui_test::WriteFile(kTransactionInfoFile, s.keyInfo, s.mode);
        // The unique_ptr deletes each screen at the end of its pass.
        std::unique_ptr<QWidget> screen(s.make());
        const std::string what = "lang " + std::to_string(lang) + " " + s.what;
        EXPECT_GE(CheckWindow(screen.get(), what, lang, s.name), 1) << what;
    }
}

TEST_P(TextFit, FixedTextsFollowTheLanguageFile)
{
    // Texts that every run used to show in Chinese whatever its language.
    const int32_t lang = GetParam();
    myMessageBox box;
    box.setMessage(kMsgReplug, 0);
    EXPECT_EQ(box.findChild<QLabel*>("lab_msg")->text().toStdString(), FileString(lang, "20010"));

    show_NUVRUI screen;
    EXPECT_EQ(screen.findChild<QTextEdit*>("TE_note")->toPlainText().toStdString(),
              FileString(lang, "2028"));

    QString title, cancel;
    // The watcher is set before runFileChooser, so it sees the chooser's title and Cancel text;
    // reject() then closes the chooser so the test can go on.
    auto watcher = showui_test::OnNextModal([&](QWidget* w) {
        title = w->windowTitle();
        cancel =
            w->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Cancel)->text();
        static_cast<QDialog*>(w)->reject();
    });
    runFileChooser();
    EXPECT_EQ(title.toStdString(), FileString(lang, "2029"));
    EXPECT_EQ(cancel.toStdString(), FileString(lang, "2001"));
}

// Each TEST_P runs once for each of 2052, 1028 and 1033.
INSTANTIATE_TEST_SUITE_P(EachLanguageFile, TextFit, ::testing::Values(2052, 1028, 1033));
