#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <QElapsedTimer>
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

// xdotool on the test session's display; its standard output, trimmed.
QString xdotool(const QStringList& args) {
    QProcess p;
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

    void no_session_bus_is_a_clear_error() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=/nonexistent/tandrel-test-bus"));
        const QString secret = QString::fromStdString(unique("secret"));
        for (const char* op : {"set", "get", "remove"}) {
            const ProbeResult r = run(probe(), {QString::fromLatin1(op), "user_email"}, env, secret.toUtf8());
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

    // The keyring's own unlock prompt on the test session's display, answered by a person who
    // takes longer than the time limit of an ordinary call: the call waits for the answer.
    void unlock_prompt_may_outlast_the_call_limit() {
        const QString display = qEnvironmentVariable("DISPLAY");
        if (display.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty() ||
            !QFileInfo::exists(QStringLiteral("/usr/libexec/gcr-prompter")))
            QSKIP("needs an X display, xdotool and gcr-prompter for the keyring's prompt");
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

        const QString fill = QStringLiteral("printf '%1' | gnome-keyring-daemon --unlock "
                                            "--components=secrets >/dev/null && printf '%s' "
                                            "'%2' | '%3' set locked_entry")
                                 .arg(password, secret, probe());
        QCOMPARE(run("dbus-run-session", {"--", "sh", "-c", fill}, env).out, QStringLiteral("ok"));

        // A new session: the keyring daemon starts with the keyring locked, and the read asks
        // for it to be unlocked.
        QProcess reader;
        reader.setProcessEnvironment(env);
        QElapsedTimer since_start;
        since_start.start();
        reader.start(QStringLiteral("dbus-run-session"), {"--", probe(), "get", "locked_entry"});
        QVERIFY(reader.waitForStarted());
        auto reader_output = [&reader] {
            return QString::fromUtf8(reader.readAllStandardOutput()).trimmed();
        };
        QString prompt;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         prompt = xdotool({"search", "--name", "^Unlock"}).section('\n', 0, 0);
                         return !prompt.isEmpty() || reader.state() == QProcess::NotRunning;
                     },
                     60000),
                 "no unlock prompt came up");
        QVERIFY2(!prompt.isEmpty(), qPrintable("the read ended without a prompt: " + reader_output()));

        // The person takes a while: past the ordinary limit, the call is still waiting.
        const qint64 slow = store::CALL_TIMEOUT.count() + 3000;
        QTest::qWait(int(std::max<qint64>(0, slow - since_start.elapsed())));
        QVERIFY2(reader.state() == QProcess::Running,
                 qPrintable("the call was given up with its prompt open: " + reader_output()));

        xdotool({"windowfocus", "--sync", prompt});
        xdotool({"type", "--delay", "20", password});
        xdotool({"key", "Return"});
        QVERIFY2(reader.waitForFinished(60000), "the read did not end after the prompt was answered");
        QCOMPARE(reader_output(), "ok " + secret);
        QCOMPARE(reader.exitCode(), 0);
    }

    // A Secret Service that never answers: the call gives up with a clear error after its time
    // limit, and the process can still end although the store's thread is stuck.
    void hanging_store_times_out() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir("home") && QDir(dir.path()).mkdir("run"));
        const ProbeResult r = run("dbus-run-session",
                                  {"--", probe(), "--stall-service", "get", "user_email"},
                                  private_session_env(dir));
        QCOMPARE(r.exit_code, 2);
        QCOMPARE(r.out, QStringLiteral(
                            "error: The system credential store did not answer within 10 seconds."));
    }

private:
    std::string track(std::string entry) {
        created_.push_back(entry);
        return entry;
    }
    std::vector<std::string> created_;
};

QTEST_GUILESS_MAIN(TestCredentialStore)
#include "test_credential_store.moc"
