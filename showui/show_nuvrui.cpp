/*
 * Builds and fills the transaction-confirmation dialog. setupUi places the widgets. The
 * constructor then loads a note and reads the transaction file through readKeyInfoLines and
 * splitKeyInfoLine, writing each row's name into the left pane and its value into the right pane.
 * Linked vertical scroll bars and one fixed row height keep each name level with its value. Names
 * too wide for the left pane are cut with an ellipsis and kept whole in m_fullNames, one entry per
 * left-pane row, which the event filter reads to show the whole name as a tool tip. A refused file
 * puts an error label in place of both panes.
 */
#include "show_nuvrui.h"

#include <QCoreApplication>
#include <QFile>
#include <QFontMetrics>
#include <QFrame>
#include <QHelpEvent>
#include <QLabel>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolTip>

#include "keyinfo.h"
#include "prompt_protocol.h"
#include "showui_common.h"

namespace {

// Height in pixels of every row in both panes; one shared value is what keeps a name level with
// its value.
const int kRowHeight = 20;

// Bold rows wrap an already filled kPlainRow span in a zero-margin paragraph; this version
// right-aligns names against the value column, kBoldRowRight left-aligns values.
const char kBoldRowLeft[] =
    "<p align=\"right\" style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; "
    "margin-right:0px; "
    "-qt-block-indent:0; text-indent:0px;\"><span style=\" font-weight:600;\">%1</span></p>";
const char kBoldRowRight[] =
    "<p align=\"left\" style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; "
    "margin-right:0px; "
    "-qt-block-indent:0; text-indent:0px;\"><span style=\" font-weight:600;\">%1</span></p>";

// The text of a row, as rich text so that the escaped file text stays text;
// its spaces are kept as they are.
const char kPlainRow[] = "<span style=\" white-space:pre;\">%1</span>";

// Style for the right pane's horizontal bar: 10 pixels tall, a translucent grey handle that
// darkens on hover, and arrow pictures from the resources.
const char kHorizontalBarStyle[] =
    "QScrollBar:horizontal{max-width:500px;max-height:10px;min-height:10px;border:none;padding-top:"
    "1px;"
    "padding-bottom:0px;padding-left:0px;padding-right:0px;}QScrollBar::handle:horizontal{"
    "background:rgba(66,"
    "66,66, 0.6);border-radius:4px;}QScrollBar::handle:horizontal:hover{background:rgba(66,66,66, "
    "0.9);}"
    "QScrollBar::add-line:horizontal{background:url(:/images/resource/images/checkout/right.png) "
    "center "
    "no-repeat;}QScrollBar::sub-line:horizontal{background:url(:/images/resource/images/checkout/"
    "left.png) "
    "center no-repeat;}";
// Vertical counterpart, 10 pixels wide, used for the right pane and for the note.
const char kVerticalBarStyle[] =
    "QScrollBar:vertical{max-width:10px;padding-top:0px;padding-bottom:0px;padding-left:0px;"
    "padding-right:0px;"
    "border-left:0px solid #d7d7d7;}QScrollBar::handle:vertical{background:rgba(66,66,66, "
    "0.6);border-radius:"
    "4px;}QScrollBar::handle:vertical:hover{background:rgba(66,66,66, "
    "0.9);}QScrollBar::add-line:vertical{"
    "background:url(:/images/resource/images/checkout/down.png) center "
    "no-repeat;}QScrollBar::sub-line:"
    "vertical{background:url(:/images/resource/images/checkout/up.png) center no-repeat;}";

// Default note handed to langText; loadWarningText overwrites the note later when its file opens.
const char kBuiltInNote[] = "请校验USBKey显示的交易信息.   按'OK'键继续或'C'键取消\n";

// Both row panes start here: read-only, frameless, unwrapped and not selectable, so a long value
// scrolls sideways instead of wrapping into a second line that would break the row pairing.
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
    // The size is fixed; the constructor later grows it by the height that fitLabelsToText adds.
    dialog->setFixedSize(557, 471);

    Lab_title = new QLabel(dialog);
    Lab_title->setObjectName("Lab_title");
    Lab_title->setEnabled(false);
    Lab_title->setGeometry(59, 7, 431, 31);
    Lab_title->setAlignment(Qt::AlignCenter);

    // The caller's picture label is taken over rather than created; raise puts it above siblings
    // created before it, such as the title.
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

    // Lab_note and TE_note share one rectangle and both receive the same warning text; the text
    // edit, created later, is stacked above the label.
    TE_note = new QTextEdit(dialog);
    TE_note->setObjectName("TE_note");
    TE_note->setGeometry(5, 110, 551, 62);
    TE_note->setReadOnly(true);

    // The left pane has neither scroll bar; im_FitName relies on its whole width being text room,
    // and im_LinkPanes ties its scrolling to the right pane.
    TE_Left = makePane(dialog, "TE_Left", QRect(3, 176, 221, 280));
    TE_Left->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    TE_Left->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    TE_Left->document()->setHtml("<p align=\"right\"></p>");

    // Ten pixels taller than the left pane (290 against 280), the same as the 10-pixel horizontal
    // bar under the rows.
    TE_Right = makePane(dialog, "TE_Right", QRect(225, 176, 331, 290));
    TE_Right->setStyleSheet("QLineEdit{border-width:0;border-style:outset}");
    TE_Right->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    TE_Right->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    // Covers most of both panes and stays hidden until im_ShowRefusal shows it and hides the
    // panes.
    Lab_keyInfoError = new QLabel(dialog);
    Lab_keyInfoError->setObjectName("Lab_keyInfoError");
    Lab_keyInfoError->setGeometry(13, 186, 531, 260);
    Lab_keyInfoError->setAlignment(Qt::AlignCenter);
    Lab_keyInfoError->setWordWrap(true);
    Lab_keyInfoError->setStyleSheet("color:#b00000;");
    Lab_keyInfoError->hide();

    dialog->setWindowTitle(QCoreApplication::translate("show_NUVRUI", "Dialog"));
}

show_NUVRUI::show_NUVRUI(QWidget* parent) : PipeScreen(parent), m_form(new Ui_show_NUVRUI)
{
    // The picture label is made before setupUi so that setupUi can place it in the form's order;
    // its rectangle overlaps the title's.
    m_form->setupUi(this, makePictureLabel(":/img/confirmTran.png", QRect(59, -1, 431, 111)));
    const QString title = langText(2013, "请核对签名信息");
    m_form->Lab_title->setText(title);
    setWindowTitle(title);
    m_form->TE_note->setText(langText(2028, kBuiltInNote));
    m_form->Lab_title->setWordWrap(true);
    // Word-wrapped labels that need more height push lower widgets down, and the fixed-size dialog
    // grows by the same amount.
    growWindow(this, fitLabelsToText(this));

    im_LinkPanes();

    startMonitor();
    // Order matters: a readable warning file overwrites the note set from langText above, and the
    // rows exist before the loop below moves each cursor to the start.
    loadWarningText(kWarningTextFile);
    fillKeyInfo(kTransactionInfoFile);

    // After filling, each cursor returns to the first row so both panes show the top; interaction
    // is turned off again and the dialog filters each pane's events.
    for (QTextEdit* pane : {m_form->TE_Left, m_form->TE_Right}) {
        pane->moveCursor(QTextCursor::Start);
        pane->setTextInteractionFlags(Qt::NoTextInteraction);
        pane->installEventFilter(this);
    }
    // Tool-tip events reach the viewport, not the text edit, so the filter must sit here for
    // eventFilter to see them.
    m_form->TE_Left->viewport()->installEventFilter(this);
    m_form->TE_Right->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_form->TE_Right->horizontalScrollBar()->setStyleSheet(kHorizontalBarStyle);
    m_form->TE_Right->verticalScrollBar()->setStyleSheet(kVerticalBarStyle);
    m_form->TE_note->verticalScrollBar()->setStyleSheet(kVerticalBarStyle);
}

show_NUVRUI::~show_NUVRUI() = default;

void show_NUVRUI::loadWarningText(const char* path)
{
    QFile file(QString::fromUtf8(path));
    // A missing or unreadable file leaves the note as it was.
    if (!file.open(QIODevice::ReadOnly))
        return;
    // Read as a C string: the note ends at a NUL byte.
    const QString note = QString::fromUtf8(file.readAll().constData());
    m_form->Lab_note->setText(note);
    m_form->TE_note->setText(note);
}

void show_NUVRUI::im_LinkPanes()
{
    // The left pane shows no scroll bar of its own, but the wheel and the keys
    // still move it: each pane follows the other, so a name always stands
    // beside its value. Equal values cannot echo back and forth.
    QScrollBar* right = m_form->TE_Right->verticalScrollBar();
    QScrollBar* left = m_form->TE_Left->verticalScrollBar();
    connect(right, &QScrollBar::sliderMoved, left, &QScrollBar::setValue);
    connect(right, &QScrollBar::valueChanged, left, &QScrollBar::setValue);
    connect(left, &QScrollBar::valueChanged, right, &QScrollBar::setValue);
}

QString show_NUVRUI::im_FitName(const QString& name, bool bold)
{
    QTextEdit* pane = m_form->TE_Left;
    QFont font = pane->document()->defaultFont();
    // Bold rows are measured with a bold font, since they are drawn wider.
    font.setBold(bold);
    const QFontMetrics metrics(font);
    // The pane has no scroll bars and no frame: its width is the viewport's.
    const int room = pane->width() - 2 * static_cast<int>(pane->document()->documentMargin()) - 2;
    // With the 221-pixel pane and a document margin of 4, room is 221 - 8 - 2 = 211 pixels; a name
    // no wider than that is kept whole and records an empty entry.
    if (metrics.horizontalAdvance(name) <= room) {
        // Each call appends exactly one entry, so m_fullNames grows in step with the rows of the
        // left pane.
        m_fullNames.append(QString());
        return name;
    }
    m_fullNames.append(name);
    const QString body = name.left(name.size() - 1);  // the name ends with its colon
    // The body is elided into the room left after the colon's width and the colon is put back, so
    // a cut name still ends with ':' and fits.
    return metrics.elidedText(body, Qt::ElideRight, room - metrics.horizontalAdvance(':')) + ':';
}

void show_NUVRUI::im_FixRowHeights()
{
    for (QTextEdit* pane : {m_form->TE_Left, m_form->TE_Right}) {
        // The whole document is selected and the format merged, not set: the bold rows' alignment
        // stays while height and margins are forced on every block, the trailing one included.
        QTextCursor all(pane->document());
        all.select(QTextCursor::Document);
        QTextBlockFormat format;
        format.setLineHeight(kRowHeight, QTextBlockFormat::FixedHeight);
        format.setTopMargin(0);
        format.setBottomMargin(0);
        all.mergeBlockFormat(format);
    }
}

void show_NUVRUI::im_ShowRefusal(KeyInfoRefusal refusal)
{
    static const struct {
        KeyInfoRefusal refusal;
        unsigned long id;
        const char* text;
    } kReasons[] = {
        {KeyInfoRefusal::kNotAFile, 2024,
         "无法显示交易信息：交易信息文件不是普通文件，已拒绝读取。"},
        {KeyInfoRefusal::kOtherOwner, 2025,
         "无法显示交易信息：交易信息文件属于其他用户，已拒绝读取。"},
        {KeyInfoRefusal::kOpenToOthers, 2026,
         "无法显示交易信息：其他用户可以访问交易信息文件，已拒绝读取。"},
        {KeyInfoRefusal::kUnreadable, 2027, "无法显示交易信息：交易信息文件无法读取。"},
    };
    // kNone has no entry, so an accepted file leaves the panes visible and the error label hidden.
    for (const auto& reason : kReasons) {
        if (reason.refusal != refusal)
            continue;
        // The message is followed by the file's path on its own line.
        m_form->Lab_keyInfoError->setText(langText(reason.id, reason.text) + "\n" +
                                          QString::fromUtf8(kTransactionInfoFile));
        m_form->Lab_keyInfoError->show();
        m_form->TE_Left->hide();
        m_form->TE_Right->hide();
    }
}

void show_NUVRUI::fillKeyInfo(const char* path)
{
    QTextEdit* left = m_form->TE_Left;
    QTextEdit* right = m_form->TE_Right;
    // Set before any append, so rows inherit right alignment on the left and left alignment on the
    // right.
    setRowFormat(left, Qt::AlignRight);
    setRowFormat(right, Qt::AlignLeft);

    KeyInfoRefusal refusal = KeyInfoRefusal::kNone;
    for (const std::string& line : readKeyInfoLines(path, &refusal)) {
        KeyInfoRow row;
        // A line that cannot be split is skipped in both panes at once, so no row loses its
        // partner.
        if (!splitKeyInfoLine(line, &row))
            continue;
        // The file's text is shown as text: markup in it must not change
        // what the holder reads before confirming.
        const QString name = im_FitName(QString::fromStdString(row.name), row.bold).toHtmlEscaped();
        const QString value = QString::fromStdString(row.value).toHtmlEscaped();
        // Both panes get exactly one row either way; bold rows nest the plain span inside the bold
        // paragraph.
        if (row.bold) {
            left->append(
                QString::fromUtf8(kBoldRowLeft).arg(QString::fromUtf8(kPlainRow).arg(name)));
            right->append(
                QString::fromUtf8(kBoldRowRight).arg(QString::fromUtf8(kPlainRow).arg(value)));
        } else {
            left->append(QString::fromUtf8(kPlainRow).arg(name));
            right->append(QString::fromUtf8(kPlainRow).arg(value));
        }
    }
    // Both panes end with an empty-looking row and keep the same row count.
    left->append(" ");
    right->append(" ");
    // The trailing row also gets an empty entry, keeping one entry per left-pane row.
    m_fullNames.append(QString());
    im_FixRowHeights();
    im_ShowRefusal(refusal);
}

bool show_NUVRUI::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_form->TE_Left->viewport() && event->type() == QEvent::ToolTip) {
        // A name cut to fit its pane is read whole in its tool tip.
        QHelpEvent* help = static_cast<QHelpEvent*>(event);
        // The block under the pointer gives the row index into m_fullNames; value returns an empty
        // string past the end, which hides any tip.
        const int row = m_form->TE_Left->cursorForPosition(help->pos()).blockNumber();
        const QString full = m_fullNames.value(row);
        if (full.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(),
                               Qt::convertFromPlainText(full, Qt::WhiteSpaceNormal),
                               m_form->TE_Left->viewport());
        // Returning true consumes the tool-tip event, so the text edit's own tool-tip handling
        // does not run.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
