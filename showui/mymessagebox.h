// The prompt program's notices and warnings: one small modal box per message.
#pragma once

#include <QDialog>

#include <cstdint>

class QLabel;
class QPushButton;

// Messages of the box; the number goes only into the tries-left notice.
enum MessageCode : int32_t {
    kMsgPinTooShort = 2002,
    kMsgPinSixInARow = 2004,
    kMsgPinSixInSequence = 2008,  // six characters going up or down one by one
    kMsgPinMismatch = 2005,
    kMsgPinSameAsOld = 2006,
    kMsgPinLocked = 2007,
    kMsgTriesLeft = 2009,
    kMsgPinWrongNoCount = 2010,  // a wrong PIN whose tries left are unknown
    kMsgPinLenRange = 2015,
    kMsgPinInvalidChars = 2016,
    kMsgDeviceRemoved = 6000,
    kMsgReplug = 6001,
};

class myMessageBox : public QDialog {
    Q_OBJECT

public:
    // Results of exec(). OK is the only answer that is not Rejected: Escape,
    // the window manager's close and any other way out count as cancel.
    static constexpr int kResultOk = QDialog::Accepted;
    static constexpr int kResultCancel = QDialog::Rejected;
    // The message passes through a buffer of this size, NUL included.
    static constexpr size_t kTextBufferSize = 2048;

    explicit myMessageBox(QWidget* parent = nullptr);
    ~myMessageBox() override;

    void setMessage(int32_t code, int32_t number);

    bool isTwoButton() const { return m_twoButton; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private slots:
    void btn_cancel();
    void btn_ok_continue();

private:
    // The form's geometry, grown where the message needs more lines.
    void im_FitToText();

    QPushButton* m_btnCancel;
    QPushButton* m_btnOk;
    QLabel* m_labMsg;
    QLabel* m_cancelCaption;
    QLabel* m_okCaption;
    bool m_twoButton = false;
};
