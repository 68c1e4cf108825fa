// The key manager's one message box: a message code, a title code and a
// number fill it, then it runs modally.
#pragma once

#include <QDialog>
#include <QStringList>

#include <cstddef>
#include <cstdint>

class QLabel;
class QPushButton;

// The messages of the pages (the box also knows the codes no page shows).
enum MessageCode : int32_t {
    kMsgVerifyPinOk = 2000,
    kMsgChangePinOk = 2001,
    kMsgPinTooShort = 2002,
    kMsgPinNoMix = 2003,
    kMsgPinRepeats = 2004,
    kMsgPinMismatch = 2005,
    kMsgPinSameAsOld = 2006,
    kMsgPinLocked = 2007,
    kMsgChangePinCancelled = 2008,
    kMsgPinWrong = 2009,  // the number: PIN tries left
    kMsgUnblockOk = 2024,
    kMsgUnblockFailed = 2025,
    kMsgInitialiseOk = 2026,
    kMsgInitialiseFailed = 2027,
    kMsgChangeAuthKeyFirst = 2028,
    kMsgConfirmInitialise = 2029,
    kMsgDefaultPin = 2030,
    kMsgPinOneClass = 2032,
    kMsgPinSimple = 2033,
    kMsgPinCharacters = 2034,    // a PIN character the token does not take
    kMsgPinChangeUnsure = 2035,  // no answer after the change: it may have happened
    kMsgPinNotChanged = 2036,    // the old PIN was right, the token kept it
    kMsgPinWrongNoCount = 2037,  // a wrong PIN whose tries left the token did not tell
    kMsgLabelTooLong = 3000,
    kMsgLabelChanged = 3001,
    kMsgLabelChangeUnsure = 3002,
    kMsgSelectCert = 4000,
    kMsgConfirmDelete = 4001,
    kMsgDeleteUnsure = 4002,
    kMsgDeviceGone = 4003,       // the token went away while the question was open
    kMsgSelectContainer = 4004,  // Delete with no container selected
    kMsgObjectDeleted = 5000,
    kMsgDevAuthFailed = 6001,
    kMsgAuthKeyChanged = 6002,
    kMsgAuthKeyChangeFailed = 6003,
    kMsgAuthKeyLength = 6004,
    kMsgAuthKeyMismatch = 6005,
    kMsgOperationFailed = 7000,
    kMsgSelectCertDot = 8000,
    kMsgImportCertOk = 8001,
    kMsgExportCertOk = 8002,
    kMsgCertMissing = 8003,
    kMsgImportCertFailed = 8004,
    kMsgExportCertFailed = 8005,
    kMsgViewerFileFailed = 8006,  // no private directory for the viewer's file
    // The container as the page showed it is not what the token has now:
    // the action did nothing. Each names the container (%1).
    kMsgContainerChanged = 8007,
    kMsgContainerGone = 8008,
    kMsgContainerUnread = 8009,
    // The deletion's question: the container (%1) and its certificate's subject (%2).
    kMsgConfirmDeleteNamed = 8010,
    kMsgConfirmDeleteNoCert = 8011,  // a container without a certificate (%1)
};

// The window titles of the messages.
enum MessageTitle : int32_t {
    kTitleChangeLabel = 9001,
    kTitleVerifyPin = 9002,
    kTitleChangePin = 9003,
    kTitleUnblockPin = 9004,
    kTitleImportCert = 9005,
    kTitleExportCert = 9006,
    kTitleViewCert = 9007,
    kTitleDeleteContainer = 9008,
    kTitleChangeAuthKey = 9009,
    kTitleInitialise = 9010,
};

class myMessageBox : public QDialog {
    Q_OBJECT

public:
    // Results of exec(). OK is the only answer that is not Rejected: Escape,
    // the window manager's close and any other way out count as cancel.
    static constexpr int kResultOk = QDialog::Accepted;
    static constexpr int kResultCancel = QDialog::Rejected;
    // A message passes through a buffer of this size, NUL included.
    static constexpr size_t kTextBufferSize = 2048;

    explicit myMessageBox(QWidget* parent = nullptr);
    ~myMessageBox() override;

    // The number fills a "%d"; names fill "%1" and "%2" in one pass, so that
    // a name holding a marker is shown as it is.
    void setMessage(int32_t code, int32_t title, int32_t number,
                    const QStringList& names = QStringList());

    bool isTwoButton() const { return m_twoButton; }

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void btn_cancel();
    void btn_ok_continue();

private:
    QPushButton* btn_msg_cancel;
    QPushButton* btn_msg_ok;
    QLabel* lab_msg;
    QLabel* m_cancelCaption;
    QLabel* m_okCaption;
    bool m_twoButton = false;
};
