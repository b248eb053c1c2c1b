#include "platform/x11_platform.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XShm.h>
#include <X11/keysym.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "monotonic_clock.hpp"
#include "platform/frame_changes.hpp"
#include "platform/keys.hpp"
#include "platform/x11_clipboard.hpp"
#include "platform/xlib_internals.hpp"
#include "ui/renderer.hpp"

namespace tamrelsafe {
namespace {

constexpr float kBaseDpi = 96.0f;
constexpr float kMaxDpi = 384.0f;
constexpr int kMinimumWidth = 480;
constexpr int kMinimumHeight = 400;
constexpr int kTextBufferBytes = 64;
constexpr std::int64_t kMaxWaitMs = 86'400'000;  // one day
// After a shared-memory put that the server completed late, or an attach it did not answer in
// time, frames go through the connection for a pause that doubles each time, up to a minute.
constexpr std::int64_t kFirstSharedMemoryPauseNs = 1'000'000'000;
constexpr std::int64_t kLongestSharedMemoryPauseNs = 60'000'000'000;
// A frame goes through the X connection in bands of about this size, each sent only once the
// connection has room for it, so that a stalled server never blocks the UI thread in a write.
constexpr std::size_t kBandBytes = 64 * 1024;
constexpr unsigned int kLeftButton = 1, kMiddleButton = 2, kRightButton = 3;
constexpr unsigned int kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

std::atomic<bool> quit_requested{false};
std::atomic<int> published_wake_fd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "request_quit runs in signal handlers");

void signal_wake_fd() noexcept {
    const int fd = published_wake_fd.load();
    if (fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
}

// Xlib found the connection to the server broken (the server ended, or the link to it). Its own
// handling ends the process inside the library; instead the display is noted here and the
// library goes on, with every later call on that display returning at once, so that the main
// loop ends and the vault's shutdown runs (X11Platform::State::connected).
std::atomic<Display*> broken_display{nullptr};
int note_broken_connection(Display* display) {
    broken_display = display;
    return 0;
}
void go_on_after_broken_connection(Display*, void*) {}

// X protocol errors (a clipboard requestor that vanished, a refused shared-memory attach) are
// recorded, never fatal. A window or drawable that the server no longer knows is remembered:
// when it is the program's window, the window was destroyed.
std::atomic<int> last_x_error{0};
std::atomic<unsigned long> unknown_window{0};
int record_x_error(Display*, XErrorEvent* error) {
    last_x_error = error->error_code;
    if (error->error_code == BadWindow || error->error_code == BadDrawable) unknown_window = error->resourceid;
    return 0;
}

// The library's cursor number to the X cursor of the same meaning.
constexpr std::array<unsigned int, ImGuiMouseCursor_COUNT> kCursorShapes = {
    XC_left_ptr,             // Arrow
    XC_xterm,                // TextInput
    XC_fleur,                // ResizeAll
    XC_sb_v_double_arrow,    // ResizeNS
    XC_sb_h_double_arrow,    // ResizeEW
    XC_bottom_left_corner,   // ResizeNESW
    XC_bottom_right_corner,  // ResizeNWSE
    XC_hand2,                // Hand
    XC_X_cursor,             // NotAllowed
};

std::optional<int> key_index_of(KeySym keysym) {
    if (keysym >= XK_a && keysym <= XK_z) return letter_key_index(static_cast<char>('A' + (keysym - XK_a)));
    if (keysym >= XK_A && keysym <= XK_Z) return letter_key_index(static_cast<char>(keysym));
    if (keysym >= XK_0 && keysym <= XK_9) return digit_key_index(static_cast<int>(keysym - XK_0));
    if (keysym >= XK_F1 && keysym < XK_F1 + kFunctionKeyCount)
        return function_key_index(static_cast<int>(keysym - XK_F1) + 1);
    switch (keysym) {
        case XK_BackSpace:
            return key_index(Key::backspace);
        case XK_Tab:
        case XK_ISO_Left_Tab:
            return key_index(Key::tab);
        case XK_Return:
            return key_index(Key::enter);
        case XK_KP_Enter:
            return key_index(Key::keypad_enter);
        case XK_Shift_L:
            return key_index(Key::left_shift);
        case XK_Shift_R:
            return key_index(Key::right_shift);
        case XK_Control_L:
            return key_index(Key::left_ctrl);
        case XK_Control_R:
            return key_index(Key::right_ctrl);
        case XK_Alt_L:
        case XK_Meta_L:
            return key_index(Key::left_alt);
        case XK_Alt_R:
        case XK_Meta_R:
            return key_index(Key::right_alt);
        case XK_Escape:
            return key_index(Key::escape);
        case XK_space:
            return key_index(Key::space);
        case XK_Prior:
            return key_index(Key::page_up);
        case XK_Next:
            return key_index(Key::page_down);
        case XK_End:
            return key_index(Key::end);
        case XK_Home:
            return key_index(Key::home);
        case XK_Left:
            return key_index(Key::left_arrow);
        case XK_Up:
            return key_index(Key::up_arrow);
        case XK_Right:
            return key_index(Key::right_arrow);
        case XK_Down:
            return key_index(Key::down_arrow);
        case XK_Insert:
            return key_index(Key::insert);
        case XK_Delete:
            return key_index(Key::delete_key);
        case XK_Super_L:
            return key_index(Key::left_super);
        case XK_Super_R:
            return key_index(Key::right_super);
        default:
            return std::nullopt;
    }
}

// Xft.dpi when the desktop set it, else the screen's size in millimetres; rounded like a
// whole-number DPI setting.
std::optional<float> display_dpi(Display* display) {
    if (const char* resources = XResourceManagerString(display)) {
        XrmInitialize();
        if (XrmDatabase database = XrmGetStringDatabase(resources)) {
            char* type = nullptr;
            XrmValue value{};
            std::optional<float> dpi;
            if (XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr) {
                const float parsed = std::strtof(value.addr, nullptr);
                if (parsed > 0) dpi = std::round(parsed);
            }
            XrmDestroyDatabase(database);
            if (dpi) return dpi;
        }
    }
    const int screen = DefaultScreen(display);
    const int millimetres = DisplayWidthMM(display, screen);
    if (millimetres <= 0) return std::nullopt;
    return std::round(static_cast<float>(DisplayWidth(display, screen)) * 25.4f / static_cast<float>(millimetres));
}

int scaled(int logical, float scale) { return static_cast<int>(static_cast<float>(logical) * scale); }

Bool no_event(Display*, XEvent*, XPointer) { return False; }

}  // namespace

struct X11Platform::State {
    MonotonicClock clock;
    Display* display = nullptr;
    Window window = 0;
    Visual* visual = nullptr;
    Colormap colormap = 0;
    GC gc = nullptr;
    Atom delete_window = None;
    Atom pid_property = None;
    int wake_fd = -1;
    XIM input_method = nullptr;
    XIC input_context = nullptr;
    bool input_context_has_spot = false;
    std::array<Cursor, ImGuiMouseCursor_COUNT> cursors{};
    int current_cursor = 0;
    int held_buttons = 0;
    bool focused = false;
    bool close_requested = false;   // an end that cannot be refused: a quit request, the window gone
    bool delete_requested = false;  // the window manager asks to close the window
    bool window_gone = false;       // destroyed by another client: nothing more is drawn in it
    bool display_lost = false;      // the connection broke: nothing more goes to the display
    bool server_stalled = false;    // a wait for the server ran out or was given up for a quit
    bool frame_given_up = false;    // so the window may show an older frame, until one is presented whole
    bool wake_pending = false;      // a wake taken while waiting for the server ends the next wait at once
    int client_width = 0;
    int client_height = 0;
    float dpi_scale = 1.0f;
    bool input_seen = false;
    bool resized = false;
    bool stop_pump = false;
    const Framebuffer* last_frame = nullptr;
    bool input_method_off = false;
    std::optional<X11Clipboard> clipboard;

    // Shared-memory presentation; falls back to plain XPutImage when the server refuses it, and
    // for a pause after a server that was slow to answer.
    bool use_shared_memory = false;
    std::int64_t shared_memory_paused_until = 0;
    std::int64_t shared_memory_pause_ns = kFirstSharedMemoryPauseNs;
    int shared_memory_completion = 0;
    XShmSegmentInfo segment{};
    XImage* shared_image = nullptr;
    bool shared_put_pending = false;
    FrameChanges changes;  // of the frames presented, for sending only what changed
    std::uint64_t presented_bytes = 0;
    std::uint64_t shared_memory_bytes = 0;

    bool create(const char* title, int width, int height, std::string& error);
    [[nodiscard]] bool connected();
    void handle_event(XEvent& event);
    void note_window_gone();
    void check_window_errors();
    void key_event(XKeyEvent& event, bool down);
    void button_event(const XButtonEvent& event, bool down);
    void set_focus(bool now_focused);
    void present_rows(const Framebuffer& framebuffer, std::span<const RowRun> runs);
    bool put_rows(const Framebuffer& framebuffer, std::span<const RowRun> runs);
    bool put_through_socket(const Framebuffer& framebuffer, std::span<const RowRun> runs);
    [[nodiscard]] bool shared_memory_ready(int width, int height);
    [[nodiscard]] bool shared_memory_paused() const;
    void pause_shared_memory();
    enum class Attach { attached, refused, unanswered };
    [[nodiscard]] Attach prepare_shared_image(int width, int height);
    void release_shared_image();
    void free_shared_image();
    enum class ServerWait { done, timed_out, given_up };
    [[nodiscard]] ServerWait wait_for_server(short events, const std::function<bool()>& done, bool stop_for_quit,
                                             std::int64_t limit_ns = kServerWaitNs);
    [[nodiscard]] ServerWait wait_for_shared_put();
    [[nodiscard]] bool wait_until_writable(bool stop_for_quit);
    void note_no_room();
    [[nodiscard]] bool may_flush() const { return !server_stalled && connection_has_room(display); }
    [[nodiscard]] bool look_could_block() const;
    [[nodiscard]] bool server_answers(bool stop_for_quit);
    void flush_wiping();
    void close_connection();
    void abandon_connection();
    void paint();
    void apply_input_method_rule();
    void open_input_method();
};

bool X11Platform::State::create(const char* title, int width, int height, std::string& error) {
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        error = "Could not create the event objects.";
        return false;
    }
    published_wake_fd = wake_fd;

    XSetErrorHandler(record_x_error);
    XSetIOErrorHandler(note_broken_connection);
    display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        error = "Could not open the X display.";
        return false;
    }
    XSetIOErrorExitHandler(display, go_on_after_broken_connection, nullptr);
    const int screen = DefaultScreen(display);
    XVisualInfo visual_info{};
    if (!XMatchVisualInfo(display, screen, 24, TrueColor, &visual_info) || visual_info.red_mask != 0xFF0000 ||
        visual_info.green_mask != 0x00FF00 || visual_info.blue_mask != 0x0000FF) {
        error = "The X display has no 24-bit colour visual.";
        return false;
    }
    visual = visual_info.visual;

    if (const std::optional<float> dpi = display_dpi(display); dpi && *dpi >= kBaseDpi && *dpi <= kMaxDpi) {
        dpi_scale = *dpi / kBaseDpi;
    }

    client_width = std::clamp(scaled(width, dpi_scale), 1, kMaxClientSize);
    client_height = std::clamp(scaled(height, dpi_scale), 1, kMaxClientSize);
    const Window root = RootWindow(display, screen);
    colormap = XCreateColormap(display, root, visual, AllocNone);
    XSetWindowAttributes attributes{};
    attributes.colormap = colormap;
    attributes.background_pixmap = None;  // nothing is erased: the frame covers the window
    attributes.border_pixel = 0;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            EnterWindowMask | LeaveWindowMask | FocusChangeMask | StructureNotifyMask | ExposureMask |
                            PropertyChangeMask;
    window =
        XCreateWindow(display, root, 0, 0, static_cast<unsigned>(client_width), static_cast<unsigned>(client_height), 0,
                      24, InputOutput, visual, CWColormap | CWBackPixmap | CWBorderPixel | CWEventMask, &attributes);
    if (window == 0) {
        error = "Could not create the window.";
        return false;
    }

    XClassHint class_hint{};
    char class_name[] = "TamrelSafe";
    char instance_name[] = "tamrelsafe";
    class_hint.res_name = instance_name;
    class_hint.res_class = class_name;
    XSetClassHint(display, window, &class_hint);
    XStoreName(display, window, title);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title), static_cast<int>(std::strlen(title)));
    XSizeHints* size_hints = XAllocSizeHints();
    if (size_hints != nullptr) {
        size_hints->flags = PSize | PMinSize;
        size_hints->width = client_width;
        size_hints->height = client_height;
        size_hints->min_width = scaled(kMinimumWidth, dpi_scale);
        size_hints->min_height = scaled(kMinimumHeight, dpi_scale);
        XSetWMNormalHints(display, window, size_hints);
        XFree(size_hints);
    }
    delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &delete_window, 1);
    const long pid = getpid();
    pid_property = XInternAtom(display, "_NET_WM_PID", False);
    XChangeProperty(display, window, pid_property, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);

    gc = XCreateGC(display, window, 0, nullptr);
    XSetForeground(display, gc, 0xFFFFFF);
    XkbSetDetectableAutoRepeat(display, True, nullptr);
    for (std::size_t i = 0; i < cursors.size(); ++i) cursors[i] = XCreateFontCursor(display, kCursorShapes[i]);
    XDefineCursor(display, window, cursors[0]);

    int opcode = 0, event_base = 0, error_base = 0;
    use_shared_memory =
        XQueryExtension(display, "MIT-SHM", &opcode, &event_base, &error_base) && XShmQueryExtension(display);
    shared_memory_completion = XShmGetEventBase(display) + ShmCompletion;

    open_input_method();
    clipboard.emplace(display, window, clock,
                      [this](short events, std::int64_t limit_ns, const std::function<bool()>& answered) {
                          const bool done = wait_for_server(events, answered, true, limit_ns) == ServerWait::done;
                          if ((events & POLLOUT) != 0 && !done) note_no_room();
                          return done;
                      });
    XMapWindow(display, window);
    XFlush(display);
    return true;
}

void X11Platform::State::open_input_method() {
    XSetLocaleModifiers("");
    input_method = XOpenIM(display, nullptr, nullptr, nullptr);
    if (input_method == nullptr) {
        XSetLocaleModifiers("@im=none");
        input_method = XOpenIM(display, nullptr, nullptr, nullptr);
    }
    if (input_method == nullptr) return;
    XIMStyles* styles = nullptr;
    bool spot = false;
    if (XGetIMValues(input_method, XNQueryInputStyle, &styles, nullptr) == nullptr && styles != nullptr) {
        for (unsigned short i = 0; i < styles->count_styles; ++i) {
            if (styles->supported_styles[i] == (XIMPreeditPosition | XIMStatusNothing)) spot = true;
        }
        XFree(styles);
    }
    if (spot) {
        XPoint origin{0, 0};
        XVaNestedList preedit = XVaCreateNestedList(0, XNSpotLocation, &origin, nullptr);
        input_context = XCreateIC(input_method, XNInputStyle, XIMPreeditPosition | XIMStatusNothing, XNClientWindow,
                                  window, XNFocusWindow, window, XNPreeditAttributes, preedit, nullptr);
        XFree(preedit);
        input_context_has_spot = input_context != nullptr;
    }
    if (input_context == nullptr) {
        input_context = XCreateIC(input_method, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                                  window, XNFocusWindow, window, nullptr);
    }
    if (input_context != nullptr) {
        long filter_events = 0;
        if (XGetICValues(input_context, XNFilterEvents, &filter_events, nullptr) == nullptr && filter_events != 0) {
            XWindowAttributes current{};
            XGetWindowAttributes(display, window, &current);
            XSelectInput(display, window, current.your_event_mask | filter_events);
        }
    }
}

void X11Platform::State::handle_event(XEvent& event) {
    if (clipboard->handle_event(event)) return;
    if (event.type == shared_memory_completion) {
        shared_put_pending = false;
        return;
    }
    const bool has_context = ImGui::GetCurrentContext() != nullptr;
    switch (event.type) {
        case ConfigureNotify: {
            const int new_width = std::min(event.xconfigure.width, kMaxClientSize);
            const int new_height = std::min(event.xconfigure.height, kMaxClientSize);
            if (new_width != client_width || new_height != client_height) {
                client_width = new_width;
                client_height = new_height;
                resized = true;
            }
            break;
        }
        case Expose:
            if (event.xexpose.count == 0) paint();
            break;
        case ClientMessage:
            if (static_cast<Atom>(event.xclient.data.l[0]) == delete_window) delete_requested = true;
            break;
        case DestroyNotify:
            // Another client destroyed the window (the program destroys it only on its way out):
            // the same as a close request.
            if (event.xdestroywindow.window == window) note_window_gone();
            break;
        case FocusIn:
        case FocusOut:
            if (event.xfocus.mode == NotifyNormal || event.xfocus.mode == NotifyWhileGrabbed) {
                set_focus(event.type == FocusIn);
            }
            break;
        case KeyPress:
        case KeyRelease:
            if (has_context) {
                key_event(event.xkey, event.type == KeyPress);
                input_seen = true;
            }
            break;
        case ButtonPress:
        case ButtonRelease:
            if (has_context) {
                button_event(event.xbutton, event.type == ButtonPress);
                input_seen = true;
            }
            break;
        case MotionNotify:
            if (has_context) {
                ImGui::GetIO().MousePos =
                    ImVec2(static_cast<float>(event.xmotion.x), static_cast<float>(event.xmotion.y));
                input_seen = true;
            }
            break;
        case EnterNotify:
            if (has_context) {
                ImGui::GetIO().MousePos =
                    ImVec2(static_cast<float>(event.xcrossing.x), static_cast<float>(event.xcrossing.y));
            }
            break;
        case LeaveNotify:
            // While a button is held the pointer stays grabbed and its events keep coming.
            if (has_context && held_buttons == 0 && event.xcrossing.mode == NotifyNormal) {
                ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
            }
            break;
        case MappingNotify:
            XRefreshKeyboardMapping(&event.xmapping);
            break;
        default:
            break;
    }
}

void X11Platform::State::set_focus(bool now_focused) {
    focused = now_focused;
    if (ImGui::GetCurrentContext() != nullptr) {
        ImGuiIO& io = ImGui::GetIO();
        io.AddFocusEvent(focused);
        if (!focused) {
            std::fill(std::begin(io.MouseDown), std::end(io.MouseDown), false);
            held_buttons = 0;
        }
    }
    if (input_context != nullptr) {
        if (focused && !input_method_off) {
            XSetICFocus(input_context);
        } else {
            XUnsetICFocus(input_context);
        }
    }
}

void X11Platform::State::key_event(XKeyEvent& event, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    const KeySym keysym = XLookupKeysym(&event, 0);
    const std::optional<int> index = key_index_of(keysym);
    if (index) io.KeysDown[*index] = down;

    // The event's state is from before this key: a modifier key itself counts from now on.
    const auto held = [&](unsigned int mask, Key left, Key right) {
        if (index && (*index == key_index(left) || *index == key_index(right))) {
            return io.KeysDown[key_index(left)] || io.KeysDown[key_index(right)];
        }
        return (event.state & mask) != 0;
    };
    io.KeyCtrl = held(ControlMask, Key::left_ctrl, Key::right_ctrl);
    io.KeyShift = held(ShiftMask, Key::left_shift, Key::right_shift);
    io.KeyAlt = held(Mod1Mask, Key::left_alt, Key::right_alt);
    io.KeySuper = held(Mod4Mask, Key::left_super, Key::right_super);
    if (index) stop_pump = true;

    // Text, never for Ctrl or Alt chords (shortcuts, not characters) nor control characters.
    if (!down || io.KeyCtrl || io.KeyAlt) return;
    char stack_buffer[kTextBufferBytes];
    char* text = stack_buffer;
    Status status = 0;
    KeySym ignored = 0;
    int length = input_context != nullptr
                     ? Xutf8LookupString(input_context, &event, text, kTextBufferBytes - 1, &ignored, &status)
                     : XLookupString(&event, text, kTextBufferBytes - 1, &ignored, nullptr);
    if (input_context != nullptr && status == XBufferOverflow) {
        text = static_cast<char*>(sodium_malloc(static_cast<std::size_t>(length) + 1));
        if (text == nullptr) return;
        length = Xutf8LookupString(input_context, &event, text, length, &ignored, &status);
    }
    int kept = 0;
    for (int i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != 0x7F) text[kept++] = text[i];
    }
    text[kept] = '\0';
    if (kept > 0) io.AddInputCharactersUTF8(text);
    if (text == stack_buffer) {
        sodium_memzero(stack_buffer, sizeof stack_buffer);
    } else {
        sodium_free(text);  // wipes
    }
    input_seen = true;
}

void X11Platform::State::button_event(const XButtonEvent& event, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(static_cast<float>(event.x), static_cast<float>(event.y));
    int imgui_button = -1;
    switch (event.button) {
        case kLeftButton:
            imgui_button = 0;
            break;
        case kRightButton:
            imgui_button = 1;
            break;
        case kMiddleButton:
            imgui_button = 2;
            break;
        case kWheelUp:
            if (down) io.MouseWheel += 1.0f;
            return;
        case kWheelDown:
            if (down) io.MouseWheel -= 1.0f;
            return;
        case kWheelLeft:
            if (down) io.MouseWheelH += 1.0f;
            return;
        case kWheelRight:
            if (down) io.MouseWheelH -= 1.0f;
            return;
        default:
            return;
    }
    if (io.MouseDown[imgui_button] == down) return;
    io.MouseDown[imgui_button] = down;
    held_buttons = std::max(0, held_buttons + (down ? 1 : -1));
    stop_pump = true;
}

X11Platform::State::Attach X11Platform::State::prepare_shared_image(int width, int height) {
    if (shared_image != nullptr && shared_image->width == width && shared_image->height == height) {
        return Attach::attached;
    }
    release_shared_image();
    shared_image = XShmCreateImage(display, visual, 24, ZPixmap, nullptr, &segment, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height));
    if (shared_image == nullptr) return Attach::refused;
    const std::size_t bytes = static_cast<std::size_t>(shared_image->bytes_per_line) * static_cast<std::size_t>(height);
    segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment.shmid < 0) {
        XDestroyImage(shared_image);
        shared_image = nullptr;
        return Attach::refused;
    }
    segment.shmaddr = shared_image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    segment.readOnly = False;
    last_x_error = 0;
    const bool requested = segment.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &segment);
    // A server that cannot reach the segment (one on another machine) refuses the attach with an
    // error, which comes before the answer to the probe after it.
    const bool answered = requested && server_answers(true);
    shmctl(segment.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    if (requested && answered && last_x_error == 0) return Attach::attached;
    if (requested && !answered) XShmDetach(display, &segment);  // taken after the attach, whenever that is
    if (segment.shmaddr != reinterpret_cast<char*>(-1)) shmdt(segment.shmaddr);
    shared_image->data = nullptr;
    XDestroyImage(shared_image);
    shared_image = nullptr;
    return requested && !answered ? Attach::unanswered : Attach::refused;
}

// Whether this frame goes through shared memory: the server offers it, it is not paused, the put
// before has been completed (the server no longer reads the segment) and a segment of the frame's
// size is attached.
bool X11Platform::State::shared_memory_ready(int width, int height) {
    if (!use_shared_memory || shared_memory_paused()) return false;
    if (shared_put_pending && wait_for_shared_put() != ServerWait::done) {
        // The server may still read the segment: the frame goes through the connection, after that put.
        pause_shared_memory();
        return false;
    }
    switch (prepare_shared_image(width, height)) {
        case Attach::attached:
            return true;
        case Attach::refused:
            use_shared_memory = false;
            return false;
        case Attach::unanswered:
            pause_shared_memory();
            return false;
    }
    return false;
}

bool X11Platform::State::shared_memory_paused() const { return clock() < shared_memory_paused_until; }

// A slow server is most often a passing one (a loaded machine, a server stopped for a while):
// shared memory is tried again after the pause.
void X11Platform::State::pause_shared_memory() {
    shared_memory_paused_until = clock() + shared_memory_pause_ns;
    shared_memory_pause_ns = std::min(shared_memory_pause_ns * 2, kLongestSharedMemoryPauseNs);
}

// False once the connection is gone. Once Xlib found it broken, this lets the display go as
// abandon_connection does and asks the main loop to end.
bool X11Platform::State::connected() {
    if (display != nullptr && broken_display.load() == display) {
        display_lost = true;
        close_requested = true;
        abandon_connection();
    }
    return display != nullptr;
}

void X11Platform::State::note_window_gone() {
    window_gone = true;
    close_requested = true;
    shared_put_pending = false;  // a put into a window that is gone is never completed
}

void X11Platform::State::check_window_errors() {
    if (window != 0 && unknown_window.load() == window && !window_gone) note_window_gone();
}

// Waits until `done` holds, watching the X connection for `events` and the wake descriptor, at
// most `limit_ns`. A wake taken here is kept for the next event wait; a quit request ends the
// wait at once when `stop_for_quit` is set, and a broken connection always.
X11Platform::State::ServerWait X11Platform::State::wait_for_server(short events, const std::function<bool()>& done,
                                                                   bool stop_for_quit, std::int64_t limit_ns) {
    const std::int64_t give_up_at = monotonic_now_ns() + limit_ns;
    while (!done()) {
        if ((stop_for_quit && quit_requested.load()) || broken_display.load() == display) return ServerWait::given_up;
        const std::int64_t remaining_ns = give_up_at - monotonic_now_ns();
        if (remaining_ns <= 0) return ServerWait::timed_out;
        pollfd waits[2] = {{ConnectionNumber(display), events, 0}, {wake_fd, POLLIN, 0}};
        if (poll(waits, 2, static_cast<int>((remaining_ns + 999'999) / 1'000'000)) < 0 && errno != EINTR) {
            return ServerWait::given_up;
        }
        if ((waits[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t read_bytes = read(wake_fd, &count, sizeof count);
            wake_pending = true;
        }
    }
    return ServerWait::done;
}

X11Platform::State::ServerWait X11Platform::State::wait_for_shared_put() {
    // Looking for the completion flushes the queued requests while it is not there: without room
    // for them the put counts as not completed, and the frame goes around it at once.
    if (look_could_block()) {
        server_stalled = true;
        return ServerWait::timed_out;
    }
    const auto completed = [this] {
        XEvent event;
        const auto is_completion = [](Display*, XEvent* candidate, XPointer self) -> Bool {
            return candidate->type == reinterpret_cast<const State*>(self)->shared_memory_completion;
        };
        // Reads what the connection holds without blocking; other events stay queued.
        while (XCheckIfEvent(display, &event, is_completion, reinterpret_cast<XPointer>(this))) {
            shared_put_pending = false;
        }
        check_window_errors();  // a put into a window that is gone is never completed
        return !shared_put_pending;
    };
    const ServerWait waited = wait_for_server(POLLIN, completed, true);
    server_stalled = waited != ServerWait::done;
    return waited;
}

// Whether looking for an event that is not queued yet (XCheckIfEvent, XCheckTypedEvent) could wait
// for the server: it flushes the queued requests, and a flush without room waits for good.
bool X11Platform::State::look_could_block() const {
    return queued_request_bytes(display) > 0 && !connection_has_room(display);
}

// True once the X connection can take a band without blocking; false after kServerWaitNs, or at
// once for a quit request when `stop_for_quit` is set.
bool X11Platform::State::wait_until_writable(bool stop_for_quit) {
    server_stalled = wait_for_server(
                         POLLOUT, [this] { return connection_has_room(display); }, stop_for_quit) != ServerWait::done;
    return !server_stalled;
}

// Whether the server still answers, asked without the risk of waiting for it for good: a
// zero-length append to a property of the window changes nothing, and the server's notice of it
// (or its error, for a window that is gone) carries the request's number.
bool X11Platform::State::server_answers(bool stop_for_quit) {
    if (!wait_until_writable(stop_for_quit)) return false;
    XChangeProperty(display, window, pid_property, XA_CARDINAL, 32, PropModeAppend, nullptr, 0);
    const unsigned long probe = NextRequest(display) - 1;
    XFlush(display);
    const auto answered = [this, probe] {
        // Reads what the connection holds, leaving the events queued. (XEventsQueued reads
        // nothing while events are queued already.)
        XEvent none;
        XCheckIfEvent(display, &none, no_event, nullptr);
        return LastKnownRequestProcessed(display) >= probe;
    };
    return wait_for_server(POLLIN, answered, stop_for_quit) == ServerWait::done;
}

// Sends the queued requests; a frame's rows that were copied into the output buffer do not stay
// there.
void X11Platform::State::flush_wiping() {
    const std::size_t queued = queued_request_bytes(display);
    XFlush(display);
    wipe_sent_requests(display, queued);
}

// Sends what is queued, once the connection has room for it, and closes the connection without
// waiting for the server.
void X11Platform::State::close_connection() {
    if (!wait_until_writable(false)) {
        abandon_connection();
        return;
    }
    XFlush(display);
    close_without_waiting(std::exchange(display, nullptr));
}

// The server no longer answers, or the connection broke: it is left as it is to the end of the
// process, as taking it down waits for the server's replies. What this side holds of the window is
// wiped, requests never sent (frame rows among them) too.
void X11Platform::State::abandon_connection() {
    // Still reachable, not a leak to the leak checker, also after the static destructors: the
    // display, and the GC, whose freeing would queue a request.
    static auto* const abandoned = new std::vector<std::pair<Display*, GC>>;
    abandoned->emplace_back(display, std::exchange(gc, nullptr));
    if (clipboard) clipboard->forget();
    if (shared_image != nullptr) free_shared_image();
    clipboard.reset();
    wipe_sent_requests(display, queued_request_bytes(display));
    display = nullptr;
}

// The segment's memory lives on until the server detaches too: a put it has not completed (at the
// window's end, after a server that stopped) shows what the wiping leaves.
void X11Platform::State::release_shared_image() {
    if (shared_image == nullptr) return;
    XShmDetach(display, &segment);
    shared_put_pending = false;
    free_shared_image();
}

// This side of the segment: the pixels can show what was on screen, and are wiped before it goes.
void X11Platform::State::free_shared_image() {
    sodium_memzero(shared_image->data, static_cast<std::size_t>(shared_image->bytes_per_line) *
                                           static_cast<std::size_t>(shared_image->height));
    shmdt(segment.shmaddr);
    shared_image->data = nullptr;
    XDestroyImage(shared_image);
    shared_image = nullptr;
}

// Presents the runs of rows of the frame. When they were not presented (the window is gone, a quit
// came, or the server stalled) the window may show an older frame: the next frame goes whole, and
// the next event wait ends once the server takes requests again.
void X11Platform::State::present_rows(const Framebuffer& framebuffer, std::span<const RowRun> runs) {
    frame_given_up = !put_rows(framebuffer, runs);
    if (frame_given_up) changes.forget();
}

// The clipboard found no room for its requests in time: they stay queued, nothing flushes until
// the server takes requests again, and then the next frame, sent whole, carries them.
void X11Platform::State::note_no_room() {
    server_stalled = true;
    frame_given_up = true;
    changes.forget();
}

bool X11Platform::State::put_rows(const Framebuffer& framebuffer, std::span<const RowRun> runs) {
    if (window_gone) return false;
    if (!shared_memory_ready(framebuffer.width, framebuffer.height)) return put_through_socket(framebuffer, runs);
    // The puts go at once, as a band does: only once the connection has room for them.
    if (!wait_until_writable(true)) return false;
    // The segment holds the frame presented before: only the rows that differ are copied in.
    const auto row_bytes = static_cast<std::size_t>(framebuffer.width) * sizeof(std::uint32_t);
    for (const RowRun& run : runs) {
        const auto first = static_cast<std::size_t>(run.first);
        std::memcpy(shared_image->data + first * row_bytes, framebuffer.pixels.data() + first * framebuffer.width,
                    static_cast<std::size_t>(run.count) * row_bytes);
        // Requests are taken in order: the completion of the last put is that of the frame.
        const bool last = &run == &runs.back();
        XShmPutImage(display, window, gc, shared_image, 0, run.first, 0, run.first,
                     static_cast<unsigned>(framebuffer.width), static_cast<unsigned>(run.count), last ? True : False);
        presented_bytes += static_cast<std::uint64_t>(run.count) * row_bytes;
        shared_memory_bytes += static_cast<std::uint64_t>(run.count) * row_bytes;
    }
    shared_put_pending = true;
    XFlush(display);
    return true;
}

bool X11Platform::State::put_through_socket(const Framebuffer& framebuffer, std::span<const RowRun> runs) {
    const auto width = static_cast<unsigned>(framebuffer.width);
    // The framebuffer's pixels are already the server's format: lent to the image, no copy.
    XImage* image = XCreateImage(
        display, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(const_cast<std::uint32_t*>(framebuffer.pixels.data())),
        width, static_cast<unsigned>(framebuffer.height), 32, static_cast<int>(width * sizeof(std::uint32_t)));
    if (image == nullptr) return false;
    const int band_rows = std::max<int>(1, static_cast<int>(kBandBytes / (width * sizeof(std::uint32_t))));
    bool sent = true;
    for (const RowRun& run : runs) {
        const int end = run.first + run.count;
        for (int top = run.first; top < end && sent; top += band_rows) {
            sent = wait_until_writable(true);
            if (!sent) break;
            const int rows = std::min(band_rows, end - top);
            XPutImage(display, window, gc, image, 0, top, 0, top, width, static_cast<unsigned>(rows));
            presented_bytes += static_cast<std::uint64_t>(rows) * width * sizeof(std::uint32_t);
        }
    }
    image->data = nullptr;
    XDestroyImage(image);
    if (sent) flush_wiping();
    return sent;
}

void X11Platform::State::paint() {
    int covered_width = 0;
    int covered_height = 0;
    if (last_frame != nullptr && last_frame->width > 0 && last_frame->height > 0) {
        const RowRun whole_frame{0, last_frame->height};
        present_rows(*last_frame, std::span(&whole_frame, 1));
        if (frame_given_up) return;
        covered_width = last_frame->width;
        covered_height = last_frame->height;
    }
    if (covered_width < client_width) {
        XFillRectangle(display, window, gc, covered_width, 0, static_cast<unsigned>(client_width - covered_width),
                       static_cast<unsigned>(client_height));
    }
    if (covered_height < client_height) {
        XFillRectangle(display, window, gc, 0, covered_height,
                       static_cast<unsigned>(std::min(covered_width, client_width)),
                       static_cast<unsigned>(client_height - covered_height));
    }
    // The frame's last band can have left the connection without room: only a border queued after
    // it waits then, for the next frame. Nothing queued, nothing to send.
    if (queued_request_bytes(display) == 0) return;
    if (may_flush()) {
        XFlush(display);
    } else {
        note_no_room();
    }
}

// The input method stays off while a password field is being edited.
void X11Platform::State::apply_input_method_rule() {
    if (display == nullptr || window == 0 || ImGui::GetCurrentContext() == nullptr) return;
    const ImGuiContext& context = *ImGui::GetCurrentContext();
    const bool password_active = context.ActiveId != 0 && context.ActiveId == context.InputTextState.ID &&
                                 (context.InputTextState.Flags & ImGuiInputTextFlags_Password) != 0;
    if (password_active == input_method_off) return;
    input_method_off = password_active;
    if (input_context == nullptr) return;
    if (input_method_off) {
        XUnsetICFocus(input_context);
    } else if (focused) {
        XSetICFocus(input_context);
    }
}

namespace {

// The library's input-position callback has no user data.
X11Platform::State* state_for_ime = nullptr;

// Without a clipboard (the connection is gone) a paste gives nothing and a copy is dropped.
const char* get_clipboard_text_callback(void* state) {
    std::optional<X11Clipboard>& clipboard = static_cast<X11Platform::State*>(state)->clipboard;
    return clipboard ? clipboard->paste() : nullptr;
}

void set_clipboard_text_callback(void* state, const char* text) {
    std::optional<X11Clipboard>& clipboard = static_cast<X11Platform::State*>(state)->clipboard;
    if (clipboard) clipboard->copy(text != nullptr ? text : "");
}

// Places the input method's composition at the text cursor.
void set_ime_position(int x, int y) {
    X11Platform::State* state = state_for_ime;
    if (state == nullptr || state->display == nullptr) return;
    state->apply_input_method_rule();
    if (state->input_method_off || !state->input_context_has_spot) return;
    XPoint spot{static_cast<short>(std::clamp(x, -32768, 32767)), static_cast<short>(std::clamp(y, -32768, 32767))};
    XVaNestedList preedit = XVaCreateNestedList(0, XNSpotLocation, &spot, nullptr);
    XSetICValues(state->input_context, XNPreeditAttributes, preedit, nullptr);
    XFree(preedit);
}

}  // namespace

X11Platform::X11Platform(MonotonicClock clock) : state_(std::make_unique<State>()) {
    state_->clock = clock != nullptr ? clock : monotonic_now_ns;
}

X11Platform::~X11Platform() {
    State& s = *state_;
    if (state_for_ime == &s) state_for_ime = nullptr;
    s.last_frame = nullptr;
    if (s.connected() && !s.server_answers(false)) s.abandon_connection();
    if (s.display != nullptr) {
        s.clipboard.reset();  // clears this program's clipboard content
        s.release_shared_image();
        if (s.input_context != nullptr) XDestroyIC(s.input_context);
        if (s.input_method != nullptr) XCloseIM(s.input_method);
        for (Cursor cursor : s.cursors) {
            if (cursor != 0) XFreeCursor(s.display, cursor);
        }
        if (s.gc != nullptr) XFreeGC(s.display, s.gc);
        if (s.window != 0 && !s.window_gone) XDestroyWindow(s.display, s.window);
        if (s.colormap != 0) XFreeColormap(s.display, s.colormap);
        s.close_connection();
    }
    if (s.wake_fd >= 0) {
        int expected = s.wake_fd;
        published_wake_fd.compare_exchange_strong(expected, -1);
        close(s.wake_fd);
    }
}

bool X11Platform::create_window(const char* title, int width, int height, std::string& error) {
    return state_->create(title, width, height, error);
}

void X11Platform::init_imgui_backend() {
    ImGuiIO& io = ImGui::GetIO();
    io.BackendPlatformName = "tamrelsafe_x11";
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    const std::pair<ImGuiKey, int> key_map[] = {
        {ImGuiKey_Tab, key_index(Key::tab)},
        {ImGuiKey_LeftArrow, key_index(Key::left_arrow)},
        {ImGuiKey_RightArrow, key_index(Key::right_arrow)},
        {ImGuiKey_UpArrow, key_index(Key::up_arrow)},
        {ImGuiKey_DownArrow, key_index(Key::down_arrow)},
        {ImGuiKey_PageUp, key_index(Key::page_up)},
        {ImGuiKey_PageDown, key_index(Key::page_down)},
        {ImGuiKey_Home, key_index(Key::home)},
        {ImGuiKey_End, key_index(Key::end)},
        {ImGuiKey_Insert, key_index(Key::insert)},
        {ImGuiKey_Delete, key_index(Key::delete_key)},
        {ImGuiKey_Backspace, key_index(Key::backspace)},
        {ImGuiKey_Space, key_index(Key::space)},
        {ImGuiKey_Enter, key_index(Key::enter)},
        {ImGuiKey_Escape, key_index(Key::escape)},
        {ImGuiKey_KeyPadEnter, key_index(Key::keypad_enter)},
        {ImGuiKey_A, letter_key_index('A')},
        {ImGuiKey_C, letter_key_index('C')},
        {ImGuiKey_V, letter_key_index('V')},
        {ImGuiKey_X, letter_key_index('X')},
        {ImGuiKey_Y, letter_key_index('Y')},
        {ImGuiKey_Z, letter_key_index('Z')},
    };
    for (const auto& [imgui_key, index] : key_map) io.KeyMap[imgui_key] = index;
    io.ClipboardUserData = state_.get();
    io.GetClipboardTextFn = get_clipboard_text_callback;
    io.SetClipboardTextFn = set_clipboard_text_callback;
    io.ImeSetInputScreenPosFn = set_ime_position;
    state_for_ime = state_.get();
}

float X11Platform::dpi_scale() const { return state_->dpi_scale; }

int X11Platform::width() const { return state_->client_width; }

int X11Platform::height() const { return state_->client_height; }

bool X11Platform::should_quit() const {
    return state_->close_requested || state_->delete_requested || quit_requested.load();
}

bool X11Platform::close_refusable() const {
    return state_->delete_requested && !state_->close_requested && !quit_requested.load();
}

void X11Platform::refuse_close() { state_->delete_requested = false; }

bool X11Platform::display_lost() const { return state_->display_lost; }

X11Platform::PumpResult X11Platform::pump_messages() {
    State& s = *state_;
    s.input_seen = false;
    s.resized = false;
    if (quit_requested.load()) s.close_requested = true;
    if (!s.connected()) return {};
    s.clipboard->clear_if_due();
    // A stalled server, or one whose connection has no room, may not take the queued requests
    // (a cursor change, say): no flush that could block. They go with a later flush. An event can
    // leave the connection without room (a repaint sent through it): the room is looked at anew.
    const auto events_queued = [&s] {
        return XEventsQueued(s.display, s.may_flush() ? QueuedAfterFlush : QueuedAfterReading) > 0;
    };
    for (int handled = 0; handled < kMaxEventsPerPump && s.connected() && events_queued(); ++handled) {
        XEvent event;
        XNextEvent(s.display, &event);
        if (XFilterEvent(&event, None)) continue;  // taken by the input method
        s.handle_event(event);
        if (s.stop_pump) {
            s.stop_pump = false;
            break;
        }
    }
    if (s.connected()) s.check_window_errors();
    return {s.input_seen, s.resized};
}

void X11Platform::present(const Framebuffer& framebuffer) {
    State& s = *state_;
    if (!s.connected() || framebuffer.width <= 0 || framebuffer.height <= 0) return;
    s.last_frame = &framebuffer;
    s.check_window_errors();
    // A frame like the one presented before sends nothing.
    const std::vector<RowRun>& changed = s.changes.take(framebuffer);
    if (!changed.empty()) s.present_rows(framebuffer, changed);
}

void X11Platform::set_cursor(int imgui_cursor) {
    State& s = *state_;
    if (!s.connected() || imgui_cursor < 0 || imgui_cursor >= ImGuiMouseCursor_COUNT ||
        imgui_cursor == s.current_cursor) {
        return;  // the cursor is never hidden
    }
    s.current_cursor = imgui_cursor;
    XDefineCursor(s.display, s.window, s.cursors[static_cast<std::size_t>(imgui_cursor)]);
}

void X11Platform::update_ime() {
    State& s = *state_;
    if (s.clipboard) s.clipboard->wipe_paste_copy();
    s.apply_input_method_rule();
}

void X11Platform::wait_for_events(double seconds) {
    State& s = *state_;
    if (quit_requested.load() || !s.connected()) return;
    if (s.wake_pending) {
        s.wake_pending = false;
        return;
    }
    if (const std::optional<std::int64_t> deadline = s.clipboard->deadline()) {
        const double remaining = std::max<double>(0.0, static_cast<double>(*deadline - s.clock()) / 1e9);
        seconds = seconds < 0 ? remaining : std::min(seconds, remaining);
    }
    const std::int64_t wait_until =
        seconds < 0
            ? -1
            : monotonic_now_ns() +
                  static_cast<std::int64_t>(std::min<double>(std::ceil(seconds * 1000.0), kMaxWaitMs)) * 1'000'000;
    while (true) {
        // Likewise no flush that could block here (looking for an event that is not there
        // flushes).
        if (!s.may_flush()) {
            if (XEventsQueued(s.display, QueuedAfterReading) > 0) return;
        } else {
            // The server's notices that a frame was copied are no reason to wake up.
            XEvent completion;
            while (XCheckTypedEvent(s.display, s.shared_memory_completion, &completion)) s.shared_put_pending = false;
            if (XEventsQueued(s.display, QueuedAfterFlush) > 0) return;
        }
        int timeout_ms = -1;
        if (wait_until >= 0) {
            const std::int64_t remaining_ns = wait_until - monotonic_now_ns();
            if (remaining_ns <= 0) return;
            timeout_ms = static_cast<int>((remaining_ns + 999'999) / 1'000'000);
        }
        // After a frame given up for a stalled server the wait ends as soon as the server takes
        // requests again, so that the window is drawn whole also when nothing else is due.
        const short connection_events = s.frame_given_up && s.server_stalled ? POLLIN | POLLOUT : POLLIN;
        pollfd waits[2] = {{ConnectionNumber(s.display), connection_events, 0}, {s.wake_fd, POLLIN, 0}};
        const int ready = poll(waits, 2, timeout_ms);
        if (ready <= 0) return;  // timed out, or a signal that may have asked to quit
        if ((waits[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t read_bytes = read(s.wake_fd, &count, sizeof count);
            return;
        }
        if ((waits[0].revents & (POLLERR | POLLHUP | POLLOUT)) != 0) return;
    }
}

void X11Platform::set_clipboard_text(std::string_view text) {
    if (state_->connected() && state_->clipboard) state_->clipboard->copy(text);
}

void X11Platform::clear_clipboard() {
    if (state_->connected() && state_->clipboard) state_->clipboard->clear();
}

void X11Platform::wake() { signal_wake_fd(); }

Presentation X11Platform::presentation() const {
    const State& s = *state_;
    return s.use_shared_memory && !s.shared_memory_paused() ? Presentation::shared_memory : Presentation::socket;
}

unsigned long X11Platform::window_id() const { return state_->window; }

std::uint64_t X11Platform::presented_bytes() const { return state_->presented_bytes; }

std::uint64_t X11Platform::shared_memory_bytes() const { return state_->shared_memory_bytes; }

void request_quit() noexcept {
    quit_requested = true;
    signal_wake_fd();
}

void install_quit_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = [](int) { request_quit(); };
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        // One that the process started with ignored stays ignored, as whoever started it asked
        // (nohup, or a shell that starts a background job with SIGINT and SIGQUIT ignored).
        struct sigaction inherited {};
        if (sigaction(signal, nullptr, &inherited) == 0 && (inherited.sa_flags & SA_SIGINFO) == 0 &&
            inherited.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace tamrelsafe
