// The PIN dialog of the prompt program: verify, change or set the user PIN,
// answered on the slot's reply pipe as a PIN block or the cancel word.
#pragma once

#include <QByteArray>
#include <QDialog>

#include <cstddef>
#include <cstdint>
#include <memory>

class Ui_PinDialog;
class myMessageBox;
class QLineEdit;

enum PinDialogMode : int32_t {
    kPinModeVerify = 0,
    kPinModeChange = 1,
    kPinModeSetNew = 2,
    kPinModeNone = -1,  // not prompted with a PIN code
};

class PinDialog : public QDialog {
    Q_OBJECT

public:
    explicit PinDialog(QWidget* parent = nullptr);
    ~PinDialog() override;

    void setPrompt(int32_t slot, int32_t code, int32_t langId);
    void focusFirstEdit();

    PinDialogMode mode() const { return m_mode; }

    // Every way out that is not OK (the window manager's close included)
    // answers the library with the cancel word and ends the run.
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // A minimised dialog comes straight back: without a taskbar the holder
    // could not find it, and the login would wait for it in vain.
    void changeEvent(QEvent* event) override;

public slots:
    void quit();
    void pinTextFieldUpdate();
    void onOKBtnEvent();

private:
    // Checks of a new PIN and its repetition; false when the user must type again.
    bool im_CheckNewPin(const QByteArray& oldPin, const QByteArray& newPin, const QByteArray& again,
                        bool compareOld);
    void im_Reset();
    void im_Send(const QByteArray& text);
    QLineEdit* im_FirstEdit() const;
    void im_FitPageToText();

    std::unique_ptr<Ui_PinDialog> m_form;
    PinDialogMode m_mode = kPinModeNone;
    int32_t m_slot = 0;
    int32_t m_code = 0;
    int32_t m_langId = 0;
    std::unique_ptr<myMessageBox> m_messageBox;
};

// The PIN text as PinBlock: the count of bytes written to out (room for
// kPinBlockMaxSize), 0 when the text is empty or too long.
size_t encipherPinBlock(const QByteArray& text, uint8_t* out);

// Six bytes in a row that are equal (kSame), or each one more, or each one
// less, than the one before (kSequence). Equal bytes are named first.
enum class PinRun { kNone, kSame, kSequence };
PinRun sixInARow(const QByteArray& text);
inline bool hasSixInARow(const QByteArray& text) { return sixInARow(text) != PinRun::kNone; }
