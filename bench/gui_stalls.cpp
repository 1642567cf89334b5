// The longest stall of the window's GUI thread over a stretch of a signed-in, connected window
// (device list, device watch and wormhole member refresh all running at their own intervals),
// with the service (a) healthy, (b) silent (accepts and sends nothing), (c) trickling a byte every
// 3 s, and (d) with the keyring daemon stopped (SIGSTOP), next to a bare Qt window's own stalls
// in the same run. The probe is the program's stall probe: a 10 ms precise timer on the GUI
// thread whose gaps are the time the thread went without handling events.
//
// A scripted HTTPS service (the tests' stub) and a real mosquitto run in-process; the keyring is
// a gnome-keyring of its own (bench/gui_stalls runs this under scripts/lib/private-keyring).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include <QApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include "core/config_manager.h"
#include "core/json_text.h"
#include "gui/main_page.h"
#include "gui/main_window.h"
#include "support/mosquitto_broker.h"
#include "support/stub_https_server.h"
#include "support/test_env.h"
#include "support/test_pki.h"

using namespace tandrel;
using namespace tandrel::test;

namespace {

using Clock = std::chrono::steady_clock;

// Each figure is a full tick-to-tick gap, the 10 ms interval included, so an undisturbed thread
// reads about 10 and not 0. All zeros mean the probe never ticked.
struct Stalls {
    double longest_ms = 0;
    int over_30ms = 0; // gaps of 30 ms or more, as the program's stall probe logs them
    double p99_ms = 0;
};

// Runs the event loop for `seconds` with the stall probe ticking.
Stalls measure(int seconds) {
    // The lambda below appends here and moves `last` by reference. Both stay valid because the
    // probe is stopped before this function returns.
    std::vector<double> gaps;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    // Taken just before the probe starts, so the first gap covers the start as well. Later gaps
    // run from tick to tick and leave no time uncounted between them; a handler that blocks the
    // thread for 45 ms shows as one gap of at least 45 ms, since missed ticks are not made up.
    Clock::time_point last = Clock::now();
    QObject::connect(&probe, &QTimer::timeout, &probe, [&] {
        const Clock::time_point now = Clock::now();
        gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    });
    probe.start();
    QDeadlineTimer until(seconds * 1000);
    while (!until.hasExpired())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    probe.stop();
    Stalls s;
    // max_element and the p99 index both need at least one gap, so a run without ticks returns the
    // zeros.
    if (gaps.empty())
        return s;
    s.longest_ms = *std::max_element(gaps.begin(), gaps.end());
    s.over_30ms = int(std::count_if(gaps.begin(), gaps.end(), [](double g) { return g >= 30; }));
    // p99 is read by position and needs ascending order. With 200 gaps the index is 200 * 99 / 100
    // = 198, the second largest; with a single gap it is 0, that gap itself.
    std::sort(gaps.begin(), gaps.end());
    s.p99_ms = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
    return s;
}

// Keeps handling events between checks, because the conditions waited for are brought about by the
// window's own handlers on this thread. The condition is tested before the deadline, so one that
// already holds succeeds even with 0 ms.
bool wait_for(const std::function<bool()>& done, int ms) {
    QDeadlineTimer until(ms);
    while (!done()) {
        if (until.hasExpired())
            return false;
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// A file that cannot be opened gives an empty string, the same as an empty file; the caller gets
// no separate error.
std::string base64_of(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toBase64().toStdString() : std::string();
}

// Every mode signs in against a healthy service and a running keyring. The value decides only what
// is changed once the window is up.
enum class Mode { Healthy, Silent, Trickling, KeyringStopped };

const char* name_of(Mode m) {
    switch (m) {
    case Mode::Healthy:
        return "(a) service healthy";
    case Mode::Silent:
        return "(b) service silent";
    case Mode::Trickling:
        return "(c) service trickling 1 byte / 3 s";
    case Mode::KeyringStopped:
        return "(d) keyring daemon stopped";
    }
    return "";
}

} // namespace

// Exits with 2 when the surroundings are not there to measure in, with 1 when a window did not
// come up or stalled for 50 ms or more, and with 0 otherwise.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    int seconds = 60;
    // The bound keeps argv[i + 1] within the arguments, so a trailing --seconds without a value is
    // ignored. Text that is no number becomes 0 in atoi and is raised to 1.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds")
            seconds = std::max(1, std::atoi(argv[i + 1]));
    // The runs clear the stored credentials and stop this process by its ID, so the bench refuses
    // to start without a keyring set aside for it.
    const char* keyring_pid = std::getenv("TANDREL_TEST_KEYRING_PID");
    if (!keyring_pid || !secret_service_available()) {
        std::fprintf(stderr, "needs a keyring of its own: run bench/gui_stalls\n");
        return 2;
    }

    TempHome home;
    TestPki pki;
    const TestPki::Client client = pki.make_client(QStringLiteral("alice"));
    MosquittoBroker broker(pki);
    StubHttpsServer stub(pki);
    if (!pki.ok() || !broker.ok() || !stub.ok()) {
        std::fprintf(stderr, "could not start the broker or the service: %s\n",
                     qPrintable(broker.error()));
        return 2;
    }

    Json config = Json::object();
    config["max_file_size"] = 1048576;
    config["topic_template"] = "clipboard/{username}";
    config["mqtt_broker"] = broker.host().toStdString();
    config["mqtt_port"] = broker.port();
    config["file_transfer_host"] = "127.0.0.1";
    config["file_transfer_port"] = 1;
    config["wormholes"] = true;
    const std::string devices = R"({"devices": [{"device_id": "dev-this", "operating_system": )"
                                R"("linux"}, {"device_id": "dev-other", "operating_system": "win32"}]})";
    const std::string members = R"({"members": [{"device_id": "dev-this"}]})";
    // Called again before each mode, so the next window does not sign in against the handlers that
    // silent or trickling put in place.
    auto healthy = [&] {
        stub.reply("GET", "/get_config", 200, write_json(config));
        stub.reply("POST", "/get_devices", 200, devices);
        stub.reply("GET", "/important_news", 200, R"({"message": "news of the day"})");
        stub.reply("POST", "/wormhole/members", 200, members);
        stub.reply("POST", "/wormhole/leave", 200, "{}");
        // The expiry is worked out at each call, which gives every mode's wormhole an hour from
        // that mode's own start.
        stub.reply("POST", "/wormhole/create", 200,
                   write_json(Json{{"wormhole_id", "WH1"},
                                   {"topic", "wormhole/WH1"},
                                   {"expires_at", QDateTime::currentDateTimeUtc()
                                                      .addSecs(3600)
                                                      .toString(Qt::ISODate)
                                                      .toStdString()},
                                   {"members", Json::array({Json{{"device_id", "dev-this"}}})}}));
    };
    // Written by this thread and read by the handlers on the server's threads, hence atomic. The
    // handlers hold shared ownership because `release` is destroyed before `stub`, which still
    // holds them.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto silent = [&] {
        StubHttpsServer* s = &stub;
        auto handler = [s, release](const httplib::Request&, httplib::Response& res) {
            // Holds the request open without an answer until the mode is over. The 50 ms steps
            // bound how long a handler lingers after the release; a false from pause ends the wait
            // too.
            while (!*release && s->pause(std::chrono::milliseconds(50))) {
            }
            res.status = 503;
        };
        // Only these three requests are held up. The configuration and the other wormhole calls
        // keep their healthy replies.
        for (const auto& [m, p] : std::vector<std::pair<std::string, std::string>>{
                 {"POST", "/get_devices"}, {"GET", "/important_news"}, {"POST", "/wormhole/members"}})
            stub.on(m, p, handler);
    };
    auto trickling = [&] {
        StubHttpsServer* s = &stub;
        auto handler = [s, release](const httplib::Request&, httplib::Response& res) {
            // httplib calls the provider again and again until done() is called. Each call waits 3
            // s and sends one space, which is legal before a JSON value, so the body stays
            // incomplete but not malformed. A release during the wait still lets one more byte
            // out, and the next call ends the body.
            res.set_chunked_content_provider("application/json",
                                             [s, release](size_t, httplib::DataSink& sink) {
                                                 if (*release ||
                                                     !s->pause(std::chrono::seconds(3))) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 sink.write(" ", 1);
                                                 return true;
                                             });
        };
        for (const auto& [m, p] : std::vector<std::pair<std::string, std::string>>{
                 {"POST", "/get_devices"}, {"GET", "/important_news"}, {"POST", "/wormhole/members"}})
            stub.on(m, p, handler);
    };

    std::printf("GUI-thread stalls over %d s each (10 ms probe; longest gap between ticks)\n\n",
                seconds);

    // The bare window first: what the toolkit and this machine cost on their own.
    Stalls bare;
    {
        // Measured for as long as each mode, since the longest gap tends to grow with the length
        // of the sample. The block closes this window before the first real one opens.
        QWidget window;
        window.resize(480, 640);
        auto* label = new QLabel(QStringLiteral("bare"), &window);
        label->move(10, 10);
        window.show();
        bare = measure(seconds);
    }
    std::printf("| %-36s | longest | p99 gap | gaps >= 30 ms | longest / bare |\n", "window");
    std::printf("|---|---|---|---|---|\n");
    std::printf("| %-36s | %7.1f ms | %5.1f ms | %d | 1.00 |\n", "bare Qt window", bare.longest_ms,
                bare.p99_ms, bare.over_30ms);
    std::fflush(stdout);

    int status = 0;
    for (Mode mode : {Mode::Healthy, Mode::Silent, Mode::Trickling, Mode::KeyringStopped}) {
        *release = false;
        // The flag must be false again before silent or trickling is installed, or their handlers
        // would finish at once.
        healthy();
        {
            // Stores a complete sign-in, so the window can connect without anyone typing. The
            // device ID is the one listed in the scripted device and member replies.
            ConfigManager store;
            store.clear_all();
            store.save_user(QStringLiteral("alice@example.org"), broker.username());
            Json bundle = Json::object();
            bundle["username"] = broker.username().toStdString();
            bundle["password"] = broker.password().toStdString();
            bundle["ca"] = base64_of(pki.ca_cert());
            bundle["cert"] = base64_of(client.cert);
            bundle["key"] = base64_of(client.key);
            store.save_ssl_creds(bundle);
            store.set_device_id(QStringLiteral("dev-this"));
        }
        auto window =
            std::make_unique<MainWindow>(ServiceEndpoint{stub.base_url(), stub.ca_bundle()});
        window->show();
        MainWindow* w = window.get();
        // Both conditions are needed: the label shows the sync as up, and no call of the sign-in
        // may still be running when the measurement begins.
        const bool up = wait_for(
            [w] {
                return w->calls_under_way() == 0 &&
                       w->main_page()->sync_label->text() == QStringLiteral("Syncing: ✅");
            },
            30000);
        // An open wormhole gives the window a member list to refresh during the measurement.
        w->_create_wormhole();
        const bool opened = wait_for([w] { return w->_current_wormhole_id.has_value(); }, 30000);
        if (!up || !opened) {
            std::fprintf(stderr, "%s: the window did not sign in, connect and open a wormhole\n",
                         name_of(mode));
            return 1;
        }
        // The fault comes only now, because the sign-in above needs the same service and keyring.
        // SIGSTOP leaves the daemon alive with its connections open, so requests to it wait
        // instead of failing.
        if (mode == Mode::Silent)
            silent();
        else if (mode == Mode::Trickling)
            trickling();
        else if (mode == Mode::KeyringStopped)
            ::kill(pid_t(std::atoll(keyring_pid)), SIGSTOP);

        const Stalls s = measure(seconds);
        // Read while the fault is still in force, so the row tells whether the sync survived it.
        const bool still_connected =
            w->main_page()->sync_label->text() == QStringLiteral("Syncing: ✅");
        // With a bare longest of 12 ms and 18 ms here the ratio prints as 1.50. It prints as 0.00
        // when the bare run recorded no gap.
        std::printf("| %-36s | %7.1f ms | %5.1f ms | %d | %.2f |%s\n", name_of(mode),
                    s.longest_ms, s.p99_ms, s.over_30ms,
                    bare.longest_ms > 0 ? s.longest_ms / bare.longest_ms : 0.0,
                    still_connected ? "" : " (sync lost!)");
        std::fflush(stdout);
        // Exactly 50 ms already misses the target. The remaining modes still run, and a later good
        // one does not reset the status.
        if (s.longest_ms >= 50)
            status = 1;

        // The daemon is resumed and the held handlers are released before the window is destroyed,
        // so its teardown does not have to wait on either.
        if (mode == Mode::KeyringStopped)
            ::kill(pid_t(std::atoll(keyring_pid)), SIGCONT);
        *release = true;
        window.reset();
    }
    std::printf("\ntarget: under 50 ms in each\n");
    return status;
}
