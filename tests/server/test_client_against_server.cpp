// The client's own service and broker code against a real tandrel-server: two computers of one
// account sign up and in through APIClient, register, list, rename and remove devices, read
// the news and the remote configuration, and keep a clipboard text in step through MQTTClient
// with the certificates the service issued. Then the password reset, as the client calls it.

#include "core/base64.h"
#include "core/config_manager.h"
#include "net/api_client.h"
#include "net/mqtt_client.h"
#include "net/remote_config.h"
#include "support/server_fixture.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tandrel;
using tandrel::test::ServerFixture;

namespace {

QString text(const Json& j, const char* member) {
    return QString::fromStdString(j.at(member).get<std::string>());
}

// The bundle's PEM files written as the client's store writes them; the credentials record.
MqttCreds store_pems(const Json& bundle, const QTemporaryDir& dir) {
    MqttCreds creds{text(bundle, "username"), text(bundle, "password"), dir.filePath("ca.pem"),
                    dir.filePath("cert.pem"), dir.filePath("key.pem")};
    for (const auto& [member, path] : {std::pair{"ca", creds.ca_path},
                                       std::pair{"cert", creds.cert_path},
                                       std::pair{"key", creds.key_path}}) {
        const auto pem = base64_decode(bundle.at(member).get<std::string>());
        QFile f(path);
        if (!pem || !f.open(QIODevice::WriteOnly))
            return {};
        f.write(pem->data(), qint64(pem->size()));
    }
    return creds;
}

} // namespace

class TestClientAgainstServer : public QObject {
    Q_OBJECT

    ServerFixture server;

private Q_SLOTS:
    void initTestCase() {
        if (!QFile::exists(ServerFixture::binary()))
            QSKIP("tandrel-server is not built");
        QVERIFY2(server.start(), qPrintable(server.error()));
    }

    void cleanupTestCase() { QVERIFY2(server.stop(), qPrintable(server.output())); }

    // Each APIClient keeps the cookie of its sign-up request: a code verifies only the request
    // of the client that asked, however many clients ask for the address.
    void sign_up_code_verifies_only_through_the_client_that_asked() {
        const ServiceEndpoint endpoint{server.base_url().toStdString(),
                                       server.ca_file().toStdString()};
        const QString email = "rue@example.com";
        APIClient owner(endpoint);
        APIClient stranger(endpoint);
        QVERIFY(owner.sign_up_request(QString("Rue"), QString("Owner"), email, QString("owner's password")));
        const QString owners_code = server.latest_code(email);
        QVERIFY(stranger.sign_up_request(QString("Rue"), QString("Stranger"), email,
                                         QString("stranger's password")));
        const QString strangers_code = server.latest_code(email);
        bool refused = false;
        try {
            owner.sign_up_verify(email, strangers_code);
        } catch (const ApiError& e) {
            refused = e.status() == 401;
        }
        QVERIFY2(refused, "the stranger's code verified through the owner's client");
        const Json bundle = owner.sign_up_verify(email, owners_code);
        QVERIFY(bundle.contains("cert"));
        QVERIFY(owner.sign_in(email, QString("owner's password")).contains("cert"));
    }

    void sign_up_to_synced_clipboard() {
        tandrel::test::TempHome home;
        const ServiceEndpoint endpoint{server.base_url().toStdString(),
                                       server.ca_file().toStdString()};
        const QString email = "ivy@example.com";
        APIClient first(endpoint);
        APIClient second(endpoint);

        // Computer 1 signs up: request, mailed code, verification.
        const auto message = first.sign_up_request(QString("Ivy"), QString("Lane"), email,
                                                   QString("ivy's password"));
        QVERIFY(message && message->contains(email));
        const QString code = server.latest_code(email);
        QCOMPARE(code.size(), 6);
        const Json bundle1 = first.sign_up_verify(email, code);
        // Computer 2 signs in to the same account.
        const Json bundle2 = second.sign_in(email, QString("ivy's password"));
        QCOMPARE(text(bundle2, "username"), text(bundle1, "username"));
        QCOMPARE(text(bundle2, "password"), text(bundle1, "password"));
        const QString user = text(bundle1, "username");
        const QString mqtt_password = text(bundle1, "password");

        const auto device1 = first.register_device(email, user, mqtt_password, QString("linux"));
        const auto device2 = second.register_device(email, user, mqtt_password, QString("win32"));
        QVERIFY(device1 && device2 && *device1 != *device2);
        QCOMPARE(first.set_device_alias(email, user, mqtt_password, *device2, QString("Laptop")),
                 std::optional<QString>("Device renamed."));
        const QList<Json> devices = second.get_devices(email, user, mqtt_password);
        QCOMPARE(devices.size(), 2);
        QCOMPARE(text(devices[1], "alias"), QString("Laptop"));
        QCOMPARE(first.get_important_news(), QString());

        // The remote configuration as the client fetches it (with the stored login when the
        // test session has a Secret Service to store it in).
        std::optional<Json> config;
        if (tandrel::test::secret_service_available()) {
            ConfigManager cfg;
            cfg.save_ssl_creds(bundle1);
            config = fetch_remote_config(endpoint);
            cfg.clear_all();
        } else {
            config = Json::parse(server.get("/get_config").body.toStdString());
        }
        QVERIFY(config);
        const QString topic =
            text(*config, "topic_template").replace(QLatin1String("{username}"), user);
        const BrokerAddress broker{text(*config, "mqtt_broker"),
                                   config->at("mqtt_port").get<int>()};
        QCOMPARE(broker.port, int(server.broker_port()));

        // Both computers connect with their own certificates; a clipboard text from one
        // arrives at the other.
        QTemporaryDir pems1, pems2;
        MQTTClient mqtt1(store_pems(bundle1, pems1), *device1, broker);
        MQTTClient mqtt2(store_pems(bundle2, pems2), *device2, broker);
        QSignalSpy up1(&mqtt1, &MQTTClient::connected);
        QSignalSpy up2(&mqtt2, &MQTTClient::connected);
        QSignalSpy refused(&mqtt2, &MQTTClient::connect_failed);
        QSignalSpy received(&mqtt2, &MQTTClient::message_received);
        mqtt1.sig_connect();
        mqtt2.sig_connect();
        QTRY_VERIFY_WITH_TIMEOUT(up1.count() == 1 && up2.count() == 1, 30000);
        QCOMPARE(refused.count(), 0);
        mqtt1.subscribe(topic);
        mqtt2.subscribe(topic);
        const QString clip = QStringLiteral("{\"type\": \"clipboard\", \"from\": \"%1\", "
                                            "\"text\": \"caf\\u00e9 \\u2615\"}")
                                 .arg(*device1);
        // Retained: whether computer 2's subscription is in place already or comes a moment
        // later, the text reaches it.
        mqtt1.publish(topic, clip, true);
        QTRY_VERIFY_WITH_TIMEOUT(received.contains(QVariantList{clip}), 30000);
        mqtt1.sig_disconnect();
        mqtt2.sig_disconnect();

        // Computer 1 removes computer 2's device.
        first.remove_device(email, user, mqtt_password, *device2);
        QCOMPARE(first.get_devices(email, user, mqtt_password).size(), 1);
        QVERIFY_THROWS_EXCEPTION(ApiError, first.remove_device(email, user, mqtt_password,
                                                               *device2));
    }

    void password_reset_as_the_client_calls_it() {
        const ServiceEndpoint endpoint{server.base_url().toStdString(),
                                       server.ca_file().toStdString()};
        APIClient api(endpoint);
        const QString email = "jay@example.com";
        QString why;
        QVERIFY2(!server.sign_up(email, "jay's password", &why).isEmpty(), qPrintable(why));
        api.forgot_password(email);
        const QString code = server.latest_code(email);
        QVERIFY_THROWS_EXCEPTION(ApiError, api.update_password(email, QString("12345x"),
                                                               QString("jay's new password")));
        api.update_password(email, code, QString("jay's new password"));
        QVERIFY_THROWS_EXCEPTION(ApiError, api.sign_in(email, QString("jay's password")));
        QCOMPARE(text(api.sign_in(email, QString("jay's new password")), "ca").isEmpty(), false);
    }
};

QTEST_GUILESS_MAIN(TestClientAgainstServer)
#include "test_client_against_server.moc"
