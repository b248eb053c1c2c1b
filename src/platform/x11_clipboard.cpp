#include "platform/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sodium.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "monotonic_clock.hpp"
#include "platform/xlib_internals.hpp"

namespace tamrelsafe {
namespace {

// The longest UTF-8 text that can hold kMaxPasteUnits UTF-16 units (3 bytes per unit).
constexpr std::size_t kMaxPasteBytes = kMaxPasteUnits * 3;
constexpr std::string_view kPasswordHintValue = "secret";

std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    for (unsigned char byte : utf8) {
        if ((byte & 0xC0) != 0x80) ++units;  // a lead byte starts a code point
        if (byte >= 0xF0) ++units;           // beyond U+FFFF: a surrogate pair
    }
    return units;
}

// libxcb's input buffer (XCB_QUEUE_BUFFER_SIZE): every packet from the server is received into
// it and moved out, and the bytes stay behind until later input overwrites them.
constexpr std::size_t kInputBufferBytes = 16384;

// A property's value in the reply that libxcb handed over: the whole reply is wiped before it
// is freed. (Xlib's XGetWindowProperty copies the value out of a reply it frees unwiped.)
struct PropertyData {
    xcb_get_property_reply_t* reply = nullptr;
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    PropertyData() = default;
    PropertyData(const PropertyData&) = delete;
    PropertyData& operator=(const PropertyData&) = delete;
    ~PropertyData() {
        if (reply != nullptr) {
            sodium_memzero(reply, sizeof(*reply) + std::size_t{reply->length} * 4);
            std::free(reply);
        }
    }
};

unsigned int request_property(Display* display, Window window, Atom property, std::size_t max_bytes, bool remove) {
    return xcb_get_property(XGetXCBConnection(display), remove ? 1 : 0, static_cast<xcb_window_t>(window),
                            static_cast<xcb_atom_t>(property), XCB_GET_PROPERTY_TYPE_ANY, 0,
                            static_cast<std::uint32_t>(max_bytes / 4 + 1))
        .sequence;
}

}  // namespace

struct X11Clipboard::PropertyRead {
    Atom type = None;
    int format = 0;
    unsigned long bytes_after = 0;
    PropertyData data;
};

X11Clipboard::X11Clipboard(Display* display, Window window, MonotonicClock clock, WaitForServer wait)
    : display_(display), window_(window), clock_(clock), wait_(std::move(wait)) {
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    utf8_string_ = XInternAtom(display_, "UTF8_STRING", False);
    text_plain_utf8_ = XInternAtom(display_, "text/plain;charset=utf-8", False);
    // Clipboard managers that honour it keep the text out of their history.
    password_hint_ = XInternAtom(display_, "x-kde-passwordManagerHint", False);
    incr_ = XInternAtom(display_, "INCR", False);
    paste_property_ = XInternAtom(display_, "TAMRELSAFE_PASTE", False);
    rinse_property_ = XInternAtom(display_, "TAMRELSAFE_RINSE", False);
    const std::string zeros(kInputBufferBytes, '\0');
    XChangeProperty(display_, window_, rinse_property_, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(zeros.data()), static_cast<int>(zeros.size()));
}

X11Clipboard::~X11Clipboard() {
    clear();
    wipe_paste_copy();
}

void X11Clipboard::copy(std::string_view text) {
    SecretString next;
    try {
        next.assign(text);
    } catch (const std::bad_alloc&) {
        return;
    }
    // At the server's current time the request cannot fail: from the server's taking it on, the
    // window owns the selection until another client takes it, which SelectionClear tells.
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    copy_request_ = NextRequest(display_) - 1;
    flush();
    served_ = std::move(next);
    owned_ = true;
    deadline_ = clock_() + kClipboardClearDelayNs;
}

void X11Clipboard::clear() {
    // Only while the window still owns the selection: another program's copy may have taken it a
    // moment ago, and its notice not be read yet.
    if (owned_ && selection_owner() == window_) {
        XSetSelectionOwner(display_, clipboard_, None, CurrentTime);
        flush();
    }
    served_.clear();
    owned_ = false;
}

void X11Clipboard::forget() {
    served_.clear();
    owned_ = false;
    wipe_paste_copy();
}

void X11Clipboard::clear_if_due() {
    if (owned_ && clock_() >= deadline_) clear();
}

std::optional<std::int64_t> X11Clipboard::deadline() const {
    if (!owned_) return std::nullopt;
    return deadline_;
}

bool X11Clipboard::handle_event(const XEvent& event) {
    if (event.type == SelectionRequest && event.xselectionrequest.owner == window_) {
        serve(event.xselectionrequest);
        return true;
    }
    if (event.type == SelectionClear && event.xselectionclear.window == window_ &&
        event.xselectionclear.selection == clipboard_) {
        // Another program took the clipboard. A notice the server sent before it took a copy made
        // since (it names an earlier request as the last one taken) speaks of an earlier copy.
        if (event.xselectionclear.serial >= copy_request_) {
            served_.clear();
            owned_ = false;
        }
        return true;
    }
    return false;
}

void X11Clipboard::serve(const XSelectionRequestEvent& request) {
    // The text is sent at once or not at all: queued, it could stay in Xlib's buffer unwiped.
    if (!can_send()) return;  // the requestor's own wait ends it
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Requestors from before ICCCM 2 name no property: the target stands in for it.
    const Atom property = request.property != None ? request.property : request.target;
    const long max_bytes = std::max(XExtendedMaxRequestSize(display_), XMaxRequestSize(display_)) * 4 - 1024;
    std::size_t text_sent_up_to = 0;  // the end of the text in Xlib's output buffer

    if (owned_ && request.selection == clipboard_) {
        if (request.target == targets_) {
            // Never SAVE_TARGETS: a clipboard manager must not keep the text after exit.
            const Atom targets[] = {targets_, utf8_string_, text_plain_utf8_, password_hint_};
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(targets), std::size(targets));
            reply.property = property;
        } else if (request.target == password_hint_) {
            XChangeProperty(display_, request.requestor, property, password_hint_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(kPasswordHintValue.data()),
                            static_cast<int>(kPasswordHintValue.size()));
            reply.property = property;
        } else if ((request.target == utf8_string_ || request.target == text_plain_utf8_) &&
                   static_cast<long>(served_.size()) <= max_bytes) {
            const std::string_view text = served_.view();
            XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
            text_sent_up_to = queued_request_bytes(display_);
            reply.property = property;
        }
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
    wipe_sent_requests(display_, text_sent_up_to);
}

bool X11Clipboard::can_send() {
    return wait_(POLLOUT, kServerWaitNs, [this] { return connection_has_room(display_); });
}

bool X11Clipboard::flush() {
    if (!can_send()) return false;
    XFlush(display_);
    return true;
}

bool X11Clipboard::wait_for_event(XEvent& event, Bool (*predicate)(Display*, XEvent*, XPointer),
                                  std::int64_t deadline) {
    return wait_(POLLIN, deadline - monotonic_now_ns(),
                 [&] { return XCheckIfEvent(display_, &event, predicate, reinterpret_cast<XPointer>(this)) == True; });
}

void* X11Clipboard::await_reply(unsigned int sequence) {
    xcb_connection_t* connection = XGetXCBConnection(display_);
    xcb_flush(connection);
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (!wait_(POLLIN, kServerWaitNs, [&] { return xcb_poll_for_reply(connection, sequence, &reply, &error) != 0; })) {
        xcb_discard_reply(connection, sequence);
        return nullptr;
    }
    std::free(error);
    return reply;
}

std::optional<Window> X11Clipboard::selection_owner() {
    if (!can_send()) return std::nullopt;
    const unsigned int sequence =
        xcb_get_selection_owner(XGetXCBConnection(display_), static_cast<xcb_atom_t>(clipboard_)).sequence;
    auto* reply = static_cast<xcb_get_selection_owner_reply_t*>(await_reply(sequence));
    if (reply == nullptr) return std::nullopt;
    const Window owner = reply->owner;
    std::free(reply);
    return owner;
}

void X11Clipboard::take_property_reply(unsigned int sequence, PropertyRead& read) {
    read.data.reply = static_cast<xcb_get_property_reply_t*>(await_reply(sequence));
    if (read.data.reply == nullptr) {
        read.type = None;
        return;
    }
    read.type = read.data.reply->type;
    read.format = read.data.reply->format;
    read.bytes_after = read.data.reply->bytes_after;
    read.data.bytes = static_cast<const unsigned char*>(xcb_get_property_value(read.data.reply));
    read.data.size = static_cast<std::size_t>(xcb_get_property_value_length(read.data.reply));
}

// Reads a property of the window, at most `max_bytes` of it, deleting it when asked.
void X11Clipboard::read_property(Atom property, std::size_t max_bytes, bool remove, PropertyRead& read) {
    if (!can_send()) {
        read.type = None;
        return;
    }
    take_property_reply(request_property(display_, window_, property, max_bytes, remove), read);
}

const char* X11Clipboard::paste() {
    wipe_paste_copy();
    const std::optional<Window> owner = selection_owner();
    if (owner.value_or(None) == None) return nullptr;
    if (owner == window_) {
        if (owned_ && utf16_units(served_.view()) <= kMaxPasteUnits) paste_copy_ = served_;
        return paste_copy_.c_str();
    }

    XDeleteProperty(display_, window_, paste_property_);
    XConvertSelection(display_, clipboard_, utf8_string_, paste_property_, window_, CurrentTime);
    if (!flush()) return nullptr;
    const std::int64_t deadline = monotonic_now_ns() + kPasteDeadlineNs;
    XEvent event;
    const auto is_answer = [](Display*, XEvent* candidate, XPointer self) -> Bool {
        const auto* clipboard = reinterpret_cast<const X11Clipboard*>(self);
        return candidate->type == SelectionNotify && candidate->xselection.requestor == clipboard->window_ &&
               candidate->xselection.selection == clipboard->clipboard_;
    };
    if (!wait_for_event(event, is_answer, deadline)) return nullptr;
    if (event.xselection.property == None) return nullptr;

    PropertyRead read;
    read_property(paste_property_, kMaxPasteBytes, true, read);
    if (read.type == incr_) {
        read_incremental(deadline);
    } else if (read.format == 8 && read.bytes_after == 0 && read.data.size > 0) {
        const std::string_view text(reinterpret_cast<const char*>(read.data.bytes),
                                    strnlen(reinterpret_cast<const char*>(read.data.bytes), read.data.size));
        if (utf16_units(text) <= kMaxPasteUnits) paste_copy_.assign(text);
    }
    rinse_input_buffer();
    return paste_copy_.c_str();
}

void X11Clipboard::rinse_input_buffer() {
    // libxcb receives what the socket holds into the buffer and reads the rest of a long reply
    // straight into the reply's own memory. A reply of zeros that had only partly arrived would
    // overwrite only that part, so the whole reply is waited for before it is read.
    if (!can_send()) return;
    const unsigned int sequence = request_property(display_, window_, rinse_property_, kInputBufferBytes, false);
    xcb_flush(XGetXCBConnection(display_));
    const auto arrived_whole = [fd = ConnectionNumber(display_)] {
        int ready = 0;
        return ioctl(fd, FIONREAD, &ready) != 0 ||
               static_cast<std::size_t>(ready) >= kInputBufferBytes + sizeof(xcb_get_property_reply_t);
    };
    (void)wait_(POLLIN, kServerWaitNs, arrived_whole);
    PropertyRead zeros;
    take_property_reply(sequence, zeros);
}

// A large text comes in chunks: each is announced by a new value of the property, and an
// empty chunk ends the transfer.
void X11Clipboard::read_incremental(std::int64_t deadline) {
    const auto is_new_chunk = [](Display*, XEvent* candidate, XPointer self) -> Bool {
        const auto* clipboard = reinterpret_cast<const X11Clipboard*>(self);
        return candidate->type == PropertyNotify && candidate->xproperty.window == clipboard->window_ &&
               candidate->xproperty.atom == clipboard->paste_property_ &&
               candidate->xproperty.state == PropertyNewValue;
    };
    std::size_t length = 0;
    XEvent event;
    while (wait_for_event(event, is_new_chunk, deadline)) {
        PropertyRead chunk;
        read_property(paste_property_, kMaxPasteBytes, true, chunk);
        if (chunk.type == None) continue;  // an announcement already taken with an earlier chunk
        if (chunk.data.size == 0) {
            if (utf16_units(paste_copy_.view()) > kMaxPasteUnits) paste_copy_.clear();
            return;
        }
        if (chunk.format != 8 || length + chunk.data.size > kMaxPasteBytes) break;
        paste_copy_.reserve(length + chunk.data.size + 1);
        std::memcpy(paste_copy_.data() + length, chunk.data.bytes, chunk.data.size);
        length += chunk.data.size;
        deadline = monotonic_now_ns() + kPasteDeadlineNs;
    }
    paste_copy_.clear();  // too long, not text, or the owner stopped answering
}

void X11Clipboard::wipe_paste_copy() { paste_copy_.clear(); }

}  // namespace tamrelsafe
