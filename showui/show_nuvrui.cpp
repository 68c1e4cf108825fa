#include "show_nuvrui.h"

#include <QCoreApplication>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextEdit>

#include "keyinfo.h"
#include "prompt_protocol.h"
#include "showui_common.h"

namespace {

const int kRowHeight = 20;

const char kBoldRowLeft[] =
    "<p align=\"right\" style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; "
    "-qt-block-indent:0; text-indent:0px;\"><span style=\" font-weight:600;\">%1</span></p>";
const char kBoldRowRight[] =
    "<p align=\"left\" style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; "
    "-qt-block-indent:0; text-indent:0px;\"><span style=\" font-weight:600;\">%1</span></p>";

const char kHorizontalBarStyle[] =
    "QScrollBar:horizontal{max-width:500px;max-height:10px;min-height:10px;border:none;padding-top:1px;"
    "padding-bottom:0px;padding-left:0px;padding-right:0px;}QScrollBar::handle:horizontal{background:rgba(255,"
    "255,255, 1);border-radius:4px;}QScrollBar::handle:horizontal:hover{background:rgba(66,66,66, 0.9);}"
    "QScrollBar::add-line:horizontal{background:url(:/images/resource/images/checkout/right.png) center "
    "no-repeat;}QScrollBar::sub-line:horizontal{background:url(:/images/resource/images/checkout/left.png) "
    "center no-repeat;}";
const char kVerticalBarStyle[] =
    "QScrollBar:vertical{max-width:10px;padding-top:0px;padding-bottom:0px;padding-left:0px;padding-right:0px;"
    "border-left:0px solid #d7d7d7;}QScrollBar::handle:vertical{background:rgba(66,66,66, 0.6);border-radius:"
    "4px;}QScrollBar::handle:vertical:hover{background:rgba(66,66,66, 0.9);}QScrollBar::add-line:vertical{"
    "background:url(:/images/resource/images/checkout/down.png) center no-repeat;}QScrollBar::sub-line:"
    "vertical{background:url(:/images/resource/images/checkout/up.png) center no-repeat;}";

const char kBuiltInNote[] = "请校验USBKey显示的交易信息.   按'OK'键继续或'C'键取消\n";

QTextEdit* makePane(QWidget* parent, const char* name, const QRect& geometry)
{
    QTextEdit* pane = new QTextEdit(parent);
    pane->setObjectName(name);
    pane->setGeometry(geometry);
    pane->setReadOnly(true);
    pane->setFrameShape(QFrame::NoFrame);
    pane->setLineWrapMode(QTextEdit::NoWrap);
    pane->setTextInteractionFlags(Qt::NoTextInteraction);
    pane->document()->setDefaultFont(QFont("Ubuntu", 11));
    return pane;
}

// Paragraphs appended from here on get this alignment and a fixed line height.
void setRowFormat(QTextEdit* pane, Qt::Alignment alignment)
{
    QTextCursor cursor = pane->textCursor();
    QTextBlockFormat format = cursor.blockFormat();
    format.setAlignment(alignment);
    format.setLineHeight(kRowHeight, QTextBlockFormat::FixedHeight);
    cursor.setBlockFormat(format);
    pane->setTextCursor(cursor);
}

}  // namespace

// The picture label comes from the screen; it is placed in the form's order.
void Ui_show_NUVRUI::setupUi(QDialog* dialog, QLabel* picture)
{
    dialog->setObjectName("show_NUVRUI");
    dialog->setFixedSize(557, 471);

    Lab_title = new QLabel(dialog);
    Lab_title->setObjectName("Lab_title");
    Lab_title->setEnabled(false);
    Lab_title->setGeometry(59, 7, 431, 31);
    Lab_title->setAlignment(Qt::AlignCenter);

    label_2 = picture;
    label_2->setObjectName("label_2");
    label_2->raise();

    line = new QFrame(dialog);
    line->setObjectName("line");
    line->setGeometry(-1, 100, 551, 16);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);

    Lab_note = new QLabel(dialog);
    Lab_note->setObjectName("Lab_note");
    Lab_note->setEnabled(false);
    Lab_note->setGeometry(5, 110, 551, 62);
    Lab_note->setAlignment(Qt::AlignCenter);
    Lab_note->setWordWrap(true);
    Lab_note->setText("note");

    TE_note = new QTextEdit(dialog);
    TE_note->setObjectName("TE_note");
    TE_note->setGeometry(5, 110, 551, 62);
    TE_note->setReadOnly(true);

    TE_Left = makePane(dialog, "TE_Left", QRect(3, 176, 221, 280));
    TE_Left->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    TE_Left->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    TE_Left->document()->setHtml("<p align=\"right\"></p>");

    TE_Right = makePane(dialog, "TE_Right", QRect(225, 176, 331, 290));
    TE_Right->setStyleSheet("QLineEdit{border-width:0;border-style:outset}");
    TE_Right->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    TE_Right->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    dialog->setWindowTitle(QCoreApplication::translate("show_NUVRUI", "Dialog"));
}

show_NUVRUI::show_NUVRUI(QWidget* parent) : PipeScreen(parent), m_form(new Ui_show_NUVRUI)
{
    m_form->setupUi(this, makePictureLabel(":/img/confirmTran.png", QRect(59, -1, 431, 111)));
    const QString title = langText(2013, "请核对签名信息");
    m_form->Lab_title->setText(title);
    setWindowTitle(title);
    m_form->TE_note->setText(QString::fromUtf8(kBuiltInNote));

    // The left pane follows the right one; it shows no scroll bar of its own.
    QScrollBar* right = m_form->TE_Right->verticalScrollBar();
    QScrollBar* left = m_form->TE_Left->verticalScrollBar();
    connect(right, &QScrollBar::sliderMoved, left, &QScrollBar::setValue);
    connect(right, &QScrollBar::valueChanged, left, &QScrollBar::setValue);

    startMonitor();
    loadWarningText(kWarningTextFile);
    fillKeyInfo(kTransactionInfoFile);

    for (QTextEdit* pane : {m_form->TE_Left, m_form->TE_Right}) {
        pane->moveCursor(QTextCursor::Start);
        pane->setTextInteractionFlags(Qt::NoTextInteraction);
        pane->installEventFilter(this);
    }
    m_form->TE_Right->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_form->TE_Right->horizontalScrollBar()->setStyleSheet(kHorizontalBarStyle);
    m_form->TE_Right->verticalScrollBar()->setStyleSheet(kVerticalBarStyle);
    m_form->TE_note->verticalScrollBar()->setStyleSheet(kVerticalBarStyle);
}

show_NUVRUI::~show_NUVRUI() = default;

void show_NUVRUI::loadWarningText(const char* path)
{
    QFile file(QString::fromUtf8(path));
    if (!file.open(QIODevice::ReadOnly))
        return;
    // Read as a C string: the note ends at a NUL byte.
    const QString note = QString::fromUtf8(file.readAll().constData());
    m_form->Lab_note->setText(note);
    m_form->TE_note->setText(note);
}

void show_NUVRUI::fillKeyInfo(const char* path)
{
    QTextEdit* left = m_form->TE_Left;
    QTextEdit* right = m_form->TE_Right;
    setRowFormat(left, Qt::AlignRight);
    setRowFormat(right, Qt::AlignLeft);

    for (const std::string& line : readKeyInfoLines(path)) {
        KeyInfoRow row;
        if (!splitKeyInfoLine(line, &row))
            continue;
        const QString name = QString::fromStdString(row.name);
        const QString value = QString::fromStdString(row.value);
        if (row.bold) {
            left->append(QString::fromUtf8(kBoldRowLeft).arg(name));
            right->append(QString::fromUtf8(kBoldRowRight).arg(value));
        } else {
            left->append(name);
            right->append(value);
        }
    }
    // Both panes end with an empty-looking row and keep the same row count.
    left->append(" ");
    right->append(" ");
}

bool show_NUVRUI::eventFilter(QObject* watched, QEvent* event)
{
    return QDialog::eventFilter(watched, event);
}
