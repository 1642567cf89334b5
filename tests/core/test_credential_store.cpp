#include <algorithm>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include "core/credential_store.h"
#include "support/test_env.h"

namespace store = tandrel::credential_store;
using tandrel::CredentialStoreError;

namespace {

std::string unique(const char* what) {
    return "tandrel-test-" + std::string(what) + "-" +
           QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

struct ProbeResult {
    int exit_code = -1;
    QString out;
};

// Runs the probe with the given environment; a generous wait guards against a hang, which is the
// fault under test, without timing anything that passes.
ProbeResult run(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                const QByteArray& input = {}) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, args);
    if (!p.waitForStarted())
        return {};
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(90000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()).trimmed()};
}

QString probe() { return QStringLiteral(CREDENTIAL_STORE_PROBE); }

// An X display of its own for one test, so that whatever a prompter leaves behind ends with
// it. Stopped (its own process, by its PID) on destruction.
class PrivateDisplay {
public:
    PrivateDisplay() {
        xvfb_.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-nolisten", "tcp", "-screen",
                                             "0", "1024x768x24"});
        if (!xvfb_.waitForStarted() ||
            !QTest::qWaitFor([this] { return xvfb_.canReadLine() ||
                                             xvfb_.state() != QProcess::Running; },
                             15000) ||
            !xvfb_.canReadLine())
            return;
        name_ = ":" + QString::fromLatin1(xvfb_.readLine().trimmed());
    }
    ~PrivateDisplay() {
        if (xvfb_.state() == QProcess::NotRunning)
            return;
        xvfb_.terminate();
        if (!xvfb_.waitForFinished(10000)) {
            xvfb_.kill();
            xvfb_.waitForFinished();
        }
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // ":N", or empty when Xvfb did not start.
    QString name() const { return name_; }

private:
    QProcess xvfb_;
    QString name_;
};

// xdotool on the given display; its standard output, trimmed.
QString xdotool(const QString& display, const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// A session of its own: no display (a keyring prompt must not wait for a user), its own HOME
// and runtime folder so the keyring files stay apart from the test session's.
QProcessEnvironment private_session_env(const QTemporaryDir& dir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
    return env;
}

} // namespace

class TestCredentialStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        if (!tandrel::test::secret_service_available())
            QSKIP("no Secret Service in this session (run through scripts/test)");
    }

    void cleanup() {
        for (const auto& entry : created_)
            store::remove(entry);
        created_.clear();
    }

    void round_trip() {
        const std::string entry = track(unique("entry"));
        QCOMPARE(store::get(entry), std::nullopt);
        QCOMPARE(store::remove(entry), false);

        const std::string first = unique("value") + " \xc3\xa9\xf0\x9f\x98\x80";
        store::set(entry, first);
        QCOMPARE(store::get(entry), first);
        const std::string second = unique("value");
        store::set(entry, second); // replaces, no second item
        QCOMPARE(store::get(entry), second);
        store::set(entry, "");
        QCOMPARE(store::get(entry), std::string());

        QCOMPARE(store::remove(entry), true);
        QCOMPARE(store::get(entry), std::nullopt);
        QCOMPARE(store::remove(entry), false);
    }

    // Entries are addressed by service and account only, so secret-tool sees ours and we see
    // what secret-tool stores.
    void shared_with_secret_tool() {
        const std::string entry = track(unique("entry"));
        const QString account = QString::fromStdString(entry);
        const std::string value = unique("value");
        store::set(entry, value);

        QProcess lookup;
        lookup.start(QStringLiteral("secret-tool"),
                     {"lookup", "service", "Tandrel", "account", account});
        QVERIFY(lookup.waitForFinished());
        QCOMPARE(lookup.exitCode(), 0);
        QCOMPARE(lookup.readAllStandardOutput().toStdString(), value);

        const std::string from_tool = unique("value");
        QProcess put;
        put.start(QStringLiteral("secret-tool"),
                  {"store", "--label=test", "service", "Tandrel", "account", account});
        QVERIFY(put.waitForStarted());
        put.write(QByteArray::fromStdString(from_tool));
        put.closeWriteChannel();
        QVERIFY(put.waitForFinished());
        QCOMPARE(put.exitCode(), 0);
        QCOMPARE(store::get(entry), from_tool);

        QVERIFY(store::remove(entry));
        lookup.start(QStringLiteral("secret-tool"),
                     {"lookup", "service", "Tandrel", "account", account});
        QVERIFY(lookup.waitForFinished());
        QCOMPARE(lookup.exitCode(), 1);
    }

    // The window's thread and transfer threads use the store at once; every call must come
    // back with its own answer.
    void usable_from_many_threads() {
        constexpr int threads = 4;
        constexpr int rounds = 8;
        std::vector<std::string> entries;
        for (int t = 0; t < threads; ++t)
            entries.push_back(track(unique("thread")));
        std::atomic<int> wrong{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                try {
                    for (int r = 0; r < rounds; ++r) {
                        const std::string value = entries[t] + "#" + std::to_string(r);
                        store::set(entries[t], value);
                        if (store::get(entries[t]) != value)
                            ++wrong;
                    }
                } catch (const CredentialStoreError&) {
                    ++wrong;
                }
            });
        }
        for (auto& w : workers)
            w.join();
        QCOMPARE(wrong.load(), 0);
    }

    // A batch of transfers reads the login from a thread per file, all at once: every read
    // comes back within the store's limit, and a read after a write sees that write, however
    // many reads of the entry still wait.
    void many_reads_at_once() {
        const std::string entry = track(unique("login"));
        const std::string before = unique("value"), after = unique("value");
        store::set(entry, before);
        constexpr int readers = 2000;
        std::latch go(1);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        threads.reserve(readers);
        for (int i = 0; i < readers; ++i) {
            threads.emplace_back([&] {
                go.wait();
                try {
                    const std::optional<std::string> value = store::get(entry);
                    if (value != before && value != after)
                        ++wrong;
                } catch (const CredentialStoreError&) {
                    ++wrong;
                }
            });
        }
        go.count_down();
        store::set(entry, after);
        QCOMPARE(store::get(entry), after);
        for (auto& t : threads)
            t.join();
        QCOMPARE(wrong.load(), 0);
    }

    // The start's early opening followed at once by each call, in processes of their own.
    void calls_after_the_early_opening() {
        const std::string entry = track(unique("early"));
        const QString name = QString::fromStdString(entry);
        const QString secret = QString::fromStdString(unique("secret"));
        const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        QCOMPARE(run(probe(), {"--prepare", "get", name}, env).out, QStringLiteral("missing"));
        QCOMPARE(run(probe(), {"--prepare", "set", name}, env, secret.toUtf8()).out,
                 QStringLiteral("ok"));
        QCOMPARE(run(probe(), {"--prepare", "get", name}, env).out, "ok " + secret);
        QCOMPARE(run(probe(), {"--prepare", "remove", name}, env).out, QStringLiteral("ok"));
    }

    // Also after the start's early opening, which met the same missing bus first and must leave
    // the report to the call.
    void no_session_bus_is_a_clear_error_data() { prepared_column(); }
    void no_session_bus_is_a_clear_error() {
        QFETCH(QStringList, prepare);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=/nonexistent/tandrel-test-bus"));
        const QString secret = QString::fromStdString(unique("secret"));
        for (const char* op : {"set", "get", "remove"}) {
            const ProbeResult r = run(probe(), prepare + QStringList{QString::fromLatin1(op), "user_email"}, env, secret.toUtf8());
            QCOMPARE(r.exit_code, 2);
            QVERIFY2(r.out.startsWith("error: The system credential store is not available"),
                     qPrintable(r.out));
            QVERIFY(!r.out.contains(secret));
        }
    }

    // A keyring that exists but is locked must not pass for an empty one: reading would make a
    // signed-in device look signed out, and deleting would report success.
    void locked_keyring_is_a_clear_error() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir("home") && QDir(dir.path()).mkdir("run"));
        QFile::setPermissions(dir.filePath("run"), QFileDevice::ReadOwner |
                                                       QFileDevice::WriteOwner |
                                                       QFileDevice::ExeOwner);
        const QProcessEnvironment env = private_session_env(dir);
        const QString secret = QString::fromStdString(unique("secret"));

        // First session: a login keyring with a password, unlocked, holding one entry.
        const QString fill = QStringLiteral(
                                 "printf pw | gnome-keyring-daemon --unlock --components=secrets "
                                 ">/dev/null && printf '%s' '%1' | '%2' set locked_entry")
                                 .arg(secret, probe());
        ProbeResult r = run("dbus-run-session", {"--", "sh", "-c", fill}, env);
        QCOMPARE(r.out, QStringLiteral("ok"));

        // Second session: the keyring daemon starts on demand and finds the keyring locked.
        for (const char* op : {"get", "remove", "set"}) {
            r = run("dbus-run-session", {"--", probe(), QString::fromLatin1(op), "locked_entry"}, env, "new-value");
            QCOMPARE(r.exit_code, 2);
            QVERIFY2(r.out.startsWith("error: The system keyring is locked."), qPrintable(r.out));
            QVERIFY(!r.out.contains(secret));
        }
    }

    // The keyring's own prompt on an X display, answered by a person who takes
    // longer than the time limit of an ordinary call: the call waits for the answer. Two
    // prompts: unlocking a locked keyring to read, and making the first keyring to save in.
    void prompt_may_outlast_the_call_limit_data() {
        QTest::addColumn<bool>("new_keyring");
        QTest::newRow("unlock to read") << false;
        QTest::newRow("new keyring to save") << true;
    }
    void prompt_may_outlast_the_call_limit() {
        QFETCH(bool, new_keyring);
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty() ||
            !QFileInfo::exists(QStringLiteral("/usr/libexec/gcr-prompter")))
            QSKIP("needs Xvfb, xdotool and gcr-prompter for the keyring's prompt");
        PrivateDisplay x;
        const QString display = x.name();
        QVERIFY2(!display.isEmpty(), "Xvfb did not start");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir("home") && QDir(dir.path()).mkdir("run"));
        QFile::setPermissions(dir.filePath("run"), QFileDevice::ReadOwner |
                                                       QFileDevice::WriteOwner |
                                                       QFileDevice::ExeOwner);
        // The session bus passes DISPLAY on to the prompter it starts.
        QProcessEnvironment env = private_session_env(dir);
        env.insert(QStringLiteral("DISPLAY"), display);
        const QString secret = QString::fromStdString(unique("secret"));
        const QString password = QStringLiteral("keyring-pw");

        if (!new_keyring) {
            const QString fill = QStringLiteral("printf '%1' | gnome-keyring-daemon --unlock "
                                                "--components=secrets >/dev/null && printf '%s' "
                                                "'%2' | '%3' set locked_entry")
                                     .arg(password, secret, probe());
            QCOMPARE(run("dbus-run-session", {"--", "sh", "-c", fill}, env).out,
                     QStringLiteral("ok"));
        }

        // A new session: the keyring daemon starts on demand, with its keyring locked (or with
        // none), and the call has it ask the person.
        QProcess call;
        call.setProcessEnvironment(env);
        QElapsedTimer since_start;
        since_start.start();
        if (new_keyring) {
            call.start(QStringLiteral("dbus-run-session"), {"--", probe(), "set", "new_entry"});
            QVERIFY(call.waitForStarted());
            call.write(secret.toUtf8());
            call.closeWriteChannel();
        } else {
            call.start(QStringLiteral("dbus-run-session"), {"--", probe(), "get", "locked_entry"});
            QVERIFY(call.waitForStarted());
        }
        auto call_output = [&call] {
            return QString::fromUtf8(call.readAllStandardOutput()).trimmed();
        };
        QString prompt;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         prompt = xdotool(display, {"search", "--onlyvisible", "--class",
                                                    "gcr-prompter"})
                                      .section(QLatin1Char('\n'), 0, 0);
                         return !prompt.isEmpty() || call.state() == QProcess::NotRunning;
                     },
                     60000),
                 "no prompt came up");
        QVERIFY2(!prompt.isEmpty(), qPrintable("the call ended without a prompt: " + call_output()));

        // The person takes a while: past the ordinary limit, the call is still waiting.
        const qint64 slow = store::CALL_TIMEOUT.count() + 3000;
        QTest::qWait(int(std::max<qint64>(0, slow - since_start.elapsed())));
        QVERIFY2(call.state() == QProcess::Running,
                 qPrintable("the call was given up with its prompt open: " + call_output()));

        xdotool(display, {"windowfocus", prompt});
        xdotool(display, {"type", "--delay", "20", password});
        if (new_keyring) { // the new password, and once more to confirm it
            xdotool(display, {"key", "Tab"});
            xdotool(display, {"type", "--delay", "20", password});
        }
        xdotool(display, {"key", "Return"});
        QVERIFY2(call.waitForFinished(60000), "the call did not end after the prompt was answered");
        QCOMPARE(call_output(), new_keyring ? QStringLiteral("ok") : "ok " + secret);
        QCOMPARE(call.exitCode(), 0);
    }

    // A Secret Service that never answers: the call gives up with a clear error after its time
    // limit, and the process can still end although the store's thread is stuck.
    // With the early opening stuck first, the call still gives up with the same clear error.
    void hanging_store_times_out_data() { prepared_column(); }
    void hanging_store_times_out() {
        QFETCH(QStringList, prepare);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir("home") && QDir(dir.path()).mkdir("run"));
        const ProbeResult r = run("dbus-run-session",
                                  QStringList{"--", probe(), "--stall-service"} + prepare +
                                      QStringList{"get", "user_email"},
                                  private_session_env(dir));

        QCOMPARE(r.exit_code, 2);
        QCOMPARE(r.out, QStringLiteral(
                            "error: The system credential store did not answer within 10 seconds."));
    }

private:
    static void prepared_column() {
        QTest::addColumn<QStringList>("prepare");
        QTest::newRow("first call") << QStringList{};
        QTest::newRow("after the early opening") << QStringList{QStringLiteral("--prepare")};
    }

    std::string track(std::string entry) {
        created_.push_back(entry);
        return entry;
    }
    std::vector<std::string> created_;
};

QTEST_GUILESS_MAIN(TestCredentialStore)
#include "test_credential_store.moc"
