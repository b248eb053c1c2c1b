#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11_clipboard.hpp"
#include "window_harness.hpp"
#include "x_test_server.hpp"

namespace tamrelsafe {
namespace {

using namespace std::chrono_literals;
using testing::Finished;
using testing::WindowHarness;
using testing::XvfbServer;

std::atomic<std::int64_t> fake_now{1'000'000'000'000};
std::int64_t fake_clock() { return fake_now.load(); }

class X11Clipboard : public ::testing::Test {
protected:
    // One server for the suite: each test's window is new, and its first copy takes the
    // clipboard from whatever an earlier test left there.
    static void SetUpTestSuite() { server = new XvfbServer; }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    // Another X client reads the clipboard while the window keeps serving it.
    Finished read_clipboard(const std::string& target = "UTF8_STRING") {
        return testing::finish(testing::spawn_program({"xclip", "-selection", "clipboard", "-t", target, "-o"}), 10s,
                               [this] { harness.frame(); });
    }
    // Another program takes the clipboard (xclip stays in the background serving it).
    void other_program_copies(const std::string& text) {
        const Finished copied =
            testing::run_program({"sh", "-c", "printf '%s' '" + text + "' | xclip -selection clipboard -i"});
        ASSERT_EQ(copied.exit_code, 0);
        Display* display = XOpenDisplay(nullptr);
        const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
        for (int i = 0; i < 500 && XGetSelectionOwner(display, clipboard) == harness.platform.window_id(); ++i) {
            std::this_thread::sleep_for(2ms);
        }
        XCloseDisplay(display);
    }
    void frames(int count = 5) {
        for (int i = 0; i < count; ++i) harness.frame();
    }
    std::string paste() {
        const ImGuiIO& io = ImGui::GetIO();
        const char* text = io.GetClipboardTextFn(io.ClipboardUserData);
        return text != nullptr ? text : "(none)";
    }

    static inline XvfbServer* server = nullptr;
    WindowHarness harness{fake_clock};
};

TEST_F(X11Clipboard, CopyIsServedAsSecretAndClearedAfterThirtySeconds) {
    harness.platform.set_clipboard_text("s3cret p\xc3\xa4ssword");
    EXPECT_EQ(read_clipboard().output, "s3cret p\xc3\xa4ssword");
    EXPECT_EQ(read_clipboard("text/plain;charset=utf-8").output, "s3cret p\xc3\xa4ssword");
    const Finished targets = read_clipboard("TARGETS");
    EXPECT_NE(targets.output.find("x-kde-passwordManagerHint"), std::string::npos) << targets.output;
    EXPECT_EQ(targets.output.find("SAVE_TARGETS"), std::string::npos) << targets.output;
    EXPECT_EQ(read_clipboard("x-kde-passwordManagerHint").output, "secret");

    // The idle wait ends for the deadline by itself.
    fake_now += kClipboardClearDelayNs - 100'000'000;
    const auto before_wait = std::chrono::steady_clock::now();
    harness.platform.wait_for_events(-1);
    EXPECT_LT(std::chrono::steady_clock::now() - before_wait, 2s);
    frames();
    EXPECT_EQ(read_clipboard().output, "s3cret p\xc3\xa4ssword") << "still there before the deadline";

    fake_now += 100'000'000;
    frames(1);
    const Finished after = read_clipboard();
    EXPECT_NE(after.exit_code, 0);
    EXPECT_EQ(after.output, "");
}

TEST_F(X11Clipboard, LockClearsAndAnEmptyTextIsACopyToo) {
    harness.platform.set_clipboard_text("");
    const Finished empty = read_clipboard();
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.output, "");
    harness.platform.set_clipboard_text("token");
    harness.platform.clear_clipboard();
    EXPECT_NE(read_clipboard().exit_code, 0);
}

TEST_F(X11Clipboard, SecondCopyReplacesTheFirstAndRestartsTheClearing) {
    harness.platform.set_clipboard_text("first");
    fake_now += 20'000'000'000;
    harness.platform.set_clipboard_text("second");
    fake_now += 20'000'000'000;  // past the first copy's deadline
    frames();
    EXPECT_EQ(read_clipboard().output, "second");
    fake_now += 10'000'000'000;
    frames();
    EXPECT_NE(read_clipboard().exit_code, 0);
}

TEST_F(X11Clipboard, AnotherProgramsTextIsLeftAlone) {
    harness.platform.set_clipboard_text("mine");
    other_program_copies("theirs");
    frames();
    fake_now += kClipboardClearDelayNs;
    frames();
    harness.platform.clear_clipboard();
    EXPECT_EQ(read_clipboard().output, "theirs");
}

// The notice that another program took the clipboard arrives after this program copied again:
// the new copy keeps its clearing.
TEST_F(X11Clipboard, LateNoticeOfAnEarlierLossKeepsTheNewCopyTracked) {
    harness.platform.set_clipboard_text("first");
    other_program_copies("theirs");
    harness.platform.set_clipboard_text("second");
    frames();
    EXPECT_EQ(read_clipboard().output, "second");
    fake_now += kClipboardClearDelayNs;
    frames();
    EXPECT_NE(read_clipboard().exit_code, 0) << "the second copy was cleared on time";
}

// A copy that fails (here: no guarded memory for the text) keeps the earlier copy and its
// clearing; the earlier text must not stay on the clipboard for good.
TEST_F(X11Clipboard, FailedCopyKeepsTheEarlierCopyAndItsClearing) {
    std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
    int mode = -1;
    overcommit >> mode;
    if (mode == 1) GTEST_SKIP() << "the kernel grants any allocation: a copy cannot be made to fail";
    // Readable zero pages that cost nothing, larger than memory and swap together.
    const std::size_t huge =
        static_cast<std::size_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) * 4;
    void* zeros = mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);

    harness.platform.set_clipboard_text("earlier");
    fake_now += kClipboardClearDelayNs / 2;
    harness.platform.set_clipboard_text(std::string_view(static_cast<const char*>(zeros), huge));
    munmap(zeros, huge);
    EXPECT_EQ(read_clipboard().output, "earlier");
    fake_now += kClipboardClearDelayNs / 2;
    frames();
    EXPECT_NE(read_clipboard().exit_code, 0) << "the earlier copy is still cleared at its own deadline";
}

// A stopped server (a frozen ssh -X link, a suspended remote desktop) answers nothing: no copy,
// clearing or paste waits for it for longer than a frame may, and a text whose clearing came
// while the server was stopped is not served when it goes on again.
TEST_F(X11Clipboard, NothingWaitsForAStoppedServer) {
    struct Case {
        const char* name;
        std::function<void()> call;
        bool copied_text_served_after;
    };
    const std::vector<Case> cases = {
        {"a copy", [this] { harness.platform.set_clipboard_text("later"); }, true},
        {"the clearing when due",
         [this] {
             fake_now += kClipboardClearDelayNs;
             frames(1);
         },
         false},
        {"the clearing of a lock", [this] { harness.platform.clear_clipboard(); }, false},
        {"a paste", [this] { EXPECT_EQ(paste(), "(none)"); }, true},
    };
    for (const Case& c : cases) {
        harness.platform.set_clipboard_text("copied");
        frames();
        std::chrono::steady_clock::duration took{};
        {
            const testing::StoppedServer stopped(server->pid(), 10s);
            const auto before = std::chrono::steady_clock::now();
            c.call();
            took = std::chrono::steady_clock::now() - before;
        }
        EXPECT_LT(took, 3s) << c.name << " took " << std::chrono::duration<double>(took).count() << " s";
        const Finished read = read_clipboard();
        EXPECT_EQ(read.exit_code == 0 && !read.output.empty(), c.copied_text_served_after)
            << c.name << ": " << read.output;
    }
}

// Without shared memory frames go through the connection, and a server that stops reading
// leaves it with no room: libxcb waits for room before it sends anything. No copy, clearing or
// paste waits for that room for good, and what was cleared meanwhile is not served once the
// server reads again; a copy goes out then.
TEST(X11ClipboardWithoutSharedMemory, AConnectionFullOfFramesHoldsUpNoClipboardWork) {
    const XvfbServer frames_through_the_connection(96, {"-extension", "MIT-SHM"});
    WindowHarness harness{fake_clock};
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* served_after;
    };
    const std::vector<Case> cases = {
        {"the clearing when due",
         [&] {
             fake_now += kClipboardClearDelayNs;
             (void)harness.platform.pump_messages();
         },
         ""},
        {"the clearing of a lock", [&] { harness.platform.clear_clipboard(); }, ""},
        {"a copy", [&] { harness.platform.set_clipboard_text("later"); }, "later"},
        {"a paste",
         [&] {
             const ImGuiIO& io = ImGui::GetIO();
             (void)io.GetClipboardTextFn(io.ClipboardUserData);
         },
         "copied"},
    };
    std::uint32_t colour = 0x204060;
    for (const Case& c : cases) {
        harness.platform.set_clipboard_text("copied");
        for (int i = 0; i < 5; ++i) harness.frame();
        std::chrono::steady_clock::duration took{};
        {
            const testing::StoppedServer stopped(frames_through_the_connection.pid(), 10s);
            // Whole frames of other colours until the connection takes no more.
            for (int i = 0; i < 4; ++i) {
                std::fill(harness.framebuffer.pixels.begin(), harness.framebuffer.pixels.end(), colour += 0x010101);
                harness.platform.present(harness.framebuffer);
            }
            const auto before = std::chrono::steady_clock::now();
            c.call();
            took = std::chrono::steady_clock::now() - before;
        }
        EXPECT_LT(took, 3s) << c.name << " took " << std::chrono::duration<double>(took).count() << " s";
        harness.platform.wait_for_events(1);
        const Finished read = testing::finish(testing::spawn_program({"xclip", "-selection", "clipboard", "-o"}), 10s,
                                              [&] { harness.frame(); });
        EXPECT_EQ(read.output, c.served_after) << c.name;
    }
}

// The server stops just as a paste reads the text that the clipboard's owner put on the window's
// property: the read waits for the server's reply no longer than its bound, and the paste gives
// nothing.
TEST_F(X11Clipboard, APropertyReadWaitsNoLongerThanItsBound) {
    other_program_copies("theirs");
    Display* display = XOpenDisplay(nullptr);
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    Display* observer = XOpenDisplay(nullptr);
    const Atom pasted = XInternAtom(observer, "TAMRELSAFE_PASTE", False);
    const auto text_waits_on_the_property = [&] {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        XGetWindowProperty(observer, window, pasted, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                           &value);
        if (value != nullptr) XFree(value);
        return type != None;
    };
    const Atom clipboard_selection = XInternAtom(observer, "CLIPBOARD", False);
    for (int i = 0; i < 500 && XGetSelectionOwner(observer, clipboard_selection) == None; ++i) {
        std::this_thread::sleep_for(2ms);  // until xclip serves
    }
    std::optional<testing::StoppedServer> stopped;
    // The clipboard's waits, as the window makes them: until answered, at most the limit. The
    // server stops at the wait for room to ask for the property, once the owner put the text there.
    const WaitForServer wait = [&](short events, std::int64_t limit_ns, const std::function<bool()>& answered) {
        if (!stopped && (events & POLLOUT) != 0 && text_waits_on_the_property()) {
            stopped.emplace(server->pid(), 10s);
        }
        const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit_ns);
        while (!answered()) {
            const auto remaining =
                std::chrono::ceil<std::chrono::milliseconds>(give_up_at - std::chrono::steady_clock::now());
            if (remaining.count() <= 0) return false;
            pollfd connection{ConnectionNumber(display), events, 0};
            poll(&connection, 1, static_cast<int>(remaining.count()));
        }
        return true;
    };
    std::chrono::steady_clock::duration took{};
    {
        tamrelsafe::X11Clipboard clipboard(display, window, fake_clock, wait);
        const auto before = std::chrono::steady_clock::now();
        const char* text = clipboard.paste();
        took = std::chrono::steady_clock::now() - before;
        EXPECT_TRUE(stopped.has_value()) << "the owner put the text on the property";
        EXPECT_STREQ(text != nullptr ? text : "", "");
        stopped.reset();
    }
    EXPECT_LT(took, 4s) << "the paste took " << std::chrono::duration<double>(took).count() << " s";
    XCloseDisplay(observer);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    harness.platform.set_clipboard_text("");  // the next test finds the clipboard empty, after this window
}

TEST_F(X11Clipboard, PasteReadsUpToTheUnitLimitThroughIncrementalTransfers) {
    frames(1);
    EXPECT_EQ(paste(), "(none)") << "an empty clipboard pastes nothing";

    const std::string emoji = "\xf0\x9f\x98\x80";  // two UTF-16 units
    std::string pairs;
    for (std::size_t i = 0; i < kMaxPasteUnits / 2; ++i) pairs += emoji;
    struct Case {
        const char* name;
        std::string text;
        std::size_t pasted_bytes;
    };
    const std::vector<Case> cases = {
        {"small", "pasted text", 11},
        {"exactly the limit", std::string(kMaxPasteUnits, 'a'), kMaxPasteUnits},
        {"one unit more", std::string(kMaxPasteUnits + 1, 'a'), 0},
        {"surrogate pairs up to the limit", pairs, pairs.size()},
        {"one pair too many", pairs + emoji, 0},
    };
    const std::string file = std::string(TAMREL_BINARY_DIR) + "/clipboard_paste_" + std::to_string(getpid());
    for (const Case& c : cases) {
        std::ofstream(file, std::ios::binary) << c.text;
        ASSERT_EQ(testing::run_program({"xclip", "-selection", "clipboard", "-i", file}).exit_code, 0);
        std::string pasted;
        for (int i = 0; i < 100 && pasted.size() != c.pasted_bytes; ++i) {  // until xclip serves
            std::this_thread::sleep_for(5ms);
            pasted = paste();
        }
        EXPECT_EQ(pasted.size(), c.pasted_bytes) << c.name;
        EXPECT_EQ(pasted, c.text.substr(0, c.pasted_bytes)) << c.name;
    }
    std::remove(file.c_str());
}

}  // namespace
}  // namespace tamrelsafe
