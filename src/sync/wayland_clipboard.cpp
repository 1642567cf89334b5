/*
 * Reads and serves the clipboard text through Wayland's data-control protocols, on a connection of
 * its own. connect binds a seat and one of two managers, ext before wlr, and wraps them in a
 * DataControl session, whose thread dispatches the events after start. The caller's thread queues
 * requests and wakes that thread, which flushes them. Offers, selection, sources and the broken
 * flag are shared under mutex_. Each selection event raises generation_, which tells one clipboard
 * content from the next and shows set_text that the compositor has answered. Once a session is
 * broken, its reads and writes fail at once.
 */
#include "sync/wayland_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <wayland-client.h>

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ext-data-control-v1-client.h"
#include "sync/clipboard_monitor.h"
#include "sync/sync_log.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace tandrel {

using Clock = std::chrono::steady_clock;

namespace {

// The text formats read, best first. STRING is Latin-1 by its X origin; the others UTF-8.
const char* const READ_FORMATS[] = {"text/plain;charset=utf-8", "UTF8_STRING", "TEXT", "STRING"};
// The formats served: the same, and plain text/plain, which many Wayland programs ask for.
const char* const SERVED_FORMATS[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                      "TEXT", "STRING"};
// How long a program that asked for our text may take to drain it.
constexpr std::chrono::milliseconds SERVE_BUDGET(2000);

// The two protocols are one design under two names; these traits give the template below each
// one's generated functions.
struct Ext {
    using Manager = ext_data_control_manager_v1;
    using Device = ext_data_control_device_v1;
    using Source = ext_data_control_source_v1;
    using Offer = ext_data_control_offer_v1;
    using DeviceListener = ext_data_control_device_v1_listener;
    using SourceListener = ext_data_control_source_v1_listener;
    using OfferListener = ext_data_control_offer_v1_listener;
    static const wl_interface* manager_interface() {
        return &ext_data_control_manager_v1_interface;
    }
    // An advertised global has at least version 1, so connect binds this without comparing it with
    // ext_version.
    static constexpr std::uint32_t VERSION = 1;
    static Device* get_device(Manager* m, wl_seat* seat) {
        return ext_data_control_manager_v1_get_data_device(m, seat);
    }
    static Source* create_source(Manager* m) {
        return ext_data_control_manager_v1_create_data_source(m);
    }
    static void destroy(Manager* m) { ext_data_control_manager_v1_destroy(m); }
    static void destroy(Device* d) { ext_data_control_device_v1_destroy(d); }
    static void destroy(Source* s) { ext_data_control_source_v1_destroy(s); }
    static void destroy(Offer* o) { ext_data_control_offer_v1_destroy(o); }
    static void listen(Device* d, const DeviceListener* l, void* data) {
        ext_data_control_device_v1_add_listener(d, l, data);
    }
    static void listen(Source* s, const SourceListener* l, void* data) {
        ext_data_control_source_v1_add_listener(s, l, data);
    }
    static void listen(Offer* o, const OfferListener* l, void* data) {
        ext_data_control_offer_v1_add_listener(o, l, data);
    }
    static void offer(Source* s, const char* mime) { ext_data_control_source_v1_offer(s, mime); }
    static void set_selection(Device* d, Source* s) {
        ext_data_control_device_v1_set_selection(d, s);
    }
    static void receive(Offer* o, const char* mime, int fd) {
        ext_data_control_offer_v1_receive(o, mime, fd);
    }
};

struct Wlr {
    using Manager = zwlr_data_control_manager_v1;
    using Device = zwlr_data_control_device_v1;
    using Source = zwlr_data_control_source_v1;
    using Offer = zwlr_data_control_offer_v1;
    using DeviceListener = zwlr_data_control_device_v1_listener;
    using SourceListener = zwlr_data_control_source_v1_listener;
    using OfferListener = zwlr_data_control_offer_v1_listener;
    static const wl_interface* manager_interface() {
        return &zwlr_data_control_manager_v1_interface;
    }
    // Version 2 adds the primary selection, whose events then come too; version 1 compositors
    // are left to the other access paths, as the program was built against version 2's events.
    static constexpr std::uint32_t VERSION = 2;
    static Device* get_device(Manager* m, wl_seat* seat) {
        return zwlr_data_control_manager_v1_get_data_device(m, seat);
    }
    static Source* create_source(Manager* m) {
        return zwlr_data_control_manager_v1_create_data_source(m);
    }
    static void destroy(Manager* m) { zwlr_data_control_manager_v1_destroy(m); }
    static void destroy(Device* d) { zwlr_data_control_device_v1_destroy(d); }
    static void destroy(Source* s) { zwlr_data_control_source_v1_destroy(s); }
    static void destroy(Offer* o) { zwlr_data_control_offer_v1_destroy(o); }
    static void listen(Device* d, const DeviceListener* l, void* data) {
        zwlr_data_control_device_v1_add_listener(d, l, data);
    }
    static void listen(Source* s, const SourceListener* l, void* data) {
        zwlr_data_control_source_v1_add_listener(s, l, data);
    }
    static void listen(Offer* o, const OfferListener* l, void* data) {
        zwlr_data_control_offer_v1_add_listener(o, l, data);
    }
    static void offer(Source* s, const char* mime) { zwlr_data_control_source_v1_offer(s, mime); }
    static void set_selection(Device* d, Source* s) {
        zwlr_data_control_device_v1_set_selection(d, s);
    }
    static void receive(Offer* o, const char* mime, int fd) {
        zwlr_data_control_offer_v1_receive(o, mime, fd);
    }
};

// What the registry offered.
struct Globals {
    // Owned by connect until a DataControl takes it over and sets it to null here.
    wl_seat* seat = nullptr;
    // The names are the registry's numbers for the globals; connect takes 0 as "not offered".
    std::uint32_t ext_name = 0, ext_version = 0;
    std::uint32_t wlr_name = 0, wlr_version = 0;
    wl_registry* registry = nullptr;
};

// Runs during connect's roundtrip, once for each global. Only the first seat is bound; the
// managers are merely noted, because the choice between them needs the whole list.
void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
    auto* g = static_cast<Globals*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !g->seat) {
        g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, ext_data_control_manager_v1_interface.name) == 0) {
        g->ext_name = name;
        g->ext_version = version;
    } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
        g->wlr_name = name;
        g->wlr_version = version;
    }
}

// Does nothing but must exist: libwayland aborts when an event arrives for a null handler.
void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener REGISTRY_LISTENER = {&on_global, &on_global_remove};

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Reads a pipe to its end, or until the deadline; false when the deadline came first.
bool read_all(int fd, Clock::time_point deadline, QByteArray* out) {
    char buffer[16384];
    for (;;) {
        // Worked out anew on each pass, so that an owner sending a few bytes at a time cannot
        // stretch the wait past the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // 0 bytes means that the write end is closed everywhere, which is the end of the text; a
        // negative count is a real error. On false, out may hold part of the text.
        if (n <= 0)
            return n == 0;
        out->append(buffer, n);
    }
}

// Writes everything to a reader that may be slow or gone, within SERVE_BUDGET.
void write_all(int fd, const QByteArray& bytes) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const Clock::time_point deadline = Clock::now() + SERVE_BUDGET;
    qsizetype done = 0;
    while (done < bytes.size()) {
        // The pipe takes what fits: if it accepts 65536 of 100000 bytes, done becomes 65536 and
        // the next pass offers the other 34464. A full pipe gives EAGAIN, as the descriptor is
        // non-blocking.
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return; // the reader went away (EPIPE: SIGPIPE is blocked on this thread)
        // Looked at only when the pipe is full. Once the time is up the remaining bytes are not
        // sent, so that the event thread gets back to its loop.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

} // namespace

// One connection and its event thread; the protocol's types live in the template below.
struct WaylandClipboard::Session {
    explicit Session(wl_display* d) : display(d) {}
    virtual ~Session() = default;
    // Its own, not a session's: a session is made and may fail while the display is open.
    wl_display* const display;
    virtual bool start() = 0;
    virtual QString protocol() const = 0;
    virtual std::uint64_t owner() const = 0;
    virtual Read read_text(std::chrono::milliseconds budget,
                           std::optional<std::uint64_t> owner) = 0;
    virtual bool set_text(const QString& text, std::chrono::milliseconds budget) = 0;
};

namespace {

template <typename P> class DataControl final : public WaylandClipboard::Session {
public:
    DataControl(wl_display* display, Globals& g, std::uint32_t name, std::uint32_t version)
        : Session(display), display_(display), seat_(g.seat) {
        // The seat now belongs to this session, whose destructor releases it; left set, connect
        // would destroy it a second time.
        g.seat = nullptr;
        manager_ = static_cast<typename P::Manager*>(
            wl_registry_bind(g.registry, name, P::manager_interface(), version));
        device_ = P::get_device(manager_, seat_);
        // The listener must be in place before start's roundtrip dispatches the device's first
        // events, or they would be lost.
        P::listen(device_, &DEVICE_LISTENER, this);
    }

    // Takes the first selection in, then starts the event thread. False when the compositor
    // broke the connection meanwhile (a protocol error, say).
    bool start() override {
        // Runs the handlers on the calling thread while there is no event thread yet, so that a
        // read right after connect already sees the clipboard's content.
        if (wl_display_roundtrip(display_) < 0)
            return false;
        int wake[2];
        // Non-blocking at both ends: run reads until the pipe is empty, and wake must not stall
        // when it is full.
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        wake_read_ = Fd(wake[0]);
        wake_write_ = Fd(wake[1]);
        thread_ = std::thread([this] { run(); });
        return true;
    }

    ~DataControl() override {
        if (thread_.joinable()) {
            // Set before the wake-up byte, so that the thread sees it when poll returns; the other
            // way round it could go back to sleep and join would hang.
            stopping_ = true;
            wake();
            thread_.join();
        }
        // With the thread joined no handler can run, so the maps are read without mutex_. The
        // connection is still open here: connect and ~WaylandClipboard disconnect only after the
        // session is gone.
        for (auto& [offer, mimes] : offers_)
            P::destroy(offer);
        for (auto& [source, bytes] : sources_)
            P::destroy(source);
        P::destroy(device_);
        P::destroy(manager_);
        wl_seat_destroy(seat_);
        wl_display_flush(display_);
    }

    QString protocol() const override { return QString::fromLatin1(P::manager_interface()->name); }

    std::uint64_t owner() const override {
        std::lock_guard lock(mutex_);
        // A new selection gets a new number even when the same program copies again, so a poll
        // that leaves a hung owner alone tries again after the next copy. 0 stands for an empty
        // clipboard.
        return selection_ ? generation_ : 0;
    }

    WaylandClipboard::Read read_text(std::chrono::milliseconds budget,
                                     std::optional<std::uint64_t>) override {
        using Status = WaylandClipboard::Status;
        const Clock::time_point deadline = Clock::now() + budget;
        Fd hint, text;
        const char* format = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (broken_)
                return {Status::Failed, {}};
            // An empty clipboard, like one without a text format below, is Ok with an empty text
            // and no failure, so the monitor can report it as a change.
            if (!selection_)
                return {Status::Ok, {}};
            const std::vector<std::string>& offered = offers_[selection_];
            const auto has = [&](const char* mime) {
                return std::find(offered.begin(), offered.end(), mime) != offered.end();
            };
            // The table's order decides, not the offer's: STRING and UTF8_STRING offered together
            // read as UTF8_STRING, which can carry more than Latin-1.
            for (const char* candidate : READ_FORMATS)
                if (has(candidate)) {
                    format = candidate;
                    break;
                }
            if (!format)
                return {Status::Ok, {}};
            // Both asked for at once, so that one deadline covers the two answers.
            const QByteArray hint_format = PASSWORD_MANAGER_HINT_FORMAT.toLatin1();
            if (has(hint_format.constData()))
                hint = receive(hint_format.constData());
            text = receive(format);
            if (text.fd < 0)
                return {Status::Failed, {}};
        }
        // The requests sit in the connection's buffer until the event thread flushes them. mutex_
        // must be free by now: when the clipboard is this program's own text, on_send takes it on
        // the event thread to answer this very read.
        wake();
        // The hint is settled before the text is looked at; for a secret the text's pipe is closed
        // unread when this returns.
        if (hint.fd >= 0) {
            QByteArray value;
            if (!read_all(hint.fd, deadline, &value))
                return {Status::TimedOut, {}};
            if (value == PASSWORD_MANAGER_SECRET)
                return {Status::Secret, {}};
        }
        QByteArray bytes;
        // Only what the hint left of the budget remains: if it took 150 of 400 ms, the text has
        // 250 ms.
        if (!read_all(text.fd, deadline, &bytes))
            return {Status::TimedOut, {}};
        if (std::strcmp(format, "STRING") == 0)
            return {Status::Ok, QString::fromLatin1(bytes)};
        return {Status::Ok, QString::fromUtf8(bytes)};
    }

    // Puts a new source up as the selection and waits for the next selection event. That event may
    // announce another program's copy, so true means that the compositor answered, not that the
    // clipboard holds this text; set_clipboard_text reads it back to find out.
    bool set_text(const QString& text, std::chrono::milliseconds budget) override {
        std::unique_lock lock(mutex_);
        if (broken_)
            return false;
        typename P::Source* source = P::create_source(manager_);
        P::listen(source, &SOURCE_LISTENER, this);
        for (const char* format : SERVED_FORMATS)
            P::offer(source, format);
        // Stored before the request can go out, because on_send looks the bytes up here. An
        // earlier source stays in the map until its own cancelled event.
        sources_[source] = text.toUtf8();
        const std::uint64_t before = generation_;
        P::set_selection(device_, source);
        wake();
        // wait_for lets go of mutex_ while it waits, which on_selection needs to raise
        // generation_. fail and on_finished notify as well, so a broken session ends the wait
        // early.
        return changed_.wait_for(lock, budget, [&] { return broken_ || generation_ != before; }) &&
               !broken_;
    }

private:
    // Under mutex_: asks the selection's owner for one format; the read end of its pipe.
    Fd receive(const char* format) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return {};
        Fd read_end(ends[0]);
        Fd write_end(ends[1]);
        // The request carries a copy of the write end; ours closes when this returns, so the
        // reader sees the end of the text when the owner closes its copy.
        P::receive(selection_, format, write_end.fd);
        return read_end;
    }

    void wake() {
        const char byte = 1;
        // A write that fails on a full pipe does no harm: the bytes already waiting there will end
        // the poll.
        [[maybe_unused]] const ssize_t n = ::write(wake_write_.fd, &byte, 1);
    }

    void run() {
        // A program that asks for our text and leaves before reading it must not end this one.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        while (!stopping_) {
            // prepare_read refuses while undispatched events are queued, so those are handled
            // first. Once it succeeds, it must be paired with read_events or cancel_read, as the
            // two branches below do.
            while (wl_display_prepare_read(display_) != 0)
                if (wl_display_dispatch_pending(display_) < 0)
                    return fail();
            // Sends what the other thread queued before its wake-up byte; without this, poll could
            // sleep on requests that never went out.
            wl_display_flush(display_);
            pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {wake_read_.fd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready > 0 && fds[0].revents) {
                if (wl_display_read_events(display_) < 0)
                    return fail();
            } else {
                wl_display_cancel_read(display_);
            }
            if (fds[1].revents) {
                char drain[64];
                // Several wake-ups may have piled up; bytes left behind would end the next poll
                // without cause.
                while (::read(wake_read_.fd, drain, sizeof drain) > 0) {
                }
            }
            if (wl_display_dispatch_pending(display_) < 0)
                return fail();
        }
    }

    // run returns right after this, so no later event could end a set_text that is waiting; the
    // notify does so now.
    void fail() {
        qCWarning(lcSync) << "the Wayland clipboard connection broke:"
                          << std::strerror(wl_display_get_error(display_));
        std::lock_guard lock(mutex_);
        broken_ = true;
        changed_.notify_all();
    }

    // --- events, on the event thread ---
    static void on_data_offer(void* data, typename P::Device*, typename P::Offer* offer) {
        auto* self = static_cast<DataControl*>(data);
        std::lock_guard lock(self->mutex_);
        // Makes an empty entry, so that the offer is known and destroyed later even if no format
        // follows. The formats arrive as on_offer events, so the listener has to be added in this
        // same handler.
        self->offers_[offer];
        P::listen(offer, &OFFER_LISTENER, self);
    }

    static void on_offer(void* data, typename P::Offer* offer, const char* mime) {
        auto* self = static_cast<DataControl*>(data);
        std::lock_guard lock(self->mutex_);
        self->offers_[offer].emplace_back(mime);
    }

    // offer is null when the clipboard was emptied. The formats of a new offer came before this
    // event, so its list is complete by now. The replaced offer is of no more use and is
    // destroyed.
    static void on_selection(void* data, typename P::Device*, typename P::Offer* offer) {
        auto* self = static_cast<DataControl*>(data);
        std::lock_guard lock(self->mutex_);
        if (self->selection_ && self->selection_ != offer)
            self->drop(self->selection_);
        self->selection_ = offer;
        // Raised for a null offer too: set_text waits for any selection event.
        ++self->generation_;
        self->changed_.notify_all();
    }

    static void on_primary_selection(void* data, typename P::Device*, typename P::Offer* offer) {
        // The primary selection (middle click) is not synced; its offers are let go at once.
        auto* self = static_cast<DataControl*>(data);
        std::lock_guard lock(self->mutex_);
        if (offer && offer != self->selection_)
            self->drop(offer);
    }

    static void on_finished(void* data, typename P::Device*) {
        auto* self = static_cast<DataControl*>(data);
        qCWarning(lcSync) << "the compositor ended the Wayland clipboard access";
        std::lock_guard lock(self->mutex_);
        // The thread keeps running, but reads and writes give up on this flag from here on.
        self->broken_ = true;
        self->changed_.notify_all();
    }

    static void on_send(void* data, typename P::Source* source, const char* mime, int fd) {
        auto* self = static_cast<DataControl*>(data);
        QByteArray bytes;
        {
            // Copied out so that mutex_ is not held through write_all, which may take up to 2
            // seconds with a slow reader. For a source that is not in the map the bytes stay
            // empty, and the reader gets just the end of the pipe.
            std::lock_guard lock(self->mutex_);
            const auto it = self->sources_.find(source);
            if (it != self->sources_.end())
                bytes = it->second;
        }
        // The text is kept as UTF-8, but STRING is Latin-1, as read_text also decodes it: "é" is
        // stored as C3 A9 and goes out as E9.
        if (std::strcmp(mime, "STRING") == 0)
            bytes = QString::fromUtf8(bytes).toLatin1();
        write_all(fd, bytes);
        ::close(fd);
    }

    static void on_cancelled(void* data, typename P::Source* source) {
        auto* self = static_cast<DataControl*>(data);
        std::lock_guard lock(self->mutex_);
        // Out of the map as well as destroyed: the destructor destroys each source still listed,
        // and this one must go only once.
        self->sources_.erase(source);
        P::destroy(source);
    }

    // Under mutex_.
    void drop(typename P::Offer* offer) {
        offers_.erase(offer);
        P::destroy(offer);
    }

    // The entries are positional and follow the event order of the generated listener struct,
    // which must be the same for both protocols.
    static constexpr typename P::DeviceListener DEVICE_LISTENER = {
        &on_data_offer, &on_selection, &on_finished, &on_primary_selection};
    static constexpr typename P::SourceListener SOURCE_LISTENER = {&on_send, &on_cancelled};
    static constexpr typename P::OfferListener OFFER_LISTENER = {&on_offer};

    wl_display* display_;
    wl_seat* seat_;
    typename P::Manager* manager_ = nullptr;
    typename P::Device* device_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<typename P::Offer*, std::vector<std::string>> offers_;
    // Null while the clipboard is empty; otherwise a key of offers_, which read_text relies on.
    typename P::Offer* selection_ = nullptr;
    std::uint64_t generation_ = 0;
    std::map<typename P::Source*, QByteArray> sources_;
    bool broken_ = false;

    // Atomic because run tests it without taking mutex_.
    std::atomic<bool> stopping_ = false;
    Fd wake_read_, wake_write_;
    std::thread thread_;
};

} // namespace

std::unique_ptr<WaylandClipboard> WaylandClipboard::connect() {
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return nullptr;
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return nullptr;
    Globals g;
    g.registry = wl_display_get_registry(display);
    wl_registry_add_listener(g.registry, &REGISTRY_LISTENER, &g);
    std::unique_ptr<Session> session;
    // When this roundtrip returns, on_global has run for the globals on offer; before it the names
    // are all 0.
    if (wl_display_roundtrip(display) >= 0 && g.seat) {
        if (g.ext_name != 0)
            session = std::make_unique<DataControl<Ext>>(display, g, g.ext_name, Ext::VERSION);
        else if (g.wlr_name != 0 && g.wlr_version >= Wlr::VERSION)
            session = std::make_unique<DataControl<Wlr>>(display, g, g.wlr_name, Wlr::VERSION);
    }
    // What was bound through the registry outlives it. The seat is still set here only when no
    // session took it over.
    wl_registry_destroy(g.registry);
    if (g.seat)
        wl_seat_destroy(g.seat);
    if (session && !session->start())
        session.reset();
    if (!session) {
        wl_display_disconnect(display);
        return nullptr;
    }
    qCDebug(lcSync) << "clipboard through" << session->protocol();
    return std::unique_ptr<WaylandClipboard>(new WaylandClipboard(std::move(session)));
}

WaylandClipboard::WaylandClipboard(std::unique_ptr<Session> session) : s_(std::move(session)) {}

WaylandClipboard::~WaylandClipboard() {
    // Saved first, because the field goes away with the session. The disconnect comes last: the
    // session's destructor still has to join its thread and destroy its objects on the open
    // connection.
    wl_display* display = s_->display;
    s_.reset();
    wl_display_disconnect(display);
}

QString WaylandClipboard::protocol() const {
    return s_->protocol();
}

std::uint64_t WaylandClipboard::owner() const {
    return s_->owner();
}

WaylandClipboard::Read WaylandClipboard::read_text(std::chrono::milliseconds budget,
                                                   std::optional<std::uint64_t> owner) {
    return s_->read_text(budget, owner);
}

bool WaylandClipboard::set_text(const QString& text, std::chrono::milliseconds budget) {
    return s_->set_text(text, budget);
}

} // namespace tandrel
