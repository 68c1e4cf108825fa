// The widgets of the PIN dialog: one page per mode in a tab widget whose tab
// bar is hidden, and the two buttons below it.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>

// setupUi fills the pointers; the widgets belong to the dialog through Qt's parent chain, so this
// class frees nothing.
class Ui_PinDialog {
public:
    QTabWidget* tab_func;
    QWidget* verifyPinTab;
    QLabel* Lab_VP_1;
    QLineEdit* LE_VP_1;
    QWidget* changePinTab;
    QLabel* Lab_CP_1;
    QLineEdit* LE_CP_1;
    QLabel* Lab_CP_2;
    QLineEdit* LE_CP_2;
    QLabel* Lab_CP_3;
    QLineEdit* LE_CP_3;
    QWidget* SetPinTab;
    QLabel* Lab_SP_1;
    QLineEdit* LE_SP_1;
    QLabel* Lab_SP_2;
    QLineEdit* LE_SP_2;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;

    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName("PinDialog");
        dialog->setFixedSize(350, 249);

        tab_func = new QTabWidget(dialog);
        tab_func->setObjectName("tab_func");
        // Starts 10 pixels above the dialog's top and is 10 pixels taller than the dialog, so its
        // top strip lies outside the visible area.
        tab_func->setGeometry(0, -10, 351, 259);

        // Pages are added in this order: verify is tab index 0, change is 1 and set is 2.
        verifyPinTab = page("verifyPinTab");
        Lab_VP_1 = label(verifyPinTab, "Lab_VP_1", 2, 40);
        LE_VP_1 = pinEdit(verifyPinTab, "LE_VP_1", 2, 80);

        changePinTab = page("changePinTab");
        Lab_CP_1 = label(changePinTab, "Lab_CP_1", 2, 4);
        LE_CP_1 = pinEdit(changePinTab, "LE_CP_1", 2, 28);
        Lab_CP_2 = label(changePinTab, "Lab_CP_2", 2, 67);
        LE_CP_2 = pinEdit(changePinTab, "LE_CP_2", 2, 92);
        Lab_CP_3 = label(changePinTab, "Lab_CP_3", 2, 135);
        LE_CP_3 = pinEdit(changePinTab, "LE_CP_3", 2, 160);

        SetPinTab = page("SetPinTab");
        Lab_SP_1 = label(SetPinTab, "Lab_SP_1", 0, 12);
        LE_SP_1 = pinEdit(SetPinTab, "LE_SP_1", 0, 42);
        Lab_SP_2 = label(SetPinTab, "Lab_SP_2", 0, 92);
        LE_SP_2 = pinEdit(SetPinTab, "LE_SP_2", 0, 127);

        // The OK button comes first, so that Enter in a PIN field means OK.
        OKBtn = new QPushButton(dialog);
        OKBtn->setObjectName("OKBtn");
        OKBtn->setGeometry(230, 213, 89, 31);
        OKBtn->setDefault(true);
        CancelBtn = new QPushButton(dialog);
        CancelBtn->setObjectName("CancelBtn");
        CancelBtn->setGeometry(40, 214, 89, 31);
        // With auto-default off, focus on Cancel does not make it the default, so Enter still
        // means OK.
        CancelBtn->setAutoDefault(false);
    }

private:
    // Created without a parent; addTab reparents the page into tab_func, which then owns it.
    QWidget* page(const char* name)
    {
        QWidget* w = new QWidget();
        w->setObjectName(name);
        tab_func->addTab(w, QString());
        return w;
    }

    static QLabel* label(QWidget* parent, const char* name, int x, int y)
    {
        QLabel* l = new QLabel(parent);
        l->setObjectName(name);
        // Every prompt spans the page's width, 341 pixels, at one line's height of 25.
        l->setGeometry(x, y, 341, 25);
        l->setWordWrap(true);  // a long prompt takes two lines, never cut
        return l;
    }

    static QLineEdit* pinEdit(QWidget* parent, const char* name, int x, int y)
    {
        QLineEdit* e = new QLineEdit(parent);
        e->setObjectName(name);
        e->setGeometry(x, y, 341, 35);
        // At most 16 characters per PIN field, shown masked.
        e->setMaxLength(16);
        e->setEchoMode(QLineEdit::Password);
        return e;
    }
};
