/*
 * Builds the screens that only the library or the token should end. PipeScreen creates a monitor
 * with the screen and routes its notifyTokenEvent to slotEventChange, which ends the run; each
 * screen's constructor builds its labels, fits them and calls startMonitor last. Escape is
 * dropped, and a window close is refused, with closeRefused as the screen's hook, while the
 * monitor thread runs and the starter process lives. countdown adds a line naming the caller's
 * program, growing or shrinking the window as that line is shown or hidden.
 */
#include "screens.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>

#include <algorithm>

#include <unistd.h>

#include "monitor.h"
#include "showui_common.h"

namespace {

// These screens ask for no title bar, only a dialog kept on top.
const Qt::WindowFlags kNoTitleOnTop =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint;

}  // namespace

PipeScreen::PipeScreen(QWidget* parent) : QDialog(parent), m_monitor(new monitor(this))
{
    connect(m_monitor, &monitor::notifyTokenEvent, this, &PipeScreen::slotEventChange);
}

PipeScreen::~PipeScreen()
{
    delete m_monitor;  // stops the watch before the screen goes
}

void PipeScreen::startMonitor() { m_monitor->start(QThread::InheritPriority); }

void PipeScreen::slotEventChange() { endProcess(0); }

void PipeScreen::keyPressEvent(QKeyEvent* event)
{
    if (event->key() != Qt::Key_Escape)
        QDialog::keyPressEvent(event);
}

void PipeScreen::closeEvent(QCloseEvent* event)
{
    // An orphan has a new parent: the library that would end the screen is gone.
    if (m_monitor->isRunning() && !monitor::starterGone()) {
        event->ignore();
        closeRefused();
        return;
    }
    // Reached when the monitor thread is not running, never started or already finished, or when
    // the starter process is gone: nothing else could end the screen.
    event->accept();
    endProcess(0);
}

void PipeScreen::fitTextsToWindow()
{
    // Picture labels keep their geometry; only labels without a pixmap are wrapped and fitted.
    for (QLabel* label : findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
        if (label->pixmap(Qt::ReturnByValue).isNull())
            label->setWordWrap(true);
    growWindow(this, fitLabelsToText(this));
}

QLabel* PipeScreen::makePictureLabel(const char* resource, const QRect& geometry)
{
    QLabel* label = new QLabel(this);
    label->setObjectName("label");
    label->setGeometry(geometry);
    label->setPixmap(QPixmap(resource));
    label->setScaledContents(true);
    return label;
}

WaitUI::WaitUI(QWidget* parent) : PipeScreen(parent)
{
    setObjectName("WaitUI");
    resize(398, 270);
    setWindowFlags(kNoTitleOnTop);
    makePictureLabel(":/img/waitui.png", QRect(0, -1, 411, 271));
    QLabel* text = new QLabel(this);
    text->setObjectName("Lab_f1");
    text->setGeometry(100, 140, 191, 61);
    text->setAlignment(Qt::AlignCenter);
    text->setText(langText(2022, "正在操作，请勿移除！"));
    setWindowTitle(QCoreApplication::translate("WaitUI", "Dialog"));
    fitTextsToWindow();
    startMonitor();
}

countdown::countdown(QWidget* parent) : PipeScreen(parent)
{
    setObjectName("countdown");
    resize(443, 202);
    setWindowFlags(kNoTitleOnTop);
    makePictureLabel(":/img/confirmTran.png", QRect(5, 2, 430, 150));
    m_note = new QLabel(this);
    m_note->setObjectName("Lab_note");
    m_note->setGeometry(5, 160, 430, 31);
    m_note->setAlignment(Qt::AlignCenter);
    m_note->setText(langText(1015, "请在USBKey自带按键上,按OK继续"));
    // Another program's screen may come up over a window asking for the PIN:
    // the holder is told whose it is.
    m_caller = new QLabel(this);
    m_caller->setObjectName("Lab_caller");
    // One line of the label's font plus 4 pixels, starting at y 192, just below the note (160 + 31
    // = 191); hidden until setCallerName gets a name.
    m_caller->setGeometry(5, 192, 430, fontMetrics().height() + 4);
    m_caller->setAlignment(Qt::AlignCenter);
    m_caller->setTextFormat(Qt::PlainText);
    m_caller->hide();
    // Named for what it asks, in task lists and window switchers.
    setWindowTitle(langText(1017, "请在U匙上确认"));
    fitTextsToWindow();
    setCallerName(processProgramName(monitor::starter()));
    startMonitor();
}

void countdown::setCallerName(const QString& name)
{
    const bool wasShown = !m_caller->isHidden();
    QString line = langText(1018, "请求程序：%s");
    if (!line.contains("%s"))
        line += " %s";
    const int at = line.indexOf("%s");
    // Cut to what the rest of the line leaves, so that it keeps one line.
    const QFontMetrics metrics(m_caller->font());
    // Example: a 430-pixel label, 120 pixels for the rest of the line and an average character of
    // 7 pixels leave 430 - 120 - 14 = 296 pixels for the name; a negative room is clamped to 0,
    // which elides the whole name.
    const int room = m_caller->width() - metrics.horizontalAdvance(QString(line).remove(at, 2)) -
                     2 * metrics.averageCharWidth();
    line.replace(at, 2, metrics.elidedText(name, Qt::ElideRight, std::max(room, 0)));
    m_caller->setText(name.isEmpty() ? QString() : line);
    m_caller->setVisible(!name.isEmpty());
    // Shown before and shown again changes nothing; a first name adds the label's height, and an
    // empty name after a shown one takes it away.
    const int delta =
        (name.isEmpty() ? 0 : m_caller->height()) - (wasShown ? m_caller->height() : 0);
    if (delta)
        resize(width(), height() + delta);
}

void countdown::closeRefused()
{
    const QString text =
        langText(1016,
                 "U匙仍在等待其自带按键：本窗口无法取消。请在U匙上按OK继续，或按其取消键放弃；"
                 "之后本窗口会自行关闭。");
    // Later refused closes, with the note already changed, neither set the text nor fit the window
    // again.
    if (m_note->text() == text)
        return;
    m_note->setText(text);
    fitTextsToWindow();
}
