// The transaction-confirmation screen: the transaction text in two columns
// and a note; the user confirms on the token, and the library ends the screen
// through the base pipe.
#pragma once

#include <memory>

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
    std::unique_ptr<Ui_show_NUVRUI> m_form;
};
