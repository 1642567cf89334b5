#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QStackedWidget>
#include <QTemporaryFile>
#include <QTimer>
#include <QtTest>

#include "core/config_manager.h"
#include "core/json_text.h"
#include "core/settings.h"
#include "gui/main_page.h"
#include "gui/main_window.h"
#include "support/modal_answerer.h"
#include "support/mosquitto_broker.h"
#include "support/stub_https_server.h"
#include "support/test_env.h"
#include "support/test_pki.h"
#include "window_settle.h"

// What the session and device tests share: a real MainWindow in a temporary home, pointed at a
// scripted HTTPS service, with the real keyring and a real broker for the connect step.
namespace tandrel::test {

inline const QString EMAIL = QStringLiteral("Alice@Example.org");
inline const QString THIS_DEVICE = QStringLiteral("dev-this");
inline const QString OTHER_DEVICE = QStringLiteral("dev-other");

inline QString read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

inline std::string base64_of_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll().toBase64().toStdString();
}

// Everything written to standard output and standard error while it lives, at the level of
// the file descriptors, so nothing printed by any layer escapes the check. Qt's own messages
// (which the test framework would print on standard output) are kept apart.
class CapturedOutput {
public:
    CapturedOutput() {
        qt_messages().clear();
        previous_handler_ =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
                qt_messages() << text;
            });
        std::fflush(stdout);
        std::fflush(stderr);
        out_file_.open();
        err_file_.open();
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        dup2(out_file_.handle(), 1);
        dup2(err_file_.handle(), 2);
    }
    ~CapturedOutput() { restore(); }

    struct Text {
        QString out; // standard output
        QString err; // standard error
        QString qt;  // Qt's messages, one a line
        QString all() const { return out + err + qt; }
    };
    // Stops capturing and returns what was written.
    Text take() {
        restore();
        return {contents(out_file_), contents(err_file_), qt_messages().join(QLatin1Char('\n'))};
    }

private:
    static QStringList& qt_messages() {
        static QStringList messages;
        return messages;
    }
    static QString contents(QTemporaryFile& file) {
        QFile f(file.fileName());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    void restore() {
        if (saved_out_ < 0)
            return;
        qInstallMessageHandler(previous_handler_);
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }
    QTemporaryFile out_file_;
    QTemporaryFile err_file_;
    int saved_out_ = -1;
    int saved_err_ = -1;
    QtMessageHandler previous_handler_ = nullptr;
};

class WindowFixture {
public:
    // Once per test binary.
    bool start(QString* why) {
        if (!secret_service_available()) {
            *why = QStringLiteral("no Secret Service in this session (run through scripts/test)");
            return false;
        }
        if (!pki.ok()) {
            *why = QStringLiteral("could not make the test PKI");
            return false;
        }
        client = pki.make_client(QStringLiteral("alice"));
        if (!MosquittoBroker::available()) {
            *why = QStringLiteral("mosquitto is not installed");
            return false;
        }
        broker = std::make_unique<MosquittoBroker>(pki);
        if (!broker->ok()) {
            *why = broker->error();
            return false;
        }
        return true;
    }

    // Before each test: a fresh home, a fresh service with the usual answers.
    void begin() {
        home = std::make_unique<TempHome>();
        answers = std::make_unique<ModalAnswerer>();
        stub = std::make_unique<StubHttpsServer>(pki);
        QVERIFY(stub->ok());
        devices_answer({{THIS_DEVICE, "linux"}, {OTHER_DEVICE, "win32"}});
        stub->reply("GET", "/important_news", 200, R"({"message": ""})");
        config_answer(true);
    }

    // After each test: the window goes first (its timers and client), then the keyring entries.
    void end() {
        window.reset();
        answers.reset();
        try {
            ConfigManager().clear_all();
        } catch (const std::exception& e) {
            qWarning("could not clean the keyring: %s", e.what());
        }
        stub.reset();
        home.reset();
    }

    // The window once its start-up restore has run to its end (see settle).
    std::unique_ptr<MainWindow> make_window() {
        auto w = std::make_unique<MainWindow>(ServiceEndpoint{stub->base_url(), stub->ca_bundle()});
        settle(*w);
        return w;
    }
    // A window whose service cannot be reached at all.
    std::unique_ptr<MainWindow> make_offline_window() {
        auto w = std::make_unique<MainWindow>(
            ServiceEndpoint{"https://127.0.0.1:" + std::to_string(free_port()), stub->ca_bundle()});
        settle(*w);
        return w;
    }

    static bool settle(MainWindow& w, int timeout_ms = 30000) {
        return test::settle(w, timeout_ms);
    }

    // The credential bundle the service hands out at sign-in, good for the test broker; with
    // another MQTT password, one the broker refuses (as after a password reset elsewhere).
    Json bundle() const { return bundle(broker->password()); }
    Json bundle(const QString& mqtt_password) const {
        Json b = Json::object();
        b["username"] = broker->username().toStdString();
        b["password"] = mqtt_password.toStdString();
        b["ca"] = base64_of_file(pki.ca_cert());
        b["cert"] = base64_of_file(client.cert);
        b["key"] = base64_of_file(client.key);
        return b;
    }

    // A signed-in store as an earlier run leaves it.
    void store_signed_in(bool with_device, bool with_creds = true,
                         const QString& mqtt_password = {}) {
        ConfigManager c;
        c.save_user(EMAIL, broker->username());
        if (with_creds)
            c.save_ssl_creds(mqtt_password.isEmpty() ? bundle() : bundle(mqtt_password));
        if (with_device)
            c.set_device_id(THIS_DEVICE);
    }

    struct Device {
        QString id;
        std::string os;
        std::optional<std::string> alias = std::nullopt;
    };
    void devices_answer(const std::vector<Device>& devices) {
        Json list = Json::array();
        for (const Device& d : devices) {
            Json r = Json::object();
            r["device_id"] = d.id.toStdString();
            r["operating_system"] = d.os;
            if (d.alias)
                r["alias"] = *d.alias;
            list.push_back(r);
        }
        Json answer = Json::object();
        answer["devices"] = list;
        stub->reply("POST", "/get_devices", 200, write_json(answer));
    }

    // The remote configuration, pointing at the test broker; or a failing one.
    void config_answer(bool good) {
        if (!good) {
            stub->reply("GET", "/get_config", 503, R"({"detail": "down"})");
            return;
        }
        Json c = Json::object();
        c["max_file_size"] = 1048576;
        c["topic_template"] = "clipboard/{username}";
        c["mqtt_broker"] = broker->host().toStdString();
        c["mqtt_port"] = broker->port();
        c["file_transfer_host"] = "127.0.0.1";
        c["file_transfer_port"] = 1;
        stub->reply("GET", "/get_config", 200, write_json(c));
    }

    // The requests to one path, in order.
    std::vector<RecordedRequest> requests_to(const std::string& path) const {
        std::vector<RecordedRequest> out;
        for (const RecordedRequest& r : stub->requests())
            if (r.path == path)
                out.push_back(r);
        return out;
    }
    static Json body_of(const RecordedRequest& r) { return parse_json(r.body); }

    // Session timers that are running: the periodic refresh and the device watch.
    static int running_session_timers(const MainWindow& w) {
        int n = 0;
        for (QTimer* t : w.findChildren<QTimer*>())
            if (t->isActive() && t->interval() == REFRESH_INTERVAL)
                ++n;
        return n;
    }
    static bool timer_running(const QTimer* t) { return t && t->isActive(); }

    static QString current_page(const MainWindow& w) {
        for (const auto& [name, page] : w.pages)
            if (page == w.stack->currentWidget())
                return name;
        return {};
    }

    static bool store_is_empty() {
        ConfigManager c;
        return !c.get_user() && !c.get_device_id() && !c.get_mqtt_creds();
    }

    // Titles and texts of what came up, "kind|title|text", for whole-sequence comparisons.
    // A box that came up unexpectedly (and was dismissed) ends in "|unanswered".
    QStringList boxes() const {
        QStringList out;
        if (!answers)
            return out;
        for (const ModalAnswerer::Seen& s : answers->seen())
            out << ModalAnswerer::kind_name(s.kind) + QLatin1Char('|') + s.title +
                       QLatin1Char('|') + s.text +
                       (s.answered ? QString() : QStringLiteral("|unanswered"));
        return out;
    }

    TestPki pki;
    TestPki::Client client;
    std::unique_ptr<MosquittoBroker> broker;
    std::unique_ptr<TempHome> home;
    std::unique_ptr<StubHttpsServer> stub;
    std::unique_ptr<ModalAnswerer> answers;
    std::unique_ptr<MainWindow> window;
};

} // namespace tandrel::test
