/*
 * Checks ConfigManager from the outside: each test calls it, then compares the exact bytes,
 * permission modes and folder listings it left on disk, and the entries it left in the credential
 * store. The two kinds of state live apart, so init() gives every test a new temporary home and
 * also removes the known store entries, and cleanup() does the same in reverse. Expected contents
 * come from random bundles whose raw bytes are kept beside the encoded form handed to
 * save_ssl_creds. Several tests build a second ConfigManager, so that what it returns must have
 * come from the file or the store and not from the first object's memory.
 */
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTest>
#include <QUuid>

#include "core/config_manager.h"
#include "core/credential_store.h"
#include "core/settings.h"
#include "support/test_env.h"

using tandrel::ConfigManager;
using tandrel::Json;
namespace store = tandrel::credential_store;

namespace {

// The whole file as a first start and clear_all must leave it, with two-space indent and no final
// newline. It is compared byte by byte, so a change of formatting alone fails the tests.
const QByteArray EMPTY_FORM = "{\n  \"mqtt_ssl\": {}\n}";
// Removed before and after each test, and expected to be gone after clear_all. An entry that
// ConfigManager starts to store has to be added here, or it would leak from one test into the next
// and escape the clear_all check.
const std::vector<std::string> ENTRIES = {"user_email", "user_username", "device_id",
                                          "mqtt_username", "mqtt_password", "e2e_key"};

// Gives -1 when the path cannot be examined. No real mode equals that, so a missing file fails the
// comparison.
int mode_of(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: a regular
    // file's 0100600 becomes 0600.
    return static_cast<int>(st.st_mode & 07777);
}

// Returns a marker text on failure, because an empty result would look the same as an empty file.
QByteArray read(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return f.readAll();
}

// Truncates, so a shorter text leaves no tail of the old one. It does not create folders: the
// parent must exist. A failed check marks the test as failed but returns only from this helper.
void write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// A random part in each value keeps leftovers of an earlier test or run from satisfying a
// comparison by chance.
QString unique(const char* what) {
    return QStringLiteral("%1-%2").arg(QLatin1String(what),
                                       QUuid::createUuid().toString(QUuid::WithoutBraces));
}

// Worked out at each call, since the home folder changes from test to test.
QString pems() { return QDir(tandrel::config_dir()).filePath("pems"); }

// Hidden names are included so that a forgotten temporary file shows up, and the order is by name
// so that the result can be compared with a literal list.
QStringList folder(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                               QDir::Name);
}

// PEM texts as the service sends them: Base64 with a line break every 64 characters.
QString blob(const QByteArray& bytes) {
    QByteArray text = bytes.toBase64();
    // The step is 66 because each inserted break moves the rest by two. 100 bytes give 136
    // characters: breaks go in at 64 and 130, the text grows to 140, and the next position, 196,
    // ends the loop with lines of 64, 64 and 8. A text of exactly 64 characters gets no break.
    for (qsizetype at = 64; at < text.size(); at += 66)
        text.insert(at, "\r\n");
    return QString::fromLatin1(text);
}

// Holds the raw bytes expected on disk; json() encodes them only for the call, so the tests
// compare files with data that never went through Base64.
struct Bundle {
    QByteArray ca, cert, key;
    QString username, password;
    Json json() const {
        Json j;
        j["username"] = username.toStdString();
        j["password"] = password.toStdString();
        j["ca"] = blob(ca).toStdString();
        j["cert"] = blob(cert).toStdString();
        j["key"] = blob(key).toStdString();
        return j;
    }
};

// Each call yields different contents, which lets a test tell a second save from the first. The
// key starts with a zero byte, so its length is passed explicitly: without it the array would end
// before the first byte.
Bundle make_bundle() {
    const QString tag = unique("bundle");
    Bundle b;
    b.ca = "-----BEGIN CERTIFICATE-----\n" + tag.toLatin1() + QByteArray(300, 'c') +
           "\n-----END CERTIFICATE-----\n";
    b.cert = "-----BEGIN CERTIFICATE-----\n" + tag.toLatin1() + "\n-----END CERTIFICATE-----\n";
    // Bytes that a text conversion would damage.
    b.key = QByteArray("\x00\xff\r\n\x80key ", 9) + tag.toLatin1();
    b.username = unique("mqtt-user");
    b.password = unique("mqtt-pass");
    return b;
}

// The file expected when a save starts from the empty form. One arg() call is enough, as it
// replaces every %1.
QByteArray filled_form(const QString& dir) {
    return QStringLiteral("{\n  \"mqtt_ssl\": {\n    \"ca_path\": \"%1/ca.pem\",\n"
                          "    \"cert_path\": \"%1/cert.pem\",\n"
                          "    \"key_path\": \"%1/key.pem\"\n  }\n}")
        .arg(dir)
        .toUtf8();
}

// Asks the store directly, past ConfigManager, and keeps a missing entry (nullopt) distinct from
// an empty one.
std::optional<QString> entry(const std::string& name) {
    auto v = store::get(name);
    if (!v)
        return std::nullopt;
    return QString::fromStdString(*v);
}

} // namespace

class TestConfigManager : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A skip here skips every test of the class, not just this step.
    void initTestCase() {
        if (!tandrel::test::secret_service_available())
            QSKIP("no Secret Service in this session (run through scripts/test)");
    }

    // A new home does not empty the credential store, so entries left by an interrupted run have
    // to be removed by name.
    void init() {
        home_ = std::make_unique<tandrel::test::TempHome>();
        for (const auto& e : ENTRIES)
            store::remove(e);
    }

    // Runs after a failed test too, so a failure does not hand its entries to the next test.
    void cleanup() {
        for (const auto& e : ENTRIES)
            store::remove(e);
        home_.reset();
    }

    void first_run() {
        // With the mask at zero, the modes below can only come from ConfigManager itself. A mask
        // of 077 would turn a carelessly made 0777 folder into the expected 0700 and hide the
        // mistake.
        const mode_t old_mask = ::umask(0);
        ConfigManager cfg;
        ::umask(old_mask);
        QCOMPARE(mode_of(tandrel::config_dir()), 0700);
        QCOMPARE(mode_of(tandrel::config_file()), 0600);
        QCOMPARE(read(tandrel::config_file()), EMPTY_FORM);
        QCOMPARE(folder(tandrel::config_dir()), QStringList{"config.json"});
        QVERIFY(cfg.get_ssl_paths() == Json::object());
        QVERIFY(!cfg.get_user());
        QVERIFY(!cfg.get_device_id());
        QVERIFY(!cfg.get_mqtt_creds());
    }

    // An existing folder gets its mode back; an existing file is read, not rewritten.
    void existing_state_is_read() {
        const QString dir = tandrel::config_dir();
        QVERIFY(QDir().mkdir(dir));
        // This is mode 0705, which the constructor must bring back to 0700.
        QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner |
                                               QFile::ExeOwner | QFile::ReadOther |
                                               QFile::ExeOther));
        const QByteArray text = R"({"mqtt_ssl":{"ca_path":"/a/ca.pem","cert_path":"/a/cert.pem",)"
                                R"("key_path":"/a/key.pem","extra":1},"other":[true]})";
        write(tandrel::config_file(), text);
        // This is mode 0604. Unlike the folder's, it has to stay as it is, because the file is
        // only read.
        QVERIFY(QFile::setPermissions(tandrel::config_file(),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        ConfigManager cfg;
        QCOMPARE(mode_of(dir), 0700);
        QCOMPARE(mode_of(tandrel::config_file()), 0604);
        QCOMPARE(read(tandrel::config_file()), text);
        const Json paths = cfg.get_ssl_paths();
        // The member order counts as well: sorted by name, "extra" would come before "key_path".
        QCOMPARE(paths.dump(), std::string(R"({"ca_path":"/a/ca.pem","cert_path":"/a/cert.pem",)"
                                           R"("key_path":"/a/key.pem","extra":1})"));
    }

    void save_ssl_creds_writes_everything() {
        const Bundle b = make_bundle();
        {
            // The object is gone before anything is checked, so a write put off until later in its
            // life would not pass unnoticed as long as it never reached the disk.
            ConfigManager cfg;
            cfg.save_ssl_creds(b.json());
        }
        const QString dir = pems();
        QCOMPARE(read(tandrel::config_file()), filled_form(dir));
        QCOMPARE(mode_of(tandrel::config_file()), 0600);
        QCOMPARE(mode_of(dir), 0700);
        QCOMPARE(folder(dir), (QStringList{"ca.pem", "cert.pem", "key.pem"}));
        QCOMPARE(read(dir + "/ca.pem"), b.ca);
        QCOMPARE(read(dir + "/cert.pem"), b.cert);
        QCOMPARE(read(dir + "/key.pem"), b.key);
        for (const char* f : {"/ca.pem", "/cert.pem", "/key.pem"})
            QCOMPARE(mode_of(dir + f), 0600);
        // Nothing used while building the new folder may remain beside it.
        QCOMPARE(folder(tandrel::config_dir()), (QStringList{"config.json", "pems"}));

        // A new object reads the paths back from the file; the entries are shared.
        ConfigManager later;
        const auto creds = later.get_mqtt_creds();
        QVERIFY(creds);
        QCOMPARE(creds->username, b.username);
        QCOMPARE(creds->password, b.password);
        QCOMPARE(creds->ca_path, dir + "/ca.pem");
        QCOMPARE(creds->cert_path, dir + "/cert.pem");
        QCOMPARE(creds->key_path, dir + "/key.pem");
    }

    void second_save_replaces_the_folder() {
        ConfigManager cfg;
        cfg.save_ssl_creds(make_bundle().json());
        // A stray file and a non-empty subfolder show that the save replaces the folder as a
        // whole: overwriting the three files would leave both behind, and a plain rmdir would fail
        // on them.
        write(pems() + "/foreign.txt", "not ours");
        QVERIFY(QDir(pems()).mkdir("sub"));
        write(pems() + "/sub/deeper", "x");
        const Bundle b = make_bundle();
        cfg.save_ssl_creds(b.json());
        QCOMPARE(folder(pems()), (QStringList{"ca.pem", "cert.pem", "key.pem"}));
        QCOMPARE(read(pems() + "/key.pem"), b.key);
        QCOMPARE(folder(tandrel::config_dir()), (QStringList{"config.json", "pems"}));
        QCOMPARE(entry("mqtt_password"), b.password);
    }

    void bad_bundle_changes_nothing_data() {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("replacement"); // empty: member removed
        QTest::newRow("ca missing") << "ca" << QString();
        // Padding in the middle of the text, which a lenient decoder might skip or take for the
        // end.
        QTest::newRow("cert not base64") << "cert" << "QUJD=RA==";
        // Five characters leave one over after a full group of four: six bits, too few for a byte.
        QTest::newRow("key bad length") << "key" << "QUJDR";
        QTest::newRow("key not text") << "key" << "#number";
        QTest::newRow("username missing") << "username" << QString();
        QTest::newRow("password missing") << "password" << QString();
        QTest::newRow("password not text") << "password" << "#number";
    }
    // A save must check the whole bundle before it changes anything. The rows break members that a
    // step-by-step save could reach only after it had already written others.
    void bad_bundle_changes_nothing() {
        QFETCH(QString, member);
        QFETCH(QString, replacement);
        ConfigManager cfg;
        const Bundle good = make_bundle();
        // A good save comes first, so there is something to lose.
        cfg.save_ssl_creds(good.json());
        const QByteArray config_before = read(tandrel::config_file());

        // The bad bundle is otherwise new, so any single member of it that got through would
        // differ from the good one.
        Json bad = make_bundle().json();
        if (replacement.isEmpty())
            bad.erase(member.toStdString());
        else if (replacement == "#number")
            bad[member.toStdString()] = 42;
        else
            bad[member.toStdString()] = replacement.toStdString();
        QVERIFY_THROWS_EXCEPTION(tandrel::Error, cfg.save_ssl_creds(bad));

        QCOMPARE(read(tandrel::config_file()), config_before);
        QCOMPARE(folder(tandrel::config_dir()), (QStringList{"config.json", "pems"}));
        QCOMPARE(folder(pems()), (QStringList{"ca.pem", "cert.pem", "key.pem"}));
        QCOMPARE(read(pems() + "/ca.pem"), good.ca);
        QCOMPARE(read(pems() + "/cert.pem"), good.cert);
        QCOMPARE(read(pems() + "/key.pem"), good.key);
        QCOMPARE(entry("mqtt_username"), good.username);
        QCOMPARE(entry("mqtt_password"), good.password);
    }

    // Starts from a first run, so the failure must also leave no certificate folder behind.
    void not_an_object_bundle_fails() {
        ConfigManager cfg;
        QVERIFY_THROWS_EXCEPTION(tandrel::Error, cfg.save_ssl_creds(Json::array()));
        QCOMPARE(read(tandrel::config_file()), EMPTY_FORM);
        QVERIFY(!QFileInfo::exists(pems()));
    }

    // Members the program does not know survive save_ssl_creds in place; clear_all drops them.
    void unknown_members_kept() {
        QVERIFY(QDir().mkdir(tandrel::config_dir()));
        write(tandrel::config_file(),
              QString::fromUtf8(R"({"zeta": 1.5, "mqtt_ssl": {}, "name": "Zoë 😀 a/b",)"
                                R"( "list": [1, {"x": null}], "empty": {}})")
                  .toUtf8());
        ConfigManager cfg;
        cfg.save_ssl_creds(make_bundle().json());
        // The save writes the file anew with indents but keeps each member's place and value.
        // Characters outside ASCII come out as escapes: U+1F600 less 0x10000 is 0xF600, whose
        // upper and lower ten bits give the pair d83d and de00. The slash stays unescaped.
        const QString expected =
            QStringLiteral("{\n  \"zeta\": 1.5,\n  \"mqtt_ssl\": {\n"
                           "    \"ca_path\": \"%1/ca.pem\",\n    \"cert_path\": \"%1/cert.pem\",\n"
                           "    \"key_path\": \"%1/key.pem\"\n  },\n"
                           "  \"name\": \"Zo\\u00eb \\ud83d\\ude00 a/b\",\n"
                           "  \"list\": [\n    1,\n    {\n      \"x\": null\n    }\n  ],\n"
                           "  \"empty\": {}\n}")
                .arg(pems());
        QCOMPARE(read(tandrel::config_file()), expected.toUtf8());
        cfg.clear_all();
        QCOMPARE(read(tandrel::config_file()), EMPTY_FORM);
    }

    void user_and_device_id() {
        ConfigManager cfg;
        const QString email = unique("Person") + "@example.com";
        const QString name = unique("person");
        cfg.save_user(email, name);
        const auto user = cfg.get_user();
        QVERIFY(user);
        QCOMPARE(user->email, email);
        QCOMPARE(user->username, name);

        const QString id = unique("device");
        cfg.set_device_id(id);
        // A second object has to find the id, so keeping it only in memory would not pass.
        QCOMPARE(ConfigManager().get_device_id(), id);
    }

    void partial_states_give_nothing() {
        ConfigManager cfg;
        store::set("user_email", unique("only-email").toStdString());
        QVERIFY(!cfg.get_user());
        // Both entries now exist, but an empty one counts as missing.
        store::set("user_username", "");
        QVERIFY(!cfg.get_user());

        cfg.save_ssl_creds(make_bundle().json());
        QVERIFY(cfg.get_mqtt_creds());
        store::set("mqtt_password", "");
        QVERIFY(!cfg.get_mqtt_creds());
        store::remove("mqtt_password");
        QVERIFY(!cfg.get_mqtt_creds());

        // Entries without paths.
        store::set("mqtt_password", unique("pw").toStdString());
        cfg.clear_all();
        // clear_all has removed the paths and the entries alike. Setting both entries again leaves
        // the paths as the one missing part.
        store::set("mqtt_username", unique("u").toStdString());
        store::set("mqtt_password", unique("pw").toStdString());
        QVERIFY(!cfg.get_mqtt_creds());
    }

    void clear_all_wipes_a_signed_in_store() {
        ConfigManager cfg;
        cfg.save_user(unique("e") + "@example.com", unique("u"));
        cfg.set_device_id(unique("device"));
        cfg.save_ssl_creds(make_bundle().json());
        cfg.set_e2e_key(std::string(64, 'a'));
        QCOMPARE(cfg.get_e2e_key(), std::optional(std::string(64, 'a')));
        // Received files lie inside the configuration folder but are not part of the sign-in, so
        // clearing must pass them by.
        const QString received = QDir(tandrel::config_dir()).filePath("received");
        QVERIFY(QDir().mkdir(received));
        write(received + "/half-downloaded.bin", "data");

        cfg.clear_all();
        QCOMPARE(read(tandrel::config_file()), EMPTY_FORM);
        QCOMPARE(mode_of(tandrel::config_file()), 0600);
        QCOMPARE(folder(tandrel::config_dir()), (QStringList{"config.json", "received"}));
        QCOMPARE(folder(received), QStringList{"half-downloaded.bin"});
        QVERIFY(cfg.get_ssl_paths() == Json::object());
        // Looks in the store itself, since the getters alone could not show that an entry was
        // really deleted. The message names the one left over.
        for (const auto& e : ENTRIES)
            QVERIFY2(!store::get(e), e.c_str());
        QVERIFY(!cfg.get_user());
        QVERIFY(!cfg.get_device_id());
        QVERIFY(!cfg.get_e2e_key());
    }

    void clear_all_on_signed_out_store() {
        ConfigManager cfg;
        // The first clear_all finds no file and has to create it; the second finds nothing left to
        // clear. Neither may fail.
        QFile::remove(tandrel::config_file());
        cfg.clear_all();
        cfg.clear_all();
        QCOMPARE(read(tandrel::config_file()), EMPTY_FORM);
        QCOMPARE(mode_of(tandrel::config_file()), 0600);
        QCOMPARE(mode_of(tandrel::config_dir()), 0700);
    }

    // A file damaged between runs must not stop every start: it is kept aside, never
    // overwritten, and the program goes on signed out.
    void unusable_config_is_kept_aside_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("not json") << QByteArray("{\"mqtt_ssl\": {") << "is not valid JSON";
        // Valid JSON of the wrong type takes a different path from broken text, hence its own
        // message.
        QTest::newRow("array") << QByteArray("[]") << "does not hold a JSON object";
        QTest::newRow("empty file") << QByteArray() << "is not valid JSON";
        QTest::newRow("invalid utf-8") << QByteArray("{\"a\": \"\xff\"}") << "is not valid JSON";
    }
    void unusable_config_is_kept_aside() {
        QFETCH(QByteArray, text);
        QFETCH(QString, message);
        QVERIFY(QDir().mkdir(tandrel::config_dir()));
        const QString file = tandrel::config_file();
        // The usual name for the damaged copy is already taken, so the new one must move on to
        // ".damaged.1" and leave the older copy whole.
        write(file + ".damaged", "an earlier damaged copy");
        write(file, text);
        // The note is read through a static call and outlives the object that raised it, so one
        // left by an earlier test is dropped first.
        ConfigManager::take_recovery_note();
        {
            ConfigManager cfg;
            QVERIFY(cfg.get_ssl_paths().empty());
        }
        QCOMPARE(read(file), EMPTY_FORM);
        QCOMPARE(mode_of(file), 0600);
        QCOMPARE(read(file + ".damaged"), QByteArray("an earlier damaged copy"));
        QCOMPARE(read(file + ".damaged.1"), text);
        const QString note = ConfigManager::take_recovery_note();
        QVERIFY2(note.contains(message) && note.contains(file + ".damaged.1"), qPrintable(note));
        QCOMPARE(ConfigManager::take_recovery_note(), QString()); // said once
        ConfigManager again; // the next start finds a good file
        QCOMPARE(ConfigManager::take_recovery_note(), QString());
    }

    void unreadable_places_fail() {
        // config.json is a folder.
        QVERIFY(QDir().mkpath(tandrel::config_file()));
        QVERIFY_THROWS_EXCEPTION(tandrel::Error, ConfigManager());
        QVERIFY(QDir(tandrel::config_file()).removeRecursively());
        // CONFIG_DIR is a file.
        QVERIFY(QDir(tandrel::config_dir()).removeRecursively());
        // The folder had to go first, so that a plain file can take its name.
        write(tandrel::config_dir(), "file");
        QVERIFY_THROWS_EXCEPTION(tandrel::Error, ConfigManager());
        // The home folder is missing: only CONFIG_DIR itself is ever created.
        const QByteArray missing = (home_->path() + "/missing").toUtf8();
        qputenv("HOME", missing);
        QVERIFY_THROWS_EXCEPTION(tandrel::Error, ConfigManager());
        QVERIFY(!QFileInfo::exists(home_->path() + "/missing"));
    }

    void incomplete_paths_fail_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("key_path missing")
            << QByteArray(R"({"mqtt_ssl": {"ca_path": "/a", "cert_path": "/b"}})");
        QTest::newRow("path not text")
            << QByteArray(R"({"mqtt_ssl": {"ca_path": "/a", "cert_path": "/b", "key_path": 3}})");
        QTest::newRow("not an object") << QByteArray(R"({"mqtt_ssl": "pems"})");
    }
    void incomplete_paths_fail() {
        QFETCH(QByteArray, text);
        QVERIFY(QDir().mkdir(tandrel::config_dir()));
        write(tandrel::config_file(), text);
        ConfigManager cfg; // the file is readable; using the paths is what fails
        // Damaged paths raise an error instead of passing for a signed-out state. That holds for
        // get_mqtt_creds too, although no store entries exist here and missing entries alone would
        // give an empty result.
        QVERIFY_THROWS_EXCEPTION(tandrel::Error, cfg.get_ssl_paths());
        QVERIFY_THROWS_EXCEPTION(tandrel::Error, cfg.get_mqtt_creds());
        // Signing in again repairs it.
        cfg.save_ssl_creds(make_bundle().json());
        QVERIFY(cfg.get_mqtt_creds());
    }

    // Short-lived objects on transfer threads read the file while the window's object writes
    // it; they must always find a whole file.
    void readers_never_see_half_a_file() {
        // Built before the reader starts, so the file is already there when the two begin to
        // compete.
        ConfigManager cfg;
        std::atomic<bool> done{false};
        std::atomic<int> failures{0};
        std::atomic<int> reads{0};
        std::thread reader([&] {
            // The second condition guarantees at least one read even if the writer finishes before
            // this thread gets going; otherwise the test could pass without having read anything.
            while (!done.load() || reads.load() == 0) {
                try {
                    ConfigManager other;
                    (void)other.get_ssl_paths();
                } catch (const tandrel::Error&) {
                    ++failures;
                }
                ++reads;
            }
        });
        const Json bundle = make_bundle().json();
        // Each round switches between the filled and the empty form, so a reader meets contents of
        // different lengths.
        for (int i = 0; i < 15; ++i) {
            cfg.save_ssl_creds(bundle);
            cfg.clear_all();
        }
        done = true;
        // The counters and flags are locals that the thread uses by reference, so it must end
        // before they are judged or go out of scope.
        reader.join();
        QCOMPARE(failures.load(), 0);
        // This listing matters as much as the failure count: a half-written file would not throw
        // in the reader but be set aside as a ".damaged" copy, which would show up here.
        const QStringList left = folder(tandrel::config_dir());
        QCOMPARE(left, QStringList{"config.json"}); // no temporary file stays behind
    }

private:
    // Held by pointer because one test object serves all the tests, while the home is made and
    // dropped around each.
    std::unique_ptr<tandrel::test::TempHome> home_;
};

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestConfigManager)
#include "test_config_manager.moc"
