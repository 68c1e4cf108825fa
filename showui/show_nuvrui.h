// The transaction-confirmation screen: the transaction text in two columns
// and a note; the user confirms on the token, and the library ends the screen
// through the base pipe.
#pragma once

#include <QStringList>

#include <memory>

#include "keyinfo.h"
#include "screens.h"

class QFrame;
class QLabel;
class QTextEdit;

class Ui_show_NUVRUI {
public:
    QLabel* Lab_title;
    QLabel* label_2;
    QFrame* line;
    QLabel* Lab_note;
    QTextEdit* TE_note;
    QTextEdit* TE_Left;
    QTextEdit* TE_Right;
    // Over the panes, in place of rows: why the transaction file was refused.
    QLabel* Lab_keyInfoError;

    void setupUi(QDialog* dialog, QLabel* picture);
};

class show_NUVRUI : public PipeScreen {
    Q_OBJECT

public:
    explicit show_NUVRUI(QWidget* parent = nullptr);
    ~show_NUVRUI() override;

    void loadWarningText(const char* path);
    void fillKeyInfo(const char* path);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Keeps the panes on the same row whichever of them is scrolled.
    void im_LinkPanes();
    // Every row of both panes the same height, whatever its font.
    void im_FixRowHeights();
    // The name as it fits the names pane, colon kept; the full name is kept
    // for its tool tip when it had to be cut.
    QString im_FitName(const QString& name, bool bold);
    void im_ShowRefusal(KeyInfoRefusal refusal);

    std::unique_ptr<Ui_show_NUVRUI> m_form;
    QStringList m_fullNames;  // per row of the names pane; empty where shown whole
};
