// Helpers every window of the prompt program uses.
#pragma once

#include <QRect>
#include <QString>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "langtext_qt.h"
#include "qt_translations.h"

class QIcon;
class QWidget;

// Where the prompt program's language files are installed.
inline constexpr char kPromptLangDir[] = ZR_INSTALL_ROOT "/showui/lang";
inline constexpr char kPromptLangPrefix[] = "hvcsp";

// Ends the run with the status: the way every window of a run finishes. Every
// event loop of the program returns (also one started later), so main returns
// and Qt is torn down in order; the first status given is the run's. Tests
// replace the ending with a hook that records the status.
void endProcess(int status);
void setEndProcessHook(void (*hook)(int status));
// Whether the run has ended, and with which status.
bool runEnded(int* status = nullptr);

// Moves a window to the middle of the screen that holds it, at its current size.
void centreOnScreen(QWidget* window);

// The product's icon for every window of the run: the token from the
// program's own pictures.
QIcon productIcon();
inline constexpr QRect kProductIconRect{136, 36, 142, 78};

// Gives every word-wrapped label that is a direct child of parent the height
// its text needs at its width; what lies below a grown label moves down by as
// much. Returns how much taller the content of parent became, for the caller
// to grow parent (or the window) by.
int fitLabelsToText(QWidget* parent);

// Grows a window by height pixels, fixed-size windows included.
void growWindow(QWidget* window, int height);

// The program a process runs, for the holder to see who asks: its
// executable's file name, else the name it gives itself; never a path or an
// argument. Unprintable characters are dropped. Empty unless the process
// lives and runs as this run's user (real and effective).
QString processProgramName(pid_t pid);

// One answer on the slot's reply pipe: opened for writing without blocking,
// written in one call, closed. False when there is no reader, the pipe is not
// a private pipe of ours, or the write failed.
bool writeReplyPipe(int32_t slot, const void* data, size_t len);
