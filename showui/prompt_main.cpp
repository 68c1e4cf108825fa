#include "prompt_main.h"

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QSplitter>
#include <QTimer>
#include <QTreeView>
#include <QTextCodec>
#include <QUrl>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "multilang.h"
#include "monitor.h"
#include "mymessagebox.h"
#include "pindialog.h"
#include "prompt_protocol.h"
#include "runtime_dir.h"
#include "screens.h"
#include "show_nuvrui.h"
#include "showui_common.h"

namespace {

const Qt::WindowFlags kTitleOnTop =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint;

// The message of a notice code; 0, a box without text, for any code not listed.
int32_t noticeFor(int32_t code)
{
    if (code >= kPromptTriesLeftMin && code <= kPromptTriesLeftMax)
        return kMsgTriesLeft;
    switch (code) {
    case kPromptPinLocked:
        return kMsgPinLocked;
    case kPromptDeviceRemoved:
        return kMsgDeviceRemoved;
    case kPromptPinWrong:
        return kMsgPinWrongNoCount;
    case kPromptPinLenRange:
        return kMsgPinLenRange;
    case kPromptPinInvalidChars:
        return kMsgPinInvalidChars;
    case kPromptReplug:
        return kMsgReplug;
    default:
        return 0;
    }
}

// The screen ends the run itself (the library's "close", or a close it
// accepts); should its loop ever return, nothing is left running.
template <class Screen>
int runScreen(Qt::WindowFlags flags = Qt::WindowFlags())
{
    Screen screen;
    if (flags)
        screen.setWindowFlags(flags);
    centreOnScreen(&screen);
    screen.exec();
    endProcess(0);
    return 0;
}

const char kAllFilesFilter[] = "所有文件(*.*)";
const QSize kChooserSize(760, 480);
const int kChooserPlacesWidth = 150;
const int kChooserDateColumn = 3;

// The all-files filter keeps its text, but "*.*" would hide every name
// without a dot: the list matches all names while it is selected.
void listAllFilesUnderAllFilesFilter(QFileDialog* dialog)
{
    const auto apply = [dialog](const QString& filter) {
        if (filter != QString::fromUtf8(kAllFilesFilter))
            return;
        if (QFileSystemModel* model = dialog->findChild<QFileSystemModel*>())
            model->setNameFilters({"*"});
    };
    QObject::connect(dialog, &QFileDialog::filterSelected, dialog, apply);
    apply(dialog->selectedNameFilter());
}

bool writeChosenFile(const QByteArray& path)
{
    const int fd = PromptCreatePrivateFile(PromptChosenFilePath().c_str());
    if (fd == -1)
        return false;
    const ssize_t n = write(fd, path.constData(), static_cast<size_t>(path.size()));
    close(fd);
    return n == path.size();
}

// How often a run looks whether the program that started it still lives.
constexpr int kCallerWatchMs = 250;
// How long a new run waits for a run whose caller is gone to end (it looks
// every kCallerWatchMs), and how often it tries the mark meanwhile.
constexpr int kStrayEndWaitMs = 10000;
constexpr int kStrayPollMs = 20;

// Whether the running mark's holder was started by a caller that is gone.
bool strayHoldsTheMark()
{
    const int fd = PromptOpenPrivateFile(UserRuntimePath(kPromptInstanceKey).c_str());
    if (fd == -1)
        return false;
    char text[24] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    close(fd);
    if (n <= 0)
        return false;
    const long caller = strtol(text, nullptr, 10);
    return caller > 0 && caller <= INT_MAX && kill(static_cast<pid_t>(caller), 0) != 0 &&
           errno == ESRCH;
}

// Qt's lines while the application starts; a fatal one (no display to open)
// ends the run with them and why.
std::string g_startupLines;

void startupMessage(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type != QtFatalMsg) {
        g_startupLines += text.toLocal8Bit().toStdString() + "\n";
        return;
    }
    // Qt's own fatal line suggests reinstalling the program: the reason is
    // in the lines before it.
    const char* display = getenv("DISPLAY");
    fprintf(stderr, "showUI_ZR: cannot show its window: no display can be opened (DISPLAY=%s)\n%s",
            display ? display : "", g_startupLines.c_str());
    fflush(stderr);
    _exit(kPromptExitNoDisplay);
}

// A run whose caller is gone answers nobody (a PIN typed into it would go
// nowhere) and would keep every later prompt from starting: it ends. The
// caller is the process that started it; once it is gone the run has
// another parent.
void endWhenCallerGone()
{
    QTimer* watch = new QTimer(QCoreApplication::instance());
    QObject::connect(watch, &QTimer::timeout, [] {
        if (monitor::starterGone())
            endProcess(0);
    });
    watch->start(kCallerWatchMs);
}

}  // namespace

int32_t promptLangIdFromEnv()
{
    const char* lang = getenv("LANG");
    if (!lang)
        return 2052;
    if (!strncmp(lang, "zh_CN.", 6) || !strncmp(lang, "zh_cn.", 6))
        return 2052;
    if (!strncmp(lang, "zh_TW.", 6) || !strncmp(lang, "zh_tw.", 6))
        return 1028;
    if (!strncmp(lang, "en_US.", 6) || !strncmp(lang, "en_us.", 6))
        return 1033;
    return 2052;
}

int32_t parsePromptArgument(const char* text)
{
    errno = 0;
    const long value = strtol(text, nullptr, 10);
    if (errno == ERANGE || value > INT32_MAX || value < INT32_MIN)
        return value < 0 ? INT32_MIN : INT32_MAX;
    return static_cast<int32_t>(value);
}

int acquireSingleInstance()
{
    // A lock on a file in the user's runtime directory: nobody else can hold
    // it, and the kernel lets it go with a prompt program that was killed.
    // The file names the holder's caller: a run whose caller is gone ends by
    // itself, and a new caller's prompt waits for that rather than failing.
    std::string why;
    int fd = AcquireRunningMark(kPromptInstanceKey, &why);
    for (int waited = 0; fd == -1 && why.empty() && waited < kStrayEndWaitMs;
         waited += kStrayPollMs) {
        if (!strayHoldsTheMark() || monitor::starterGone())
            return -1;
        usleep(kStrayPollMs * 1000);
        fd = AcquireRunningMark(kPromptInstanceKey, &why);
    }
    if (fd == -1) {
        if (!why.empty())
            fprintf(stderr, "showUI_ZR: %s\n", why.c_str());
        return -1;
    }
    const std::string caller = std::to_string(monitor::starter()) + "\n";
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, caller.data(), caller.size(), 0) != static_cast<ssize_t>(caller.size())) {
        // Unnamed, the holder is taken for a live one: later prompts are
        // refused while it runs, as they always were.
    }
    return fd;
}

void runFileChooser()
{
    QFileDialog dialog(nullptr);
    // Title and cancel in the run's language, like the rest of the dialog.
    dialog.setWindowTitle(langText(2029, "打开文件"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Reject, langText(2001, "取消"));
    // Qt's own dialog, so that its labels come from the translations loaded
    // for the run's language.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setNameFilters(
        {QString::fromUtf8(kAllFilesFilter), QString::fromUtf8("文本文件(*.txt)")});
    listAllFilesUnderAllFilesFilter(&dialog);
    dialog.setViewMode(QFileDialog::Detail);
    if (const char* home = getenv("HOME"))
        dialog.setDirectory(QString::fromLocal8Bit(home));
    // Wide enough for the detail view's columns; the places and the dates get
    // the room their texts need, which Qt's own first sizes cut.
    dialog.resize(kChooserSize);
    if (QSplitter* split = dialog.findChild<QSplitter*>("splitter"))
        split->setSizes({kChooserPlacesWidth, kChooserSize.width() - kChooserPlacesWidth});
    if (QTreeView* details = dialog.findChild<QTreeView*>("treeView"))
        details->header()->setSectionResizeMode(kChooserDateColumn, QHeaderView::ResizeToContents);
    centreOnScreen(&dialog);
    const int result = dialog.exec();
    const QString path = dialog.selectedUrls().value(0).toLocalFile();
    if (result == QDialog::Accepted && !path.isEmpty() && writeChosenFile(path.toUtf8())) {
        endProcess(0);
        return;
    }
    endProcess(-1);
}

int runPrompt(int32_t slot, int32_t code, int32_t langId)
{
    oxtan::SetLangDir(kPromptLangDir);
    oxtan::SetLangFilePrefix(kPromptLangPrefix);
    oxtan::SetLangID(static_cast<unsigned long>(static_cast<uint32_t>(langId)));
    installQtTranslations(langId);
    QApplication::setWindowIcon(productIcon());
    endWhenCallerGone();

    switch (code) {
    case kPromptVerifyPin:
    case kPromptSetPin:
    case kPromptChangePin: {
        PinDialog dialog;
        dialog.setPrompt(slot, code, langId);
        dialog.setWindowFlags(kTitleOnTop);
        centreOnScreen(&dialog);
        dialog.show();
        dialog.focusFirstEdit();
        dialog.exec();
        // The dialog ends the run when it answers; any other way out of it
        // still tells the library that nothing was entered.
        if (!runEnded())
            dialog.quit();
        return 0;
    }
    case kPromptPressButton:
        return runScreen<countdown>();
    case kPromptConfirmTransaction:
        return runScreen<show_NUVRUI>(kTitleOnTop);
    case kPromptWait:
        return runScreen<WaitUI>();
    case kPromptChooseFile:
        runFileChooser();
        return -1;
    default: {
        myMessageBox box;
        box.setMessage(noticeFor(code), code);
        centreOnScreen(&box);
        box.exec();
        endProcess(0);
        return 0;
    }
    }
}

int promptMain(int argc, char** argv)
{
    if (argc < 3) {
        // Started by hand, most likely: the library always gives both.
        fputs("showUI_ZR: a slot and a prompt code are needed\n"
              "usage: showUI_ZR SLOT CODE [LANGUAGE]\n",
              stderr);
        return -1;
    }
    // A caller that died before this run could look has nobody to answer:
    // nothing is shown and the mark is left to the next caller.
    if (monitor::starterGone())
        return kPromptExitCallerGone;
    const QtMessageHandler qtLines = qInstallMessageHandler(startupMessage);
    QApplication app(argc, argv);
    qInstallMessageHandler(qtLines);
    fputs(g_startupLines.c_str(), stderr);
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    // Held until the process ends.
    if (acquireSingleInstance() == -1)
        return -1;

    const int32_t slot = parsePromptArgument(argv[1]);
    const int32_t code = parsePromptArgument(argv[2]);
    const int32_t langId = argc > 3 ? parsePromptArgument(argv[3]) : promptLangIdFromEnv();
    const int result = runPrompt(slot, code, langId);
    int status = 0;
    return runEnded(&status) ? status : result;
}
