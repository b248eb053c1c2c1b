// Test support: an X11Platform window on a private Xvfb with an ImGui context and the
// software renderer, drawing whatever the test gives it, frame by frame.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <imgui.h>

#include <functional>
#include <string>

#include "platform/x11_platform.hpp"
#include "png_image.hpp"
#include "ui/renderer.hpp"

namespace tamrelsafe::testing {

// What the X server shows in a window, read by a connection of the test's own.
inline RgbImage capture_window(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    RgbImage image;
    image.width = attributes.width;
    image.height = attributes.height;
    XImage* got = XGetImage(display, window, 0, 0, static_cast<unsigned>(image.width),
                            static_cast<unsigned>(image.height), AllPlanes, ZPixmap);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) image.pixels.push_back(XGetPixel(got, x, y) & 0xFFFFFF);
    }
    XDestroyImage(got);
    XCloseDisplay(display);
    return image;
}

// What a window manager sends when the user closes the window, from a connection of its own.
inline void close_window(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    XSendEvent(display, window, False, NoEventMask, &close);
    XCloseDisplay(display);
}

class WindowHarness {
public:
    explicit WindowHarness(MonotonicClock clock = nullptr) : platform(clock) {
        std::string error;
        if (!platform.create_window("Tamrelsafe", 800, 600, error)) throw std::runtime_error(error);
        ImGui::CreateContext();
        platform.init_imgui_backend();
        init_software_renderer();
        build_font_texture();
        framebuffer.resize(platform.width(), platform.height());
    }
    ~WindowHarness() {
        shutdown_software_renderer();
        ImGui::DestroyContext();
    }
    WindowHarness(const WindowHarness&) = delete;
    WindowHarness& operator=(const WindowHarness&) = delete;

    // One turn of the main loop without its wait.
    X11Platform::PumpResult frame(const std::function<void()>& draw = [] {}) {
        const X11Platform::PumpResult pumped = platform.pump_messages();
        if (framebuffer.width != platform.width() || framebuffer.height != platform.height()) {
            framebuffer.resize(platform.width(), platform.height());
        }
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(static_cast<float>(framebuffer.width), static_cast<float>(framebuffer.height));
        io.DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        draw();
        ImGui::Render();
        render_draw_data(ImGui::GetDrawData(), framebuffer, 0xFFFFFF);
        platform.present(framebuffer);
        platform.set_cursor(ImGui::GetMouseCursor());
        platform.update_ime();
        return pumped;
    }

    [[nodiscard]] std::string window() const { return std::to_string(platform.window_id()); }

    [[nodiscard]] RgbImage screenshot() const { return capture_window(platform.window_id()); }

    X11Platform platform;
    Framebuffer framebuffer;
};

// A full-window ImGui window, as the application draws its screens.
inline void draw_full_window(const std::function<void()>& content) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("harness", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove);
    content();
    ImGui::End();
}

}  // namespace tamrelsafe::testing
