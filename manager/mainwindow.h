// The key manager's only window: banner, device tree, page stack and tray.
#pragma once

#include <QMainWindow>
#include <QModelIndex>
#include <QSet>
#include <QStringList>
#include <QElapsedTimer>
#include <QSystemTrayIcon>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "token_reads.h"
#include "zr_skf_types.h"

class QAction;
class QLabel;
class QStandardItem;
class QTimer;
class QMenu;
class QStandardItemModel;
class Ui_MainWindow;
class cMonitor;
class myListen;
class myMessageBox;

// Where the manager's language files are installed (not the prompt program's).
inline constexpr char kManagerLangDir[] = ZR_INSTALL_ROOT "/lang";
inline constexpr char kManagerLangPrefix[] = "hvcsp";
// The product's name: window and tray titles, balloons, the main page.
inline constexpr char ProductTitle[] = "泽润银行证书管理工具";

// The language id that LANG selects: zh_CN. 2052, zh_TW. 1028, all else 1033.
int managerLangIdFromEnv();

// The PRETTY_NAME of /etc/os-release (or of path) into a 128-byte buffer that
// the caller zeroed; the buffer is returned.
char* readOsPrettyName(char* text, const char* path = "/etc/os-release");

// The version text "1.0.yy.MMddhhmm" (32 bytes) and the notice line (128
// bytes) from the build date and time; buildDate and buildTime as the
// compiler's __DATE__ and __TIME__ write them.
int buildVersionText(char* version, char* notice, const char* buildDate = __DATE__,
                     const char* buildTime = __TIME__);

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    static constexpr size_t kAppNameSize = 128;
    static constexpr size_t kVersionTextSize = 32;
    static constexpr size_t kAboutTextSize = 128;
    // Pages of tabWidget and of tabWidget_2.
    enum { kPageEmpty = 0, kPageKey = 1, kPageCert = 2, kPageAbout = 3 };
    enum {
        kKeyPageMain = 0,
        kKeyPageInfo = 1,
        kKeyPageLabel = 2,
        kKeyPageVerify = 3,
        kKeyPageChangePin = 4
    };
    // What the items of the container tree keep besides their text.
    enum {
        kItemKindRole = Qt::UserRole + 1,
        kContainerNameRole,
        kSignFlagRole,
        kDeviceNameRole
    };
    enum ItemKind {
        kItemContainer = 1,
        kItemKeyPair,
        kItemCertificate,
        kItemPublicKey,
        kItemPrivateKey,
        kItemReadFailure  // a read the token did not answer: said, never acted on
    };
    // The desktop's certificate viewer, found on PATH.
    static constexpr const char* kCertViewer = "gcr-viewer";
    // Asks for the file a certificate is exported to (parent, caption, suggested name).
    using SaveFileChooser = std::function<QString(QWidget*, const QString&, const QString&)>;
    // The chooser the export uses unless a test sets another: Qt's file dialog.
    static QString chooseExportFile(QWidget* parent, const QString& caption,
                                    const QString& suggested);
    static constexpr QSize kExportDialogSize{860, 520};

    // How long the tray balloons stay.
    static constexpr int kEventBalloonMs = 3000;
    static constexpr int kTitleBalloonMs = 1000;
    // A device whose first look takes longer is listed while it is awaited.
    static constexpr int kListAnywayMs = 500;

    // How a container on the token stands against what the page showed of it.
    enum class Check { kSame, kChanged, kGone, kUnread, kDeviceGone };

    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Ends the two threads (the monitor's wait is cancelled in the library)
    // before the library and Qt go away; false when the monitor did not end.
    bool stopThreads();

    Ui_MainWindow* form() const { return ui; }
    QSystemTrayIcon* tray() const { return trayIcon; }
    QMenu* menu() const { return trayMenu; }
    QStandardItemModel* devices() const { return devModel; }
    QStandardItemModel* information() const { return infoModel; }
    myMessageBox* messageBox() const { return msgBox; }
    cMonitor* deviceMonitor() const { return monitor; }
    const char* applicationName() const { return appName; }
    const DEVINFO& deviceInfo() const { return devInfo; }
    QStandardItemModel* certificates() const { return certModel; }
    const QString& pageDevice() const { return m_pageDevice; }
    bool tokenCallRunning() const { return m_tokenCallRunning; }
    // The devices whose token calls are under way now, in the order they began.
    const QStringList& busyDevices() const { return m_busyDevices; }
    // The export asks through this instead of the file dialog (tests).
    void setSaveFileChooser(SaveFileChooser chooser) { m_saveFileChooser = std::move(chooser); }
    // Reads the selected certificate's container again and, when it is the
    // one shown, writes its certificate (sign 1, encryption 0) to the
    // viewer's private file and starts the viewer on it; false on any failure.
    bool viewCertificate(int sign);
    int languageId() const { return langID; }
    // The tray icon is wanted: shown where the desktop has a tray.
    bool trayWanted() const { return m_trayWanted; }
    // Whether the desktop has a system tray to hide in; without one the
    // window stays in sight. Tests stand in for the desktop's answer.
    using TrayProbe = bool (*)();
    static bool trayAvailable();
    static void setTrayProbe(TrayProbe probe);
    // The last tray balloon asked for (the desktop may have no tray to show it).
    const QString& lastBalloonTitle() const { return m_balloonTitle; }
    const QString& lastBalloonText() const { return m_balloonText; }

public slots:
    void slotEventChange();
    void chooseDev(const QString& devName);
    void updateUIlangFirst();
    void myListenEventChange();
    void on_showMainAction();
    void on_exitAppAction();
    void Dev_App_selected(const QModelIndex& index);
    void btn_Logo();
    void Ctn_selected(const QModelIndex& index);
    void chooseApp(const QString& devName);
    void btn_exportCert();
    void btn_viewCert();
    void btn_deleteCtn();
    void btn_changeLabel();
    void btn_verifyPin();
    void btn_changePin();
    void tab1_newName_Valuechange();
    void tab1_PIN_Valuechange();
    void tab1_OldPIN_Valuechange();
    void tab1_NewPIN_Valuechange();
    void tab1_ConfirmPIN_Valuechange();
    void btn_changelabe_ok();
    void btn_verifyPIN_ok();
    void btn_changePIN_ok();
    void on_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason reason);
    // The monitor thread could not load the library: the program ends.
    void libraryUnavailable();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void im_SetTrayVisible(bool visible);
    void im_ShowBalloon(const QString& title, const QString& text,
                        QSystemTrayIcon::MessageIcon icon, int ms);
    void im_SetStatus(const QString& text);
    void im_SetInfoRow(int row, const QString& caption, const QString& value);
    bool im_ChooseDev(const QString& devName);
    void im_Report(int32_t code, int32_t title, int32_t number = 0,
                   const QStringList& names = QStringList());
    // Runs an action's token call on a thread of its own while the window's
    // loop goes on: a token with a display may wait minutes for its button.
    // The call has the session to itself, connected to the page's device with
    // its application open; the page shows the wait in waitText (when given)
    // and takes no input meanwhile.
    ULONG im_RunTokenCall(QLabel* waitText, const std::function<ULONG()>& call);
    // The counter under a field: characters, or bytes for the label, which
    // the token keeps as 31 bytes.
    void im_ShowCount(QLabel* counter, int count, bool bytes = false);
    void im_UpdateChangePinOk();
    // Export and Delete wait for a verified PIN; greyed, a tooltip says so.
    void im_EnableCertActions(bool enabled);
    // Verify and Change PIN (and their pages' OK); off while the PIN is locked.
    void im_EnablePinActions(bool enabled);
    // Runs work on a thread of its own while the window's loop goes on; the
    // status line says that the device's U Key is busy until it returns.
    void im_OffThread(const QString& device, const std::function<void()>& work);
    // Reads the device (and its containers) off the GUI thread and shows what
    // was read; reconnect makes the session's connection anew (a click).
    // SAR_OK when it was shown; else nothing was shown: the read's failure,
    // or kSuperseded when a newer read took the page over meanwhile.
    static constexpr ULONG kSuperseded = 0xFFFFFFFE;
    ULONG im_LoadPage(const QString& devName, bool containers, bool reconnect);
    void im_ShowDevice(const DeviceRead& read);
    // The second step of a scan, once the device list is read: rows, page,
    // notices, and a look at each device.
    void im_ScanListed(int scan, int event,
                       const std::shared_ptr<std::vector<std::string>>& names);
    QModelIndex im_DeviceRow(const QString& name) const;
    // A device's row, made in the library's order when it is not listed yet,
    // and filled from what was read of it: info null while the answer is
    // awaited, apps null when the device did not answer.
    void im_ShowDeviceRow(const std::vector<std::string>& order, const QString& name,
                          const DEVINFO* info, const std::vector<char>* apps);
    void im_ShowContainers(const DeviceRead& read);
    // The page's device and containers read again after a device event.
    void im_RefreshPage();
    void im_ShowStatus();
    void im_AddKeyPair(QStandardItem* container, const ContainerRead& read, bool sign);
    // The container read again (off the GUI thread) and compared with the
    // page's; now holds what the token has.
    Check im_CheckContainer(const std::string& name, ContainerRead* now);
    // Starts the viewer on a certificate's bytes; false on any failure.
    bool im_ViewBytes(const std::vector<BYTE>& der);
    // Says why an action did nothing, and redraws the page when it is stale.
    void im_ReportCheck(Check check, const std::string& name, int32_t title);
    // The container name and sign flag of the selected certificate item.
    bool im_SelectedCertificateOf(std::string* container, int* sign) const;
    // The certificate item selected in the tree and its key pair's sign
    // flag; null when the selection is anything else.
    QStandardItem* im_SelectedCertificate(int* sign) const;

    QSystemTrayIcon* trayIcon = nullptr;
    QMenu* trayMenu = nullptr;
    QAction* showMainAction = nullptr;
    QAction* exitAppAction = nullptr;
    cMonitor* monitor = nullptr;
    myListen* listener = nullptr;
    DEVINFO devInfo{};
    char appName[kAppNameSize] = {};
    QStandardItemModel* certModel = nullptr;
    QStandardItemModel* devModel = nullptr;
    QStandardItemModel* infoModel = nullptr;
    myMessageBox* msgBox = nullptr;
    Ui_MainWindow* ui = nullptr;
    int langID = 1033;
    char versionText[kVersionTextSize] = {};
    char aboutText[kAboutTextSize] = {};
    bool m_trayWanted = false;
    QString m_balloonTitle;
    QString m_balloonText;
    QElapsedTimer m_balloonShownAt;
    // Hides the tray icon once the notice shown on it has had its time.
    QTimer* m_trayHideTimer = nullptr;
    // The device whose application the certificate page shows.
    QString m_certDevice;
    // The device the pages work on; only its removal leaves the page.
    QString m_pageDevice;
    SaveFileChooser m_saveFileChooser;
    // The page device's user PIN is locked: nothing that asks for it can succeed.
    bool m_pinLocked = false;
    // A page's token call is under way: it holds the page's input.
    bool m_tokenCallRunning = false;
    // Each device scan takes a number; only the newest one fills the rows.
    int m_scanGeneration = 0;
    // The devices the last scan listed.
    QSet<QString> m_listed;
    // Each page read takes a number; only the newest one is shown.
    std::atomic<int> m_pageGeneration{0};
    int m_pageReads = 0;  // page reads under way
    QStringList m_busyDevices;
    // The status line when no call waits: the page device's serial number.
    QString m_statusText;
    // The containers as the page shows them, by name: actions compare with these.
    std::map<std::string, ContainerRead> m_shownContainers;
    // The user PIN's tries as the page last read them (-1: unread).
    long m_shownTries = -1;
    // The manager is ending: no more message boxes.
    bool m_closing = false;
    // The library's devices have been looked at once.
    bool m_looked = false;
    // The window has been on the screen since it was last shown: not being
    // there now means someone unmapped it.
    bool m_wasExposed = false;
};

// Exit status of a manager whose library cannot be loaded.
inline constexpr int kExitNoLibrary = 2;
