/*
 * Reads another X client's clipboard text over an xcb connection of its own, within a time limit.
 * XSelectionReader::read_text sets one deadline and passes it to each convert call: first for the
 * list of offered forms, then for the password hint if it is listed, then for text forms until one
 * is delivered. convert sends the request, waits in wait_for for the owner's notice and fetches
 * the value with take_property, piece by piece when it is large. These conversions share one
 * window and one property, so they must run one after another.
 */
#include "sync/x_selection.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <QByteArray>
#include <QList>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "sync/clipboard_monitor.h"

namespace tandrel {

using Clock = std::chrono::steady_clock;

namespace {

// xcb allocates replies and events with malloc, so they have to be released with free, not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using XcbReply = std::unique_ptr<T, FreeDeleter>;

// What a converted selection came back as.
struct Converted {
    bool answered = false; // false: timed out or the connection broke
    bool refused = false;  // the owner has no such target
    xcb_atom_t type = XCB_NONE;
    QByteArray bytes;
};

} // namespace

// Owns the connection, the window that receives the answers and the atoms looked up at set-up. The
// destructor also cleans up when instance() gives up halfway.
struct XSelectionReader::Connection {
    xcb_connection_t* c = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t clipboard = XCB_NONE;
    xcb_atom_t property = XCB_NONE;
    xcb_atom_t targets = XCB_NONE;
    xcb_atom_t incr = XCB_NONE;
    xcb_atom_t utf8_string = XCB_NONE;
    xcb_atom_t text_plain_utf8 = XCB_NONE;
    xcb_atom_t text_plain = XCB_NONE;
    xcb_atom_t hint = XCB_NONE;

    ~Connection() {
        if (c)
            xcb_disconnect(c);
    }

    // The 0 lets the server create a name it does not know yet, so XCB_NONE here means that the
    // request itself failed.
    xcb_atom_t intern(const char* name) {
        XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

    // The next event for our window that `wanted` accepts, waiting at most until `deadline`.
    // Events for earlier requests that gave up are dropped on the way.
    template <typename Wanted>
    XcbReply<xcb_generic_event_t> wait_for(Clock::time_point deadline, Wanted wanted) {
        for (;;) {
            // The queue is emptied before sleeping: an event xcb has already read from the socket
            // would not wake poll.
            while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
                XcbReply<xcb_generic_event_t> event(raw);
                if (wanted(event.get()))
                    return event;
            }
            if (xcb_connection_has_error(c))
                return nullptr;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // A negative timeout would make poll wait without limit. The cast truncates, so 0.9 ms
            // left already counts as 0 and ends the wait.
            if (left.count() <= 0)
                return nullptr;
            pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    // Reads and deletes our property; deleting it is also what asks an INCR sender for the
    // next piece.
    std::optional<std::pair<xcb_atom_t, QByteArray>> take_property() {
        // The 1 asks the server to delete the property after the read. The length is counted in
        // 32-bit units, so this limit covers the whole value in one request.
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
            nullptr));
        if (!reply)
            return std::nullopt;
        const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
        const int length = xcb_get_property_value_length(reply.get());
        return std::make_pair(reply->type, QByteArray(data, length));
    }

    Converted convert(xcb_atom_t target, Clock::time_point deadline) {
        Converted out;
        xcb_convert_selection(c, window, clipboard, target, property, XCB_CURRENT_TIME);
        xcb_flush(c);
        // The owner stores the value before it sends its notice, so the property event of that
        // first store is dropped during this wait and is not mistaken for a piece later.
        auto notify = wait_for(deadline, [&](xcb_generic_event_t* e) {
            // The top bit marks an event that a client sent, as an owner's notice is, and must be
            // masked off before comparing.
            if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY)
                return false;
            const auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
            return n->requestor == window && n->selection == clipboard && n->target == target;
        });
        if (!notify)
            return out;
        out.answered = true;
        // A notice without a property means that no conversion was made. That still counts as
        // answered, so the caller can try another form instead of reporting a timeout.
        if (reinterpret_cast<xcb_selection_notify_event_t*>(notify.get())->property == XCB_NONE) {
            out.refused = true;
            return out;
        }
        auto first = take_property();
        if (!first) {
            out.answered = false;
            return out;
        }
        out.type = first->first;
        // For INCR the value just read is only a size estimate, so it is discarded. take_property
        // has already deleted it, which tells the owner to start sending.
        if (out.type != incr) {
            out.bytes = std::move(first->second);
            return out;
        }
        // A large text comes in pieces, each announced by a new value of the property and the
        // end by an empty one.
        out.type = XCB_NONE;
        for (;;) {
            auto piece = wait_for(deadline, [&](xcb_generic_event_t* e) {
                if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
                    return false;
                const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
                // Our own deletions raise property events too, in the deleted state. Taking one
                // for a piece would read an absent property, whose empty value would look like the
                // end of the text.
                return p->window == window && p->atom == property &&
                       p->state == XCB_PROPERTY_NEW_VALUE;
            });
            auto value = piece ? take_property() : std::nullopt;
            // The deadline covers all the pieces together, so a slow transfer can fail midway;
            // answered = false then tells the caller not to use the bytes gathered so far.
            if (!value) {
                out.answered = false;
                return out;
            }
            if (value->second.isEmpty())
                return out;
            out.type = value->first;
            out.bytes += value->second;
        }
    }
};

XSelectionReader* XSelectionReader::instance() {
    // The static is initialised once, so a failed set-up is remembered as null and not tried again
    // while the program runs.
    static std::unique_ptr<XSelectionReader> reader = []() -> std::unique_ptr<XSelectionReader> {
        auto x = std::make_unique<Connection>();
        x->c = xcb_connect(nullptr, nullptr);
        if (!x->c || xcb_connection_has_error(x->c))
            return nullptr;
        const xcb_setup_t* setup = xcb_get_setup(x->c);
        xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
        if (!screen)
            return nullptr;
        x->window = xcb_generate_id(x->c);
        // The window is never mapped and only receives answers. Without this event mask the pieces
        // of an INCR transfer would go unnoticed.
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(x->c, XCB_COPY_FROM_PARENT, x->window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &mask);
        x->clipboard = x->intern("CLIPBOARD");
        x->property = x->intern("TANDREL_CLIPBOARD_READ");
        x->targets = x->intern("TARGETS");
        x->incr = x->intern("INCR");
        x->utf8_string = x->intern("UTF8_STRING");
        x->text_plain_utf8 = x->intern("text/plain;charset=utf-8");
        x->text_plain = x->intern("text/plain");
        x->hint = x->intern(PASSWORD_MANAGER_HINT_FORMAT.toLatin1().constData());
        if (xcb_connection_has_error(x->c) || x->clipboard == XCB_NONE)
            return nullptr;
        return std::unique_ptr<XSelectionReader>(new XSelectionReader(std::move(x)));
    }();
    return reader.get();
}

XSelectionReader::XSelectionReader(std::unique_ptr<Connection> connection)
    : x_(std::move(connection)) {}

// Defaulted here, where Connection is a complete type, as unique_ptr needs in order to delete it.
XSelectionReader::~XSelectionReader() = default;

// The X server answers this itself, so an unresponsive owner cannot hold it up. 0 stands both for
// no owner and for a failed request.
std::uint32_t XSelectionReader::owner() {
    XcbReply<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(
        x_->c, xcb_get_selection_owner(x_->c, x_->clipboard), nullptr));
    return reply ? reply->owner : 0;
}

XSelectionReader::Read XSelectionReader::read_text(std::chrono::milliseconds budget,
                                                   std::optional<std::uint32_t> known_owner) {
    // One deadline serves the whole read: if the list of forms takes 300 ms of a 400 ms budget,
    // 100 ms remain for the hint and the text together.
    const Clock::time_point deadline = Clock::now() + budget;
    Read out;
    if (xcb_connection_has_error(x_->c))
        return out;
    // A caller that has just asked for the owner passes it in, which saves a round trip. No owner
    // is a valid empty clipboard, hence Ok.
    if ((known_owner ? *known_owner : owner()) == 0) {
        out.status = Status::Ok;
        return out;
    }

    // Which forms the owner offers. An owner that cannot list them is asked for text directly.
    QList<xcb_atom_t> offered;
    const Converted targets = x_->convert(x_->targets, deadline);
    if (!targets.answered) {
        out.status = xcb_connection_has_error(x_->c) ? Status::Failed : Status::TimedOut;
        return out;
    }
    const bool listed = !targets.refused && targets.type == XCB_ATOM_ATOM;
    if (listed) {
        const auto* atoms = reinterpret_cast<const xcb_atom_t*>(targets.bytes.constData());
        // The division drops an incomplete atom at the end: 10 bytes give 2 atoms of 4 bytes.
        for (qsizetype i = 0; i < targets.bytes.size() / qsizetype(sizeof(xcb_atom_t)); ++i)
            offered.append(atoms[i]);
    }

    // The hint is settled before any text is requested, so a listed secret is not even
    // transferred. A refused hint has no bytes, and the read goes on.
    if (listed && offered.contains(x_->hint)) {
        const Converted hint = x_->convert(x_->hint, deadline);
        if (!hint.answered) {
            out.status = xcb_connection_has_error(x_->c) ? Status::Failed : Status::TimedOut;
            return out;
        }
        if (hint.bytes == PASSWORD_MANAGER_SECRET) {
            out.status = Status::Secret;
            return out;
        }
    }

    // The text forms in the order of preference; the Latin-1 ones only when nothing better is
    // offered.
    const struct {
        xcb_atom_t atom;
        bool utf8;
    } forms[] = {{x_->utf8_string, true},
                 {x_->text_plain_utf8, true},
                 {XCB_ATOM_STRING, false},
                 {x_->text_plain, false}};
    for (const auto& form : forms) {
        // Without a list, each form whose atom is known is tried in turn until the owner delivers
        // one.
        if (form.atom == XCB_NONE || (listed && !offered.contains(form.atom)))
            continue;
        Converted text = x_->convert(form.atom, deadline);
        // A timeout ends the read instead of moving on to the next form, since the shared deadline
        // has already been used up.
        if (!text.answered) {
            out.status = xcb_connection_has_error(x_->c) ? Status::Failed : Status::TimedOut;
            return out;
        }
        if (text.refused)
            continue;
        // Some owners end the text with the C string's NUL.
        if (text.bytes.endsWith('\0'))
            text.bytes.chop(1);
        out.text = form.utf8 ? QString::fromUtf8(text.bytes) : QString::fromLatin1(text.bytes);
        out.status = Status::Ok;
        return out;
    }
    out.status = Status::Ok; // no text form: an image, only rich text
    return out;
}

} // namespace tandrel
