/*
 * Shows one warning or notice, chosen by code from a fixed table, in the program's language with a
 * built-in Chinese text as fallback. The constructor builds the box at a fixed size with two
 * buttons and the captions laid over them. setMessage then picks the text, whether Cancel shows
 * and which button Enter presses, and refits the layout to the text. Cancel and closing the window
 * end it with kResultCancel, OK with kResultOk, and Escape is swallowed.
 */
#include "mymessagebox.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include <string>

#include "button_caption.h"
#include "multilang.h"
#include "showui_common.h"

namespace {

// One message: the code setMessage is asked for, its language string id, the text used when the
// language gives none, and whether it is a two-button warning.
struct MessageRow {
    int32_t code;
    unsigned long stringId;
    const char* text;
    bool twoButton;
};

const MessageRow kMessages[] = {
    {kMsgPinTooShort, 30078, "PIN长度不够", true},
    {kMsgPinSixInARow, 30077, "PIN中包含多个连续相同的字母，为保证您的密码安全，建议重新设置",
     true},
    {kMsgPinSixInSequence, 30079,
     "PIN中包含六个连续递增或递减的字符，为保证您的密码安全，建议重新设置", true},
    {kMsgPinMismatch, 30038, "确认U匙密码输入有误！", false},
    {kMsgPinSameAsOld, 30069, "新、旧U匙密码相同，请重新输入新U匙密码!", false},
    {kMsgPinLocked, 30039, "U匙密码锁定！", false},
    {kMsgTriesLeft, 30040, "PIN验证失败，剩余 %d 次", false},
    {kMsgPinWrongNoCount, 30042, "PIN验证失败，剩余次数暂时无法读取", false},
    {kMsgPinLenRange, 20006, "PIN长度有误，请重新输入", false},
    {kMsgPinInvalidChars, 20005, "PIN包括无效字符，请重新输入", false},
    {kMsgDeviceRemoved, 20009, "设备已移除", false},
    {kMsgReplug, 20010, "请重新插拔..", false},  // the built-in text is the one every run showed
};

const QSize kBoxSize(317, 183);
const QRect kMessageRect(10, 10, 291, 101);
const int kButtonsTop = 120;

QFont pointFont(int points)
{
    QFont font;
    font.setPointSize(points);
    return font;
}

}  // namespace

myMessageBox::myMessageBox(QWidget* parent) : QDialog(parent)
{
    setObjectName("myMessageBox");
    setFixedSize(kBoxSize);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint |
                   Qt::WindowCloseButtonHint);

    m_btnCancel = new QPushButton(this);
    m_btnCancel->setObjectName("btn_msg_cancel");
    m_btnCancel->setGeometry(34, 120, 95, 40);
    m_btnCancel->setFont(pointFont(10));

    m_btnOk = new QPushButton(this);
    m_btnOk->setObjectName("btn_msg_ok");
    m_btnOk->setGeometry(193, 120, 95, 40);
    m_btnOk->setFont(pointFont(10));

    m_labMsg = new QLabel(this);
    m_labMsg->setObjectName("lab_msg");
    m_labMsg->setGeometry(kMessageRect);
    QFont msgFont = pointFont(10);
    msgFont.setItalic(false);
    msgFont.setBold(false);
    m_labMsg->setFont(msgFont);
    m_labMsg->setAlignment(Qt::AlignCenter);
    m_labMsg->setWordWrap(true);

    setWindowTitle(QCoreApplication::translate("myMessageBox", "Dialog"));
    m_labMsg->setText(QCoreApplication::translate("myMessageBox", "Warning"));

    m_cancelCaption = makeButtonCaption(m_btnCancel, 10);
    m_cancelCaption->setObjectName("btn_msg_cancel_caption");
    m_okCaption = makeButtonCaption(m_btnOk, 10);
    m_okCaption->setObjectName("btn_msg_ok_caption");

    connect(m_btnCancel, &QPushButton::clicked, this, &myMessageBox::btn_cancel);
    connect(m_btnOk, &QPushButton::clicked, this, &myMessageBox::btn_ok_continue);
}

myMessageBox::~myMessageBox() = default;

void myMessageBox::setMessage(int32_t code, int32_t number)
{
    // Reset first, so that a code missing from the table gives a one-button box with empty text.
    m_twoButton = false;
    std::string text;
    for (const MessageRow& row : kMessages) {
        if (row.code != code)
            continue;
        m_twoButton = row.twoButton;
        text = oxtan::LoadLangString(row.stringId, row.text);
        // number is used only for this message, the one text with a count in it.
        if (code == kMsgTriesLeft)
            text = fillNumbers(text, {number});
        break;
    }
    text = cutUtf8(text, kTextBufferSize - 1);

    setWindowTitle(langText(30071, "U Key"));
    if (m_twoButton) {
        m_btnCancel->show();
        m_cancelCaption->setText(langText(30081, "取消"));
        m_okCaption->setText(langText(30080, "继续"));
    } else {
        m_btnCancel->hide();
        m_okCaption->setText(langText(30019, "确定"));
    }
    // Enter takes the safe answer: cancel on a warning, OK on a notice.
    QPushButton* safe = m_twoButton ? m_btnCancel : m_btnOk;
    // Both defaults are set on every call, so a second setMessage keeps no default left over from
    // the first.
    m_btnCancel->setDefault(m_twoButton);
    m_btnOk->setDefault(!m_twoButton);
    safe->setFocus(Qt::OtherFocusReason);
    m_labMsg->setText(QString::fromStdString(text));
    im_FitToText();
}

void myMessageBox::im_FitToText()
{
    // The fixed size and places are restored first, so that growth for an earlier message does not
    // add up; growWindow is then given what fitLabelsToText finds for this box and its new text.
    setFixedSize(kBoxSize);
    m_labMsg->setGeometry(kMessageRect);
    m_btnCancel->move(m_btnCancel->x(), kButtonsTop);
    m_btnOk->move(m_btnOk->x(), kButtonsTop);
    growWindow(this, fitLabelsToText(this));
}

void myMessageBox::keyPressEvent(QKeyEvent* event)
{
    // QDialog would reject the box on Escape; swallowing it leaves only a button or closing the
    // window to end it.
    if (event->key() == Qt::Key_Escape)
        return;
    QDialog::keyPressEvent(event);
}

void myMessageBox::closeEvent(QCloseEvent* event)
{
    // Closing the window gives the same result as the Cancel button.
    done(kResultCancel);
    event->accept();
}

void myMessageBox::btn_cancel() { done(kResultCancel); }

void myMessageBox::btn_ok_continue() { done(kResultOk); }
