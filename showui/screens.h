// The screens that the user cannot close: the library ends them through the
// base pipe, which each one's monitor watches.
#pragma once

#include <QDialog>

class QLabel;
class QRect;
class monitor;

// What the three screens share: the monitor, made with the screen (which
// creates the base pipe) and started by the screen when its form is built,
// and the run's end when the library writes "close".
class PipeScreen : public QDialog {
    Q_OBJECT

public:
    explicit PipeScreen(QWidget* parent = nullptr);
    ~PipeScreen() override;

public slots:
    void slotEventChange();

protected:
    // Drops Escape, so that the screen stays until the library ends it.
    void keyPressEvent(QKeyEvent* event) override;
    // The window manager's close is refused while the library can still end
    // the screen: it shows what the token is doing. A screen that nothing can
    // end any more (its pipe could not be watched, or the program that started
    // it is gone) ends the run instead.
    void closeEvent(QCloseEvent* event) override;
    // Word-wraps the text labels; the window grows when one needs more lines.
    void fitTextsToWindow();
    void startMonitor();

    // A label that shows a picture of the resources, filling the label.
    QLabel* makePictureLabel(const char* resource, const QRect& geometry);
    // A close the screen refused: a screen may tell the user why.
    virtual void closeRefused() {}

private:
    monitor* m_monitor;
};

// The wait screen: operation in progress, do not remove the device.
class WaitUI : public PipeScreen {
    Q_OBJECT

public:
    explicit WaitUI(QWidget* parent = nullptr);
};

// The press-the-button screen of the token with a display.
class countdown : public PipeScreen {
    Q_OBJECT

public:
    // Names the program of the run's caller, when it can be read.
    explicit countdown(QWidget* parent = nullptr);

    // A line under the note names the program that asks, cut to the line;
    // no name, no line.
    void setCallerName(const QString& name);

protected:
    // Neither this screen nor the library can call off the token's wait for
    // its own button: the note says so, and the screen stays until the token
    // has the holder's answer.
    void closeRefused() override;

private:
    QLabel* m_note;
    QLabel* m_caller;
};
