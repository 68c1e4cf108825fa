// The certificate page: the containers of the token's application as a tree,
// and the export, view and deletion that act on its selection. Every item
// keeps what it stands for (container name, key pair) beside its text; the
// page keeps what it read of each container, and an action first reads the
// container again and acts only when it is still the one shown.
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QProcess>
#include <QPushButton>
#include <QStandardItemModel>

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "cert_file.h"
#include "langtext_qt.h"
#include "mainwindow.h"
#include "mymessagebox.h"
#include "token_session.h"
#include "ui_mainwindow.h"

namespace {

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

QStandardItem* treeItem(const char* icon, const QString& text, int kind)
{
    QStandardItem* item = new QStandardItem(QIcon(icon), text);
    item->setData(kind, MainWindow::kItemKindRole);
    return item;
}

// The commonName of the subject of the container's first certificate
// (signature, then exchange); empty when it has none or it cannot be read.
QString certificateSubject(const ContainerRead& read)
{
    for (int sign : {1, 0}) {
        const std::vector<BYTE>& der = read.pairs[sign].cert;
        if (der.empty())
            continue;
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (!cert)
            continue;
        char subject[64] = {};
        certCommonName(X509_get_subject_name(cert), subject);
        X509_free(cert);
        if (subject[0])
            return QString::fromUtf8(subject);
    }
    return QString();
}

// The container read again through the session and compared with what the
// page showed; the caller holds the session.
MainWindow::Check compareContainer(const std::string& device, const std::string& app,
                                   const ContainerRead& shown, ContainerRead* now)
{
    using Check = MainWindow::Check;
    TokenSession& session = TokenSession::instance();
    const SkfApi* skf = session.api();
    if (!skf)
        return Check::kUnread;
    std::vector<std::string> names;
    ULONG rv = session.attach(device, app);
    if (rv == SAR_OK)
        rv = readNameList(
            [&session](LPSTR list, ULONG* size) { return session.enumContainer(list, size); },
            &names);
    if (rv == SAR_OK && std::find(names.begin(), names.end(), shown.name) == names.end())
        return Check::kGone;
    if (rv == SAR_OK)
        rv = readContainer(*skf, session.hApplication, shown.name, now);
    if (rv != SAR_OK)
        return rv == SAR_DEVICE_REMOVED ? Check::kDeviceGone : Check::kUnread;
    return now->sameAs(shown) ? Check::kSame : Check::kChanged;
}

}  // namespace

void MainWindow::Ctn_selected(const QModelIndex& index)
{
    // A double click on a certificate views it; on a container it only opens or closes.
    if (index.data(kItemKindRole).toInt() == kItemCertificate)
        btn_viewCert();
}

void MainWindow::im_AddKeyPair(QStandardItem* container, const ContainerRead& read, bool sign)
{
    const KeyPairRead& pair = read.pairs[sign ? 1 : 0];
    const KeyPairRead& other = read.pairs[sign ? 0 : 1];
    const QByteArray name = container->data(kContainerNameRole).toByteArray();
    QStandardItem* cert = nullptr;
    if (!pair.cert.empty()) {
        char text[kDisplayNameSize] = {};
        cert = treeItem(":/cert3.png",
                        TokenSession::displayName(pair.cert, text) == 0
                            ? QString::fromUtf8(text)
                            : langText(70000, "Certificate"),
                        kItemCertificate);
        cert->setData(sign ? 1 : 0, kSignFlagRole);
        cert->setData(name, kContainerNameRole);
    }
    const KeyPairLabel* label = nullptr;
    for (const KeyPairLabel& l : kKeyPairLabels)
        if (l.type == read.type && l.bits == pair.bits && l.sign == sign)
            label = &l;
    if (!label) {
        // A certificate without a key pair of its usage (a signature
        // certificate beside an exchange pair) is shown on its own; one the
        // token gives again for the other usage is shown once.
        if (cert && !(pair.bits == 0 && pair.cert == other.cert && !other.cert.empty()))
            container->appendRow(cert);
        else
            delete cert;
        return;
    }
    QStandardItem* item = treeItem(":/folder.png", langText(label->id, label->text), kItemKeyPair);
    item->setData(sign ? 1 : 0, kSignFlagRole);
    if (cert)
        item->appendRow(cert);
    item->appendRow(treeItem(":/keys.png", langText(30020, "Public key"), kItemPublicKey));
    item->appendRow(treeItem(":/keys.png", langText(30021, "Private key"), kItemPrivateKey));
    container->appendRow(item);
}

void MainWindow::chooseApp(const QString& devName)
{
    certModel->clear();
    m_shownContainers.clear();
    ui->tabWidget->setCurrentIndex(kPageCert);
    ui->btn_ChangeLabel->setEnabled(true);
    m_certDevice = devName;
    // A device that cannot be reached shows nothing, rather than the
    // application of whichever device was connected before.
    const ULONG rv = im_LoadPage(devName, true, true);
    if (rv != SAR_OK && rv != kSuperseded) {
        ui->btn_VerifyPIN->setEnabled(false);
        ui->btn_ChangePIN->setEnabled(false);
        certModel->clear();
        m_shownContainers.clear();
        // A token there that did not answer: said, never an empty page.
        if (rv != SAR_DEVICE_REMOVED && rv != kNoLibrary)
            certModel->appendRow(treeItem(
                ":/folder.png", langText(32081, "The containers could not be read from the U Key."),
                kItemReadFailure));
    }
}

void MainWindow::im_ShowContainers(const DeviceRead& read)
{
    // The selection stays on the same object across a redraw.
    QByteArray selectedName;
    int selectedKind = 0, selectedSign = -1;
    if (QStandardItem* item = certModel->itemFromIndex(ui->treeView->currentIndex())) {
        selectedKind = item->data(kItemKindRole).toInt();
        selectedName = item->data(kContainerNameRole).toByteArray();
        selectedSign = item->data(kSignFlagRole).isValid() ? item->data(kSignFlagRole).toInt() : -1;
    }
    certModel->clear();
    m_shownContainers.clear();
    if (read.app.empty()) {
        // No application: an empty device, nothing to show.
    } else if (read.listRv != SAR_OK) {
        // Never an empty page for a list that could not be read.
        QStandardItem* failed = treeItem(
            ":/folder.png", langText(32081, "The containers could not be read from the U Key."),
            kItemReadFailure);
        certModel->appendRow(failed);
    }
    QStandardItem* reselect = nullptr;
    for (const ContainerRead& c : read.containers) {
        const QByteArray name(c.name.data(), static_cast<int>(c.name.size()));
        QStandardItem* container = treeItem(
            ":/folder.png", QString::fromUtf8(name) + langText(70001, "(container)"),
            kItemContainer);
        // The name as the token has it: actions use this, never the text.
        container->setData(name, kContainerNameRole);
        container->setToolTip(QString::fromUtf8(name));
        certModel->appendRow(container);
        m_shownContainers[c.name] = c;
        if (c.rv != SAR_OK) {
            container->appendRow(
                treeItem(":/keys.png",
                         langText(32082, "This container could not be read whole from the U Key."),
                         kItemReadFailure));
        } else if (c.type == kContainerRsa || c.type == kContainerEcc) {
            const bool encFirst = !c.pairs[0].cert.empty() && c.pairs[1].cert.empty();
            im_AddKeyPair(container, c, !encFirst);
            im_AddKeyPair(container, c, encFirst);
        }
        if (name == selectedName && selectedKind == kItemContainer)
            reselect = container;
        for (int r = 0; r < container->rowCount() && !reselect; ++r) {
            QStandardItem* child = container->child(r);
            QStandardItem* cert = child->data(kItemKindRole).toInt() == kItemCertificate
                                      ? child
                                      : child->child(0);
            if (name == selectedName && selectedKind == kItemCertificate && cert &&
                cert->data(kItemKindRole).toInt() == kItemCertificate &&
                cert->data(kSignFlagRole).toInt() == selectedSign)
                reselect = cert;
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
    if (reselect)
        ui->treeView->setCurrentIndex(reselect->index());
}

QStandardItem* MainWindow::im_SelectedCertificate(int* sign) const
{
    QStandardItem* item = certModel->itemFromIndex(ui->treeView->currentIndex());
    if (!item || item->data(kItemKindRole).toInt() != kItemCertificate)
        return nullptr;
    *sign = item->data(kSignFlagRole).toInt();
    return item;
}

bool MainWindow::im_SelectedCertificateOf(std::string* container, int* sign) const
{
    QStandardItem* cert = im_SelectedCertificate(sign);
    if (!cert)
        return false;
    const QByteArray name = cert->data(kContainerNameRole).toByteArray();
    *container = std::string(name.constData(), static_cast<size_t>(name.size()));
    return !container->empty();
}

void MainWindow::im_ReportCheck(Check check, const std::string& name, int32_t title)
{
    const QStringList names{QString::fromUtf8(name.c_str())};
    switch (check) {
    case Check::kSame:
        return;
    case Check::kDeviceGone:
        im_Report(kMsgDeviceGone, title);
        return;
    case Check::kUnread:
        im_Report(kMsgContainerUnread, title, 0, names);
        return;
    case Check::kChanged:
    case Check::kGone:
        // The page shows what the token holds before the holder is told.
        if (!m_pageDevice.isEmpty() && m_certDevice == m_pageDevice)
            im_LoadPage(m_certDevice, true, false);
        im_Report(check == Check::kGone ? kMsgContainerGone : kMsgContainerChanged, title, 0,
                  names);
        return;
    }
}

MainWindow::Check MainWindow::im_CheckContainer(const std::string& name, ContainerRead* now)
{
    // The page's device may have gone while the holder chose.
    bool listed = false;
    for (int i = 0; i < devModel->rowCount(); ++i)
        listed = listed || devModel->item(i)->data(kDeviceNameRole).toString() == m_certDevice;
    if (!listed || m_pageDevice.isEmpty() || m_certDevice != m_pageDevice)
        return Check::kDeviceGone;
    const auto shown = m_shownContainers.find(name);
    if (shown == m_shownContainers.end())
        return Check::kChanged;
    const ContainerRead before = shown->second;
    const std::string device = m_pageDevice.toUtf8().toStdString();
    const std::string app = appName;
    Check check = Check::kUnread;
    // The page takes no input meanwhile: one action at a time.
    const ULONG rv = im_RunTokenCall(nullptr, [&] {
        check = compareContainer(device, app, before, now);
        return static_cast<ULONG>(SAR_OK);
    });
    if (rv != SAR_OK)
        return rv == SAR_DEVICE_REMOVED || m_pageDevice.isEmpty() ? Check::kDeviceGone
                                                                  : Check::kUnread;
    if (check != Check::kDeviceGone && m_pageDevice.isEmpty())
        return Check::kDeviceGone;  // it went while it was read
    return check;
}

void MainWindow::btn_exportCert()
{
    std::string name;
    int sign = 0;
    if (!im_SelectedCertificateOf(&name, &sign))
        return;
    // In the holder's home: the manager's own working directory is "/".
    const QString file = m_saveFileChooser(this, langText(30029, "Export Certificate"),
                                           QDir(QDir::homePath()).filePath("quenor.cer"));
    if (file.isEmpty())
        return;
    // What is written is the certificate read just now, of the container as
    // the page shows it: never another one put under the same name.
    ContainerRead now;
    const Check check = im_CheckContainer(name, &now);
    if (check != Check::kSame) {
        im_ReportCheck(check, name, kTitleExportCert);
        return;
    }
    const std::vector<BYTE>& der = now.pairs[sign ? 1 : 0].cert;
    QFile out(file);
    bool written = !der.empty() && out.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                   out.write(reinterpret_cast<const char*>(der.data()),
                             static_cast<qint64>(der.size())) == static_cast<qint64>(der.size()) &&
                   out.flush();
    out.close();
    written = written && out.error() == QFileDevice::NoError;
    im_Report(written ? kMsgExportCertOk : kMsgExportCertFailed, kTitleExportCert);
}

void MainWindow::btn_viewCert()
{
    std::string name;
    int sign = 0;
    if (!im_SelectedCertificateOf(&name, &sign)) {
        // Something other than a certificate is selected: the holder is told what to choose.
        if (certModel->itemFromIndex(ui->treeView->currentIndex()))
            im_Report(kMsgSelectCert, kTitleViewCert);
        return;
    }
    viewCertificate(sign);
}

bool MainWindow::viewCertificate(int sign)
{
    std::string name;
    int selected = 0;
    if (!im_SelectedCertificateOf(&name, &selected))
        return false;
    // The certificate read just now, of the container as the page shows it.
    ContainerRead now;
    const Check check = im_CheckContainer(name, &now);
    if (check != Check::kSame) {
        im_ReportCheck(check, name, kTitleViewCert);
        return false;
    }
    return im_ViewBytes(now.pairs[sign ? 1 : 0].cert);
}

bool MainWindow::im_ViewBytes(const std::vector<BYTE>& der)
{
    if (der.empty())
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
    const QByteArray bytes = item->data(kContainerNameRole).toByteArray();
    const std::string name(bytes.constData(), static_cast<size_t>(bytes.size()));
    if (name.empty())
        return;
    // The question names what the token holds under that name now, which
    // must be what the page shows.
    ContainerRead now;
    Check check = im_CheckContainer(name, &now);
    if (check != Check::kSame) {
        im_ReportCheck(check, name, kTitleDeleteContainer);
        return;
    }
    const QString subject = certificateSubject(now);
    QStringList named{QString::fromUtf8(bytes)};
    if (!subject.isEmpty())
        named << subject;
    msgBox->setMessage(subject.isEmpty() ? kMsgConfirmDeleteNoCert : kMsgConfirmDeleteNamed,
                       kTitleDeleteContainer, 0, named);
    if (msgBox->exec() != myMessageBox::kResultOk)
        return;
    // The question may have been open for long: the container is compared
    // again, and deleted in the same hold of the session.
    bool listedBefore = false;
    for (int i = 0; i < devModel->rowCount(); ++i)
        listedBefore =
            listedBefore || devModel->item(i)->data(kDeviceNameRole).toString() == m_certDevice;
    if (!listedBefore || m_pageDevice.isEmpty()) {
        im_Report(kMsgDeviceGone, kTitleDeleteContainer);
        return;
    }
    const std::string device = m_pageDevice.toUtf8().toStdString();
    const std::string app = appName;
    const ContainerRead before = now;
    ULONG rv = SAR_OK;
    int32_t told = 0;
    im_RunTokenCall(nullptr, [&] {
        TokenSession& session = TokenSession::instance();
        ContainerRead again;
        check = compareContainer(device, app, before, &again);
        if (check != Check::kSame)
            return static_cast<ULONG>(SAR_OK);
        rv = session.deleteContainer(name.c_str());
        // An answer that leaves it in doubt: the containers the token lists
        // now tell whether it went.
        if (rv != SAR_OK && rv != SAR_DEVICE_REMOVED && !changeRefused(rv)) {
            std::vector<std::string> names;
            const ULONG listed = readNameList(
                [&session](LPSTR list, ULONG* size) { return session.enumContainer(list, size); },
                &names);
            if (listed != SAR_OK)
                told = kMsgDeleteUnsure;
            else
                told = std::find(names.begin(), names.end(), name) != names.end()
                           ? kMsgOperationFailed
                           : kMsgObjectDeleted;
        }
        return rv;
    });
    if (check != Check::kSame) {
        im_ReportCheck(check, name, kTitleDeleteContainer);
        return;
    }
    if (rv == SAR_DEVICE_REMOVED) {
        im_Report(kMsgDeviceGone, kTitleDeleteContainer);
        return;
    }
    if (rv != SAR_OK && !told)
        told = kMsgOperationFailed;
    if (!m_pageDevice.isEmpty())
        im_LoadPage(m_certDevice, true, false);
    if (told)
        im_Report(told, kTitleDeleteContainer);
}
