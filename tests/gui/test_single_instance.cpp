// One copy per user, with real processes: the built tandrel runs on a private X display with a
// tray (trayer) and the test session's keyring. The test looks at it from outside, through the
// X server, and acts as a user would: closing the window, starting the program again, using the
// tray menu (xdotool).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "support/test_env.h"

namespace {

constexpr int START_MS = 60000; // a sanitizer build on a busy machine starts slowly
constexpr int TOOL_MS = 20000;
const QString TITLE = QStringLiteral("Tandrel (v1.0)");

QString lock_file_name() {
    return QStringLiteral("tandrel_single_instance_%1.lock").arg(::getuid());
}
QString socket_file_name() {
    return QStringLiteral("tandrel_single_instance_%1_socket").arg(::getuid());
}

// A process that ends with the test, even when the test itself is ended abruptly (a watchdog
// or a crash skips every destructor).
std::unique_ptr<QProcess> child_process() {
    auto p = std::make_unique<QProcess>();
    p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    return p;
}

struct ToolResult {
    int exit_code = -1;
    QString out;
};

// A program run to its end with the given environment.
ToolResult run_tool(const QString& program, const QStringList& args,
                    const QProcessEnvironment& env) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(TOOL_MS)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed()};
}

// A private X display with a tray, shared by the tests of this file. Windows are looked at
// through one X connection of the test's own; xdotool only moves and clicks the pointer.
class XDisplay {
public:
    ~XDisplay() {
        if (conn_)
            xcb_disconnect(conn_);
        stop(tray_);
        stop(xvfb_);
    }

    // Empty, or what went wrong.
    QString start() {
        xvfb_ = child_process();
        xvfb_->start(QStringLiteral("Xvfb"),
                     {QStringLiteral("-displayfd"), QStringLiteral("1"),
                      QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-screen"),
                      QStringLiteral("0"), QStringLiteral("1024x768x24")});
        if (!xvfb_->waitForStarted(TOOL_MS))
            return QStringLiteral("Xvfb does not start");
        if (!QTest::qWaitFor(
                [this] { return xvfb_->canReadLine() || xvfb_->state() != QProcess::Running; },
                TOOL_MS) ||
            !xvfb_->canReadLine())
            return QStringLiteral("Xvfb names no display: ") + xvfb_->readAllStandardError();
        name_ = QStringLiteral(":") + QString::fromLatin1(xvfb_->readLine().trimmed());

        conn_ = xcb_connect(name_.toLocal8Bit().constData(), nullptr);
        if (xcb_connection_has_error(conn_))
            return QStringLiteral("cannot connect to ") + name_;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        for (auto [atom, atom_name] : {std::pair{&wm_protocols_, "WM_PROTOCOLS"},
                                       {&wm_delete_, "WM_DELETE_WINDOW"},
                                       {&net_wm_name_, "_NET_WM_NAME"},
                                       {&utf8_, "UTF8_STRING"}}) {
            xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
                conn_, xcb_intern_atom(conn_, 0, uint16_t(std::strlen(atom_name)), atom_name),
                nullptr);
            *atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
            std::free(reply);
        }

        tray_ = child_process();
        tray_->setProcessEnvironment(env());
        tray_->start(QStringLiteral("trayer"),
                     {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                      QStringLiteral("right"), QStringLiteral("--widthtype"),
                      QStringLiteral("request"), QStringLiteral("--height"), QStringLiteral("24")});
        if (!tray_->waitForStarted(TOOL_MS))
            return QStringLiteral("trayer does not start");
        if (!QTest::qWaitFor(
                [this] {
                    for (xcb_window_t w : children(root_))
                        if (text_property(w, XCB_ATOM_WM_NAME) == QLatin1String("panel"))
                            return true;
                    return false;
                },
                TOOL_MS))
            return QStringLiteral("trayer shows no panel: ") + tray_->readAllStandardError();
        return {};
    }

    QProcessEnvironment env() const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("DISPLAY"), name_);
        return e;
    }

    // Viewable top-level windows (the program's main window, menus and balloons are top-level;
    // without a window manager nothing is reparented) whose class is `window_class`.
    QList<xcb_window_t> visible_top_levels(const QString& window_class) const {
        QList<xcb_window_t> result;
        for (xcb_window_t w : children(root_))
            if (viewable(w) && instance_class(w) == window_class)
                result << w;
        return result;
    }

    QList<xcb_window_t> visible_titled(const QString& title) const {
        QList<xcb_window_t> result;
        for (xcb_window_t w : children(root_))
            if (viewable(w) && title_of(w) == title)
                result << w;
        return result;
    }

    // A viewable window of this class below the top level: the program's tray icon, embedded
    // in the tray's panel. 0 when there is none.
    xcb_window_t embedded(const QString& window_class) const {
        QList<xcb_window_t> level = children(root_);
        for (int depth = 0; depth < 4 && !level.isEmpty(); ++depth) {
            QList<xcb_window_t> next;
            for (xcb_window_t w : level) {
                if (depth > 0 && viewable(w) && instance_class(w) == window_class)
                    return w;
                next << children(w);
            }
            level = next;
        }
        return 0;
    }

    // From here on, every top-level window that gets mapped is recorded (see mapped_since).
    void watch_maps() {
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn_))
            std::free(e);
    }

    // The managed top-level windows mapped since watch_maps(), in order, also those already gone
    // again (pop-ups such as menus are override-redirect and not counted).
    QList<xcb_window_t> mapped_since() const {
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        QList<xcb_window_t> result;
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
            if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(e);
                if (!map->override_redirect && map->event == root_)
                    result << map->window;
            }
            std::free(e);
        }
        return result;
    }

    bool viewable(xcb_window_t w) const {
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr);
        const bool result = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        return result;
    }

    // The window that has the keyboard focus; 0 for none or the pointer root.
    xcb_window_t focus() const {
        xcb_get_input_focus_reply_t* f =
            xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
        const xcb_window_t result = f && f->focus > 1 && f->focus != root_ ? f->focus : 0;
        std::free(f);
        return result;
    }

    QSize size_of(xcb_window_t w) const {
        xcb_get_geometry_reply_t* g =
            xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr);
        const QSize result = g ? QSize(g->width, g->height) : QSize();
        std::free(g);
        return result;
    }

    // What a window manager's close button does: WM_DELETE_WINDOW through WM_PROTOCOLS.
    bool send_close(xcb_window_t w) const {
        xcb_client_message_event_t event;
        std::memset(&event, 0, sizeof(event));
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = w;
        event.type = wm_protocols_;
        event.data.data32[0] = wm_delete_;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(conn_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        // A round trip, so the request has surely been handled when this returns.
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        return !xcb_connection_has_error(conn_);
    }

    bool xdotool(const QStringList& args) const {
        return run_tool(QStringLiteral("xdotool"), args, env()).exit_code == 0;
    }

private:
    QList<xcb_window_t> children(xcb_window_t parent) const {
        QList<xcb_window_t> result;
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(conn_, xcb_query_tree(conn_, parent), nullptr);
        if (!tree)
            return result;
        const xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
            result << kids[i];
        std::free(tree);
        return result;
    }

    QByteArray property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type) const {
        xcb_get_property_reply_t* p = xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, w, name, type, 0, 1024), nullptr);
        QByteArray result;
        if (p)
            result = QByteArray(static_cast<const char*>(xcb_get_property_value(p)),
                                xcb_get_property_value_length(p));
        std::free(p);
        return result;
    }

    QString text_property(xcb_window_t w, xcb_atom_t name) const {
        return QString::fromLatin1(property(w, name, XCB_ATOM_STRING));
    }

    QString title_of(xcb_window_t w) const {
        const QByteArray utf8 = property(w, net_wm_name_, utf8_);
        return utf8.isEmpty() ? text_property(w, XCB_ATOM_WM_NAME) : QString::fromUtf8(utf8);
    }

    QString instance_class(xcb_window_t w) const {
        const QByteArray both = property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        return QString::fromLatin1(both.left(both.indexOf('\0')));
    }

    static void stop(std::unique_ptr<QProcess>& p) {
        if (p && p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(TOOL_MS)) {
                p->kill();
                p->waitForFinished();
            }
        }
        p.reset();
    }

    std::unique_ptr<QProcess> xvfb_;
    std::unique_ptr<QProcess> tray_;
    QString name_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t wm_protocols_ = XCB_ATOM_NONE;
    xcb_atom_t wm_delete_ = XCB_ATOM_NONE;
    xcb_atom_t net_wm_name_ = XCB_ATOM_NONE;
    xcb_atom_t utf8_ = XCB_ATOM_NONE;
};

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT

    XDisplay display_;
    std::unique_ptr<QTemporaryDir> dir_; // per test: HOME, TMPDIR and XDG_RUNTIME_DIR
    std::vector<std::unique_ptr<QProcess>> apps_;

    QString tmp_dir() const { return dir_->filePath(QStringLiteral("tmp")); }
    QString lock_path() const { return QDir(tmp_dir()).filePath(lock_file_name()); }
    QString socket_path() const { return QDir(tmp_dir()).filePath(socket_file_name()); }

    QProcessEnvironment app_env() const {
        QProcessEnvironment e = display_.env();
        e.insert(QStringLiteral("HOME"), dir_->filePath(QStringLiteral("home")));
        e.insert(QStringLiteral("TMPDIR"), tmp_dir());
        e.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_->filePath(QStringLiteral("runtime")));
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        return e;
    }

    QProcess* launch() {
        auto p = child_process();
        p->setProcessEnvironment(app_env());
        p->setProcessChannelMode(QProcess::ForwardedChannels);
        p->start(QCoreApplication::applicationDirPath() + QStringLiteral("/tandrel"), {});
        apps_.push_back(std::move(p));
        return apps_.back().get();
    }

    QList<xcb_window_t> main_windows() const { return display_.visible_titled(TITLE); }

    // Starts a copy that should be the first one and waits until its window is on screen and
    // it listens for activation (it starts listening just after showing the window).
    QProcess* launch_first(xcb_window_t* window) {
        QProcess* p = launch();
        if (!p->waitForStarted(START_MS))
            return nullptr;
        if (!QTest::qWaitFor(
                [&] {
                    return (!main_windows().isEmpty() && QFileInfo::exists(socket_path())) ||
                           p->state() == QProcess::NotRunning;
                },
                START_MS))
            return nullptr;
        const QList<xcb_window_t> windows = main_windows();
        if (windows.size() != 1)
            return nullptr;
        *window = windows.first();
        return p;
    }

    // Runs a further start to its end; its exit code, or -1.
    int run_second_start() {
        QProcess* p = launch();
        if (!p->waitForFinished(START_MS))
            return -1;
        return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
    }

    // Other visible top-level windows of the program: its menus and tray balloons.
    QList<xcb_window_t> popups(xcb_window_t main_window) const {
        QList<xcb_window_t> result = display_.visible_top_levels(QStringLiteral("tandrel"));
        result.removeAll(main_window);
        return result;
    }

    bool close_window(xcb_window_t window) {
        return display_.send_close(window) &&
               QTest::qWaitFor([&] { return !display_.viewable(window); }, START_MS);
    }

    // Sends raw bytes to the running copy's activation socket and waits until the copy has
    // served the connection (it always disconnects).
    bool send_raw(const QByteArray& bytes) {
        QLocalSocket socket;
        socket.connectToServer(socket_path());
        if (!socket.waitForConnected(TOOL_MS))
            return false;
        if (!bytes.isEmpty()) {
            socket.write(bytes);
            socket.flush();
            if (socket.bytesToWrite() > 0 && !socket.waitForBytesWritten(TOOL_MS))
                return false;
        }
        return socket.state() == QLocalSocket::UnconnectedState ||
               socket.waitForDisconnected(TOOL_MS);
    }

private Q_SLOTS:
    void initTestCase() {
        if (!tandrel::test::secret_service_available())
            QSKIP("needs the test session's Secret Service (scripts/test)");
        const QString error = display_.start();
        if (!error.isEmpty())
            QFAIL(qPrintable(error));
    }

    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        for (const char* sub : {"home", "tmp", "runtime"}) {
            QVERIFY(QDir(dir_->path()).mkdir(QLatin1String(sub)));
            QFile::setPermissions(dir_->filePath(QLatin1String(sub)), QFileDevice::ReadOwner |
                                                                          QFileDevice::WriteOwner |
                                                                          QFileDevice::ExeOwner);
        }
    }

    void cleanup() {
        for (auto& p : apps_) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(TOOL_MS);
            }
        }
        apps_.clear();
        dir_.reset();
    }

    // One window and nothing else: no page flashes up as a window of its own on the way.
    void first_start_shows_one_window_and_holds_the_lock() {
        display_.watch_maps();
        xcb_window_t window = 0;
        QVERIFY(launch_first(&window));
        QCOMPARE(display_.mapped_since(), QList<xcb_window_t>{window});
        QCOMPARE(display_.size_of(window), QSize(480, 640));
        QVERIFY(QFileInfo::exists(lock_path()));
        // The activation socket is the user's own: nobody else may connect.
        const QFileInfo socket(socket_path());
        QVERIFY(socket.exists());
        QCOMPARE(socket.permissions() &
                     (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                      QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther),
                 QFileDevice::Permissions());
    }

    void second_start_brings_the_first_forward() {
        xcb_window_t window = 0;
        QProcess* first = launch_first(&window);
        QVERIFY(first);
        QVERIFY(display_.focus() != window); // a plain show does not take the focus

        QCOMPARE(run_second_start(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(display_.focus(), window, START_MS);
        QCOMPARE(main_windows(), QList<xcb_window_t>{window}); // the second start showed nothing
        QCOMPARE(first->state(), QProcess::Running);
    }

    // Closing hides the window to the tray and shows the tray message each time; a second start
    // brings it back.
    void hidden_window_comes_back_on_a_second_start() {
        xcb_window_t window = 0;
        QProcess* first = launch_first(&window);
        QVERIFY(first);
        QTRY_VERIFY_WITH_TIMEOUT(display_.embedded(QStringLiteral("tandrel")), START_MS);
        for (int round = 0; round < 2; ++round) {
            const QList<xcb_window_t> before = popups(window);
            QVERIFY(close_window(window));
            QCOMPARE(first->state(), QProcess::Running);
            // A new balloon: each close shows the tray message again.
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    for (xcb_window_t w : popups(window))
                        if (!before.contains(w))
                            return true;
                    return false;
                }(),
                START_MS);
            QCOMPARE(run_second_start(), 0);
            QTRY_VERIFY_WITH_TIMEOUT(display_.viewable(window), START_MS);
            QTRY_COMPARE_WITH_TIMEOUT(display_.focus(), window, START_MS);
        }
    }

    void stale_lock_of_a_killed_copy_is_taken_over() {
        xcb_window_t window = 0;
        QProcess* dead = launch_first(&window);
        QVERIFY(dead);
        dead->kill(); // SIGKILL: no clean-up at all
        QVERIFY(dead->waitForFinished(TOOL_MS));
        QVERIFY(QFileInfo::exists(lock_path()));
        QVERIFY(QFileInfo::exists(socket_path()));

        xcb_window_t new_window = 0;
        QProcess* next = launch_first(&new_window);
        QVERIFY(next);
        QCOMPARE(next->state(), QProcess::Running);
        // It listens in place of the dead copy's socket: a further start reaches it.
        QVERIFY(close_window(new_window));
        QCOMPARE(run_second_start(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(display_.viewable(new_window), START_MS);
    }

    void only_the_exact_message_activates() {
        xcb_window_t window = 0;
        QProcess* first = launch_first(&window);
        QVERIFY(first);
        QVERIFY(close_window(window));

        const QList<QByteArray> ignored{
            QByteArrayLiteral("ACTIVATE\n"), QByteArrayLiteral("activate"),
            QByteArrayLiteral("ACTIVATEX"),  QByteArrayLiteral("XACTIVATE"),
            QByteArrayLiteral("ACTIV"),      QByteArray("ACTIVATE\0", 9)};
        for (const QByteArray& bytes : ignored)
            QVERIFY2(send_raw(bytes), bytes.constData());
        // Connections are served one after the other: once one that sends nothing has been
        // dropped, the copy has long handled all of the above (and flushed what it drew).
        QVERIFY(send_raw({}));
        QVERIFY(send_raw({}));
        QVERIFY(!display_.viewable(window));
        QCOMPARE(first->state(), QProcess::Running);

        QVERIFY(send_raw(QByteArrayLiteral("ACTIVATE")));
        QTRY_VERIFY_WITH_TIMEOUT(display_.viewable(window), START_MS);
        QTRY_COMPARE_WITH_TIMEOUT(display_.focus(), window, START_MS);
    }

    void quit_from_the_tray_menu_exits_zero_and_releases_the_lock() {
        xcb_window_t window = 0;
        QProcess* first = launch_first(&window);
        QVERIFY(first);
        QTRY_VERIFY_WITH_TIMEOUT(display_.embedded(QStringLiteral("tandrel")), START_MS);
        const QString icon = QString::number(display_.embedded(QStringLiteral("tandrel")));

        // A right click on the icon opens the menu: "Show Tandrel", a separator, "Quit".
        QVERIFY(display_.xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), icon,
                                  QStringLiteral("10"), QStringLiteral("10"),
                                  QStringLiteral("click"), QStringLiteral("3")}));
        QTRY_COMPARE_WITH_TIMEOUT(popups(window).size(), 1, START_MS);
        const xcb_window_t menu = popups(window).first();
        const QSize size = display_.size_of(menu);
        // "Quit" is the bottom entry: point at it, nudge the pointer so the menu sees it move,
        // then click where the pointer is.
        QVERIFY(display_.xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"),
                                  QString::number(menu), QString::number(size.width() / 2),
                                  QString::number(size.height() - 10)}));
        QVERIFY(display_.xdotool(
            {QStringLiteral("mousemove_relative"), QStringLiteral("1"), QStringLiteral("0")}));
        QVERIFY(display_.xdotool({QStringLiteral("click"), QStringLiteral("1")}));

        QVERIFY(first->waitForFinished(START_MS));
        QCOMPARE(first->exitStatus(), QProcess::NormalExit);
        QCOMPARE(first->exitCode(), 0);
        QVERIFY(!QFileInfo::exists(lock_path()));

        // The next start is a first start again.
        xcb_window_t again = 0;
        QProcess* next = launch_first(&again);
        QVERIFY(next);
        QCOMPARE(next->state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
