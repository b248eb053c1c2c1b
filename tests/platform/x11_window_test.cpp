#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xproto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "png_image.hpp"
#include "window_harness.hpp"
#include "x_proxy.hpp"
#include "x_test_server.hpp"

namespace tamrelsafe {
namespace {

using namespace std::chrono_literals;
using testing::draw_full_window;
using testing::run_program;
using testing::WindowHarness;
using testing::XvfbServer;

std::atomic<std::int64_t> fake_now{1'000'000'000'000};
std::int64_t fake_clock() { return fake_now.load(); }

struct DpiCase {
    int dpi;              // of the server's screen
    const char* xft_dpi;  // the desktop's font setting, or null
    float scale;
    int width, height;
    const char* minimum;  // as xprop prints it
};

TEST(X11Window, ClassTitleAndSizesFollowTheDisplayDpi) {
    const std::vector<DpiCase> cases = {
        {96, nullptr, 1.0f, 800, 600, "program specified minimum size: 480 by 400"},
        {120, nullptr, 1.25f, 1000, 750, "program specified minimum size: 600 by 500"},
        {400, nullptr, 1.0f, 800, 600, "program specified minimum size: 480 by 400"},  // out of range: unscaled
        {96, "144", 1.5f, 1200, 900, "program specified minimum size: 720 by 600"},    // the setting wins
    };
    for (const DpiCase& c : cases) {
        const XvfbServer server(c.dpi);
        // What xrdb leaves on the root window for the desktop's settings. The connection stays
        // open: the server forgets the root's properties when its last client leaves.
        Display* settings = XOpenDisplay(nullptr);
        if (c.xft_dpi != nullptr) {
            const std::string resources = std::string("Xft.dpi:\t") + c.xft_dpi + "\n";
            XChangeProperty(settings, DefaultRootWindow(settings), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(resources.data()),
                            static_cast<int>(resources.size()));
            XSync(settings, False);
        }
        WindowHarness harness;
        harness.frame();
        EXPECT_FLOAT_EQ(harness.platform.dpi_scale(), c.scale) << c.dpi;
        EXPECT_EQ(harness.platform.width(), c.width) << c.dpi;
        EXPECT_EQ(harness.platform.height(), c.height) << c.dpi;

        const auto properties = run_program(
            {"xprop", "-id", harness.window(), "WM_CLASS", "_NET_WM_NAME", "WM_NORMAL_HINTS", "WM_PROTOCOLS"});
        EXPECT_NE(properties.output.find("WM_CLASS(STRING) = \"tamrelsafe\", \"TamrelSafe\""), std::string::npos)
            << properties.output;
        EXPECT_NE(properties.output.find("_NET_WM_NAME(UTF8_STRING) = \"Tamrelsafe\""), std::string::npos);
        EXPECT_NE(properties.output.find(c.minimum), std::string::npos) << c.dpi << properties.output;
        EXPECT_NE(properties.output.find("WM_DELETE_WINDOW"), std::string::npos);
        const auto geometry = run_program({"xwininfo", "-id", harness.window()});
        EXPECT_NE(geometry.output.find("Width: " + std::to_string(c.width)), std::string::npos) << geometry.output;
        EXPECT_NE(geometry.output.find("Height: " + std::to_string(c.height)), std::string::npos);
        XCloseDisplay(settings);
    }
}

// The window manager's close button asks to quit; the window stays until destruction.
TEST(X11Window, CloseRequestAndResizeReachTheLoop) {
    const XvfbServer server;
    WindowHarness harness;
    harness.frame();
    EXPECT_FALSE(harness.platform.should_quit());
    const auto resized = run_program({"xdotool", "windowsize", harness.window(), "640", "9000"});
    ASSERT_EQ(resized.exit_code, 0) << resized.errors;
    X11Platform::PumpResult pumped;
    for (int i = 0; i < 100 && !pumped.resized; ++i) {
        std::this_thread::sleep_for(5ms);
        pumped = harness.frame();
    }
    EXPECT_TRUE(pumped.resized);
    EXPECT_EQ(harness.platform.width(), 640);
    EXPECT_EQ(harness.platform.height(), kMaxClientSize);
    EXPECT_EQ(harness.framebuffer.height, kMaxClientSize);

    testing::close_window(harness.platform.window_id());
    for (int i = 0; i < 100 && !harness.platform.should_quit(); ++i) {
        harness.platform.wait_for_events(0.05);
        harness.frame();
    }
    EXPECT_TRUE(harness.platform.should_quit());
}

// The window goes with the platform, and with it the connection, also when events are still
// queued, as they are at the end of most runs, and the server takes a moment to answer: the
// connection is not left open.
TEST(X11Window, TheWindowGoesWithThePlatform) {
    const XvfbServer server;
    auto harness = std::make_unique<WindowHarness>();
    harness->frame();
    const unsigned long window = harness->platform.window_id();
    Display* other_client = XOpenDisplay(nullptr);
    XClearArea(other_client, window, 0, 0, 0, 0, True);  // an Expose for the window
    XSync(other_client, False);
    harness->platform.wait_for_events(1);  // reads it into the queue
    {
        const testing::StoppedServer slow(server.pid(), 100ms);
        harness.reset();
    }

    const XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XWindowAttributes attributes{};
    bool window_exists = true;
    for (int i = 0; i < 100 && window_exists; ++i) {
        window_exists = XGetWindowAttributes(other_client, window, &attributes) != 0;
        if (window_exists) std::this_thread::sleep_for(20ms);
    }
    XSetErrorHandler(previous);
    XCloseDisplay(other_client);
    EXPECT_FALSE(window_exists);
}

struct InputScene {
    std::array<char, 64> field{};
    int clicks = 0;
    ImVec2 field_centre, button_centre;

    void draw() {
        draw_full_window([this] {
            ImGui::InputText("##field", field.data(), field.size());
            field_centre = centre_of_last_item();
            if (ImGui::Button("Press me")) ++clicks;
            button_centre = centre_of_last_item();
        });
    }
    static ImVec2 centre_of_last_item() {
        const ImVec2 min = ImGui::GetItemRectMin();
        const ImVec2 max = ImGui::GetItemRectMax();
        return ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
    }
};

std::vector<std::string> xdotool_click(const std::string& window, ImVec2 at) {
    return {
        "mousemove", "--window", window, std::to_string(static_cast<int>(at.x)), std::to_string(static_cast<int>(at.y)),
        "click",     "1"};
}

// Drives the window with xdotool while the harness keeps drawing frames.
void drive(WindowHarness& harness, InputScene& scene, std::vector<std::string> actions) {
    actions.insert(actions.begin(), {"xdotool", "windowfocus", harness.window()});
    const auto finished =
        testing::finish(testing::spawn_program(actions), 15s, [&] { harness.frame([&] { scene.draw(); }); });
    ASSERT_EQ(finished.exit_code, 0) << finished.errors;
    for (int i = 0; i < 20; ++i) {
        harness.frame([&] { scene.draw(); });
        std::this_thread::sleep_for(2ms);
    }
}

TEST(X11Window, TypedTextClicksAndPasteReachTheInterface) {
    const XvfbServer server;
    WindowHarness harness;
    InputScene scene;
    for (int i = 0; i < 3; ++i) harness.frame([&] { scene.draw(); });

    std::vector<std::string> actions = xdotool_click(harness.window(), scene.field_centre);
    actions.insert(actions.end(), {"type", "--delay", "5", "Hello, World 42!"});  // type takes the rest
    drive(harness, scene, actions);
    drive(harness, scene, xdotool_click(harness.window(), scene.button_centre));
    EXPECT_STREQ(scene.field.data(), "Hello, World 42!");
    EXPECT_EQ(scene.clicks, 1);

    // A text another program copied replaces the field's text with Ctrl+A, Ctrl+V.
    const auto copied = run_program({"sh", "-c", "printf 'from elsewhere' | xclip -selection clipboard -i"});
    ASSERT_EQ(copied.exit_code, 0);
    actions = xdotool_click(harness.window(), scene.field_centre);
    actions.insert(actions.end(), {"key", "--delay", "5", "ctrl+a", "ctrl+v"});
    drive(harness, scene, actions);
    EXPECT_STREQ(scene.field.data(), "from elsewhere");
}

// One notch of each wheel direction is exactly one step; a notch to the right is -1.
TEST(X11Window, WheelNotchesAndWakeBeforeTheWindow) {
    X11Platform without_window;
    without_window.wake();  // nothing to wake yet: does nothing

    const XvfbServer server;
    WindowHarness harness;
    harness.frame();
    struct Case {
        const char* button;
        float vertical, horizontal;
    };
    for (const Case& c : {Case{"4", 1, 0}, Case{"5", -1, 0}, Case{"6", 0, 1}, Case{"7", 0, -1}}) {
        float vertical = 0, horizontal = 0;
        const auto count = [&] {
            vertical += ImGui::GetIO().MouseWheel;
            horizontal += ImGui::GetIO().MouseWheelH;
        };
        const auto finished =
            testing::finish(testing::spawn_program({"xdotool", "mousemove", "--window", harness.window(), "100", "100",
                                                    "click", c.button}),
                            10s, [&] { harness.frame(count); });
        ASSERT_EQ(finished.exit_code, 0);
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(2ms);
            harness.frame(count);
        }
        EXPECT_EQ(vertical, c.vertical) << "button " << c.button;
        EXPECT_EQ(horizontal, c.horizontal) << "button " << c.button;
    }
}

void expect_matches_golden(const testing::RgbImage& shot, const std::string& name) {
    const std::string golden_path = std::string(TAMREL_TEST_DATA_DIR) + "/golden/" + name + ".png";
    if (std::getenv("TAMREL_UPDATE_GOLDEN") != nullptr) {
        ASSERT_TRUE(testing::write_png(golden_path, shot));
    }
    const std::optional<testing::RgbImage> golden = testing::read_png(golden_path);
    ASSERT_TRUE(golden) << golden_path;
    if (shot != *golden) {
        const std::string actual_path = std::string(TAMREL_BINARY_DIR) + "/" + name + ".actual.png";
        testing::write_png(actual_path, shot);
        FAIL() << "the window differs from " << golden_path << "; it showed " << actual_path;
    }
}

// The frame reaches the screen pixel for pixel, through shared memory and without it. A loaded
// machine can make the server slow enough for the window to leave shared memory aside for a
// while: frames go on until one went through it, for as long as a hang would take.
TEST(X11Window, PresentedFrameMatchesTheGoldenImage) {
    const std::vector<std::pair<std::vector<std::string>, bool>> servers = {
        {{}, true},
        {{"-extension", "MIT-SHM"}, false},
    };
    for (const auto& [arguments, shared_memory] : servers) {
        const XvfbServer server(96, arguments);
        WindowHarness harness;
        InputScene scene;
        std::strcpy(scene.field.data(), "Golden text");
        for (int i = 0; i < 3; ++i) harness.frame([&] { scene.draw(); });
        const auto give_up_at = std::chrono::steady_clock::now() + 20s;
        while (shared_memory && harness.platform.shared_memory_bytes() == 0 &&
               std::chrono::steady_clock::now() < give_up_at) {
            InputScene other;
            harness.frame([&] { other.draw(); });
            harness.platform.wait_for_events(0.05);
            harness.frame([&] { scene.draw(); });
        }
        EXPECT_EQ(harness.platform.shared_memory_bytes() > 0, shared_memory) << "through shared memory";
        harness.platform.wait_for_events(0.1);  // the server has taken the frame
        expect_matches_golden(harness.screenshot(), "input_scene");
    }
}

// What the server shows is what the framebuffer holds.
void expect_window_shows_frame(const WindowHarness& harness, const char* name) {
    const testing::RgbImage shot = harness.screenshot();
    testing::RgbImage frame;
    frame.width = harness.framebuffer.width;
    frame.height = harness.framebuffer.height;
    frame.pixels.assign(harness.framebuffer.pixels.begin(), harness.framebuffer.pixels.end());
    EXPECT_TRUE(shot == frame) << name;
}

void fill_frame(WindowHarness& harness, std::uint32_t colour) {
    std::fill(harness.framebuffer.pixels.begin(), harness.framebuffer.pixels.end(), colour);
    harness.platform.present(harness.framebuffer);
}

// A window that shows its first frame, with the events of its mapping taken.
void show_first_frame(WindowHarness& harness) {
    fill_frame(harness, 0x204060);
    for (int i = 0; i < 5; ++i) {
        harness.platform.wait_for_events(0.05);
        (void)harness.platform.pump_messages();
    }
}

// A server that stops answering (a frozen link, a suspended remote desktop) while a frame is on
// its way: the frame is given up after a bounded wait, and the window is left half drawn. Once
// the server answers again the waiting loop wakes by itself and the next frame is presented
// whole, also on a screen that has nothing else to wake for.
TEST(X11Window, AFrameGivenUpIsPresentedWholeOnceTheServerAnswersAgain) {
    for (const auto& [arguments, name] : std::vector<std::pair<std::vector<std::string>, const char*>>{
             {{}, "with MIT-SHM"}, {{"-extension", "MIT-SHM"}, "without MIT-SHM"}}) {
        const XvfbServer server(96, arguments);
        WindowHarness harness;
        show_first_frame(harness);
        {
            const testing::StoppedServer stopped(server.pid());
            fill_frame(harness, 0x408020);  // through shared memory, its completion never comes
            fill_frame(harness, 0x802040);  // through the connection, which fills up
        }
        const auto before = std::chrono::steady_clock::now();
        harness.platform.wait_for_events(10);
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - before;
        EXPECT_LT(waited.count(), 5) << name << ": the wait ends once the server answers";
        harness.platform.present(harness.framebuffer);  // the frame after the wake, as it was
        harness.platform.wait_for_events(0.1);
        expect_window_shows_frame(harness, name);
    }
}

// A frame sent whole through the connection can leave it with no room as the server stops
// reading, and libxcb waits for room before it sends anything: a cursor change queued meanwhile
// is not sent by the next pump or event wait, which return at once.
TEST(X11Window, ALastFrameThatLeftNoRoomHoldsUpNoPumpOrWait) {
    const XvfbServer server(96, {"-extension", "MIT-SHM"});
    const std::vector<std::pair<const char*, std::function<void(WindowHarness&)>>> calls = {
        {"a pump", [](WindowHarness& harness) { (void)harness.platform.pump_messages(); }},
        {"an event wait", [](WindowHarness& harness) { harness.platform.wait_for_events(0); }},
    };
    for (const auto& [name, call] : calls) {
        WindowHarness harness;
        show_first_frame(harness);
        const std::size_t row_pixels = static_cast<std::size_t>(harness.framebuffer.width);
        const std::size_t band_rows = 64 * 1024 / (row_pixels * 4);  // one band: sent while there is room
        std::chrono::steady_clock::duration took{};
        {
            const testing::StoppedServer stopped(server.pid(), 10s);
            std::fill_n(harness.framebuffer.pixels.begin(), band_rows * row_pixels, 0x408020u);
            harness.platform.present(harness.framebuffer);
            harness.platform.set_cursor(ImGuiMouseCursor_TextInput);
            const auto before = std::chrono::steady_clock::now();
            call(harness);
            took = std::chrono::steady_clock::now() - before;
        }
        EXPECT_LT(took, 2s) << name << " took " << std::chrono::duration<double>(took).count() << " s";
    }
}

// Fills the rows of the frame that one band through the connection carries, and presents it.
void fill_band(WindowHarness& harness, std::uint32_t colour) {
    const std::size_t row_pixels = static_cast<std::size_t>(harness.framebuffer.width);
    std::fill_n(harness.framebuffer.pixels.begin(), 64 * 1024 / (row_pixels * 4) * row_pixels, colour);
    harness.platform.present(harness.framebuffer);
}

std::chrono::steady_clock::duration timed(const std::function<void()>& call) {
    const auto before = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - before;
}

// Likewise no later frame sends what was queued meanwhile, with or without shared memory: neither
// the frame that first looks for the completion of a put the server did not complete (looking
// for an event that is not there flushes), nor a frame through shared memory, nor a repaint that
// fills the window around a smaller frame. Each returns within its bounded wait.
TEST(X11Window, ALastFrameThatLeftNoRoomHoldsUpNoLaterFrame) {
    using Scene = std::function<std::chrono::steady_clock::duration(WindowHarness&, pid_t server)>;
    const std::vector<std::tuple<const char*, std::vector<std::string>, Scene>> cases = {
        {"a frame after a put not completed",
         {},
         [](WindowHarness& harness, pid_t server) {
             const testing::StoppedServer stopped(server, 10s);
             fill_frame(harness, 0x408020);  // through shared memory: its completion never comes
             fill_band(harness, 0x802040);   // waits for it in vain, then goes through the connection
             harness.platform.set_cursor(ImGuiMouseCursor_TextInput);
             fake_now += 60'000'000'000;  // shared memory again, after its pause
             return timed([&] { fill_band(harness, 0x208040); });
         }},
        {"a frame through shared memory",
         {},
         [](WindowHarness& harness, pid_t server) {
             {
                 const testing::StoppedServer stopped(server, 10s);
                 fill_frame(harness, 0x408020);  // its completion comes once the server goes on
                 fill_band(harness, 0x802040);   // waits for it in vain: shared memory pauses
             }
             for (int i = 0; i < 5; ++i) {
                 harness.platform.wait_for_events(0.05);  // takes the completion
                 (void)harness.platform.pump_messages();
             }
             const testing::StoppedServer stopped(server, 10s);
             fill_band(harness, 0x208040);  // still paused: through the connection
             fake_now += 60'000'000'000;
             return timed([&] { fill_band(harness, 0x408020); });
         }},
        {"a repaint",
         {"-extension", "MIT-SHM"},
         [](WindowHarness& harness, pid_t server) {
             // One band high: the repaint fills the rest of the window.
             harness.framebuffer.resize(harness.framebuffer.width, 64 * 1024 / (harness.framebuffer.width * 4));
             fill_frame(harness, 0x408020);
             harness.platform.wait_for_events(0.1);
             Display* other_client = XOpenDisplay(nullptr);
             XClearArea(other_client, harness.platform.window_id(), 0, 0, 0, 0, True);  // asks for a repaint
             XSync(other_client, False);
             XCloseDisplay(other_client);
             harness.platform.wait_for_events(1);  // reads the Expose into the queue
             const testing::StoppedServer stopped(server, 10s);
             return timed([&] { (void)harness.platform.pump_messages(); });
         }},
    };
    for (const auto& [name, arguments, scene] : cases) {
        const XvfbServer server(96, arguments);
        WindowHarness harness(fake_clock);
        show_first_frame(harness);
        const std::chrono::duration<double> took = scene(harness, server.pid());
        EXPECT_LT(took.count(), 2.5) << name << " took " << took.count() << " s";
    }
}

// One shared-memory put that the server completes late (a loaded machine) sends the next frames
// through the connection for a while only; then shared memory carries them again.
TEST(X11Window, SharedMemoryIsTriedAgainAfterASlowServer) {
    const XvfbServer server;
    WindowHarness harness;
    show_first_frame(harness);
    std::uint64_t before = 0;
    {
        const testing::StoppedServer stopped(server.pid());
        fill_frame(harness, 0x408020);
        before = harness.platform.shared_memory_bytes();
        fill_frame(harness, 0x802040);  // waits for the completion of the one before, in vain
    }
    EXPECT_EQ(harness.platform.shared_memory_bytes(), before) << "the frame after the slow put went around it";
    const auto give_up_at = std::chrono::steady_clock::now() + 10s;
    for (std::uint32_t colour = 0;
         harness.platform.shared_memory_bytes() == before && std::chrono::steady_clock::now() < give_up_at; ++colour) {
        harness.platform.wait_for_events(0.05);
        fill_frame(harness, colour);
    }
    EXPECT_GT(harness.platform.shared_memory_bytes(), before) << "shared memory carries frames again";
    EXPECT_EQ(harness.platform.presentation(), Presentation::shared_memory);
    harness.platform.wait_for_events(0.1);
    expect_window_shows_frame(harness, "after shared memory came back");
}

// Each put the server completes late (here: none while it is stopped) pauses shared memory twice as
// long as the one before, from a second up to a minute, so that a server that stays slow is not
// asked again and again.
TEST(X11Window, EachSlowPutPausesSharedMemoryTwiceAsLongUpToAMinute) {
    const XvfbServer server;
    WindowHarness harness(fake_clock);
    show_first_frame(harness);
    fake_now += 60'000'000'000;  // past any pause of a slow start on a loaded machine
    std::vector<int> pauses;     // in seconds
    {
        const testing::StoppedServer stopped(server.pid());
        std::uint32_t colour = 0x408020;
        const auto change_a_row = [&] {
            std::fill_n(harness.framebuffer.pixels.begin(), harness.framebuffer.width, ++colour);
            harness.platform.present(harness.framebuffer);
        };
        change_a_row();  // through shared memory: its completion never comes
        for (int slow_put = 0; slow_put < 8; ++slow_put) {
            change_a_row();  // waits for that put in vain, then goes through the connection
            int seconds = 0;
            for (; harness.platform.presentation() == Presentation::socket && seconds <= 120; ++seconds) {
                fake_now += 1'000'000'000;
            }
            pauses.push_back(seconds);
        }
    }
    std::vector<int> doubling = {pauses.front()};
    while (doubling.size() < pauses.size()) doubling.push_back(std::min(doubling.back() * 2, 60));
    EXPECT_EQ(pauses, doubling);
    EXPECT_EQ(pauses.back(), 60);
}

// The server stops as a shared-memory segment is attached (for the first frame, or for a frame of
// another size, after the segment before was detached): no frame waits for its answer for longer
// than a frame may.
TEST(X11Window, NoAttachOrDetachWaitsForAStoppedServer) {
    const XvfbServer server;
    for (const auto& [name, resized] : {std::pair{"the first frame", false}, std::pair{"a new size", true}}) {
        WindowHarness harness;
        if (resized) {
            show_first_frame(harness);
            harness.framebuffer.resize(harness.framebuffer.width - 16, harness.framebuffer.height);
        }
        std::chrono::steady_clock::duration took{};
        {
            const testing::StoppedServer stopped(server.pid(), 10s);
            const auto before = std::chrono::steady_clock::now();
            fill_frame(harness, 0x408020);
            took = std::chrono::steady_clock::now() - before;
        }
        EXPECT_LT(took, 3s) << name << " took " << std::chrono::duration<double>(took).count() << " s";
    }
}

// The server stops answering right after the window's end found it answering: neither the detach
// of the shared-memory segment nor the closing of the connection waits for a reply, which Xlib's
// own close (and a sync after the detach) would, for as long as the server stays stopped.
TEST(X11Window, TheWindowsEndWaitsForNoReply) {
    const XvfbServer server;
    testing::XProxy stopping_link(server.display());
    setenv("DISPLAY", stopping_link.display().c_str(), 1);
    auto harness = std::make_unique<WindowHarness>();
    show_first_frame(*harness);
    ASSERT_GT(harness->platform.shared_memory_bytes(), 0u) << "a segment is attached";
    stopping_link.hold_requests_from(X_GetInputFocus, 10s);  // what a sync sends to wait for its reply
    const auto before = std::chrono::steady_clock::now();
    harness.reset();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took.count(), 3) << "the end took " << took.count() << " s";
}

// The server ends under the window (a logout, a crashed server, an ssh -X link gone): the loop
// is asked to end and every later call leaves the display alone, where Xlib's own handling ended
// the whole process.
TEST(X11Window, ALostServerEndsTheLoopAndLeavesTheDisplayAlone) {
    std::signal(SIGPIPE, SIG_IGN);  // as the program does: writing to a connection that is gone
    std::optional<XvfbServer> server(std::in_place);
    WindowHarness harness;
    harness.frame();
    harness.platform.set_clipboard_text("copied");
    kill(server->pid(), SIGKILL);
    for (int i = 0; i < 100 && !harness.platform.should_quit(); ++i) {
        harness.platform.wait_for_events(0.05);
        harness.frame();
    }
    EXPECT_TRUE(harness.platform.should_quit());
    EXPECT_TRUE(harness.platform.display_lost());
    const auto before = std::chrono::steady_clock::now();
    harness.frame();
    harness.platform.set_clipboard_text("another");
    harness.platform.clear_clipboard();
    harness.platform.wait_for_events(-1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    server.reset();
}

// Only what changed since the last presented frame reaches the server: nothing for a frame
// like the last, the rows that differ for a small change, the whole frame again for an Expose.
TEST(X11Window, PresentsOnlyTheRowsThatChanged) {
    const std::vector<std::pair<std::vector<std::string>, const char*>> servers = {
        {{}, "with MIT-SHM"},
        {{"-extension", "MIT-SHM"}, "without MIT-SHM"},
    };
    for (const auto& [arguments, name] : servers) {
        const XvfbServer server(96, arguments);
        WindowHarness harness;
        InputScene scene;
        for (int i = 0; i < 3; ++i) harness.frame([&] { scene.draw(); });
        const std::uint64_t row_bytes = static_cast<std::uint64_t>(harness.framebuffer.width) * 4;
        const std::uint64_t frame_bytes = row_bytes * static_cast<std::uint64_t>(harness.framebuffer.height);

        std::uint64_t before = harness.platform.presented_bytes();
        harness.frame([&] { scene.draw(); });
        EXPECT_EQ(harness.platform.presented_bytes() - before, 0u) << name << ": the same frame again";

        before = harness.platform.presented_bytes();
        std::strcpy(scene.field.data(), "Changed");
        harness.frame([&] { scene.draw(); });
        const std::uint64_t changed = harness.platform.presented_bytes() - before;
        EXPECT_GT(changed, 0u) << name;
        EXPECT_LT(changed, frame_bytes / 10) << name << ": only the field's rows";
        EXPECT_EQ(changed % row_bytes, 0u) << name << ": whole rows";
        harness.platform.wait_for_events(0.1);  // the server has taken the frame
        expect_window_shows_frame(harness, name);

        // Another client clears the window, and the server asks for it to be drawn again.
        Display* other_client = XOpenDisplay(nullptr);
        XClearArea(other_client, harness.platform.window_id(), 0, 0, 0, 0, True);
        XSync(other_client, False);
        XCloseDisplay(other_client);
        before = harness.platform.presented_bytes();
        for (int i = 0; i < 100 && harness.platform.presented_bytes() == before; ++i) {
            harness.platform.wait_for_events(0.05);
            harness.frame([&] { scene.draw(); });
        }
        EXPECT_EQ(harness.platform.presented_bytes() - before, frame_bytes) << name << ": the whole frame on Expose";
        expect_window_shows_frame(harness, name);
    }
}

}  // namespace
}  // namespace tamrelsafe
