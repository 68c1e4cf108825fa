// Knowing, instead of waiting a guessed time, that a Qt program has been
// given what was sent to its X window (clicks, keys, a window manager's
// close). Qt reads its X events in order and hands them to its windows
// through one queue, first in, first out; an exposure, too, goes through that
// queue, and when the window gets it, Qt copies that part of the window again
// from its own picture of it. So: a mark drawn over a corner of the window,
// then an exposure of that corner sent after everything else; once the mark
// has been painted over, everything sent before it has been delivered. The
// window's top left corner must be in view, not under another window.
// (A ping answer would not prove as much: Qt answers pings while it reads,
// and it may read a later ping before it delivers what came before.)
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace x11_test {

class Witness {
public:
    // A connection of its own to $DISPLAY.
    Witness() : m_c(xcb_connect(nullptr, nullptr)) {}
    ~Witness() { xcb_disconnect(m_c); }
    Witness(const Witness&) = delete;
    Witness& operator=(const Witness&) = delete;

    bool Ok() const { return !xcb_connection_has_error(m_c); }

    xcb_atom_t Atom(const char* name)
    {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_c, xcb_intern_atom(m_c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return atom;
    }

    // Sends WINDOW the WM_PROTOCOLS message of that protocol, as a window
    // manager does (WM_DELETE_WINDOW: the close of its close button).
    void SendProtocol(uint32_t window, const char* protocol)
    {
        xcb_client_message_event_t message;
        memset(&message, 0, sizeof message);
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = Atom("WM_PROTOCOLS");
        message.data.data32[0] = Atom(protocol);
        message.data.data32[1] = XCB_CURRENT_TIME;
        // No mask: to the client that made the window.
        xcb_send_event(m_c, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(m_c);
    }

    // True once the program of WINDOW has been given every X event that
    // reached the window before this call; false when the window is gone
    // or that has not happened within TIMEOUT_MS.
    bool Delivered(uint32_t window, int timeoutMs)
    {
        uint32_t before = 0;
        if (!Pixel(window, &before))
            return false;
        // A colour no window of ours has in its corner, and not the one there.
        const uint32_t mark = before == kMark ? kOtherMark : kMark;
        const xcb_gcontext_t gc = xcb_generate_id(m_c);
        xcb_create_gc(m_c, gc, window, XCB_GC_FOREGROUND, &mark);
        const xcb_rectangle_t corner = {0, 0, 1, 1};
        xcb_poly_fill_rectangle(m_c, window, gc, 1, &corner);
        xcb_free_gc(m_c, gc);
        xcb_expose_event_t expose;
        memset(&expose, 0, sizeof expose);
        expose.response_type = XCB_EXPOSE;
        expose.window = window;
        expose.width = 1;
        expose.height = 1;
        xcb_send_event(m_c, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&expose));
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            uint32_t now = 0;
            if (!Pixel(window, &now))
                return false;
            if (now != mark)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the poll's pace
        }
    }

private:
    static constexpr uint32_t kMark = 0xfe01fe;
    static constexpr uint32_t kOtherMark = 0x01fe01;

    // The window's top left pixel (a round trip: what was sent before has
    // reached the server); false when the window is gone.
    bool Pixel(uint32_t window, uint32_t* pixel)
    {
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            m_c, xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, 1, 1, ~0u), nullptr);
        if (!image)
            return false;
        const int length = xcb_get_image_data_length(image);
        uint32_t value = 0;
        memcpy(&value, xcb_get_image_data(image), length < 4 ? length : 4);
        if (image->depth < 32)
            value &= (1u << image->depth) - 1;
        free(image);
        *pixel = value;
        return true;
    }

    xcb_connection_t* m_c;
};

}  // namespace x11_test
