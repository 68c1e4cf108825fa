/*
 * Shows one page of a PIN form for the prompt code given to setPrompt, and answers the slot's
 * reply pipe once. Each edit of a PIN field reruns pinTextFieldUpdate, which enables OK only when
 * every field of the current page is long enough. OK reads the page's fields as Latin-1 bytes, and
 * a new PIN goes through im_CheckNewPin, whose notices or refused warnings clear the fields and
 * keep the dialog open. Otherwise im_Send writes the PIN block and ends the run, while quit
 * answers with the cancel word instead.
 */
#include "pindialog.h"

#include <QKeyEvent>
#include <QTabBar>
#include <QTimer>

#include <algorithm>
#include <vector>

#include "multilang.h"
#include "mymessagebox.h"
#include "prompt_protocol.h"
#include "showui_common.h"
#include "ui_pindialog.h"

namespace {

// Shortest new PIN without the length warning, and the lengths at which a
// run of six is warned about.
const int kQuietPinLen = 8;
// The run check covers only new PINs of kQuietPinLen to kRunCheckMaxLen bytes: a 7-byte PIN gets
// the length warning instead, and an 11-byte PIN gets no warning at all.
const int kRunCheckMaxLen = 10;
const int kRunLen = 6;

// Room kept above a page's first widget.
const int kPageTopMargin = 2;

// A PIN field as Latin-1 bytes; characters outside Latin-1 become '?'.
QByteArray pinBytes(const QLineEdit* edit) { return edit->text().toLatin1(); }

// Clears the copies of the PINs when the checks and the send are done.
class PinWiper {
public:
    // Holds pointers only, so each array must outlive the wiper; in onOKBtnEvent the arrays are
    // declared before it, so the wiper is destroyed first and wipes them while they still exist,
    // on every return path of the branch.
    explicit PinWiper(std::vector<QByteArray*> pins) : m_pins(std::move(pins)) {}
    ~PinWiper()
    {
        for (QByteArray* p : m_pins)
            PromptWipe(p->data(), static_cast<size_t>(p->size()));
    }

private:
    std::vector<QByteArray*> m_pins;
};

}  // namespace

size_t encipherPinBlock(const QByteArray& text, uint8_t* out)
{
    return PinBlockEncode(text.constData(), static_cast<size_t>(text.size()), out,
                          kPinBlockMaxSize);
}

// Slides a six-byte window over the text, one start at a time; text shorter than six bytes has no
// window and gives kNone. An equal window returns kSame at once, while an up or down window only
// marks a sequence, so a later equal window still wins: "abcdefzzzzzz" has an up run at start 0
// and an equal run at start 6, giving kSame. Bytes compare unsigned, so 0xFF followed by 0x00 is
// no step up.
PinRun sixInARow(const QByteArray& text)
{
    const int n = text.size();
    bool sequence = false;
    for (int start = 0; start + kRunLen <= n; ++start) {
        bool same = true, up = true, down = true;
        for (int i = start + 1; i < start + kRunLen; ++i) {
            const int prev = static_cast<unsigned char>(text[i - 1]);
            const int cur = static_cast<unsigned char>(text[i]);
            same = same && cur == prev;
            up = up && cur == prev + 1;
            down = down && cur == prev - 1;
        }
        if (same)
            return PinRun::kSame;
        sequence = sequence || up || down;
    }
    return sequence ? PinRun::kSequence : PinRun::kNone;
}

// The message box has no Qt parent and is owned by m_messageBox alone; OK starts disabled until
// pinTextFieldUpdate finds the page's fields long enough.
PinDialog::PinDialog(QWidget* parent)
    : QDialog(parent), m_form(new Ui_PinDialog), m_messageBox(new myMessageBox(nullptr))
{
    m_form->setupUi(this);
    m_form->OKBtn->setText(langText(107, "确定"));
    m_form->CancelBtn->setText(langText(2001, "取消"));
    for (QLineEdit* edit : {m_form->LE_VP_1, m_form->LE_CP_1, m_form->LE_CP_2, m_form->LE_CP_3,
                            m_form->LE_SP_1, m_form->LE_SP_2})
        connect(edit, &QLineEdit::textChanged, this, &PinDialog::pinTextFieldUpdate);
    connect(m_form->CancelBtn, &QPushButton::clicked, this, &PinDialog::quit);
    connect(m_form->OKBtn, &QPushButton::clicked, this, &PinDialog::onOKBtnEvent);
    m_form->OKBtn->setEnabled(false);
    m_form->tab_func->tabBar()->hide();
    // Tab goes round the fields of the page, OK and cancel; the page holder
    // and its hidden tab bar take no focus, so Tab from cancel comes back.
    m_form->tab_func->setFocusPolicy(Qt::NoFocus);
    m_form->tab_func->tabBar()->setFocusPolicy(Qt::NoFocus);
    // The chain lists the fields of all three pages; only those of the shown page can take focus,
    // since Qt skips hidden widgets.
    QWidget::setTabOrder(m_form->LE_VP_1, m_form->LE_CP_1);
    QWidget::setTabOrder(m_form->LE_CP_1, m_form->LE_CP_2);
    QWidget::setTabOrder(m_form->LE_CP_2, m_form->LE_CP_3);
    QWidget::setTabOrder(m_form->LE_CP_3, m_form->LE_SP_1);
    QWidget::setTabOrder(m_form->LE_SP_1, m_form->LE_SP_2);
    QWidget::setTabOrder(m_form->LE_SP_2, m_form->OKBtn);
    QWidget::setTabOrder(m_form->OKBtn, m_form->CancelBtn);
}

PinDialog::~PinDialog() = default;

void PinDialog::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !(windowState() & Qt::WindowMinimized))
        return;
    // After the window manager has finished minimising: a request made inside
    // its state change would be undone by it.
    QTimer::singleShot(0, this, [this] {
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        show();
        raise();
        activateWindow();
    });
}

void PinDialog::setPrompt(int32_t slot, int32_t code, int32_t langId)
{
    m_slot = slot;
    m_code = code;
    m_langId = langId;
    // The two numbers fill the text's placeholders in order, first the minimum and then the
    // maximum PIN length.
    const std::string prompt =
        fillNumbers(oxtan::LoadLangString(33035, "请输入%d - %d位U匙密码"),
                    {static_cast<long>(kPromptPinMinLen), static_cast<long>(kPromptPinMaxLen)});
    const QString promptText = QString::fromStdString(prompt);
    // A code that is none of the three leaves the mode at kPinModeNone: no page or title is set,
    // OK never enables, and OK's handler would just end the run.
    switch (code) {
    case kPromptVerifyPin:
        m_mode = kPinModeVerify;
        m_form->tab_func->setCurrentWidget(m_form->verifyPinTab);
        setWindowTitle(langText(20001, "验证U匙密码"));
        m_form->Lab_VP_1->setText(promptText);
        break;
    case kPromptChangePin:
        m_mode = kPinModeChange;
        m_form->tab_func->setCurrentWidget(m_form->changePinTab);
        setWindowTitle(langText(30005, "更改U匙密码"));
        m_form->Lab_CP_1->setText(langText(30008, "原U匙密码:"));
        m_form->Lab_CP_2->setText(promptText);
        m_form->Lab_CP_3->setText(langText(30010, "确认"));
        break;
    case kPromptSetPin:
        m_mode = kPinModeSetNew;
        m_form->tab_func->setCurrentWidget(m_form->SetPinTab);
        setWindowTitle(langText(2018, "U匙初始化-设置新密码"));
        m_form->Lab_SP_1->setText(promptText);
        m_form->Lab_SP_2->setText(langText(30010, "确定:"));
        break;
    default:
        break;
    }
    im_FitPageToText();
}

// A prompt that needs more lines than the form gives it pushes the fields and
// the buttons down; the dialog grows by as much. So does a page whose first
// label would start above the window's top edge (the tab widget starts above
// it, where its hidden tab bar was).
void PinDialog::im_FitPageToText()
{
    QWidget* page = m_form->tab_func->currentWidget();
    int grown = 0;
    // Starting at the dialog's height means a page without direct children moves nothing. Example:
    // a first widget mapped to y = -20 gives grown = 2 - (-20) = 22 and every child moves down 22;
    // if fitLabelsToText adds 15, the tab widget grows, the buttons move and the window grows by
    // 37.
    int top = height();
    const QList<QWidget*> children =
        page->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* w : children)
        top = std::min(top, w->mapTo(this, QPoint()).y());
    if (top < kPageTopMargin) {
        grown = kPageTopMargin - top;
        for (QWidget* w : children)
            w->move(w->x(), w->y() + grown);
    }
    grown += fitLabelsToText(page);
    if (grown <= 0)
        return;
    m_form->tab_func->resize(m_form->tab_func->width(), m_form->tab_func->height() + grown);
    for (QPushButton* button : {m_form->OKBtn, m_form->CancelBtn})
        button->move(button->x(), button->y() + grown);
    growWindow(this, grown);
}

QLineEdit* PinDialog::im_FirstEdit() const
{
    switch (m_mode) {
    case kPinModeVerify:
        return m_form->LE_VP_1;
    case kPinModeChange:
        return m_form->LE_CP_1;
    case kPinModeSetNew:
        return m_form->LE_SP_1;
    default:
        return nullptr;
    }
}

void PinDialog::focusFirstEdit()
{
    if (QLineEdit* edit = im_FirstEdit())
        edit->setFocus(Qt::OtherFocusReason);
}

void PinDialog::keyPressEvent(QKeyEvent* event)
{
    // QDialog would turn Escape into reject and so into the cancel answer; with it dropped, only
    // the cancel button or a window close answers with cancel.
    if (event->key() == Qt::Key_Escape)
        return;
    QDialog::keyPressEvent(event);
}

void PinDialog::pinTextFieldUpdate()
{
    const auto full = [](const QLineEdit* e) {
        // Counts characters of the field's text, not Latin-1 bytes; all six fields are connected,
        // but those of other pages are ignored.
        return e->text().size() >= static_cast<int>(kPromptPinMinLen);
    };
    bool ok = false;
    switch (m_mode) {
    case kPinModeVerify:
        ok = full(m_form->LE_VP_1);
        break;
    case kPinModeChange:
        ok = full(m_form->LE_CP_1) && full(m_form->LE_CP_2) && full(m_form->LE_CP_3);
        break;
    case kPinModeSetNew:
        ok = full(m_form->LE_SP_1) && full(m_form->LE_SP_2);
        break;
    default:
        break;
    }
    m_form->OKBtn->setEnabled(ok);
}

void PinDialog::reject() { quit(); }

void PinDialog::quit()
{
    writeReplyPipe(m_slot, kPromptCloseWord, kPromptCancelAnswerLen);
    endProcess(0);
}

void PinDialog::onOKBtnEvent()
{
    switch (m_mode) {
    case kPinModeVerify: {
        QByteArray pin = pinBytes(m_form->LE_VP_1);
        PinWiper wipe({&pin});
        im_Send(pin);
        return;
    }
    case kPinModeChange: {
        QByteArray oldPin = pinBytes(m_form->LE_CP_1);
        QByteArray newPin = pinBytes(m_form->LE_CP_2);
        QByteArray again = pinBytes(m_form->LE_CP_3);
        QByteArray text;
        PinWiper wipe({&oldPin, &newPin, &again, &text});
        if (!im_CheckNewPin(oldPin, newPin, again, true))
            return;
        // Built in place, so that no unwiped intermediate copy is left behind.
        text.reserve(oldPin.size() + 1 + newPin.size());
        // Old and new PIN are joined by one newline byte: old "abc12345" and new "xyz67890" give
        // 17 bytes. Nothing is built unless the checks pass.
        text.append(oldPin).append('\n').append(newPin);
        im_Send(text);
        return;
    }
    case kPinModeSetNew: {
        QByteArray newPin = pinBytes(m_form->LE_SP_1);
        QByteArray again = pinBytes(m_form->LE_SP_2);
        PinWiper wipe({&newPin, &again});
        if (!im_CheckNewPin(QByteArray(), newPin, again, false))
            return;
        im_Send(newPin);
        return;
    }
    default:
        // With no mode, OK ends the run without writing anything to the reply pipe.
        endProcess(0);
        return;
    }
}

bool PinDialog::im_CheckNewPin(const QByteArray& oldPin, const QByteArray& newPin,
                               const QByteArray& again, bool compareOld)
{
    int notice = 0;
    // Notices come first and always send the user back; a repetition that differs is reported
    // before a new PIN equal to the old one.
    if (newPin != again)
        notice = kMsgPinMismatch;
    else if (compareOld && newPin == oldPin)
        notice = kMsgPinSameAsOld;
    if (notice) {
        m_messageBox->setMessage(notice, 0);
        m_messageBox->exec();
        im_Reset();
        return false;
    }
    // Warnings can be accepted, and only OK on the box lets the PIN through. Example: "12345678"
    // typed twice is 8 bytes, so the run check applies, finds an up run and gives the sequence
    // warning.
    int warning = 0;
    if (newPin.size() < kQuietPinLen) {
        warning = kMsgPinTooShort;
    } else if (newPin.size() <= kRunCheckMaxLen) {
        const PinRun run = sixInARow(newPin);
        if (run == PinRun::kSame)
            warning = kMsgPinSixInARow;
        else if (run == PinRun::kSequence)
            warning = kMsgPinSixInSequence;
    }
    if (warning) {
        m_messageBox->setMessage(warning, 0);
        if (m_messageBox->exec() != myMessageBox::kResultOk) {
            im_Reset();
            return false;
        }
    }
    return true;
}

void PinDialog::im_Reset()
{
    // Clears the fields of every page; each clear emits textChanged, so pinTextFieldUpdate
    // disables OK again.
    for (QLineEdit* edit : {m_form->LE_VP_1, m_form->LE_CP_1, m_form->LE_CP_2, m_form->LE_CP_3,
                            m_form->LE_SP_1, m_form->LE_SP_2})
        edit->clear();
    focusFirstEdit();
}

void PinDialog::im_Send(const QByteArray& text)
{
    uint8_t block[kPinBlockMaxSize];
    const size_t size = encipherPinBlock(text, block);
    // A size of 0, for empty or too long text, writes nothing, yet the run still ends.
    if (size)
        writeReplyPipe(m_slot, block, size);
    PromptWipe(block, sizeof block);
    endProcess(0);
}
