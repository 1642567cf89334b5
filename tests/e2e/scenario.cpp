/*
 * Drives whole end-to-end runs: it starts the service and the computers, works the program's
 * window by clicking measured points and typing, and watches the results through the keyring, the
 * clipboard, a topic monitor and the broker's log. Steps return an empty string on success and
 * otherwise a message saying what went wrong. The service starts first, then desktops are added,
 * then accounts are signed up or in, and the monitor needs a computer that is already signed in.
 * Secrets met on the way are collected in secrets_, and the destructor searches the logs for them
 * once everything has ended.
 */
#include "e2e/scenario.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QUuid>

namespace tandrel::e2e {

namespace {

constexpr int WINDOW_TIMEOUT = 60000;    // a first start under the sanitizers is slow
constexpr int BOX_TIMEOUT = 30000;       // a box after a click that calls the service
constexpr int SIGNED_IN_TIMEOUT = 60000; // registration, refresh and connect included

// With "a\nb\nc" and 2 lines, mid(1) leaves "b\nc". A text with fewer lines comes back whole, and
// a final newline counts as one more, empty line.
QString tail(const QString& text, int lines) {
    QStringList all = text.split(QLatin1Char('\n'));
    return all.mid(qMax<qsizetype>(0, all.size() - lines)).join(QLatin1Char('\n'));
}

} // namespace

// Ten hex digits of a fresh UUID keep the addresses of different accounts apart, so one run does
// not meet another's registration. The names keep the defaults of Account.
Account new_account() {
    Account a;
    a.email = QStringLiteral("e2e-%1@example.com")
                  .arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    a.password = QStringLiteral("correct horse 7");
    return a;
}

// The marker has to be in the environment before the first program starts, because programs
// inherit it and cleanup finds strays by it.
Scenario::Scenario() : dir_(QDir::tempPath() + QStringLiteral("/tandrel-e2e-XXXXXX")) {
    install_run_marker();
}

Scenario::~Scenario() {
    // The evidence is gathered before anything is stopped, since the pictures need an open X
    // connection and the open boxes are read from live displays.
    if (QTest::currentTestFailed()) {
        for (const auto& d : desktops_)
            if (d->x().is_open())
                d->save_screenshot(QStringLiteral("at-failure"));
        qWarning("%s", qPrintable(diagnose()));
        const std::pair<QString, QString> logs[] = {
            {QStringLiteral("mosquitto.log"), service_.broker_log()},
            {QStringLiteral("server.log"), service_.log()}};
        for (const auto& [name, text] : logs) {
            QFile log(QDir(root()).filePath(name));
            if (log.open(QIODevice::WriteOnly))
                log.write(text.toUtf8());
        }
        // Without this the temporary folder, with the logs just written to it, would be deleted
        // along with dir_.
        dir_.setAutoRemove(false);
        qWarning("the scenario's folder (logs, screen pictures) is kept: %s", qPrintable(root()));
    }
    monitor_.stop();
    desktops_.clear(); // their X connections close before the displays go
    processes_.stop_all();
    service_.stop();
    // Runs after the owners have ended their own processes, so what it reports are programs that
    // slipped past them, such as a forked helper.
    const QStringList left = end_marked_processes();
    if (!left.isEmpty())
        qWarning("ended processes left behind: %s", qPrintable(left.join(QStringLiteral("; "))));

    // Private keys are read from the files on disk, so they have to be collected before the scans
    // that look for them, and while the folder still exists. dir_ is only removed after this body
    // ends. By now the processes are gone, so the logs no longer grow.
    secrets_.add_private_keys_under(root());
    for (const QString& dir : service_.key_dirs())
        secrets_.add_private_keys_under(dir);
    QStringList leaks = secrets_.scan_logs_under(root());
    leaks << secrets_.scan(QStringLiteral("the service's output"), service_.log().toUtf8());
    leaks << secrets_.scan(QStringLiteral("the broker's log"), service_.broker_log().toUtf8());
    test::fail_on_leaks(leaks);
}

QString Scenario::start_service() {
    if (!dir_.isValid())
        return QStringLiteral("cannot create a temporary folder");
    return service_.start();
}

Desktop* Scenario::add_desktop(const QString& name, QString* error) {
    auto d = std::make_unique<Desktop>(name, root(), processes_);
    // A name without an entry in users_ gives 0, which leaves the computer running as the test's
    // own user.
    if (const uid_t user = users_.value(name); user != 0) {
        d->run_as(user);
        // Its folders lie in the scenario's, which its user must be able to pass through.
        QFile::setPermissions(root(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ExeGroup | QFile::ExeOther);
    }
    // The load balancer refuses programs whose HOME has no route, so the home is assigned before
    // anything on the computer starts.
    service_.assign_replica(d->home());
    if (QString why = d->start(); !why.isEmpty()) {
        *error = why;
        return nullptr;
    }
    // The layout is measured once, on the first computer, and reused for the rest. It comes after
    // start() because the probe runs in that computer's environment and uses its bus. If it fails,
    // the desktop is dropped and not added.
    if (desktops_.empty()) {
        if (QString why = layout_.measure(*d, root()); !why.isEmpty()) {
            *error = why;
            return nullptr;
        }
    }
    // The desktops are held by unique_ptr, so the returned pointer stays valid when later ones are
    // added. It ends with the scenario.
    desktops_.push_back(std::move(d));
    return desktops_.back().get();
}

// Goes from the sign-in page through the form, the emailed code and the verify page, each with its
// own measured points. The window must still be on the sign-in page when this is called.
QString Scenario::sign_up(Desktop& d, const Account& account) {
    const XWindow w = d.wait_main_window(WINDOW_TIMEOUT);
    if (!w)
        return QStringLiteral("tandrel's window did not show on computer %1").arg(d.name());
    const auto click = [&](const QString& page, const QString& name) {
        return d.click(w, layout_.at(page, name));
    };
    d.focus(w);
    if (!click(QStringLiteral("sign_in"), QStringLiteral("Sign Up")))
        return QStringLiteral("cannot click Sign Up");
    // Registered before it is typed, so the final scan looks for the password even when a later
    // step fails.
    secrets_.add(QStringLiteral("typed password"), account.password);
    const std::pair<QString, QString> fields[] = {{QStringLiteral("f"), account.first_name},
                                                  {QStringLiteral("l"), account.last_name},
                                                  {QStringLiteral("e"), account.email},
                                                  {QStringLiteral("p"), account.password}};
    for (const auto& [field, text] : fields)
        if (!click(QStringLiteral("sign_up"), field) || !d.type(text))
            return QStringLiteral("cannot type into the sign-up field %1").arg(field);
    if (!click(QStringLiteral("sign_up"), QStringLiteral("Request Signup Token")))
        return QStringLiteral("cannot click Request Signup Token");

    QString box;
    // Any box ends the wait, not just the expected one, so an error box is named in the message at
    // once instead of running into the timeout. If none appears, box stays empty and the message
    // says "no box".
    wait_until(
        [&] {
            const QStringList open = d.open_boxes();
            box = open.isEmpty() ? QString() : open.first();
            return !box.isEmpty();
        },
        BOX_TIMEOUT);
    if (box != QLatin1String("Check Your Email"))
        return QStringLiteral("after the sign-up request computer %1 shows %2 instead of "
                              "\"Check Your Email\"")
            .arg(d.name(), box.isEmpty() ? QStringLiteral("no box") : box);
    if (!d.answer_box(box))
        return QStringLiteral("cannot close the box \"%1\"").arg(box);

    const QString code = service_.wait_sign_up_code(account.email);
    secrets_.add(QStringLiteral("mailed code"), code);
    if (code.isEmpty())
        return QStringLiteral("no sign-up code was mailed to %1").arg(account.email);
    if (!click(QStringLiteral("sign_up_verify"), QStringLiteral("t")) || !d.type(code))
        return QStringLiteral("cannot type the sign-up code");
    if (!click(QStringLiteral("sign_up_verify"), QStringLiteral("Verify and Complete Signup")))
        return QStringLiteral("cannot click Verify and Complete Signup");
    return wait_signed_in(d, QStringLiteral("Verification Error"));
}

QString Scenario::sign_in(Desktop& d, const Account& account) {
    const XWindow w = d.wait_main_window(WINDOW_TIMEOUT);
    if (!w)
        return QStringLiteral("tandrel's window did not show on computer %1").arg(d.name());
    d.focus(w);
    secrets_.add(QStringLiteral("typed password"), account.password);
    const std::pair<QString, QString> fields[] = {{QStringLiteral("e"), account.email},
                                                  {QStringLiteral("p"), account.password}};
    for (const auto& [field, text] : fields)
        if (!d.click(w, layout_.at(QStringLiteral("sign_in"), field)) || !d.type(text))
            return QStringLiteral("cannot type into the sign-in field %1").arg(field);
    if (!d.click(w, layout_.at(QStringLiteral("sign_in"), QStringLiteral("Sign In"))))
        return QStringLiteral("cannot click Sign In");
    return wait_signed_in(d, QStringLiteral("Error"));
}

// Signing in counts as done when the keyring holds all four values, not when the window changes. A
// box ends the wait too and is a failure whatever its title; error_box only decides whether the
// message adds that the step failed.
QString Scenario::wait_signed_in(Desktop& d, const QString& error_box) {
    QStringList boxes;
    const bool done = wait_until(
        [&] {
            boxes = d.open_boxes();
            return !boxes.isEmpty() || stored(d).has_value();
        },
        SIGNED_IN_TIMEOUT, 250);
    if (!boxes.isEmpty())
        return QStringLiteral("computer %1 shows the box \"%2\"%3")
            .arg(d.name(), boxes.first(),
                 boxes.contains(error_box) ? QStringLiteral(" (the step failed)") : QString());
    if (!done)
        return QStringLiteral("computer %1 did not finish signing in").arg(d.name());
    return {};
}

// All or nothing: a keyring that is only partly filled, as in the middle of a sign-in, reads as
// not signed in. Each successful read also registers the MQTT password for the log scan, which is
// why this is not const.
std::optional<Stored> Scenario::stored(Desktop& d) {
    Stored s;
    const auto email = d.secret(QStringLiteral("user_email"));
    const auto username = d.secret(QStringLiteral("user_username"));
    const auto device_id = d.secret(QStringLiteral("device_id"));
    const auto password = d.secret(QStringLiteral("mqtt_password"));
    if (!email || !username || !device_id || !password || email->isEmpty() ||
        username->isEmpty() || device_id->isEmpty() || password->isEmpty())
        return std::nullopt;
    s.email = *email;
    s.username = *username;
    s.device_id = *device_id;
    s.mqtt_password = *password;
    secrets_.add(QStringLiteral("MQTT password"), s.mqtt_password);
    return s;
}

QString Scenario::start_monitor(Desktop& signed_in) {
    const auto s = stored(signed_in);
    if (!s)
        return QStringLiteral("computer %1 is not signed in").arg(signed_in.name());
    QString error;
    const auto config = service_.remote_config(&error);
    if (!config)
        return error;
    // The user's topic comes from the service's template: "a/{username}/b" with the username "ann"
    // becomes "a/ann/b".
    user_topic_ = config->value(QStringLiteral("topic_template"))
                      .toString()
                      .replace(QStringLiteral("{username}"), s->username);
    // The monitor gets a device of its own instead of borrowing the computer's id, because an MQTT
    // broker drops the existing connection when a second client arrives with the same client id.
    // The username, password and certificate files are shared with the computer.
    const auto device_id = service_.register_device(s->email, s->username, s->mqtt_password, &error);
    if (!device_id)
        return error;
    monitor_device_id_ = *device_id;
    const QDir pems(QDir(signed_in.config_dir()).filePath(QStringLiteral("pems")));
    TopicMonitor::Login login;
    login.host = config->value(QStringLiteral("mqtt_broker")).toString();
    login.port = config->value(QStringLiteral("mqtt_port")).toInt();
    login.ca_file = pems.filePath(QStringLiteral("ca.pem"));
    login.cert_file = pems.filePath(QStringLiteral("cert.pem"));
    login.key_file = pems.filePath(QStringLiteral("key.pem"));
    login.username = s->username;
    login.password = s->mqtt_password;
    login.client_id = monitor_device_id_;
    return monitor_.start(login, user_topic_);
}

QList<SyncMessage> Scenario::sync_messages(qsizetype from) const {
    QList<SyncMessage> out;
    for (const auto& m : monitor_.live_messages(from))
        out.append(parse_sync_message(m.payload));
    return out;
}

// Every poll looks again at all live messages from index `from`, so a message that arrived before
// this call is still found. Callers take live_count() before the action that causes the message.
bool Scenario::wait_message(qsizetype from, const QString& device_id, const QString& text,
                            int timeout_ms) {
    return wait_until(
        [&] {
            for (const SyncMessage& m : sync_messages(from))
                if (m.type == QLatin1String("clipboard") && m.from == device_id && m.text == text)
                    return true;
            return false;
        },
        timeout_ms, 100);
}

// Counts over the whole broker log, so a scenario compares it with an earlier count to see a new
// connection. The " (" after the id keeps "abc" from also matching "abcd".
int Scenario::broker_connections(const QString& client_id) const {
    return int(service_.broker_log().count(QStringLiteral(" as ") + client_id + QStringLiteral(" (")));
}

int Scenario::broker_disconnections(const QString& client_id) const {
    const QString log = service_.broker_log();
    // A disconnect asked for by the client, or a connection the broker found gone.
    return int(log.count(QStringLiteral("Client ") + client_id + QStringLiteral(" disconnected")) +
               log.count(QStringLiteral("Client ") + client_id + QStringLiteral(" closed its connection")));
}

QString Scenario::click_connect_button(Desktop& d) {
    const XWindow w = d.main_window();
    if (!w)
        return QStringLiteral("tandrel's window is not shown on computer %1").arg(d.name());
    // These are the points measured with the Wormhole button shown and its panel hidden. The probe
    // measures that state apart from the plain main page, so the two sets are not interchangeable.
    if (!d.click(w, layout_.at(QStringLiteral("wormhole_offered"), QStringLiteral("btn_toggle"))))
        return QStringLiteral("cannot click the Connect/Disconnect button");
    return {};
}

// Returns once both programs are launched, without waiting for their windows; sign_up() and
// sign_in() do that waiting.
QString Scenario::two_running(Desktop** a, Desktop** b) {
    QString error;
    if (!(error = start_service()).isEmpty())
        return error;
    if (!(*a = add_desktop(QStringLiteral("A"), &error)))
        return error;
    if (!(*b = add_desktop(QStringLiteral("B"), &error)))
        return error;
    if (!(error = (*a)->launch_tandrel()).isEmpty() || !(error = (*b)->launch_tandrel()).isEmpty())
        return error;
    return {};
}

// A creates the account and B then signs in to it, so the order matters. The pair is handed over
// only after one text has gone from A to B, which shows that both are connected.
QString Scenario::two_computers(Pair* pair) {
    QString error;
    if (!(error = two_running(&pair->a, &pair->b)).isEmpty())
        return error;
    pair->account = new_account();
    if (!(error = sign_up(*pair->a, pair->account)).isEmpty() ||
        !(error = sign_in(*pair->b, pair->account)).isEmpty())
        return error;
    // sign_up() and sign_in() return empty only after stored() has given a value, which is what
    // these dereferences rely on.
    pair->stored_a = *stored(*pair->a);
    pair->stored_b = *stored(*pair->b);
    if (!(error = start_monitor(*pair->a)).isEmpty())
        return error;

    // The UUID makes the text unique, so neither an old clipboard nor an earlier message can
    // satisfy the waits below.
    const QString warm_up = QStringLiteral("first text from A ") + QUuid::createUuid().toString();
    pair->first_text = warm_up;
    const qsizetype from = monitor_.live_count();
    if (!(error = pair->a->copy(warm_up.toUtf8())).isEmpty())
        return error;
    if (!wait_until([&] { return pair->b->clipboard() == warm_up.toUtf8(); }, 60000, 200))
        return QStringLiteral("the first text copied on A did not reach B's clipboard");
    // B publishes the text it took over under its own device id. Waiting for that message here
    // keeps it from arriving late among those a scenario counts afterwards.
    if (!wait_message(from, pair->stored_b.device_id, warm_up))
        return QStringLiteral("B did not publish the text it took over");
    return {};
}

QString Scenario::diagnose() {
    QString text;
    for (const auto& d : desktops_) {
        text += QStringLiteral("--- computer %1 (display %2), open boxes: %3\n")
                    .arg(d->name(), d->display(),
                         d->x().is_open() ? d->open_boxes().join(QStringLiteral(", "))
                                          : QStringLiteral("?"));
        text += QStringLiteral("--- end of tandrel's output on %1:\n%2\n")
                    .arg(d->name(), tail(d->tandrel_log(), 25));
    }
    // Replicas are indexed from 0 but named from 1, so index 0 is shown as "replica 1". A single
    // one is just called the service.
    for (int i = 0; i < service_.replicas(); ++i)
        text += QStringLiteral("--- end of the log of %1:\n%2\n")
                    .arg(service_.replicas() == 1 ? QStringLiteral("the service")
                                                  : QStringLiteral("replica %1").arg(i + 1),
                         tail(service_.replica_log(i), 15));
    text += QStringLiteral("--- end of the broker's log:\n%1\n").arg(tail(service_.broker_log(), 15));
    return text;
}

} // namespace tandrel::e2e
