// The label and PIN pages of the key page: live checks while typing, and the
// OK actions that reach the token through the token session.
#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>
#include <string>

#include "langtext_qt.h"
#include "mainwindow.h"
#include "mymessagebox.h"
#include "pin_rules.h"
#include "token_session.h"
#include "ui_mainwindow.h"

namespace {

// The token's label holds at most this many UTF-8 bytes.
constexpr int kLabelMaxBytes = 31;
constexpr int kPinMinLength = 6;
// Each PIN goes to the library in a zero-filled buffer of its own.
constexpr size_t kPinBufferSize = 32;
// The counter text goes through a buffer of this size.
constexpr size_t kCounterSize = 128;

// The UTF-8 bytes of a text up to its first NUL character.
QByteArray utf8UpToNul(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    const int nul = bytes.indexOf('\0');
    return nul < 0 ? bytes : bytes.left(nul);
}

// A PIN in its own zero-filled buffer, wiped when it goes.
class PinBuffer {
public:
    PinBuffer() { memset(m_bytes, 0, sizeof m_bytes); }
    ~PinBuffer() { OPENSSL_cleanse(m_bytes, sizeof m_bytes); }
    PinBuffer(const PinBuffer&) = delete;
    PinBuffer& operator=(const PinBuffer&) = delete;

    // The PIN's bytes; false when it holds a character the token does not take.
    bool take(const QString& text)
    {
        std::string bytes;
        const bool ok = pinBytes(text, &bytes) && bytes.size() < sizeof m_bytes;
        if (ok) {
            memcpy(m_bytes, bytes.data(), bytes.size());
            m_length = bytes.size();
        }
        OPENSSL_cleanse(&bytes[0], bytes.size());
        return ok;
    }
    const char* data() const { return m_bytes; }
    size_t size() const { return m_length; }
    bool operator==(const PinBuffer& other) const
    {
        return m_length == other.m_length && memcmp(m_bytes, other.m_bytes, m_length) == 0;
    }

private:
    char m_bytes[kPinBufferSize];
    size_t m_length = 0;
};

// What the token tells of the user PIN without spending a try.
struct PinState {
    bool read = false;
    ULONG max = 0;
    ULONG remaining = 0;
    BOOL isDefault = FALSE;
};

// How often the manager asks again after a lost answer where asking again
// changes nothing on the token: the PIN's state, and the check of which PIN
// holds.
constexpr int kCheckTries = 3;

PinState readPinState(int tries = 1)
{
    PinState state;
    for (int i = 0; i < tries && !state.read; ++i)
        state.read = TokenSession::instance().getPINInfo(USER_TYPE, &state.max, &state.remaining,
                                                         &state.isDefault) == SAR_OK;
    return state;
}

enum class Outcome { kMade, kNotMade, kUnknown };

// The message of a wrong PIN: with the tries left, without a number when
// the token did not tell them, and "locked" when it took the last one.
int32_t wrongPinMessage(ULONG retries)
{
    if (retries == 0)
        return kMsgPinLocked;
    return retries == ZR_RETRY_COUNT_UNKNOWN ? kMsgPinWrongNoCount : kMsgPinWrong;
}

// The tries left after a wrong PIN: the library's count when the token gave
// it, else what the token tells when asked again; unknown (never 0,
// "locked") when neither could be read. A 0 is asked again too: the page
// says "locked" only when the token does.
ULONG triesAfterWrongPin(ULONG told)
{
    if (told != ZR_RETRY_COUNT_UNKNOWN && told != 0)
        return told;
    const PinState now = readPinState(kCheckTries);
    return now.read ? now.remaining : told;
}

// What became of a PIN change, as the token tells it.
struct PinChange {
    enum Verdict { kChanged, kWrongPin, kLocked, kCancelled, kNotChanged, kRefused, kUnsure };
    Verdict verdict = kUnsure;
    ULONG retries = 0;  // tries left, for kWrongPin; ZR_RETRY_COUNT_UNKNOWN when unread

    // A wrong old PIN with these tries left: locked only when the token said 0.
    void wrongPin(ULONG left)
    {
        retries = left;
        verdict = left == 0 ? kLocked : kWrongPin;
    }
};

// Which PIN the token holds now, when the old one was right a moment ago or
// the change may never have reached the token: the new PIN is tried first,
// then the old one, which gives back the try a refused new PIN took. Only an
// old PIN that was wrong and never reached the token costs a second try.
PinChange pinHeld(const PinBuffer& oldPin, const PinBuffer& newPin)
{
    // A verification whose answer is lost is asked again: whether or not the
    // token counted it, the old PIN's verification at the end gives every
    // try back.
    const auto verify = [](const PinBuffer& pin, ULONG* left) {
        ULONG rv = SAR_FAIL;
        for (int i = 0; i < kCheckTries; ++i) {
            rv = TokenSession::instance().verifyPIN(USER_TYPE, pin.data(), left);
            if (rv == SAR_OK || rv == SAR_PIN_INCORRECT || rv == SAR_PIN_LOCKED)
                break;
        }
        return rv;
    };
    PinChange out;
    ULONG left = 0;
    ULONG rv = verify(newPin, &left);
    if (rv == SAR_OK) {
        out.verdict = PinChange::kChanged;
        return out;
    }
    if (rv == SAR_PIN_LOCKED) {
        out.verdict = PinChange::kLocked;
        return out;
    }
    if (rv != SAR_PIN_INCORRECT)
        return out;  // no answer: nothing is known
    rv = verify(oldPin, &left);
    if (rv == SAR_OK) {
        out.verdict = PinChange::kNotChanged;
    } else if (rv == SAR_PIN_INCORRECT) {
        out.wrongPin(triesAfterWrongPin(left));
    } else if (rv == SAR_PIN_LOCKED) {
        out.verdict = PinChange::kLocked;
    }
    return out;
}

// A PIN change and its outcome. The token's answer is taken where it says
// what happened; where it may not (a lost answer, or a "wrong PIN" that
// spent no try, which is how the display token's button tells a failure),
// the tries left before and after tell whether the old PIN was checked, and
// the PINs themselves tell which one holds. Full tries after the call prove
// nothing on their own: a right old PIN gives every try back whether or not
// the new one was written.
PinChange changePin(const PinBuffer& oldPin, const PinBuffer& newPin)
{
    TokenSession& session = TokenSession::instance();
    const PinState before = readPinState(kCheckTries);
    PinChange out;
    const ULONG rv = session.changePIN(USER_TYPE, oldPin.data(), newPin.data(), &out.retries);
    switch (rv) {
    case SAR_OK:
        out.verdict = PinChange::kChanged;
        return out;
    case SAR_USER_CANCEL:
        out.verdict = PinChange::kCancelled;
        return out;
    case SAR_PIN_LOCKED:
        out.verdict = PinChange::kLocked;
        return out;
    case SAR_PIN_INCORRECT: {
        // A wrong old PIN always spends a try. What the token tells now
        // counts over the library's count, which its read may have missed.
        const PinState after = readPinState(kCheckTries);
        if (after.read && after.remaining == after.max && after.max != 0)
            return pinHeld(oldPin, newPin);
        out.wrongPin(after.read ? after.remaining : triesAfterWrongPin(out.retries));
        return out;
    }
    default:
        break;
    }
    if (changeRefused(rv)) {
        out.verdict = PinChange::kRefused;
        return out;
    }
    const PinState after = readPinState(kCheckTries);
    if (!after.read)
        return out;
    if (!before.read) {
        // Without the tries from before, only full tries after let the PINs
        // be tried: below the maximum a wrong old PIN may have been counted.
        return after.remaining == after.max && after.max != 0 ? pinHeld(oldPin, newPin) : out;
    }
    if (after.remaining < before.remaining) {
        // The old PIN was refused: nothing was written.
        out.wrongPin(after.remaining);
        return out;
    }
    if (before.remaining < before.max && after.remaining == before.remaining) {
        // No try given back and none taken: the old PIN never reached the token.
        out.verdict = PinChange::kNotChanged;
        return out;
    }
    return pinHeld(oldPin, newPin);
}

}  // namespace

void MainWindow::im_Report(int32_t code, int32_t title, int32_t number, const QStringList& names)
{
    if (m_closing)
        return;
    msgBox->setMessage(code, title, number, names);
    msgBox->exec();
}

ULONG MainWindow::im_RunTokenCall(QLabel* waitText, const std::function<ULONG()>& call)
{
    // Nothing that would reconnect the session or start another call while
    // this one uses the session's handles.
    QList<QWidget*> held = {ui->treeView_Dev, ui->btn_ChangeLabel, ui->btn_VerifyPIN,
                            ui->btn_ChangePIN, ui->btn_ExpCert, ui->btn_DelCtn, ui->btn_ViewCert};
    QWidget* page = ui->tabWidget->currentIndex() == kPageKey ? ui->tabWidget_2->currentWidget()
                                                              : ui->tabWidget->currentWidget();
    for (QWidget* w : page->findChildren<QWidget*>())
        if ((qobject_cast<QLineEdit*>(w) || qobject_cast<QPushButton*>(w)) && !held.contains(w))
            held.append(w);
    QList<bool> wasEnabled;
    for (QWidget* w : held) {
        wasEnabled.append(w->isEnabled());
        w->setEnabled(false);
    }
    const QString counter = waitText ? waitText->text() : QString();
    const bool wrapped = waitText && waitText->wordWrap();
    if (waitText) {
        waitText->setWordWrap(true);
        waitText->setText(langText(32061, "Waiting for the U Key..."));
    }
    QApplication::setOverrideCursor(Qt::BusyCursor);
    m_tokenCallRunning = true;

    ULONG rv = SAR_FAIL;
    const QString pageDevice = m_pageDevice;
    const std::string device = m_pageDevice.toUtf8().toStdString();
    const std::string app = appName;
    im_OffThread(m_pageDevice, [&rv, &call, &device, &app] {
        // The session is this call's alone until it returns.
        TokenSession& session = TokenSession::instance();
        std::lock_guard<std::mutex> hold(session.lock());
        rv = session.attach(device, app);
        if (rv == SAR_OK)
            rv = call();
    });

    m_tokenCallRunning = false;
    QApplication::restoreOverrideCursor();
    if (waitText) {
        waitText->setWordWrap(wrapped);
        waitText->setText(counter);
    }
    // A page whose token went meanwhile keeps the buttons the scan greyed.
    const bool samePage = m_pageDevice == pageDevice;
    for (int i = 0; i < held.size(); ++i)
        if (samePage || held[i] == ui->treeView_Dev || qobject_cast<QLineEdit*>(held[i]))
            held[i]->setEnabled(wasEnabled[i]);
    return rv;
}

void MainWindow::im_ShowCount(QLabel* counter, int count, bool bytes)
{
    if (count == 0) {
        counter->setText(QString());
        return;
    }
    // The label's counter says its limit too: past it OK is greyed.
    const std::string text = cutUtf8(
        bytes ? fillNumbers(oxtan::LoadLangString(32060, "Bytes entered: %d (max. %d)"),
                            {count, kLabelMaxBytes})
              : fillNumbers(oxtan::LoadLangString(30028, "Already input %d character"), {count}),
        kCounterSize - 1);
    counter->setText(QString::fromStdString(text));
}

void MainWindow::btn_changeLabel()
{
    ui->NewLabelEdit->clear();
    ui->tabWidget_2->setCurrentIndex(kKeyPageLabel);
    ui->NewLabelEdit->setFocus(Qt::OtherFocusReason);
}

void MainWindow::btn_verifyPin()
{
    ui->VerifyPIN_Edit->clear();
    ui->tabWidget_2->setCurrentIndex(kKeyPageVerify);
    ui->VerifyPIN_Edit->setFocus(Qt::OtherFocusReason);
}

void MainWindow::btn_changePin()
{
    ui->OldPIN_Edit->clear();
    ui->NewPIN_Edit->clear();
    ui->ConfirmPIN_Edit->clear();
    ui->tabWidget_2->setCurrentIndex(kKeyPageChangePin);
    ui->OldPIN_Edit->setFocus(Qt::OtherFocusReason);
}

void MainWindow::im_EnableCertActions(bool enabled)
{
    // Greyed, they say why.
    const QString hint = enabled ? QString() : langText(32059, "Verify the PIN first");
    for (QPushButton* button : {ui->btn_ExpCert, ui->btn_DelCtn}) {
        button->setEnabled(enabled);
        button->setToolTip(hint);
    }
}

void MainWindow::im_EnablePinActions(bool enabled)
{
    m_pinLocked = !enabled;
    ui->btn_VerifyPIN->setEnabled(enabled);
    ui->btn_ChangePIN->setEnabled(enabled);
    // The OKs follow what their fields hold now.
    ui->btn_VerifyPIN_OK->setEnabled(enabled && ui->VerifyPIN_Edit->text().size() >= kPinMinLength);
    im_UpdateChangePinOk();
}

void MainWindow::tab1_newName_Valuechange()
{
    // Bytes, not characters: eleven Chinese characters are 33 bytes.
    const int bytes = utf8UpToNul(ui->NewLabelEdit->text()).size();
    im_ShowCount(ui->lab_nameCheck_1, bytes, true);
    ui->btn_ChangeLab_OK->setEnabled(bytes >= 1 && bytes <= kLabelMaxBytes);
}

void MainWindow::tab1_PIN_Valuechange()
{
    const int count = ui->VerifyPIN_Edit->text().size();
    im_ShowCount(ui->lab_PINcheck, count);
    ui->btn_VerifyPIN_OK->setEnabled(!m_pinLocked && count >= kPinMinLength);
}

void MainWindow::im_UpdateChangePinOk()
{
    ui->btn_ChangPIN_OK->setEnabled(!m_pinLocked &&
                                    ui->OldPIN_Edit->text().size() >= kPinMinLength &&
                                    ui->NewPIN_Edit->text().size() >= kPinMinLength &&
                                    ui->ConfirmPIN_Edit->text().size() >= kPinMinLength);
}

void MainWindow::tab1_OldPIN_Valuechange()
{
    im_ShowCount(ui->lab_oldPINCheck, ui->OldPIN_Edit->text().size());
    im_UpdateChangePinOk();
}

void MainWindow::tab1_NewPIN_Valuechange()
{
    im_ShowCount(ui->lab_NewPINCheck, ui->NewPIN_Edit->text().size());
    im_UpdateChangePinOk();
}

void MainWindow::tab1_ConfirmPIN_Valuechange()
{
    im_ShowCount(ui->lab_ConfirmPINCheck, ui->ConfirmPIN_Edit->text().size());
    im_UpdateChangePinOk();
}

void MainWindow::btn_changelabe_ok()
{
    // The token keeps 31 bytes: a longer label would be cut inside a character.
    const QByteArray label = utf8UpToNul(ui->NewLabelEdit->text());
    if (label.size() > kLabelMaxBytes) {
        im_Report(kMsgLabelTooLong, kTitleChangeLabel);
    } else {
        // A failure that may have come after the token acted: the label the
        // library reads back from the token tells, unless the library could
        // not read the token back: its label may then be the one from before.
        Outcome outcome = Outcome::kNotMade;
        const ULONG rv = im_RunTokenCall(ui->lab_nameCheck_1, [&label, &outcome] {
            TokenSession& session = TokenSession::instance();
            const ULONG r = session.setLabel(label.constData());
            if (r == SAR_OK || changeRefused(r))
                return r;
            DEVINFO info;
            memset(&info, 0, sizeof info);
            if (session.getDevInfo(&info) != SAR_OK)
                outcome = Outcome::kUnknown;
            else if (QByteArray(info.Label,
                                static_cast<int>(strnlen(info.Label, sizeof info.Label))) == label)
                outcome = Outcome::kMade;
            else if (r == kChangeNotReadBack)
                outcome = Outcome::kUnknown;
            return r;
        });
        int32_t code = kMsgOperationFailed;
        if (rv == SAR_OK || outcome == Outcome::kMade)
            code = kMsgLabelChanged;
        else if (outcome == Outcome::kUnknown)
            code = kMsgLabelChangeUnsure;
        im_Report(code, kTitleChangeLabel);
    }
    ui->NewLabelEdit->clear();
    // The field had to give up the focus while the token was asked.
    ui->NewLabelEdit->setFocus(Qt::OtherFocusReason);
}

void MainWindow::btn_verifyPIN_ok()
{
    PinBuffer pin;
    if (!pin.take(ui->VerifyPIN_Edit->text())) {
        im_Report(kMsgPinCharacters, kTitleVerifyPin);
    } else if (pin.size() < kPinMinLength) {
        im_Report(kMsgPinTooShort, kTitleVerifyPin);
    } else {
        ULONG retries = 0;
        const ULONG rv = im_RunTokenCall(ui->lab_PINcheck, [&pin, &retries] {
            const ULONG r = TokenSession::instance().verifyPIN(USER_TYPE, pin.data(), &retries);
            if (r == SAR_PIN_INCORRECT)
                retries = triesAfterWrongPin(retries);
            return r;
        });
        if (rv == SAR_OK) {
            im_EnableCertActions(true);
            im_Report(kMsgVerifyPinOk, kTitleVerifyPin);
        } else if (rv == SAR_PIN_INCORRECT) {
            if (retries == 0)
                im_EnablePinActions(false);
            im_Report(wrongPinMessage(retries), kTitleVerifyPin, static_cast<int32_t>(retries));
        } else if (rv == SAR_PIN_LOCKED) {
            im_EnablePinActions(false);
            im_Report(kMsgPinLocked, kTitleVerifyPin);
        } else if (rv == SAR_DEVICE_REMOVED || m_pageDevice.isEmpty()) {
            // The token went during the call.
            im_Report(kMsgDeviceGone, kTitleVerifyPin);
        } else {
            im_Report(kMsgOperationFailed, kTitleVerifyPin);
        }
    }
    ui->VerifyPIN_Edit->clear();
    ui->VerifyPIN_Edit->setFocus(Qt::OtherFocusReason);
}

void MainWindow::btn_changePIN_ok()
{
    // A new verification is needed after every attempt.
    im_EnableCertActions(false);

    PinBuffer oldPin, newPin, confirmPin;
    const bool taken = oldPin.take(ui->OldPIN_Edit->text()) &&
                       newPin.take(ui->NewPIN_Edit->text()) &&
                       confirmPin.take(ui->ConfirmPIN_Edit->text());
    if (!taken) {
        // The fields keep their contents, as for a PIN of one kind.
        im_Report(kMsgPinCharacters, kTitleChangePin);
        return;
    }
    if (newPin.size() == 0 || pinCharacterClasses(newPin.data(), newPin.size()) < 2) {
        im_Report(kMsgPinOneClass, kTitleChangePin);
        return;
    }
    int32_t code;
    ULONG retries = 0;
    if (!(newPin == confirmPin)) {
        code = kMsgPinMismatch;
    } else if (newPin == oldPin) {
        code = kMsgPinSameAsOld;
    } else if (checkPinWeakness(newPin.data(), newPin.size()) != kPinAcceptable) {
        code = kMsgPinSimple;
    } else if (newPin.size() < kPinMinLength) {
        code = kMsgPinTooShort;
    } else {
        PinChange change;
        const ULONG ran = im_RunTokenCall(ui->lab_ConfirmPINCheck, [&oldPin, &newPin, &change] {
            change = changePin(oldPin, newPin);
            return SAR_OK;
        });
        retries = change.retries;
        // No connection to the token: nothing was sent.
        if (ran != SAR_OK)
            change.verdict = PinChange::kRefused;
        switch (change.verdict) {
        case PinChange::kChanged:
            code = kMsgChangePinOk;
            break;
        case PinChange::kWrongPin:
            code = wrongPinMessage(retries);
            break;
        case PinChange::kLocked:
            code = kMsgPinLocked;
            break;
        case PinChange::kCancelled:
            code = kMsgChangePinCancelled;
            break;
        case PinChange::kNotChanged:
            code = kMsgPinNotChanged;
            break;
        case PinChange::kRefused:
            code = ran == SAR_DEVICE_REMOVED || m_pageDevice.isEmpty() ? kMsgDeviceGone
                                                                       : kMsgOperationFailed;
            break;
        case PinChange::kUnsure:
        default:
            code = kMsgPinChangeUnsure;
            break;
        }
        // No try left: Verify and Change PIN could only say "locked" again.
        if (code == kMsgPinLocked)
            im_EnablePinActions(false);
    }
    im_Report(code, kTitleChangePin, static_cast<int32_t>(retries));
    ui->OldPIN_Edit->clear();
    ui->NewPIN_Edit->clear();
    ui->ConfirmPIN_Edit->clear();
    // The form starts again from its first field.
    ui->OldPIN_Edit->setFocus(Qt::OtherFocusReason);
}
