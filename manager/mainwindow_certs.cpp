// The certificate page: the containers of the token's application as a tree,
// and the export, view and deletion that act on its selection. Every item
// keeps what it stands for (container name, key pair) beside its text.
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QProcess>
#include <QPushButton>
#include <QStandardItemModel>

#include <cstring>
#include <vector>

#include "cert_file.h"
#include "langtext_qt.h"
#include "mainwindow.h"
#include "mymessagebox.h"
#include "token_session.h"
#include "ui_mainwindow.h"

namespace {

// The container list is read into this many bytes; a longer list shows nothing.
constexpr ULONG kContainerListSize = 2048;
// Room for a certificate when only its presence is asked.
constexpr ULONG kCertProbeSize = 10240;
constexpr uint8_t kContainerRsa = 1;
constexpr uint8_t kContainerEcc = 2;

struct KeyPairLabel {
    uint8_t type;
    ULONG bits;
    bool sign;
    unsigned long id;
    const char* text;
};

const KeyPairLabel kKeyPairLabels[] = {
    {kContainerRsa, 1024, true, 30019, "Sign(RSA1024)"},
    {kContainerRsa, 1024, false, 30018, "Encrypt&Decrypt(RSA1024)"},
    {kContainerRsa, 2048, true, 30023, "Sign(RSA2048)"},
    {kContainerRsa, 2048, false, 30022, "Encrypt&Decrypt(RSA2048)"},
    {kContainerEcc, 128, true, 30025, "Sign(ECC128)"},
    {kContainerEcc, 128, false, 30024, "Encrypt&Decrypt(ECC128)"},
    {kContainerEcc, 256, true, 30027, "Sign(ECC256)"},
    {kContainerEcc, 256, false, 30026, "Encrypt&Decrypt(ECC256)"},
};

// The BitLen of a public-key record exported into a zero-filled blob.
template <class Blob>
ULONG exportedBits(TokenSession& session, bool sign)
{
    Blob blob;
    memset(&blob, 0, sizeof blob);
    ULONG length = sizeof blob;
    if (session.exportPublicKey(sign, reinterpret_cast<BYTE*>(&blob), &length) != SAR_OK)
        return 0;
    return blob.BitLen;
}

// The size of a key pair from its exported public key; 0 when it cannot be read.
ULONG keyPairBits(TokenSession& session, uint8_t type, bool sign)
{
    return type == kContainerRsa ? exportedBits<RSAPUBLICKEYBLOB>(session, sign)
                                 : exportedBits<ECCPUBLICKEYBLOB>(session, sign);
}

QStandardItem* treeItem(const char* icon, const QString& text, int kind)
{
    QStandardItem* item = new QStandardItem(QIcon(icon), text);
    item->setData(kind, MainWindow::kItemKindRole);
    return item;
}

bool certificatePresent(TokenSession& session, bool sign)
{
    std::vector<BYTE> probe(kCertProbeSize, 0);
    ULONG length = kCertProbeSize;
    return session.exportCertificate(sign, probe.data(), &length) == SAR_OK;
}

}  // namespace

void MainWindow::Ctn_selected(const QModelIndex&) { btn_viewCert(); }

void MainWindow::im_AddKeyPair(QStandardItem* container, uint8_t type, bool sign, bool hasCert)
{
    TokenSession& session = TokenSession::instance();
    // The display name is asked for before the public key is read.
    QString certName;
    if (hasCert) {
        char name[kDisplayNameSize] = {};
        certName = session.certificateDisplayName(sign, name) == 0 ? QString::fromUtf8(name)
                                                                   : langText(70000, "Certificate");
    }
    const ULONG bits = keyPairBits(session, type, sign);
    const KeyPairLabel* label = nullptr;
    for (const KeyPairLabel& l : kKeyPairLabels)
        if (l.type == type && l.bits == bits && l.sign == sign)
            label = &l;
    if (!label)
        return;
    QStandardItem* pair = treeItem(":/folder.png", langText(label->id, label->text), kItemKeyPair);
    pair->setData(sign ? 1 : 0, kSignFlagRole);
    if (hasCert) {
        QStandardItem* cert = treeItem(":/cert3.png", certName, kItemCertificate);
        cert->setData(sign ? 1 : 0, kSignFlagRole);
        pair->appendRow(cert);
    }
    pair->appendRow(treeItem(":/keys.png", langText(30020, "Public key"), kItemPublicKey));
    pair->appendRow(treeItem(":/keys.png", langText(30021, "Private key"), kItemPrivateKey));
    container->appendRow(pair);
}

void MainWindow::chooseApp(const QString& devName)
{
    certModel->clear();
    ui->tabWidget->setCurrentIndex(kPageCert);
    ui->btn_ChangeLabel->setEnabled(true);
    m_certDevice = devName;

    TokenSession& session = TokenSession::instance();
    // A device that cannot be reached shows nothing, rather than the
    // application of whichever device was connected before.
    const bool connected = im_ChooseDev(devName);
    if (!connected || !appName[0] || session.openApplication(appName) != SAR_OK) {
        ui->btn_VerifyPIN->setEnabled(false);
        ui->btn_ChangePIN->setEnabled(false);
        certModel->clear();
        return;
    }
    ui->btn_VerifyPIN->setEnabled(true);
    ui->btn_ChangePIN->setEnabled(true);

    std::vector<char> list(kContainerListSize + 1, '\0');  // the extra byte ends any list
    ULONG size = kContainerListSize;
    if (session.enumContainer(list.data(), &size) == SAR_OK) {
        for (const char* p = list.data(); p < list.data() + kContainerListSize && *p;
             p += strlen(p) + 1) {
            QStandardItem* container =
                treeItem(":/folder.png", QString::fromUtf8(p) + langText(70001, "(container)"),
                         kItemContainer);
            // The name as the token has it: actions use this, never the text.
            container->setData(QByteArray(p), kContainerNameRole);
            container->setToolTip(QString::fromUtf8(p));
            certModel->appendRow(container);
            uint8_t type = 0;
            if (session.openContainer(p) != SAR_OK || session.getContainerType(&type) != SAR_OK)
                continue;
            if (type != kContainerRsa && type != kContainerEcc)
                continue;
            const bool signCert = certificatePresent(session, true);
            const bool encCert = certificatePresent(session, false);
            const bool encFirst = encCert && !signCert;
            im_AddKeyPair(container, type, !encFirst, encFirst ? encCert : signCert);
            im_AddKeyPair(container, type, encFirst, encFirst ? signCert : encCert);
        }
    }
    QHeaderView* header = ui->treeView->header();
    header->hide();
    // Container names run to forty characters and more: the column keeps the
    // view's width and a long name loses its middle, whole in its tooltip.
    header->setSectionResizeMode(QHeaderView::Stretch);
    header->setStretchLastSection(true);
    ui->treeView->setTextElideMode(Qt::ElideMiddle);
    ui->treeView->setModel(certModel);
    // Open, so that the certificates show without a click on every container.
    ui->treeView->expandAll();
}

QStandardItem* MainWindow::im_SelectedCertificate(int* sign) const
{
    QStandardItem* item = certModel->itemFromIndex(ui->treeView->currentIndex());
    if (!item || item->data(kItemKindRole).toInt() != kItemCertificate)
        return nullptr;
    *sign = item->data(kSignFlagRole).toInt();
    return item;
}

bool MainWindow::openSelectedContainer()
{
    int sign = 0;
    QStandardItem* cert = im_SelectedCertificate(&sign);
    QStandardItem* container = cert && cert->parent() ? cert->parent()->parent() : nullptr;
    if (!container || container->data(kItemKindRole).toInt() != kItemContainer)
        return false;
    const QByteArray name = container->data(kContainerNameRole).toByteArray();
    return !name.isEmpty() && TokenSession::instance().openContainer(name.constData()) == SAR_OK;
}

void MainWindow::btn_exportCert()
{
    int sign = 0;
    if (!im_SelectedCertificate(&sign))
        return;
    // In the holder's home: the manager's own working directory is "/".
    const QString file = m_saveFileChooser(this, langText(30029, "Export Certificate"),
                                           QDir(QDir::homePath()).filePath("quenor.cer"));
    if (file.isEmpty())
        return;
    // A container that cannot be opened stops here: whatever container was
    // open before is not the one selected.
    std::vector<BYTE> der;
    if (!openSelectedContainer() || !TokenSession::instance().readCertificate(sign, &der)) {
        im_Report(kMsgExportCertFailed, kTitleExportCert);
        return;
    }
    QFile out(file);
    bool written = out.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                   out.write(reinterpret_cast<const char*>(der.data()),
                             static_cast<qint64>(der.size())) == static_cast<qint64>(der.size()) &&
                   out.flush();
    out.close();
    written = written && out.error() == QFileDevice::NoError;
    im_Report(written ? kMsgExportCertOk : kMsgExportCertFailed, kTitleExportCert);
}

void MainWindow::btn_viewCert()
{
    int sign = 0;
    if (!im_SelectedCertificate(&sign))
        return;
    if (!openSelectedContainer())
        return;
    viewCertificate(sign);
}

bool MainWindow::viewCertificate(int sign)
{
    std::vector<BYTE> der;
    if (!TokenSession::instance().readCertificate(sign != 0, &der))
        return false;
    std::string path;
    if (!writeViewerFile(der.data(), der.size(), &path)) {
        // Never a name in a directory others can write: the holder is told.
        im_Report(kMsgViewerFileFailed, kTitleViewCert);
        return false;
    }
    // Its own process, no shell: the path is the one argument.
    return QProcess::startDetached(kCertViewer, {QString::fromStdString(path)});
}

void MainWindow::btn_deleteCtn()
{
    // Delete removes a whole container: a key pair, certificate or key
    // selected is not what it removes, and the holder is told to choose.
    QStandardItem* item = certModel->itemFromIndex(ui->treeView->currentIndex());
    if (!item || item->data(kItemKindRole).toInt() != kItemContainer) {
        im_Report(kMsgSelectContainer, kTitleDeleteContainer);
        return;
    }
    const QByteArray name = item->data(kContainerNameRole).toByteArray();
    if (name.isEmpty())
        return;
    msgBox->setMessage(kMsgConfirmDelete, kTitleDeleteContainer, 0);
    if (msgBox->exec() != myMessageBox::kResultOk)
        return;
    // The token may have gone while the question was open.
    bool listed = false;
    for (int i = 0; i < devModel->rowCount(); ++i)
        listed = listed || devModel->item(i)->data(kDeviceNameRole).toString() == m_certDevice;
    TokenSession& session = TokenSession::instance();
    const ULONG rv = listed && !m_pageDevice.isEmpty() ? session.deleteContainer(name.constData())
                                                       : SAR_DEVICE_REMOVED;
    if (rv == SAR_DEVICE_REMOVED) {
        im_Report(kMsgDeviceGone, kTitleDeleteContainer);
        return;
    }
    // An answer that leaves it in doubt: the containers the token lists now
    // tell whether it went, and the holder is told.
    int32_t told = 0;
    if (rv != SAR_OK && !changeRefused(rv)) {
        std::vector<char> list(kContainerListSize + 1, '\0');
        ULONG size = kContainerListSize;
        bool listed = false;
        if (session.enumContainer(list.data(), &size) != SAR_OK) {
            told = kMsgDeleteUnsure;
        } else {
            for (const char* p = list.data(); *p; p += strlen(p) + 1)
                listed = listed || name == p;
            told = listed ? kMsgOperationFailed : kMsgObjectDeleted;
        }
    }
    chooseApp(m_certDevice);
    if (told)
        im_Report(told, kTitleDeleteContainer);
}
