// What an earlier run left behind is damaged between runs (a truncated or foreign config.json,
// a pem folder cut short or gone): the next start says so and the user gets back in by signing
// in again. Never a crash, never a window stuck retrying a login that cannot work.
#include "gui/window_test.h"

#include <QDir>

#include "net/mqtt_client.h"

using namespace tandrel;
using namespace tandrel::test;

namespace {


QString pem(const QString& name) {
    return QDir(config_dir()).filePath(QStringLiteral("pems/") + name);
}

// Keeps the first half of the bytes unchanged: 101 bytes become 50. The file is opened for reading
// and writing because opening it for writing alone would empty it before its size could be halved.
bool truncate_to_half(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    return f.resize(f.size() / 2);
}

// True only when every byte was written. An empty array works as well: the file is truncated at
// opening and 0 bytes written equals a size of 0.
bool overwrite(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

class TestDamagedState : public WindowTest {
    Q_OBJECT

private Q_SLOTS:
    void damaged_between_runs_data() {
        // A row needs a branch of the same name in damaged_between_runs; without one, done stays
        // false and the row fails. The "config" prefix has a meaning too: it turns on the check
        // for the kept copy.
        QTest::addColumn<QString>("damage");
        QTest::newRow("config.json cut in half") << "config-half";
        QTest::newRow("config.json not JSON") << "config-garbage";
        QTest::newRow("config.json empty") << "config-empty";
        QTest::newRow("key cut in half") << "key-half";
        QTest::newRow("certificate gone") << "cert-gone";
        QTest::newRow("CA not a certificate") << "ca-garbage";
        QTest::newRow("pem folder gone") << "pems-gone";
    }

    void damaged_between_runs() {
        QFETCH(QString, damage);
        fx.store_signed_in(true);
        bool done = false;
        if (damage == "config-half")
            done = truncate_to_half(tandrel::config_file());
        else if (damage == "config-garbage")
            done = overwrite(tandrel::config_file(), "\x01\x02 not json {");
        else if (damage == "config-empty")
            done = overwrite(tandrel::config_file(), "");
        else if (damage == "key-half")
            done = truncate_to_half(pem("key.pem"));
        else if (damage == "cert-gone")
            done = QFile::remove(pem("cert.pem"));
        else if (damage == "ca-garbage")
            done = overwrite(pem("ca.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n");
        else if (damage == "pems-gone")
            done = QDir(QDir(config_dir()).filePath(QStringLiteral("pems"))).removeRecursively();
        QVERIFY(done);

        const QByteArray config_before = read_file(tandrel::config_file()).toUtf8();
        fx.answers->expect_message();
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;

        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("sign_in"));
        QVERIFY(!w.mqtt);
        QCOMPARE(WindowFixture::running_session_timers(w), 0);
        const QStringList boxes = fx.boxes();
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].startsWith(QStringLiteral("warning|Sign In Again|This device's stored "
                                                    "sign-in cannot be used:\n")),
                 qPrintable(boxes[0]));
        QVERIFY2(boxes[0].endsWith(QStringLiteral("\n\nPlease sign in again.")),
                 qPrintable(boxes[0]));
        if (damage.startsWith(QLatin1String("config"))) {
            // Nothing is lost: the damaged file is kept as it was.
            QVERIFY2(boxes[0].contains(tandrel::config_file() + ".damaged"), qPrintable(boxes[0]));
            QCOMPARE(read_file(tandrel::config_file() + ".damaged").toUtf8(), config_before);
        }

        // Signing in again writes the certificates anew and keeps this machine's device.
        fx.stub->reply("POST", "/sign_in", 200, write_json(fx.bundle()));
        w.on_sign_in(EMAIL, QStringLiteral("pw"));
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(fx.boxes().size(), 1);
        QVERIFY(fx.requests_to("/register_device").empty());
        QCOMPARE(w.device_id, THIS_DEVICE);
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("main"));
        QVERIFY(w.mqtt);
        QTRY_VERIFY_WITH_TIMEOUT(w.mqtt->is_connected(), 20000);
    }
};

QTEST_MAIN(TestDamagedState)
#include "test_damaged_state.moc"
