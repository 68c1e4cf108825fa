/*
 * Holds two tables and fills the one box from them. One table maps each message code to a
 * language-string id, an English text and whether the message is a question; the other maps each
 * title code to a caption. setMessage looks up the title and the message, loads the language text,
 * puts the tries-left number into a wrong-PIN message, and fills "%1" and "%2" with names made
 * breakable. It then shows one or two buttons, sets which one takes Return, and grows the box
 * downward when the text needs more height than its room. Each setMessage call sets the button
 * visibility, the default button, the geometry and the size anew. The buttons and the close event
 * end exec() with kResultOk or kResultCancel.
 */
#include "mymessagebox.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <string>

#include "button_caption.h"
#include "langtext_qt.h"

namespace {

// One message: its code, its language-string id, the English text given with that id, and whether
// it asks a question (Cancel and Continue instead of OK).
struct MessageRow {
    int32_t code;
    unsigned long stringId;
    const char* text;
    bool twoButton;
};

// Searched in order and the first matching code wins. A code not found here leaves the text empty
// and the box with OK only, though the title is still set.
const MessageRow kMessages[] = {
    {kMsgVerifyPinOk, 30037, "Successfully verify the USB-Keylet password", false},
    {kMsgChangePinOk, 30041, "Successfully change the USB-Keylet password", false},
    {kMsgPinTooShort, 30078, "The password entered is not long enough", true},
    {kMsgPinNoMix, 30073, "The password does not contain any combination of numbers and letters",
     true},
    {kMsgPinRepeats, 30077,
     "The password contains consecutive repeated letters or numbers. you may disregard this "
     "message to continue",
     true},
    {kMsgPinMismatch, 30038, "Error in confirming the USB-Keylet password entry", false},
    {kMsgPinSameAsOld, 30069, "The old and new USB-Keylet passwords are the same", false},
    {kMsgPinLocked, 30039, "USB-Keylet password locked", false},
    {kMsgChangePinCancelled, 30044, "USB-Keylet change passwd cancel", false},
    {kMsgPinWrong, 30040, "Failure in verifying USB-Keylet password %d", false},
    {kMsgUnblockOk, 30045, "USB-Keylet unblock success", false},
    {kMsgUnblockFailed, 30046, "USB-Keylet unblock fail", false},
    {kMsgInitialiseOk, 30047, "USB-Keylet initialize success", false},
    {kMsgInitialiseFailed, 30048, "USB-Keylet initialize fail", false},
    {kMsgChangeAuthKeyFirst, 32041, "Please modify the device authentication key first", false},
    {kMsgConfirmInitialise, 32045,
     "您确定要初始化设备Carvellon5300 for quenor？初始化将清空设备内所有证书！", true},
    {kMsgDefaultPin, 32049,
     "It is detected that the pin is the default pin. Click \"continue\" to modify", true},
    {kMsgPinOneClass, 32050,
     "Sorry, please use two or more character combinations to set the password(number, upper case, "
     "lower case, "
     "symbol)",
     false},
    {kMsgPinSimple, 32051,
     "Sorry, please don't use the combination of simple letter string and simple number string to "
     "set the "
     "password",
     false},
    {kMsgPinCharacters, 32054,
     "The PIN may contain only letters, digits, symbols and spaces of the ASCII set", false},
    {kMsgPinChangeUnsure, 32062,
     "USB-Keylet did not confirm the change: the password may have been changed. Try the new "
     "password first, and the old one if it is refused",
     false},
    {kMsgPinNotChanged, 32065,
     "USB-Keylet password was not changed: the old password still holds", false},
    {kMsgPinWrongNoCount, 32066,
     "Failure in verifying USB-Keylet password: the tries left could not be read", false},
    {kMsgLabelTooLong, 30036,
     "U Keylet name is too long, please re-enter within 30 characters in length U Keylet new name",
     false},
    {kMsgLabelChanged, 30042, "Device label changed successfully", false},
    {kMsgLabelChangeUnsure, 32063,
     "USB-Keylet did not confirm the change: the device label may have been changed", false},
    {kMsgSelectCert, 30065, "Please select a cert", false},
    {kMsgConfirmDelete, 31001,
     "It will be deleted!\r\nPlease make sure you want to continue this operation", true},
    {kMsgDeleteUnsure, 32064,
     "USB-Keylet did not confirm the deletion: the container may have been deleted", false},
    {kMsgDeviceGone, 32053, "USB-Keylet removed", false},
    {kMsgSelectContainer, 32067,
     "Please select a container: Delete removes a whole container with its keys and "
     "certificates",
     false},
    {kMsgObjectDeleted, 31000, "Object successfully deleted", false},
    {kMsgDevAuthFailed, 30053, "device auth failed", false},
    {kMsgAuthKeyChanged, 30050, "Change device auth key success", false},
    {kMsgAuthKeyChangeFailed, 30051, "Change device auth key fail", false},
    {kMsgAuthKeyLength, 30052, "Device auth key length error", false},
    {kMsgAuthKeyMismatch, 30054, "The new key does not match the old key", false},
    {kMsgOperationFailed, 30043, "Operation failed", false},
    {kMsgSelectCertDot, 31002, "please select a cert.", false},
    {kMsgImportCertOk, 31003, "import cert success.", false},
    {kMsgExportCertOk, 31004, "export cert success.", false},
    {kMsgCertMissing, 31005, "cert not existes.", false},
    {kMsgImportCertFailed, 31006, "import cert failed.", false},
    {kMsgExportCertFailed, 31007, "export cert failed.", false},
    {kMsgViewerFileFailed, 32055,
     "The certificate cannot be shown: its file cannot be made in a private folder of yours "
     "(XDG_RUNTIME_DIR, mode 0700)",
     false},
    {kMsgContainerChanged, 32068,
     "The container %1 changed on the U Key after this page showed it: nothing was done. The "
     "page now shows what the U Key holds.",
     false},
    {kMsgContainerGone, 32069, "The container %1 is no longer on the U Key: nothing was done.",
     false},
    {kMsgContainerUnread, 32070,
     "The container %1 could not be read from the U Key: nothing was done.", false},
    {kMsgConfirmDeleteNamed, 32071,
     "The container %1 will be deleted with its keys and the certificate of %2. Do you want to "
     "continue?",
     true},
    {kMsgConfirmDeleteNoCert, 32072,
     "The container %1 will be deleted with its keys. Do you want to continue?", true},
};

struct TitleRow {
    int32_t code;
    unsigned long stringId;
    const char* text;
};

// Unlike the message loop, the title loop has no break, so if a code appeared twice the later row
// would win. A title code not found here keeps the caption from string 30071.
const TitleRow kTitles[] = {
    {kTitleChangeLabel, 32030, "Change Label"},
    {kTitleVerifyPin, 32032, "Verify PIN"},
    {kTitleChangePin, 32031, "Change PIN"},
    {kTitleUnblockPin, 32029, "Unblock PIN"},
    {kTitleImportCert, 32036, "Import Certificate"},
    {kTitleExportCert, 32037, "Export Certificate"},
    {kTitleViewCert, 32038, "View Certificate"},
    {kTitleDeleteContainer, 32039, "Delete Container"},
    {kTitleChangeAuthKey, 32040, "Change DevAuthKey"},
    {kTitleInitialise, 32028, "Initialize"},
};

// The fixed layout: the message takes y 80 to 155 and the buttons sit at 220. Any extra height the
// message needs moves the buttons and the box's bottom edge down by the same amount.
const QSize kBoxSize(380, 270);
const QRect kMessageRect(40, 80, 300, 75);
const int kButtonsTop = 220;

// A 100 by 30 button on the button row at x. Its text is shown by a separate caption label,
// returned through caption and named after the button with "_caption" appended.
QPushButton* makeButton(QWidget* parent, const char* name, int x, QLabel** caption)
{
    QPushButton* button = new QPushButton(parent);
    button->setObjectName(name);
    button->setGeometry(x, kButtonsTop, 100, 30);
    *caption = makeButtonCaption(button, 10);
    (*caption)->setObjectName(QString(name) + "_caption");
    return button;
}

// A name of 64 bytes without a space is wider than the message: a long run
// gets a place to break (a zero-width space) every so many characters.
QString breakableName(const QString& name)
{
    constexpr int kLongRun = 24;
    constexpr int kBreakEvery = 16;
    QString out;
    int run = 0;
    for (int i = 0; i < name.size(); ++i) {
        run = name[i].isSpace() ? 0 : run + 1;
        out += name[i];
        // A break goes after every 16th character of a run without spaces, never after the last
        // character, and only in names of at least 24 characters. Example: 40 characters with no
        // space get breaks after characters 16 and 32; run 40 is no multiple of 16. A 20-character
        // name comes back unchanged.
        if (run >= kBreakEvery && name.size() - i > 1 && run % kBreakEvery == 0 &&
            name.size() >= kLongRun)
            out += QChar(0x200B);
    }
    return out;
}

}  // namespace

myMessageBox::myMessageBox(QWidget* parent) : QDialog(parent)
{
    setObjectName("myMessageBox");
    setFixedSize(kBoxSize);
    setWindowIcon(QIcon(":/logo.png"));
    // The title bar shows only the close button, and closing through it goes to closeEvent.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);

    // Cancel on the left at x 30, OK on the right at x 250; its right edge at 350 stays inside the
    // 380-wide box.
    btn_msg_cancel = makeButton(this, "btn_msg_cancel", 30, &m_cancelCaption);
    btn_msg_ok = makeButton(this, "btn_msg_ok", 250, &m_okCaption);
    lab_msg = new QLabel(this);
    lab_msg->setObjectName("lab_msg");
    lab_msg->setGeometry(kMessageRect);
    lab_msg->setAlignment(Qt::AlignCenter);
    lab_msg->setWordWrap(true);

    // Placeholders only: setMessage replaces both the title and the text.
    setWindowTitle("Dialog");
    lab_msg->setText("warning");

    connect(btn_msg_cancel, &QPushButton::clicked, this, &myMessageBox::btn_cancel);
    connect(btn_msg_ok, &QPushButton::clicked, this, &myMessageBox::btn_ok_continue);
}

myMessageBox::~myMessageBox() = default;

void myMessageBox::setMessage(int32_t code, int32_t title, int32_t number,
                              const QStringList& names)
{
    // Reset first, so a question shown before does not leave two buttons on an unknown code.
    m_twoButton = false;
    std::string text;

    QString caption = langText(30071, "U Key");
    for (const TitleRow& row : kTitles)
        if (row.code == title)
            caption = langText(row.stringId, row.text);
    setWindowTitle(caption);

    for (const MessageRow& row : kMessages) {
        if (row.code != code)
            continue;
        m_twoButton = row.twoButton;
        text = oxtan::LoadLangString(row.stringId, row.text);
        // The language text is no format: only its "%d" takes the number.
        if (code == kMsgPinWrong)
            text = fillNumbers(text, {number});
        // For this message the title is always Change Label, whatever title code was passed.
        if (code == kMsgLabelTooLong)
            setWindowTitle(langText(32030, "Change Label"));
        break;
    }
    // Kept within kTextBufferSize - 1 bytes, so the message fits its buffer with the NUL.
    text = cutUtf8(text, kTextBufferSize - 1);

    if (m_twoButton) {
        btn_msg_cancel->show();
        m_cancelCaption->setText(langText(30081, "cancel"));
        m_okCaption->setText(langText(30080, "continue"));
    } else {
        btn_msg_cancel->hide();
        m_okCaption->setText(langText(30030, "OK"));
    }
    // Return and Space take the safe answer: cancel on a question (a deletion
    // among them), OK on a notice; set anew for every message, since the one
    // box serves them all.
    QPushButton* safe = m_twoButton ? btn_msg_cancel : btn_msg_ok;
    btn_msg_cancel->setDefault(m_twoButton);
    btn_msg_ok->setDefault(!m_twoButton);
    safe->setFocus(Qt::OtherFocusReason);
    // The text is UTF-8 bytes up to here, and Qt's arg() fills the markers from here on.
    QString shown = QString::fromUtf8(text.c_str());
    QStringList breakable;
    for (const QString& name : names)
        breakable << breakableName(name);
    // With one name, arg fills the lowest marker. With two or more, only the first two are used,
    // in one call. With no names the text is shown unchanged.
    if (breakable.size() == 1)
        shown = shown.arg(breakable[0]);
    else if (breakable.size() >= 2)
        shown = shown.arg(breakable[0], breakable[1]);
    lab_msg->setText(shown);
    // A message longer than its room pushes the buttons down and the box grows.
    const int extra = std::max(0, lab_msg->heightForWidth(kMessageRect.width()) -
                                      kMessageRect.height());
    lab_msg->resize(kMessageRect.width(), kMessageRect.height() + extra);
    for (QPushButton* button : {btn_msg_cancel, btn_msg_ok})
        button->move(button->x(), kButtonsTop + extra);
    setFixedSize(kBoxSize.width(), kBoxSize.height() + extra);
}

void myMessageBox::closeEvent(QCloseEvent* event)
{
    // A close from the window manager counts as Cancel, so a question closed this way is never
    // taken as a yes.
    done(kResultCancel);
    event->accept();
}

void myMessageBox::btn_cancel() { done(kResultCancel); }

void myMessageBox::btn_ok_continue() { done(kResultOk); }
