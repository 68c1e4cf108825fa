#include "mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QRegularExpressionValidator>
#include <QHeaderView>
#include <QKeyEvent>
#include <QTabBar>
#include <QTimer>
#include <QMenu>
#include <QSet>
#include <QSplitter>
#include <QStyle>
#include <QStandardItemModel>
#include <QThread>
#include <QTreeView>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "cmonitor.h"
#include "langtext_qt.h"
#include "mylisten.h"
#include "qt_translations.h"
#include "mymessagebox.h"
#include "token_session.h"
#include "ui_mainwindow.h"
#include "zr_build_settings.h"

namespace {

const QSize kBannerSize(300, 80);
// Rows of the device-information table.
enum DeviceInfoTable {
    kRowLabel,
    kRowSerial,
    kRowMaker,
    kRowHardware,
    kRowTries,
    kRowDefaultPin,
    kRowOs
};
// Bytes of the device name taken from the tree.
constexpr int kDevNameMax = 63;
constexpr size_t kOsNameSize = 128;
const char kTwoBlanks[] = "  ";

// The product's name in the holder's language.
QString product() { return langText(32079, ProductTitle); }

MainWindow::TrayProbe trayProbe = &QSystemTrayIcon::isSystemTrayAvailable;

// A text field of DEVINFO: up to its first NUL or its full width.
template <size_t N>
QString field(const char (&bytes)[N])
{
    return QString::fromUtf8(bytes, static_cast<int>(strnlen(bytes, N)));
}

// The status line under the window once a device is chosen.
QString StatusLine(const QString& serial)
{
    return langText(32080, "科维恩达       当前设备：Carvellon5300 for quenor          SN：%1").arg(serial);
}

// The text a top row of the tree has room for, inside the view's margins.
int topRowTextRoom(const QTreeView* tree)
{
    const int margin = tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1;
    return tree->width() - 2 * tree->frameWidth() - tree->indentation() - 2 * margin;
}

// A device row: the library's name whole, then the serial number, which
// tells tokens of one kind apart. Serial numbers of the two families differ
// at their start and count up at their end: a row too narrow for the whole
// number loses its middle, never the name or either end.
QString deviceRowText(const QString& name, const QString& serial, const QTreeView* tree)
{
    if (serial.isEmpty())
        return name;
    const QString whole = name + " (" + serial + ")";
    const QFontMetrics metrics(tree->font());
    const int room = topRowTextRoom(tree);
    if (metrics.horizontalAdvance(whole) <= room)
        return whole;
    const int serialRoom = room - metrics.horizontalAdvance(name + " ()");
    return name + " (" + metrics.elidedText(serial, Qt::ElideMiddle, std::max(serialRoom, 0)) + ")";
}

// The first name of a name list, at most kAppNameSize - 1 bytes, NUL-padded.
void storeFirstName(char* appName, const char* list)
{
    memset(appName, 0, MainWindow::kAppNameSize);
    strncpy(appName, list, MainWindow::kAppNameSize - 1);
}

}  // namespace

int managerLangIdFromEnv()
{
    const char* lang = getenv("LANG");
    if (!lang)
        return 1033;
    if (!strncmp(lang, "zh_CN.", 6) || !strncmp(lang, "zh_cn.", 6))
        return 2052;
    if (!strncmp(lang, "zh_TW.", 6) || !strncmp(lang, "zh_tw.", 6))
        return 1028;
    return 1033;
}

char* readOsPrettyName(char* text, const char* path)
{
    FILE* f = fopen(path, "r");
    if (!f)
        return text;
    static const char kKey[] = "PRETTY_NAME=";
    char line[512];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, kKey, sizeof kKey - 1) != 0)
            continue;
        size_t n = 0;
        memset(text, 0, kOsNameSize);
        for (const char* p = line + sizeof kKey - 1; *p && n < kOsNameSize - 1; ++p)
            if (*p != '"' && *p != '\n')
                text[n++] = *p;
    }
    fclose(f);
    return text;
}

int buildVersionText(char* version, char* notice, const char* buildDate, const char* buildTime)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char month[8] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    sscanf(buildDate, "%7s %d %d", month, &day, &year);
    sscanf(buildTime, "%d:%d:%d", &hour, &minute, &second);
    int m = 13;
    for (int i = 0; i < 12; ++i) {
        if (!strcmp(month, kMonths[i])) {
            m = i + 1;
            break;
        }
    }
    char scratch[MainWindow::kAboutTextSize] = {};
    snprintf(scratch, MainWindow::kVersionTextSize, "%s%02d.%02d%02d%02d%02d", "1.0.", year % 100,
             m, day, hour, minute);
    memcpy(version, scratch, MainWindow::kVersionTextSize);
    memset(scratch, 0, sizeof scratch);
    snprintf(scratch, sizeof scratch, zr_settings::kNoticeLineFormat, year % 100);
    memcpy(notice, scratch, MainWindow::kAboutTextSize);
    return 0;
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui_MainWindow)
{
    buildVersionText(versionText, aboutText);
    ui->setupUi(this);

    ui->tabWidget->tabBar()->hide();
    ui->tabWidget_2->tabBar()->hide();
    ui->tabWidget_2->setAttribute(Qt::WA_TranslucentBackground);
    ui->tabWidget->setCurrentIndex(kPageKey);
    ui->tabWidget_2->setCurrentIndex(kKeyPageMain);

    for (QWidget* w :
         {static_cast<QWidget*>(ui->btn_ChangeLabel), static_cast<QWidget*>(ui->btn_VerifyPIN),
          static_cast<QWidget*>(ui->btn_ChangePIN), static_cast<QWidget*>(ui->btn_ChangeLab_OK),
          static_cast<QWidget*>(ui->btn_VerifyPIN_OK), static_cast<QWidget*>(ui->btn_ChangPIN_OK),
          static_cast<QWidget*>(ui->btn_ExpCert), static_cast<QWidget*>(ui->btn_DelCtn)})
        w->setEnabled(false);

    // Enter in a field presses its page's OK (when the entry allows it).
    const auto enterPresses = [this](QLineEdit* edit, QPushButton* ok) {
        connect(edit, &QLineEdit::returnPressed, this, [ok] {
            if (ok->isEnabled())
                ok->click();
        });
    };
    enterPresses(ui->NewLabelEdit, ui->btn_ChangeLab_OK);
    enterPresses(ui->VerifyPIN_Edit, ui->btn_VerifyPIN_OK);
    for (QLineEdit* edit : {ui->OldPIN_Edit, ui->NewPIN_Edit, ui->ConfirmPIN_Edit})
        enterPresses(edit, ui->btn_ChangPIN_OK);
    // Tab goes round every control in sight: the banner (the about page),
    // the device list, the page's fields and OK, the page's buttons, and back.
    // The page holders' tab bars are hidden: they take no focus.
    for (QTabWidget* pages : {ui->tabWidget, ui->tabWidget_2}) {
        pages->setFocusPolicy(Qt::NoFocus);
        pages->tabBar()->setFocusPolicy(Qt::NoFocus);
    }
    ui->btn_logo->setFocusPolicy(Qt::TabFocus);
    const QList<QWidget*> tabChain = {
        ui->btn_logo,         ui->treeView_Dev,       ui->treeView_usbInfo,  ui->NewLabelEdit,
        ui->btn_ChangeLab_OK, ui->VerifyPIN_Edit,     ui->btn_VerifyPIN_OK,  ui->OldPIN_Edit,
        ui->NewPIN_Edit,      ui->ConfirmPIN_Edit,    ui->btn_ChangPIN_OK,   ui->btn_ChangeLabel,
        ui->btn_VerifyPIN,    ui->btn_ChangePIN,      ui->treeView,          ui->btn_ViewCert,
        ui->btn_ExpCert,      ui->btn_DelCtn};
    for (int i = 1; i < tabChain.size(); ++i)
        QWidget::setTabOrder(tabChain[i - 1], tabChain[i]);
    // Return or Space on a row opens it, as a click does.
    ui->treeView_Dev->installEventFilter(this);

    monitor = new cMonitor;
    listener = new myListen;
    msgBox = new myMessageBox;
    certModel = new QStandardItemModel(ui->treeView);
    devModel = new QStandardItemModel(ui->treeView_Dev);
    infoModel = new QStandardItemModel(ui->treeView_usbInfo);

    devModel->setHorizontalHeaderLabels({"DevList"});
    ui->treeView_Dev->setModel(devModel);
    // A row cut all the same keeps both ends (deviceRowText cuts the serial).
    ui->treeView_Dev->setTextElideMode(Qt::ElideMiddle);
    im_SetStatus(QString());

    connect(ui->btn_logo, &QPushButton::clicked, this, &MainWindow::btn_Logo);
    connect(ui->treeView_Dev, &QTreeView::clicked, this, &MainWindow::Dev_App_selected);
    connect(ui->treeView, &QTreeView::doubleClicked, this, &MainWindow::Ctn_selected);
    connect(ui->btn_DelCtn, &QPushButton::clicked, this, &MainWindow::btn_deleteCtn);
    connect(ui->btn_ExpCert, &QPushButton::clicked, this, &MainWindow::btn_exportCert);
    connect(ui->btn_ViewCert, &QPushButton::clicked, this, &MainWindow::btn_viewCert);
    connect(ui->btn_ChangeLabel, &QPushButton::clicked, this, &MainWindow::btn_changeLabel);
    connect(ui->btn_VerifyPIN, &QPushButton::clicked, this, &MainWindow::btn_verifyPin);
    connect(ui->btn_ChangePIN, &QPushButton::clicked, this, &MainWindow::btn_changePin);
    connect(ui->NewLabelEdit, &QLineEdit::textChanged, this, &MainWindow::tab1_newName_Valuechange);
    connect(ui->VerifyPIN_Edit, &QLineEdit::textChanged, this, &MainWindow::tab1_PIN_Valuechange);
    connect(ui->NewPIN_Edit, &QLineEdit::textChanged, this, &MainWindow::tab1_NewPIN_Valuechange);
    connect(ui->OldPIN_Edit, &QLineEdit::textChanged, this, &MainWindow::tab1_OldPIN_Valuechange);
    connect(ui->ConfirmPIN_Edit, &QLineEdit::textChanged, this,
            &MainWindow::tab1_ConfirmPIN_Valuechange);
    connect(ui->btn_ChangeLab_OK, &QPushButton::clicked, this, &MainWindow::btn_changelabe_ok);
    connect(ui->btn_VerifyPIN_OK, &QPushButton::clicked, this, &MainWindow::btn_verifyPIN_ok);
    connect(ui->btn_ChangPIN_OK, &QPushButton::clicked, this, &MainWindow::btn_changePIN_ok);
    // A PIN field takes only the characters the token takes, so that setting
    // and verifying a PIN send the same bytes.
    for (QLineEdit* pin :
         {ui->VerifyPIN_Edit, ui->OldPIN_Edit, ui->NewPIN_Edit, ui->ConfirmPIN_Edit})
        pin->setValidator(
            new QRegularExpressionValidator(QRegularExpression("[\\x20-\\x7e]*"), pin));
    m_saveFileChooser = &MainWindow::chooseExportFile;
    ui->label_logo->setPixmap(
        QPixmap(":/bank/ZR/banner.png")
            .scaled(kBannerSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    connect(monitor, &cMonitor::notifyTokenEvent, this, &MainWindow::slotEventChange);
    connect(monitor, &cMonitor::libraryLoadFailed, this, &MainWindow::libraryUnavailable);
    connect(listener, &myListen::notifyMyListenEvent, this, &MainWindow::myListenEventChange);

    langID = managerLangIdFromEnv();
    ui->label_2->setText(QString::fromUtf8(versionText));
    ui->label_3->setText(QString::fromUtf8(aboutText));

    monitor->start(QThread::InheritPriority);
    listener->start(QThread::InheritPriority);

    updateUIlangFirst();

    trayIcon = new QSystemTrayIcon(QIcon(":/bank/ZR/logo.png"), this);
    m_trayHideTimer = new QTimer(this);
    m_trayHideTimer->setSingleShot(true);
    connect(m_trayHideTimer, &QTimer::timeout, trayIcon, [this] {
        if (!m_trayWanted)
            trayIcon->setVisible(false);
    });
    trayIcon->setToolTip(product());
    connect(trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::on_activatedSysTrayIcon);
    showMainAction = new QAction(langText(32047, "显示主界面"), this);
    exitAppAction = new QAction(langText(32048, "退出"), this);
    connect(showMainAction, &QAction::triggered, this, &MainWindow::on_showMainAction);
    connect(exitAppAction, &QAction::triggered, this, &MainWindow::on_exitAppAction);
    trayMenu = new QMenu(this);
    trayMenu->addAction(showMainAction);
    trayMenu->addSeparator();
    trayMenu->addAction(exitAppAction);
    trayIcon->setContextMenu(trayMenu);

    // The first look waits for the window to be made: a token that another
    // program holds must not keep it from being shown.
    QMetaObject::invokeMethod(this, &MainWindow::slotEventChange, Qt::QueuedConnection);
}

MainWindow::~MainWindow()
{
    // The threads end before the window, the library and Qt that they use;
    // a monitor that would not end is left alone rather than destroyed running.
    if (stopThreads()) {
        delete monitor;
        delete listener;
    }
    delete msgBox;
    delete ui;
}

bool MainWindow::stopThreads()
{
    const bool ended = monitor->stop();
    listener->stop();
    return ended;
}

void MainWindow::updateUIlangFirst()
{
    oxtan::SetLangDir(kManagerLangDir);
    oxtan::SetLangFilePrefix(kManagerLangPrefix);
    oxtan::SetLangID(static_cast<unsigned long>(langID));
    // Qt's own dialogs (the export's file chooser) in the same language.
    installQtTranslations(langID);

    setWindowTitle(product());
    devModel->setHorizontalHeaderLabels({langText(30002, "DevList")});
    ui->label_2->setText(QString::fromUtf8(versionText));
    ui->label_3->setText(QString::fromUtf8(aboutText));
    ui->label_about->setText(product());
    im_SetStatus(QString());

    struct Caption {
        QWidget* widget;
        unsigned long id;
        const char* text;
    };
    const Caption captions[] = {
        {ui->lab_changePIN_2, 32004, "Change User PIN"},
        {ui->lab_oldPIN, 32005, "Old User PIN"},
        {ui->lab_newPIN, 32006, "New User PIN"},
        {ui->lab_confirmPIN, 32007, "Confirm User PIN"},
        {ui->lab_changlabel_3, 32009, "USB Info"},
        {ui->lab_changlabel_4, 32010, "Change Label"},
        {ui->lab_newlabel, 32011, "New Label"},
        {ui->lab_PIN, 32012, "User PIN"},
        {ui->lab_VerifyPIN_2, 32013, "Verify User PIN"},
        {ui->lab_cert_2, 30001, "Data Manager"},
        {ui->btn_ChangeLabel, 32030, "Change Label"},
        {ui->btn_ChangePIN, 32031, "Change PIN"},
        {ui->btn_VerifyPIN, 32032, "Verify PIN"},
        {ui->btn_ViewCert, 32033, "View"},
        {ui->btn_ExpCert, 32034, "Export"},
        {ui->btn_DelCtn, 32035, "Delete"},
        {ui->btn_ChangeLab_OK, 30030, "OK"},
        {ui->btn_VerifyPIN_OK, 30030, "OK"},
        {ui->btn_ChangPIN_OK, 30030, "OK"},
    };
    for (const Caption& c : captions) {
        if (QLabel* label = qobject_cast<QLabel*>(c.widget))
            label->setText(langText(c.id, c.text));
        else if (QPushButton* button = qobject_cast<QPushButton*>(c.widget))
            button->setText(langText(c.id, c.text));
    }
    im_EnableCertActions(ui->btn_ExpCert->isEnabled());
}

namespace {

// Qt's file dialog lays out its places pane and its file list's columns from
// the state it saved last time, or from a fixed default on a first run: on
// its first show each gets the width its content asks for, and the dialog
// grows when the columns need more than the list has.
class ExportDialog : public QFileDialog {
public:
    ExportDialog(QWidget* parent, const QString& caption, const QString& suggested)
        : QFileDialog(parent, caption, suggested)
    {
        // The list fills as the folder is read: its columns follow.
        if (QFileSystemModel* files = findChild<QFileSystemModel*>())
            connect(files, &QFileSystemModel::directoryLoaded, this, [this] { fitColumns(); });
    }

protected:
    void showEvent(QShowEvent* event) override
    {
        QFileDialog::showEvent(event);
        QSplitter* split = findChild<QSplitter*>("splitter");
        QAbstractItemView* places = findChild<QAbstractItemView*>("sidebar");
        if (split && places && split->count() == 2 && split->widget(0) == places) {
            const QList<int> sizes = split->sizes();
            const int wanted = std::max(places->sizeHint().width(),
                                        places->sizeHintForColumn(0) + 2 * places->frameWidth());
            const int total = sizes.value(0) + sizes.value(1);
            if (sizes.value(0) < wanted)
                split->setSizes({wanted, std::max(0, total - wanted)});
        }
        fitColumns();
    }

private:
    void fitColumns()
    {
        QTreeView* files = findChild<QTreeView*>("treeView");
        if (!files || !isVisible())
            return;
        QHeaderView* header = files->header();
        int needed = 0;
        for (int c = 0; c < header->count(); ++c) {
            if (header->isSectionHidden(c))
                continue;
            const int width = std::max(header->sectionSizeHint(c),
                                       static_cast<QAbstractItemView*>(files)->sizeHintForColumn(c));
            header->resizeSection(c, width);
            needed += width;
        }
        // What is left goes to the last column.
        header->setStretchLastSection(true);
        const int missing = needed - files->viewport()->width();
        if (missing > 0)
            resize(width() + missing, height());
    }
};

}  // namespace

QString MainWindow::chooseExportFile(QWidget* parent, const QString& caption,
                                     const QString& suggested)
{
    ExportDialog dialog(parent, caption, suggested);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // Room for the places beside the files and every column of the list.
    dialog.resize(dialog.sizeHint().expandedTo(kExportDialogSize));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().first();
}

bool MainWindow::trayAvailable() { return trayProbe(); }

void MainWindow::setTrayProbe(TrayProbe probe)
{
    trayProbe = probe ? probe : &QSystemTrayIcon::isSystemTrayAvailable;
}

void MainWindow::im_SetTrayVisible(bool visible)
{
    m_trayWanted = visible;
    if (visible) {
        m_trayHideTimer->stop();
        trayIcon->setVisible(true);
    } else if (trayIcon->isVisible() && m_balloonShownAt.isValid() &&
               !m_balloonShownAt.hasExpired(kEventBalloonMs)) {
        // A notice just shown goes with its icon: the icon waits for it.
        m_trayHideTimer->start(kEventBalloonMs - static_cast<int>(m_balloonShownAt.elapsed()));
    } else {
        m_trayHideTimer->stop();
        trayIcon->setVisible(false);
    }
}

void MainWindow::im_ShowBalloon(const QString& title, const QString& text,
                                QSystemTrayIcon::MessageIcon icon, int ms)
{
    m_balloonTitle = title;
    m_balloonText = text;
    m_balloonShownAt.start();
    trayIcon->showMessage(title, text, icon, ms);
}

void MainWindow::im_OffThread(const QString& device, const std::function<void()>& work)
{
    m_busyDevices.append(device);
    im_ShowStatus();
    QEventLoop loop;
    std::unique_ptr<QThread> worker(QThread::create(work));
    connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit);
    worker->start();
    loop.exec();
    // The loop also ends when the manager is told to end: the work still
    // owns what it was given until it returns.
    worker->wait();
    m_busyDevices.removeOne(device);
    im_ShowStatus();
}

void MainWindow::slotEventChange()
{
    TokenSession& session = TokenSession::instance();
    const int event = session.lastEvent();
    if (event == 2)
        im_ShowBalloon(product(), langText(32053, "USB-Keylet removed"), QSystemTrayIcon::NoIcon,
                       kEventBalloonMs);
    const SkfApi* skf = session.api();
    if (!skf) {
        devModel->setHorizontalHeaderLabels({langText(30002, "DevList")});
        return;
    }
    // Each scan takes a number; the answers of an older one are dropped. The
    // list is read on a thread of its own: the window's loop goes on.
    const int scan = ++m_scanGeneration;
    auto names = std::make_shared<std::vector<std::string>>();
    auto rv = std::make_shared<ULONG>(SAR_OK);
    QThread* lister = QThread::create([skf, names, rv] {
        *rv = readNameList([skf](LPSTR list, ULONG* size) { return skf->EnumDev(TRUE, list, size); },
                           names.get());
    });
    connect(lister, &QThread::finished, this, [this, scan, event, names, rv] {
        // A list that could not be read changes nothing: the rows stay.
        if (scan == m_scanGeneration && *rv == SAR_OK)
            im_ScanListed(scan, event, names);
    });
    connect(lister, &QThread::finished, lister, &QObject::deleteLater);
    lister->start();
}

void MainWindow::im_ScanListed(int scan, int event,
                               const std::shared_ptr<std::vector<std::string>>& names)
{
    devModel->setHorizontalHeaderLabels({langText(30002, "DevList")});
    if (names->empty()) {
        im_SetTrayVisible(false);
        // Without a tray a hidden window could not be found again.
        if (trayAvailable())
            hide();
    } else {
        im_SetTrayVisible(true);
    }
    QSet<QString> listed;
    for (const std::string& n : *names)
        listed.insert(QString::fromUtf8(n.c_str()));
    // The library reports the tokens it finds at its own start as insertions,
    // after the first look: only a device not listed before is an arrival.
    // The list the last scan read, not the rows: a row comes only with its
    // device's answer.
    bool arrived = false;
    for (const QString& name : listed)
        arrived = arrived || !m_listed.contains(name);
    m_listed = listed;
    // The rows of devices gone go now; the others stay, with what they
    // showed, until their device has been looked at again.
    for (int i = devModel->rowCount() - 1; i >= 0; --i)
        if (!listed.contains(devModel->item(i)->data(kDeviceNameRole).toString()))
            devModel->removeRow(i);

    // The page stays unless the device it works on went away.
    if (!m_pageDevice.isEmpty() && !listed.contains(m_pageDevice)) {
        m_pageDevice.clear();
        ++m_pageGeneration;
        memset(appName, 0, sizeof appName);
        for (QWidget* w :
             {static_cast<QWidget*>(ui->btn_ChangeLabel), static_cast<QWidget*>(ui->btn_VerifyPIN),
              static_cast<QWidget*>(ui->btn_ChangePIN), static_cast<QWidget*>(ui->btn_VerifyPIN_OK),
              static_cast<QWidget*>(ui->btn_ChangPIN_OK)})
            w->setEnabled(false);
        im_EnableCertActions(false);
        ui->tabWidget->setCurrentIndex(kPageKey);
        ui->tabWidget_2->setCurrentIndex(kKeyPageMain);
        certModel->clear();
        m_shownContainers.clear();
        m_shownTries = -1;
        m_statusText.clear();
        im_ShowStatus();
        // The session's connection is another thread's while an action runs:
        // it is made anew before the next one.
        TokenSession::instance().markGone();
    }

    // The first look after the library loaded finds the tokens that were
    // there at the start: none of them arrived, whatever event came last.
    const bool firstLook = !m_looked;
    m_looked = true;
    if (event == 1 && arrived && !firstLook) {
        im_SetTrayVisible(true);
        im_ShowBalloon(product(), langText(32052, "USB-Keylet inserted"), QSystemTrayIcon::NoIcon,
                       kEventBalloonMs);
        on_showMainAction();
    }

    // Each device is looked at through a connection of its own, all at the
    // same time, so that a token that another program holds keeps no other
    // from being listed, and the page's connection keeps its verified PIN.
    // Each row is filled as its answer comes; a device that keeps its answer
    // is listed all the same after a moment.
    struct Look {
        QString name;
        DEVINFO info{};
        std::vector<char> apps;
        ULONG rv = SAR_FAIL;
        bool done = false;
    };
    auto looks = std::make_shared<std::vector<std::shared_ptr<Look>>>();
    auto left = std::make_shared<size_t>(names->size());
    for (const std::string& n : *names) {
        auto look = std::make_shared<Look>();
        look->name = QString::fromUtf8(n.c_str());
        looks->push_back(look);
        QThread* worker = QThread::create([look, n] {
            look->rv = TokenSession::instance().probeDevice(n.c_str(), &look->info, &look->apps);
        });
        m_busyDevices.append(look->name);
        connect(worker, &QThread::finished, this, [this, scan, look, names, left] {
            look->done = true;
            m_busyDevices.removeOne(look->name);
            if (scan == m_scanGeneration) {
                im_ShowDeviceRow(*names, look->name, &look->info,
                                 look->rv == SAR_OK ? &look->apps : nullptr);
                if (look->name == m_pageDevice)
                    ui->treeView_Dev->setCurrentIndex(im_DeviceRow(look->name));
            }
            im_ShowStatus();
            // The page follows what the token holds now: another program may
            // have changed it (a removed or replaced container, a PIN tried
            // or locked).
            if (--*left == 0 && scan == m_scanGeneration)
                im_RefreshPage();
        });
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        worker->start();
    }
    im_ShowStatus();
    if (names->empty())
        im_RefreshPage();
    QTimer::singleShot(kListAnywayMs, this, [this, scan, looks, names] {
        if (scan != m_scanGeneration)
            return;
        for (const auto& look : *looks)
            if (!look->done)
                im_ShowDeviceRow(*names, look->name, nullptr, nullptr);
    });
}

QModelIndex MainWindow::im_DeviceRow(const QString& name) const
{
    for (int i = 0; i < devModel->rowCount(); ++i)
        if (devModel->item(i)->data(kDeviceNameRole).toString() == name)
            return devModel->index(i, 0);
    return QModelIndex();
}

void MainWindow::im_ShowDeviceRow(const std::vector<std::string>& order, const QString& name,
                                  const DEVINFO* info, const std::vector<char>* apps)
{
    QStandardItem* device = nullptr;
    for (int i = 0; i < devModel->rowCount() && !device; ++i)
        if (devModel->item(i)->data(kDeviceNameRole).toString() == name)
            device = devModel->item(i);
    if (!device) {
        // In the library's order among the rows already there.
        const auto rank = [&order](const QString& n) {
            return std::find(order.begin(), order.end(), n.toUtf8().toStdString()) - order.begin();
        };
        int at = 0;
        while (at < devModel->rowCount() &&
               rank(devModel->item(at)->data(kDeviceNameRole).toString()) < rank(name))
            ++at;
        device = new QStandardItem(name);
        device->setData(name, kDeviceNameRole);
        devModel->insertRow(at, device);
    }
    if (!info) {
        // Still waited for: the row says so until the answer comes.
        if (!device->hasChildren())
            device->setToolTip(langText(32061, "Waiting for the U Key..."));
        return;
    }
    // Tokens of one kind carry the same label: the serial number tells them apart.
    const QString serial = field(info->SerialNumber);
    device->setText(deviceRowText(name, serial, ui->treeView_Dev));
    device->setToolTip(langText(30003, "Label") + ": " + field(info->Label) + "\n" +
                       langText(30004, "SerialNumber") + ": " + serial);
    device->removeRows(0, device->rowCount());
    if (!apps) {
        device->setToolTip(langText(32076, "The U Key did not answer."));
        return;
    }
    // The application name belongs to the page's device once there is one.
    if (m_pageDevice.isEmpty()) {
        memset(appName, 0, sizeof appName);
        if (!apps->empty() && (*apps)[0])
            storeFirstName(appName, apps->data());
    }
    QStandardItem* app =
        new QStandardItem(apps->empty() || !(*apps)[0] ? langText(30000, "Empty Device")
                                                       : langText(30001, "Data Manger"));
    app->setToolTip(device->toolTip());
    device->appendRow(app);
}

void MainWindow::im_SetStatus(const QString& text)
{
    m_statusText = text;
    im_ShowStatus();
}

void MainWindow::im_ShowStatus()
{
    // A call that waits says so, and for which token.
    QString text = m_statusText;
    for (const QString& device : m_busyDevices) {
        if (device.isEmpty())
            continue;
        text = langText(32077, "The U Key %1 is busy: waiting for it...").arg(device);
        break;
    }
    // A status line longer than the window wraps: the window grows to hold it.
    QLabel* status = ui->label_bottom;
    if (status->text() == text)
        return;
    status->setText(text);
    const int needed = text.isEmpty() ? Ui_MainWindow::kStatusHeight
                                      : std::max(Ui_MainWindow::kStatusHeight,
                                                 status->heightForWidth(status->width()));
    status->resize(status->width(), needed);
    setFixedSize(Ui_MainWindow::kWidth,
                 Ui_MainWindow::kHeight + needed - Ui_MainWindow::kStatusHeight);
}

void MainWindow::im_SetInfoRow(int row, const QString& caption, const QString& value)
{
    infoModel->setItem(row, 0, new QStandardItem(caption));
    infoModel->setItem(row, 1, new QStandardItem(value));
}

void MainWindow::chooseDev(const QString& devName) { im_ChooseDev(devName); }

bool MainWindow::im_ChooseDev(const QString& devName)
{
    ui->btn_ChangeLabel->setEnabled(true);
    ui->btn_VerifyPIN->setEnabled(false);
    ui->btn_ChangePIN->setEnabled(false);
    return im_LoadPage(devName, false, true) == SAR_OK;
}

ULONG MainWindow::im_LoadPage(const QString& devName, bool containers, bool reconnect)
{
    const std::string name = cutUtf8(devName.toUtf8().toStdString(), kDevNameMax);
    TokenSession& session = TokenSession::instance();
    const SkfApi* skf = session.api();
    if (!skf)
        return kNoLibrary;
    const int generation = ++m_pageGeneration;
    ++m_pageReads;
    DeviceRead read;
    im_OffThread(QString::fromUtf8(name.c_str()), [&] {
        read = readDevice(*skf, name, containers);
        if (read.rv != SAR_OK || !reconnect || generation != m_pageGeneration)
            return;
        // The session's connection for the actions; a call of the page that
        // holds it now keeps it, and the next action connects.
        std::unique_lock<std::mutex> hold(session.lock(), std::try_to_lock);
        if (!hold.owns_lock())
            return;
        DEVINFO info{};
        if (session.connectByName(name.c_str(), &info) == SAR_OK && !read.app.empty())
            session.openApplication(read.app.c_str());
    });
    --m_pageReads;
    // A newer read took the page over meanwhile: this one shows nothing.
    if (generation != m_pageGeneration)
        return kSuperseded;
    const QString device = QString::fromUtf8(name.c_str());
    if (read.rv != SAR_OK) {
        // A device that is not there is left to the scan; one that did not
        // answer is said to.
        if (read.rv != SAR_DEVICE_REMOVED)
            im_SetStatus(langText(32076, "The U Key did not answer.") + " " + device);
        return read.rv;
    }
    if (device != m_pageDevice) {
        // Another token: its PIN has not been verified here.
        im_EnableCertActions(false);
        m_shownTries = -1;
    }
    m_pageDevice = device;
    im_ShowDevice(read);
    if (containers)
        im_ShowContainers(read);
    return SAR_OK;
}

void MainWindow::im_ShowDevice(const DeviceRead& read)
{
    devInfo = read.info;
    const QString unread = langText(32078, "(could not be read)");
    const bool info = read.infoRv == SAR_OK;
    const QString serial = field(devInfo.SerialNumber);
    im_SetStatus(info ? StatusLine(serial) : StatusLine(unread));

    im_SetInfoRow(kRowLabel, langText(30003, "Label"), info ? field(devInfo.Label) : unread);
    im_SetInfoRow(kRowSerial, langText(30004, "SerialNumber"), info ? serial : unread);
    im_SetInfoRow(kRowMaker, langText(30005, "Manufacturer"),
                  info ? field(devInfo.Manufacturer) : unread);
    im_SetInfoRow(kRowHardware, langText(30006, "HWVersion"),
                  info ? QString("%1.%2").arg(devInfo.HWVersion.major).arg(devInfo.HWVersion.minor)
                       : unread);
    if (read.appsRv == SAR_OK) {
        memset(appName, 0, sizeof appName);
        if (!read.app.empty())
            storeFirstName(appName, read.app.c_str());
    }

    // Tries not read are said to be unread, never a number.
    const bool pin = read.pinRv == SAR_OK;
    const bool noApp = read.appsRv == SAR_OK && read.app.empty();
    const QString tries = noApp ? QString(kTwoBlanks)
                          : !pin ? unread
                          : read.remaining ? QString::number(read.remaining)
                                           : langText(30015, "0(Locked)");
    im_SetInfoRow(kRowTries, langText(30013, "USERPIN RemainRetryCount"), tries);
    im_SetInfoRow(kRowDefaultPin, langText(30014, "USERPIN DefaultPIN"),
                  noApp ? QString(kTwoBlanks)
                  : !pin ? unread
                  : read.defaultPin ? langText(30016, "YES")
                                    : langText(30017, "NO"));
    char os[kOsNameSize] = {};
    im_SetInfoRow(kRowOs, langText(32058, "OS Version"), QString::fromUtf8(readOsPrettyName(os)));

    if (pin) {
        // A wrong PIN since the last read, here or in another program, ends
        // the login everywhere: Export and Delete wait for a new verification.
        if (m_shownTries >= 0 && static_cast<long>(read.remaining) < m_shownTries)
            im_EnableCertActions(false);
        m_shownTries = static_cast<long>(read.remaining);
    }
    im_EnablePinActions(pin && read.remaining != 0);

    QHeaderView* header = ui->treeView_usbInfo->header();
    header->hide();
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setStretchLastSection(false);
    ui->treeView_usbInfo->setModel(infoModel);
}

void MainWindow::im_RefreshPage()
{
    // Nothing while an action holds the page: it redraws when it ends.
    if (m_pageDevice.isEmpty() || m_tokenCallRunning || m_pageReads || m_closing)
        return;
    const bool certPage =
        ui->tabWidget->currentIndex() == kPageCert && m_certDevice == m_pageDevice;
    im_LoadPage(m_pageDevice, certPage, false);
}

void MainWindow::Dev_App_selected(const QModelIndex& index)
{
    // A device row: its information. The application row under it opens the
    // certificate page, which comes with the containers.
    if (devModel->hasChildren(index)) {
        chooseDev(index.data(kDeviceNameRole).toString());
        ui->tabWidget->setCurrentIndex(kPageKey);
        ui->tabWidget_2->setCurrentIndex(kKeyPageInfo);
    } else if (index.parent().isValid()) {
        chooseApp(index.parent().data(kDeviceNameRole).toString());
    }
}

void MainWindow::myListenEventChange() { on_showMainAction(); }

void MainWindow::on_showMainAction()
{
    QWindow* handle = windowHandle();
    const bool exposed = handle && handle->isExposed();
    if (isActiveWindow() && exposed && !isMinimized())
        return;
    // Never hidden and shown again on the way: the window manager may take
    // the new map for the old window it is still letting go, and lose it.
    if (isMinimized()) {
        setWindowState(windowState() & ~Qt::WindowMinimized);
    } else if (isVisible() && !exposed && m_wasExposed) {
        // Unmapped behind Qt's back (a map that got lost): withdrawn, so that
        // the show below maps it afresh.
        hide();
    }
    show();
    raise();
    activateWindow();
}

bool MainWindow::event(QEvent* event)
{
    if (event->type() == QEvent::Show && windowHandle())
        windowHandle()->installEventFilter(this);
    else if (event->type() == QEvent::Hide)
        m_wasExposed = false;
    // The holder comes back to the window: the page is read again, as other
    // programs may have changed the token meanwhile.
    else if (event->type() == QEvent::WindowActivate)
        QMetaObject::invokeMethod(this, &MainWindow::im_RefreshPage, Qt::QueuedConnection);
    return QMainWindow::event(event);
}

void MainWindow::on_exitAppAction()
{
    // The monitor's wait is cancelled and both threads joined before anything
    // they use is torn down; main then returns through the event loop.
    m_closing = true;
    if (!stopThreads()) {
        // A library that will not give its wait back: end without running
        // destructors under the thread that is still inside it.
        _Exit(0);
    }
    QCoreApplication::exit(0);
}

void MainWindow::libraryUnavailable()
{
    // The loader's message is on standard error already.
    m_closing = true;
    stopThreads();
    QCoreApplication::exit(kExitNoLibrary);
}

void MainWindow::btn_Logo() { ui->tabWidget->setCurrentIndex(kPageAbout); }

void MainWindow::on_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick)
        show();
    else if (reason == QSystemTrayIcon::Trigger)
        im_ShowBalloon(langText(32046, "Title"), product(), QSystemTrayIcon::Information,
                       kTitleBalloonMs);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == windowHandle()) {
        if (event->type() == QEvent::Expose && windowHandle()->isExposed())
            m_wasExposed = true;
        return QMainWindow::eventFilter(watched, event);
    }
    if (watched == ui->treeView_Dev && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        const QModelIndex row = ui->treeView_Dev->currentIndex();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) &&
            row.isValid()) {
            Dev_App_selected(row);
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    event->ignore();
    if (trayAvailable()) {
        hide();
        return;
    }
    // No tray: neither a way back to a hidden window nor the tray's exit.
    on_exitAppAction();
}
