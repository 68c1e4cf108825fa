// The screenshot scripts' camera, which knows when to take the picture:
//   showui_grab_screen --delivered WINDOW
//     returns once the program of WINDOW has been given every X event that
//     reached the window before (the clicks and keys sent so far);
//   showui_grab_screen FILE X Y WIDTH HEIGHT
//     saves that part of the X screen, window-manager frames included, as PNG
//     once it has painted and settled: taken again and again until it is not
//     of one colour (a window not painted yet) and two pictures in a row are
//     the same.
// Either fails, saying so, when that has not happened within 10 s.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "x11_delivered.h"

namespace {

constexpr int kDeadlineMs = 10000;

bool OneColour(const QImage& image)
{
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != first)
                return false;
    return true;
}

int Grab(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return 1;
    const int x = atoi(argv[2]), y = atoi(argv[3]), width = atoi(argv[4]), height = atoi(argv[5]);
    if (width <= 0 || height <= 0)
        return 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    QImage previous;
    for (;;) {
        const QImage shot = screen->grabWindow(0, x, y, width, height).toImage();
        if (!shot.isNull() && shot == previous && !OneColour(shot))
            return shot.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
        if (std::chrono::steady_clock::now() > deadline) {
            fprintf(stderr, "grab_screen: %s: the picture did not settle within %d ms\n", argv[1],
                    kDeadlineMs);
            return 1;
        }
        previous = shot;
        // The poll's pace: well within the half-second a text caret shows
        // or hides, so that two pictures in a row can match.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--delivered") == 0) {
        x11_test::Witness witness;
        const uint32_t window = static_cast<uint32_t>(strtoul(argv[2], nullptr, 0));
        if (!witness.Ok() || !window) {
            fprintf(stderr, "grab_screen: no X display or no window '%s'\n", argv[2]);
            return 2;
        }
        if (witness.Delivered(window, kDeadlineMs))
            return 0;
        fprintf(stderr, "grab_screen: window %s was gone or not given its events within %d ms\n",
                argv[2], kDeadlineMs);
        return 1;
    }
    if (argc != 6)
        return 2;
    return Grab(argc, argv);
}
