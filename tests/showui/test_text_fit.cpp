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

using showui_test::App;

namespace {

// The text of an id straight from a language file.
std::string FileString(int32_t lang, const std::string& id)
{
    std::ifstream in(std::string(SHOWUI_LANG_SRC) + "/hvcsp_" + std::to_string(lang) + ".lng");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, id.size() + 1, id + "=") == 0)
            return line.substr(id.size() + 1);
    return std::string();
}

// The widget's rectangle in the window's coordinates.
QRect InWindow(QWidget* w, QWidget* window) { return QRect(w->mapTo(window, QPoint()), w->size()); }

// The widget lies wholly inside the window and each of its parents, which
// would otherwise cut it.
bool InsideParents(QWidget* w, QWidget* window)
{
    const QRect at = InWindow(w, window);
    if (!window->rect().contains(at))
        return false;
    for (QWidget* p = w->parentWidget(); p != window; p = p->parentWidget())
        if (!InWindow(p, window).contains(at))
            return false;
    return true;
}

::testing::AssertionResult ShowsWhole(QWidget* window, QLabel* label)
{
    const std::string name =
        label->objectName().toStdString() + " \"" + label->text().toStdString() + "\"";
    if (!InsideParents(label, window))
        return ::testing::AssertionFailure()
               << name << " reaches out of its window or parent: at " << InWindow(label, window).x()
               << "," << InWindow(label, window).y() << " " << label->width() << "x"
               << label->height() << " in " << InWindow(label->parentWidget(), window).width()
               << "x" << InWindow(label->parentWidget(), window).height();
    const QSize size = label->size();
    if (label->wordWrap()) {
        if (label->heightForWidth(size.width()) > size.height())
            return ::testing::AssertionFailure()
                   << name << " needs " << label->heightForWidth(size.width()) << " px, has "
                   << size.height();
        if (label->minimumSizeHint().width() > size.width())
            return ::testing::AssertionFailure() << name << " has a word wider than itself";
    } else if (label->sizeHint().width() > size.width() ||
               label->sizeHint().height() > size.height()) {
        return ::testing::AssertionFailure()
               << name << " needs " << label->sizeHint().width() << "x"
               << label->sizeHint().height() << ", has " << size.width() << "x" << size.height();
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ShowsWhole(QWidget* window, QPushButton* button)
{
    if (!InsideParents(button, window))
        return ::testing::AssertionFailure()
               << button->objectName().toStdString() << " reaches out of its window";
    if (button->sizeHint().width() > button->width())
        return ::testing::AssertionFailure() << button->objectName().toStdString() << " \""
                                             << button->text().toStdString() << "\" is cut";
    return ::testing::AssertionSuccess();
}

// Checks every visible text of the window; the count of texts checked.
int CheckWindow(QWidget* window, const std::string& what)
{
    window->show();
    QApplication::processEvents();
    int checked = 0;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty())
            continue;
        EXPECT_TRUE(ShowsWhole(window, label)) << what;
        ++checked;
    }
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
        if (!button->isVisibleTo(window) || button->text().isEmpty())
            continue;
        EXPECT_TRUE(ShowsWhole(window, button)) << what;
        ++checked;
    }
    return checked;
}

class TextFit : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override
    {
        App();
        showui_test::EndRecorder::Install();
        oxtan::SetLangDir(SHOWUI_LANG_SRC);
        oxtan::SetLangFilePrefix("hvcsp");
        oxtan::SetLangID(static_cast<unsigned long>(GetParam()));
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
        EXPECT_GE(CheckWindow(&dialog, what), 3) << what;
        // The fields stay below their labels and above the buttons.
        QWidget* page = dialog.findChild<QTabWidget*>("tab_func")->currentWidget();
        const int buttonsTop =
            dialog.findChild<QPushButton*>("OKBtn")->mapTo(&dialog, QPoint()).y();
        for (QLineEdit* edit : page->findChildren<QLineEdit*>())
            EXPECT_LE(edit->mapTo(&dialog, QPoint(0, edit->height())).y(), buttonsTop) << what;
    }
    // The prompt is the file's own text.
    PinDialog dialog;
    dialog.setPrompt(1, 2052, lang);
    std::string prompt = FileString(lang, "33035");
    prompt.replace(prompt.find("%d"), 2, "6");
    prompt.replace(prompt.find("%d"), 2, "16");
    EXPECT_EQ(dialog.findChild<QLabel*>("Lab_VP_1")->text().toStdString(), prompt);
}

TEST_P(TextFit, MessageBoxes)
{
    const int32_t lang = GetParam();
    for (int32_t code : {kMsgPinTooShort, kMsgPinSixInARow, kMsgPinSixInSequence, kMsgPinMismatch,
                         kMsgPinSameAsOld, kMsgPinLocked, kMsgTriesLeft, kMsgPinLenRange,
                         kMsgPinInvalidChars, kMsgDeviceRemoved, kMsgReplug}) {
        myMessageBox box;
        box.setMessage(code, 3);
        const std::string what =
            "lang " + std::to_string(lang) + " message " + std::to_string(code);
        EXPECT_GE(CheckWindow(&box, what), 2) << what;
    }
}

TEST_P(TextFit, Screens)
{
    const int32_t lang = GetParam();
    const struct {
        const char* what;
        const char* keyInfo;
        mode_t mode;
        std::function<QWidget*()> make;
    } screens[] = {
        {"wait", nullptr, 0, [] { return new WaitUI; }},
        {"press the button", nullptr, 0, [] { return new countdown; }},
        {"transaction", "Amount:100.00 CNYblack\nPayee:Zhang San\n", 0600,
         [] { return new show_NUVRUI; }},
        {"transaction refused", "Amount:1.00\n", 0644, [] { return new show_NUVRUI; }},
    };
    for (const auto& s : screens) {
        if (s.keyInfo)
            showui_test::WriteFile(kTransactionInfoFile, s.keyInfo, s.mode);
        std::unique_ptr<QWidget> screen(s.make());
        const std::string what = "lang " + std::to_string(lang) + " " + s.what;
        EXPECT_GE(CheckWindow(screen.get(), what), 1) << what;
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

INSTANTIATE_TEST_SUITE_P(EachLanguageFile, TextFit, ::testing::Values(2052, 1028, 1033));
