// Shared by the programs' layout tests: every text a window shows is whole
// (no label or button narrower or lower than its text, none reaching out of
// its window), and pictures of the windows as the test saw them.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include <string>

namespace text_fit {

// The widget's rectangle in the window's coordinates.
inline QRect InWindow(QWidget* w, QWidget* window)
{
    return QRect(w->mapTo(window, QPoint()), w->size());
}

// The widget lies wholly inside the window and each of its parents, which
// would otherwise cut it.
inline bool InsideParents(QWidget* w, QWidget* window)
{
    const QRect at = InWindow(w, window);
    if (!window->rect().contains(at))
        return false;
    for (QWidget* p = w->parentWidget(); p != window; p = p->parentWidget())
        if (!InWindow(p, window).contains(at))
            return false;
    return true;
}

inline ::testing::AssertionResult ShowsWhole(QWidget* window, QLabel* label)
{
    const std::string name =
        label->objectName().toStdString() + " \"" + label->text().toStdString() + "\"";
    if (!InsideParents(label, window))
        return ::testing::AssertionFailure()
               << name << " reaches out of its window or parent: at " << InWindow(label, window).x()
               << "," << InWindow(label, window).y() << " " << label->width() << "x"
               << label->height() << " in " << InWindow(label->parentWidget(), window).width()
               << "x" << InWindow(label->parentWidget(), window).height();
    const QSize size = label->size();
    if (label->wordWrap()) {
        if (label->heightForWidth(size.width()) > size.height())
            return ::testing::AssertionFailure()
                   << name << " needs " << label->heightForWidth(size.width()) << " px, has "
                   << size.height();
        if (label->minimumSizeHint().width() > size.width())
            return ::testing::AssertionFailure() << name << " has a word wider than itself";
    } else if (label->sizeHint().width() > size.width() ||
               label->sizeHint().height() > size.height()) {
        return ::testing::AssertionFailure()
               << name << " needs " << label->sizeHint().width() << "x"
               << label->sizeHint().height() << ", has " << size.width() << "x" << size.height();
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult ShowsWhole(QWidget* window, QPushButton* button)
{
    if (!InsideParents(button, window))
        return ::testing::AssertionFailure()
               << button->objectName().toStdString() << " reaches out of its window";
    if (button->sizeHint().width() > button->width())
        return ::testing::AssertionFailure()
               << button->objectName().toStdString() << " \"" << button->text().toStdString()
               << "\" is cut: needs " << button->sizeHint().width() << ", has " << button->width();
    return ::testing::AssertionSuccess();
}

// Checks every visible text of the window; the count of texts checked.
inline int CheckWindow(QWidget* window, const std::string& what)
{
    window->show();
    QApplication::processEvents();
    int checked = 0;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty())
            continue;
        EXPECT_TRUE(ShowsWhole(window, label)) << what;
        ++checked;
    }
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
        if (!button->isVisibleTo(window) || button->text().isEmpty())
            continue;
        EXPECT_TRUE(ShowsWhole(window, button)) << what;
        ++checked;
    }
    return checked;
}

// The window as drawn, at the screen's scale, saved as PNG under dir.
inline void SaveShot(QWidget* window, const std::string& dir, const std::string& name)
{
    QDir().mkpath(QString::fromStdString(dir));
    const QString file = QString::fromStdString(dir + "/" + name + ".png");
    EXPECT_TRUE(window->grab().save(file, "PNG")) << file.toStdString();
}

// The scale the program runs at, for the pictures' folder: "scale1", "scale2".
inline std::string ScaleName()
{
    const QByteArray factor = qgetenv("QT_SCALE_FACTOR");
    return "scale" + (factor.isEmpty() ? std::string("1") : factor.toStdString());
}

}  // namespace text_fit
