// A start that cannot go on (a broken configuration file, a home folder that takes no folder)
// must be seen by someone who started the program from a desktop menu, where nothing reads
// standard error: a critical box, then exit code 1. The built tandrel runs as a real process on a
// private X display and the box is found and closed through the X server; in this process the
// same start is made again to read the box's words.
#include <cstdlib>
#include <cstring>
#include <memory>

#include <csignal>

#include <sys/prctl.h>

#include <xcb/xcb.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "app/startup.h"
#include "support/modal_answerer.h"
#include "support/test_env.h"

using namespace tandrel;

namespace {

constexpr int START_MS = 60000; // a sanitizer build on a busy machine starts slowly
constexpr int TOOL_MS = 20000;
const QString BOX_TITLE = QStringLiteral("Tandrel");

// A process that ends with the test, even when the test itself is ended abruptly.
std::unique_ptr<QProcess> child_process() {
    auto p = std::make_unique<QProcess>();
    p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    return p;
}

// A private X display without window manager or tray, looked at through one X connection.
class XDisplay {
public:
    ~XDisplay() {
        if (conn_)
            xcb_disconnect(conn_);
        if (xvfb_ && xvfb_->state() != QProcess::NotRunning) {
            xvfb_->terminate();
            if (!xvfb_->waitForFinished(TOOL_MS)) {
                xvfb_->kill();
                xvfb_->waitForFinished();
            }
        }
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
        wm_protocols_ = atom("WM_PROTOCOLS");
        wm_delete_ = atom("WM_DELETE_WINDOW");
        net_wm_name_ = atom("_NET_WM_NAME");
        utf8_ = atom("UTF8_STRING");
        return {};
    }

    const QString& name() const { return name_; }

    // Viewable top-level windows of the program (its WM_CLASS instance is "tandrel"), by title.
    QList<xcb_window_t> program_windows(const QString& title) const {
        QList<xcb_window_t> result;
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
        if (!tree)
            return result;
        const xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
            if (viewable(kids[i]) && instance_of(kids[i]) == QLatin1String("tandrel") &&
                title_of(kids[i]) == title)
                result << kids[i];
        std::free(tree);
        return result;
    }

    bool viewable(xcb_window_t w) const {
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr);
        const bool result = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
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
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        return !xcb_connection_has_error(conn_);
    }

private:
    xcb_atom_t atom(const char* atom_name) const {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, uint16_t(std::strlen(atom_name)), atom_name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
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

    QString title_of(xcb_window_t w) const {
        const QByteArray utf8 = property(w, net_wm_name_, utf8_);
        return utf8.isEmpty() ? QString::fromLatin1(property(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING))
                              : QString::fromUtf8(utf8);
    }

    QString instance_of(xcb_window_t w) const {
        const QByteArray both = property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        return QString::fromLatin1(both.left(both.indexOf('\0')));
    }

    std::unique_ptr<QProcess> xvfb_;
    QString name_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t wm_protocols_ = XCB_ATOM_NONE;
    xcb_atom_t wm_delete_ = XCB_ATOM_NONE;
    xcb_atom_t net_wm_name_ = XCB_ATOM_NONE;
    xcb_atom_t utf8_ = XCB_ATOM_NONE;
};

bool write_file(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

class TestFailedStart : public QObject {
    Q_OBJECT

    XDisplay display_;
    std::unique_ptr<QTemporaryDir> dir_;

    // The broken homes, each in a fresh folder: HOME for the program, and a piece of the text
    // that must name what is wrong and where.
    void broken_homes() {
        QTest::addColumn<QString>("case_name");
        // (A config.json that is damaged is no reason to stop: it is kept aside.)
        QTest::newRow("config.json is a folder") << QStringLiteral("config is a folder");
        QTest::newRow("home is a file") << QStringLiteral("home is a file");
    }

    // Makes the broken home of a case; returns the HOME to use and sets `named` to what the
    // report must contain.
    QString make_home(const QString& case_name, QString* named) {
        const QString home = dir_->filePath(QStringLiteral("home"));
        const QString config_dir = home + QStringLiteral("/.clipboard_sync");
        const QString config = config_dir + QStringLiteral("/config.json");
        if (case_name == QLatin1String("home is a file")) {
            if (!write_file(home, "not a folder\n"))
                return {};
            *named = QStringLiteral("Could not create the folder ") + config_dir;
            return home;
        }
        if (!QDir().mkpath(config_dir))
            return {};
        if (!QDir().mkpath(config))
            return {};
        *named = QStringLiteral("Could not read the configuration file ") + config;
        return home;
    }

    std::unique_ptr<QProcess> launch(const QString& home, const QString& platform) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("DISPLAY"), display_.name());
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        e.insert(QStringLiteral("HOME"), home);
        for (const char* sub : {"tmp", "runtime"}) {
            const QString path = dir_->filePath(QLatin1String(sub));
            QDir().mkpath(path);
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner);
        }
        e.insert(QStringLiteral("TMPDIR"), dir_->filePath(QStringLiteral("tmp")));
        e.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_->filePath(QStringLiteral("runtime")));
        auto p = child_process();
        p->setProcessEnvironment(e);
        p->start(QCoreApplication::applicationDirPath() + QStringLiteral("/tandrel"), {});
        return p;
    }

    static QString stderr_of(QProcess& p) {
        return QString::fromLocal8Bit(p.readAllStandardError());
    }

private Q_SLOTS:
    void initTestCase() {
        const QString error = display_.start();
        if (!error.isEmpty())
            QFAIL(qPrintable(error));
    }

    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }

    void cleanup() { dir_.reset(); }

    // As started from a desktop menu: the box comes up and waits for the user; closing it
    // ends the program with exit code 1, and the line on standard error is there too.
    void box_then_exit_one_data() { broken_homes(); }
    void box_then_exit_one() {
        QFETCH(QString, case_name);
        QString named;
        const QString home = make_home(case_name, &named);
        QVERIFY(!home.isEmpty());

        const std::unique_ptr<QProcess> app = launch(home, QStringLiteral("xcb"));
        QVERIFY(app->waitForStarted(START_MS));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return !display_.program_windows(BOX_TITLE).isEmpty() ||
                                app->state() == QProcess::NotRunning;
                     },
                     START_MS),
                 "no box and still running");
        const QList<xcb_window_t> boxes = display_.program_windows(BOX_TITLE);
        if (boxes.size() != 1)
            QFAIL(qPrintable(QStringLiteral("%1 boxes; the program %2: %3")
                                 .arg(boxes.size())
                                 .arg(app->state() == QProcess::NotRunning ? "ended" : "runs")
                                 .arg(stderr_of(*app))));
        // The box waits for the user: the program has not ended behind it, and no main
        // window came up.
        QCOMPARE(app->state(), QProcess::Running);
        QVERIFY(display_.program_windows(QStringLiteral("Tandrel (v1.0)")).isEmpty());

        QVERIFY(display_.send_close(boxes.first()));
        QVERIFY2(app->waitForFinished(START_MS), "the program runs on after the box closed");
        QCOMPARE(app->exitStatus(), QProcess::NormalExit);
        QCOMPARE(app->exitCode(), 1);
        const QString err = stderr_of(*app);
        QVERIFY2(err.contains(QStringLiteral("tandrel: cannot start: ") + named), qPrintable(err));
    }

    // Where nobody can see a window, no box waits for a click: the line and exit code 1 only.
    void no_box_where_windows_are_not_seen() {
        QString named;
        const QString home = make_home(QStringLiteral("bad json"), &named);
        QVERIFY(!home.isEmpty());
        const std::unique_ptr<QProcess> app = launch(home, QStringLiteral("offscreen"));
        QVERIFY2(app->waitForFinished(START_MS), "the program waits for something");
        QCOMPARE(app->exitStatus(), QProcess::NormalExit);
        QCOMPARE(app->exitCode(), 1);
        const QString err = stderr_of(*app);
        QVERIFY2(err.contains(QStringLiteral("tandrel: cannot start: ") + named), qPrintable(err));
    }

    // A service file that cannot be used does not stop the start: a box says which file and
    // why, and the window talks to the built-in service.
    void a_refused_service_file_leaves_the_built_in_service() {
        if (!windows_are_seen())
            QSKIP("needs an X display (scripts/test runs one)");
        const QString home = dir_->filePath(QStringLiteral("home"));
        const QString file = home + QStringLiteral("/.config/tandrel/service.conf");
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("url = http://sync.example.org\n") > 0);
        f.close();
        const QByteArray old_home = qgetenv("HOME");
        const QByteArray old_xdg = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", QFile::encodeName(home));
        qunsetenv("XDG_CONFIG_HOME");
        test::ModalAnswerer answers;
        answers.expect_message(QMessageBox::Ok);
        std::unique_ptr<MainWindow> window = open_main_window();
        QVERIFY(answers.wait_done());
        qputenv("HOME", old_home);
        if (!old_xdg.isNull())
            qputenv("XDG_CONFIG_HOME", old_xdg);

        QVERIFY(window);
        QCOMPARE(window->endpoint.base_url, api_base_url());
        QCOMPARE(answers.seen().size(), 1);
        const test::ModalAnswerer::Seen& box = answers.seen().first();
        QCOMPARE(box.title, QStringLiteral("Service File Not Used"));
        QVERIFY2(box.text.contains(file) && box.text.contains(QStringLiteral("not an https://")),
                 qPrintable(box.text));
        window.reset();
    }

    // The box's words: the same start in this process, the box answered by the test.
    void box_names_the_problem_and_the_path_data() { broken_homes(); }
    void box_names_the_problem_and_the_path() {
        if (!windows_are_seen())
            QSKIP("needs an X display (scripts/test runs one)");
        QFETCH(QString, case_name);
        QString named;
        const QString home = make_home(case_name, &named);
        QVERIFY(!home.isEmpty());
        const QByteArray old_home = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(home));
        test::ModalAnswerer answers;
        answers.expect_message(QMessageBox::Ok);
        const std::unique_ptr<MainWindow> window = open_main_window();
        qputenv("HOME", old_home);

        QVERIFY(!window);
        QVERIFY(answers.wait_done());
        QCOMPARE(answers.seen().size(), 1);
        const test::ModalAnswerer::Seen& box = answers.seen().first();
        QCOMPARE(test::ModalAnswerer::kind_name(box.kind),
                 test::ModalAnswerer::kind_name(test::ModalAnswerer::Kind::Critical));
        QCOMPARE(box.title, BOX_TITLE);
        QVERIFY2(box.text.startsWith(QStringLiteral("Tandrel cannot start.")),
                 qPrintable(box.text));
        QVERIFY2(box.text.contains(named), qPrintable(box.text));
    }
};

int main(int argc, char** argv) {
    // The in-process box needs the X display that scripts/test runs; without one those cases
    // skip and the rest still run.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestFailedStart test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_failed_start.moc"
