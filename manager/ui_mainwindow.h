// The main window's form: every widget by its object name, at its place.
#pragma once

#include <QApplication>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeView>
#include <QWidget>

class Ui_MainWindow {
public:
    // The window is fixed at this size by setupUi, and every geometry below is an absolute pixel
    // position inside it. For example, the status line ends at 446 + 20 = 466, four pixels above
    // the bottom.
    static constexpr int kWidth = 662;
    static constexpr int kHeight = 470;
    // The change-PIN page's OK button, lower than the other pages' (y 230).
    static constexpr int kChangePinOkY = 245;
    // The status line under the window: one line; a longer one wraps and the
    // window grows to hold it.
    static constexpr int kStatusHeight = 20;
    // The width of a page: texts on it reach at most to its right edge.
    static constexpr int kPageWidth = 405;

    // setupUi fills each pointer, and each widget is owned through its Qt parent. None is valid
    // before setupUi runs, and this class never deletes them.
    QWidget* centralWidget;
    QLabel* label_logo;
    QPushButton* btn_logo;
    QFrame* line_16;
    QTreeView* treeView_Dev;
    QTabWidget* tabWidget;
    QLabel* label_bottom;

    // The outer tabs are added as tab, ukey, cert, about, which gives them indices 0 to 3 in
    // tabWidget.
    QWidget* tab;
    QWidget* ukey;
    // Holds ukey's sub-pages, added as tab_mainpage, tab_keyinfo, tab_changelab, tab_verifyPIN,
    // tab_changePIN, so their indices run 0 to 4.
    QTabWidget* tabWidget_2;
    QPushButton* btn_ChangeLabel;
    QPushButton* btn_VerifyPIN;
    QPushButton* btn_ChangePIN;

    QWidget* tab_mainpage;
    QLabel* label_about;

    QWidget* tab_keyinfo;
    QLabel* lab_changlabel_2;
    QLabel* lab_changlabel_3;
    QTreeView* treeView_usbInfo;

    QWidget* tab_changelab;
    QLabel* lab_changlabel;
    QLabel* lab_changlabel_4;
    QLabel* lab_newlabel;
    QLineEdit* NewLabelEdit;
    QLabel* lab_nameCheck_1;
    QPushButton* btn_ChangeLab_OK;

    QWidget* tab_verifyPIN;
    QLabel* lab_VerifyPIN;
    QLabel* lab_VerifyPIN_2;
    QLabel* lab_PIN;
    QLineEdit* VerifyPIN_Edit;
    QLabel* lab_PINcheck;
    QPushButton* btn_VerifyPIN_OK;

    QWidget* tab_changePIN;
    QLabel* lab_changePIN;
    QLabel* lab_changePIN_2;
    QLabel* lab_oldPIN;
    QLineEdit* OldPIN_Edit;
    QLabel* lab_newPIN;
    QLineEdit* NewPIN_Edit;
    QLabel* lab_confirmPIN;
    QLineEdit* ConfirmPIN_Edit;
    QLabel* lab_oldPINCheck;
    QLabel* lab_NewPINCheck;
    QLabel* lab_ConfirmPINCheck;
    QPushButton* btn_ChangPIN_OK;

    QWidget* cert;
    QLabel* lab_cert;
    QLabel* lab_cert_2;
    QTreeView* treeView;
    QPushButton* btn_ViewCert;
    QPushButton* btn_ExpCert;
    QPushButton* btn_DelCtn;

    QWidget* about;
    QLabel* label;
    QLabel* label_2;
    QLabel* label_3;

    // Builds the whole form in one pass and ends with retranslateUi, which needs every captioned
    // widget to exist. tabWidget_2 is made inside ukey before any sub-page is added to it. Pages
    // are made without a parent and taken over by addTab.
    void setupUi(QMainWindow* MainWindow)
    {
        MainWindow->setObjectName("MainWindow");
        MainWindow->setFixedSize(kWidth, kHeight);
        MainWindow->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        MainWindow->setWindowIcon(QIcon(":/logo.png"));

        // Parented to MainWindow at once, so the widgets below have an owner before
        // setCentralWidget installs it at the end.
        centralWidget = new QWidget(MainWindow);
        centralWidget->setObjectName("centralWidget");

        // Spans the window's full width down to y 81; btn_logo and line_16 sit on top of it.
        label_logo = label_(centralWidget, "label_logo", QRect(1, 0, 661, 81));
        label_logo->setAlignment(Qt::AlignCenter);
        // The banner's own red runs on to both sides of its picture.
        label_logo->setStyleSheet(
            "#label_logo { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #c62828, "
            "stop:1 #8e0000); }");
        // A flat 300 x 80 button over the banner's middle (x 190 to 490). With no focus policy,
        // keyboard focus skips it.
        btn_logo = new QPushButton(centralWidget);
        btn_logo->setObjectName("btn_logo");
        btn_logo->setGeometry(190, 0, 300, 80);
        btn_logo->setFlat(true);
        btn_logo->setFocusPolicy(Qt::NoFocus);
        line_16 = new QFrame(centralWidget);
        line_16->setObjectName("line_16");
        line_16->setGeometry(25, 80, 610, 1);
        line_16->setFrameShape(QFrame::HLine);
        line_16->setFrameShadow(QFrame::Sunken);

        // The left column runs x 25 to 225 and tabWidget x 227 to 637, both from y 80 to 441,
        // leaving 5 pixels above the status line at 446.
        treeView_Dev = tree(centralWidget, "treeView_Dev", QRect(25, 80, 200, 361), 11);
        tabWidget = new QTabWidget(centralWidget);
        tabWidget->setObjectName("tabWidget");
        tabWidget->setGeometry(227, 80, 410, 361);
        tabWidget->setFont(points(11));
        label_bottom = label_(centralWidget, "label_bottom", QRect(6, 446, 650, kStatusHeight));
        label_bottom->setAlignment(Qt::AlignCenter);
        label_bottom->setWordWrap(true);

        tab = page("tab");
        tabWidget->addTab(tab, QString());

        ukey = page("ukey");
        // 291 high, so the sub-pages end above the button row that buttonRow puts at y 305.
        tabWidget_2 = new QTabWidget(ukey);
        tabWidget_2->setObjectName("tabWidget_2");
        tabWidget_2->setGeometry(-1, 0, 450, 291);
        // Made on ukey, then moved into a row widget by buttonRow.
        btn_ChangeLabel = button(ukey, "btn_ChangeLabel");
        btn_VerifyPIN = button(ukey, "btn_VerifyPIN");
        btn_ChangePIN = button(ukey, "btn_ChangePIN");
        buttonRow(ukey, {btn_ChangeLabel, btn_VerifyPIN, btn_ChangePIN});
        tabWidget->addTab(ukey, QString());

        tab_mainpage = page("tab_mainpage");
        label_about = label_(tab_mainpage, "label_about", QRect(0, 100, 405, 60), 20, true);
        label_about->setAlignment(Qt::AlignCenter);
        tabWidget_2->addTab(tab_mainpage, QString());

        tab_keyinfo = page("tab_keyinfo");
        // Each page header is a 31 x 30 icon, then a title 9 pixels to its right: an icon at x 20
        // ends at 51 and its title starts at 60. The change-PIN page shifts both 10 pixels to the
        // left.
        lab_changlabel_2 = icon(tab_keyinfo, "lab_changlabel_2", ":/infousb.png", 20);
        lab_changlabel_3 = title(tab_keyinfo, "lab_changlabel_3", 60);
        // Runs from y 60 to 291 under the header, read-only and in 10 points like the certificate
        // tree.
        treeView_usbInfo = tree(tab_keyinfo, "treeView_usbInfo", QRect(0, 60, 405, 231), 10);
        // A flat table: no room for branches; captions sized to their contents
        // keep the values a little off them.
        treeView_usbInfo->setRootIsDecorated(false);
        treeView_usbInfo->setStyleSheet(
            "QTreeView::item { padding-left: 4px; padding-right: 6px; }");
        tabWidget_2->addTab(tab_keyinfo, QString());

        tab_changelab = page("tab_changelab");
        lab_changlabel = icon(tab_changelab, "lab_changlabel", ":/edit.png", 20);
        lab_changlabel_4 = title(tab_changelab, "lab_changlabel_4", 60);
        lab_newlabel = caption(tab_changelab, "lab_newlabel", 120);
        // A label takes up to 31 characters shown in clear; each PIN field takes up to 16 and
        // echoes as a password.
        NewLabelEdit = field(tab_changelab, "NewLabelEdit", 120, 31, false);
        lab_nameCheck_1 = check(tab_changelab, "lab_nameCheck_1", 150);
        btn_ChangeLab_OK = okButton(tab_changelab, "btn_ChangeLab_OK");
        tabWidget_2->addTab(tab_changelab, QString());

        tab_verifyPIN = page("tab_verifyPIN");
        lab_VerifyPIN = icon(tab_verifyPIN, "lab_VerifyPIN", ":/pwd.png", 20);
        lab_VerifyPIN_2 = title(tab_verifyPIN, "lab_VerifyPIN_2", 60);
        lab_PIN = caption(tab_verifyPIN, "lab_PIN", 120);
        VerifyPIN_Edit = field(tab_verifyPIN, "VerifyPIN_Edit", 120, 16, true);
        // Only this PIN field turns off its right-click menu; the three fields on the change-PIN
        // page keep the default.
        VerifyPIN_Edit->setContextMenuPolicy(Qt::NoContextMenu);
        // A check label sits one row (30 pixels) under its field: here the field is at 120 and the
        // check at 150. The change-PIN page's rows follow the same pattern at 60/90, 120/150 and
        // 180/210.
        lab_PINcheck = check(tab_verifyPIN, "lab_PINcheck", 150);
        btn_VerifyPIN_OK = okButton(tab_verifyPIN, "btn_VerifyPIN_OK");
        tabWidget_2->addTab(tab_verifyPIN, QString());

        tab_changePIN = page("tab_changePIN");
        lab_changePIN = icon(tab_changePIN, "lab_changePIN", ":/pwd.png", 10);
        lab_changePIN_2 = title(tab_changePIN, "lab_changePIN_2", 50);
        lab_oldPIN = caption(tab_changePIN, "lab_oldPIN", 60);
        OldPIN_Edit = field(tab_changePIN, "OldPIN_Edit", 60, 16, true);
        lab_oldPINCheck = check(tab_changePIN, "lab_oldPINCheck", 90);
        lab_newPIN = caption(tab_changePIN, "lab_newPIN", 120);
        NewPIN_Edit = field(tab_changePIN, "NewPIN_Edit", 120, 16, true);
        lab_NewPINCheck = check(tab_changePIN, "lab_NewPINCheck", 150);
        lab_confirmPIN = caption(tab_changePIN, "lab_confirmPIN", 180);
        ConfirmPIN_Edit = field(tab_changePIN, "ConfirmPIN_Edit", 180, 16, true);
        lab_ConfirmPINCheck = check(tab_changePIN, "lab_ConfirmPINCheck", 210);
        btn_ChangPIN_OK = okButton(tab_changePIN, "btn_ChangPIN_OK");
        // Below the confirmation's check label (190,210 150 x 30), which the
        // OK button at y 230 would cover.
        btn_ChangPIN_OK->move(250, kChangePinOkY);
        tabWidget_2->addTab(tab_changePIN, QString());

        cert = page("cert");
        lab_cert = icon(cert, "lab_cert", ":/cert3.png", 20);
        lab_cert_2 = title(cert, "lab_cert_2", 60);
        // 406 wide, one pixel beyond kPageWidth; the button row below it uses 405.
        treeView = tree(cert, "treeView", QRect(0, 60, 406, 231), 10);
        treeView->setStyleSheet("QTreeView::item { margin: 2px; }");
        btn_ViewCert = button(cert, "btn_ViewCert");
        btn_ExpCert = button(cert, "btn_ExpCert");
        btn_DelCtn = button(cert, "btn_DelCtn");
        buttonRow(cert, {btn_ViewCert, btn_ExpCert, btn_DelCtn});
        tabWidget->addTab(cert, QString());

        about = page("about");
        // Three rows 50 high at y 80, 130 and 180, each wrapping inside the page width. Only the
        // first gets a caption in retranslateUi.
        label = label_(about, "label", QRect(0, 80, kPageWidth, 50), 20, true);
        label_2 = label_(about, "label_2", QRect(0, 130, kPageWidth, 50), 14);
        label_3 = label_(about, "label_3", QRect(0, 180, kPageWidth, 50), 14);
        for (QLabel* l : {label, label_2, label_3}) {
            l->setAlignment(Qt::AlignCenter);
            l->setWordWrap(true);
        }
        tabWidget->addTab(about, QString());

        MainWindow->setCentralWidget(centralWidget);
        retranslateUi(MainWindow);
    }

    // The form's own captions; the window replaces them with the language's.
    void retranslateUi(QMainWindow* MainWindow)
    {
        MainWindow->setWindowTitle("MainWindow");
        lab_changlabel_3->setText("USB Info");
        lab_changlabel_4->setText("Change Label");
        lab_newlabel->setText("New Label");
        lab_VerifyPIN_2->setText("Verify User PIN");
        lab_PIN->setText("User PIN");
        lab_changePIN_2->setText("Change User PIN");
        lab_oldPIN->setText("Old User PIN");
        lab_newPIN->setText("New User PIN");
        lab_confirmPIN->setText("Confirm User PIN");
        lab_cert_2->setText("Data Manager");
        btn_ChangeLabel->setText("Change Label");
        btn_VerifyPIN->setText("Verify PIN");
        btn_ChangePIN->setText("Change PIN");
        btn_ViewCert->setText("View");
        btn_ExpCert->setText("Export");
        btn_DelCtn->setText("Delete");
        for (QPushButton* ok : {btn_ChangeLab_OK, btn_VerifyPIN_OK, btn_ChangPIN_OK})
            ok->setText("OK");
        // fromUtf8 reads the literal's bytes as UTF-8. Tab titles, label_about, label_2 and
        // label_3 are left empty here.
        label->setText(QString::fromUtf8("科维恩达"));
    }

private:
    // Starts from the application font, so only size and boldness change and the family follows
    // the platform's.
    static QFont points(int size, bool bold = false)
    {
        QFont font = QApplication::font();
        font.setPointSize(size);
        font.setBold(bold);
        return font;
    }
    // Made without a parent: addTab reparents it, and from then on the tab widget owns it.
    static QWidget* page(const char* name)
    {
        QWidget* w = new QWidget;
        w->setObjectName(name);
        return w;
    }
    // A size of 0 keeps the parent's font, in which case bold is ignored.
    static QLabel* label_(QWidget* parent, const char* name, const QRect& at, int size = 0,
                          bool bold = false)
    {
        QLabel* l = new QLabel(parent);
        l->setObjectName(name);
        l->setGeometry(at);
        if (size)
            l->setFont(points(size, bold));
        return l;
    }
    // No trigger can start in-place editing; the tree only shows its model.
    static QTreeView* tree(QWidget* parent, const char* name, const QRect& at, int size)
    {
        QTreeView* t = new QTreeView(parent);
        t->setObjectName(name);
        t->setGeometry(at);
        t->setFont(points(size));
        t->setEditTriggers(QAbstractItemView::NoEditTriggers);
        return t;
    }
    // The page buttons in 10 points, at least 100 x 30, wider where their
    // caption needs it.
    static QPushButton* button(QWidget* parent, const char* name)
    {
        QPushButton* b = new QPushButton(parent);
        b->setObjectName(name);
        b->setMinimumSize(100, 30);
        b->setFont(points(10));
        return b;
    }
    // A page's three buttons in a row along its foot (y 310), sharing its width.
    static void buttonRow(QWidget* page, std::initializer_list<QPushButton*> buttons)
    {
        // Named after its page, for example ukey_buttons. Margins and gaps of 20 leave 405 - 40 -
        // 40 = 325 pixels, about 108 per button, above button's 100 minimum. The vertical margins
        // leave 40 - 5 - 5 = 30 pixels, which matches the buttons' height.
        QWidget* row = new QWidget(page);
        row->setObjectName(page->objectName() + "_buttons");
        row->setGeometry(0, 305, kPageWidth, 40);
        QHBoxLayout* layout = new QHBoxLayout(row);
        layout->setContentsMargins(20, 5, 20, 5);
        layout->setSpacing(20);
        for (QPushButton* b : buttons) {
            // Moving the button into row lets the layout, not the page, set its geometry.
            b->setParent(row);
            // Expanding lets the three buttons share the row's spare width equally while their
            // height stays fixed.
            b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            layout->addWidget(b);
        }
    }
    static QPushButton* okButton(QWidget* parent, const char* name)
    {
        QPushButton* b = button(parent, name);
        // 100 x 30 at (250, 230), in 14 points instead of button's 10.
        b->setGeometry(250, 230, 100, 30);
        b->setFont(points(14));
        return b;
    }
    static QLabel* icon(QWidget* parent, const char* name, const char* picture, int x)
    {
        // A missing picture gives a null pixmap and so an empty label. A picture that loads is
        // scaled to fit 31 x 30, keeping its proportions.
        QLabel* l = label_(parent, name, QRect(x, 15, 31, 30));
        l->setPixmap(
            QPixmap(picture).scaled(31, 30, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        return l;
    }
    static QLabel* title(QWidget* parent, const char* name, int x)
    {
        // The width is kPageWidth - x, so a title at x 60 is 345 wide and ends at 405.
        return label_(parent, name, QRect(x, 15, kPageWidth - x, 30), 14, true);
    }
    static QLabel* caption(QWidget* parent, const char* name, int y)
    {
        // Captions fill x 20 to 170 and align right, leaving 20 pixels before the field at 190.
        QLabel* l = label_(parent, name, QRect(20, y, 150, 30), 12);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return l;
    }
    static QLineEdit* field(QWidget* parent, const char* name, int y, int maxLength, bool password)
    {
        QLineEdit* e = new QLineEdit(parent);
        e->setObjectName(name);
        // Fields fill x 190 to 340, between their caption and the page's right side.
        e->setGeometry(190, y, 150, 30);
        e->setMaxLength(maxLength);
        if (password)
            e->setEchoMode(QLineEdit::Password);
        return e;
    }
    static QLabel* check(QWidget* parent, const char* name, int y)
    {
        // Runs from the field's left edge at 190 to the page's edge, 215 wide, in 10 points.
        QLabel* l = label_(parent, name, QRect(190, y, kPageWidth - 190, 30), 10);
        l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        return l;
    }
};
