/*
 * Runs the service that the scenarios' clients connect to, in one of two shapes: a single server
 * with its own broker, or two servers that share a database, keys, a relay folder and one
 * mosquitto, with a load balancer on the clients' port. start() takes a lock on that port, waits
 * until nothing answers there, brings the processes up and then writes the server's CA where the
 * client was built to look for it. stop() goes the other way and gives the lock back last. The
 * test's own requests go straight to the first server, and a null broker_ or front_ marks the
 * single shape.
 */
#include "e2e/service.h"

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QUrl>

#include "e2e/desktop.h"
#include "e2e/load_balancer.h"
#include "support/postgres_database.h"
#include "support/test_env.h"

namespace tandrel::e2e {

// The mosquitto that the replicas share, run as an operator runs it: configured into a folder
// of its own by `tandrel-server --write-broker-config` and started on that configuration.
class ExternalBroker {
public:
    // Keeps the port for callers. start() hands mosquitto no port of its own, so the server_args
    // given there must name the same one, as start_replicas() does with --external-broker.
    ExternalBroker(QString dir, quint16 port) : dir_(std::move(dir)), port_(port) {}
    ~ExternalBroker() { stop(); }

    // Runs the server binary to its end first, because mosquitto reads the configuration that this
    // run writes. Returns empty once the broker's log says it is running.
    QString start(const QStringList& server_args) {
        QProcess write;
        write.setProcessChannelMode(QProcess::MergedChannels);
        write.start(test::ServerFixture::binary(),
                    server_args + QStringList{QStringLiteral("--write-broker-config"), dir_});
        // waitForFinished is also false when the binary could not be started at all. The exit
        // status is checked before the exit code, which means nothing after a crash.
        if (!write.waitForFinished(60000) || write.exitStatus() != QProcess::NormalExit ||
            write.exitCode() != 0)
            return QStringLiteral("--write-broker-config failed: ") +
                   QString::fromUtf8(write.readAll());
        // With a list of folders given, findExecutable looks there and not in PATH, which for
        // ordinary users often lacks the sbin folders.
        const QString mosquitto = QStandardPaths::findExecutable(QStringLiteral("mosquitto"),
                                                                 {QStringLiteral("/usr/sbin"),
                                                                  QStringLiteral("/usr/local/sbin"),
                                                                  QStringLiteral("/usr/bin")});
        if (mosquitto.isEmpty())
            return QStringLiteral("mosquitto is not installed");
        process_.setProcessChannelMode(QProcess::MergedChannels);
        // The output goes to a file and not to a pipe, so log() can read it at any time and the
        // wait below can look for the broker's own words.
        process_.setStandardOutputFile(log_path(), QIODevice::Append);
        // Should the test die without stopping it, the broker goes too.
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process_.start(mosquitto, {QStringLiteral("-c"),
                                   QDir(dir_).filePath(QStringLiteral("mosquitto.conf"))});
        if (!process_.waitForStarted(10000))
            return QStringLiteral("cannot start mosquitto: ") + process_.errorString();
        // A started process may still fail on its configuration or port, so the wait looks for the
        // log line. It also ends when the process does, which reports a failed start at once and
        // not after 15 seconds; the check below tells the two outcomes apart.
        const bool running = wait_until(
            [&] {
                return log().contains(QStringLiteral(" running")) ||
                       process_.state() == QProcess::NotRunning;
            },
            15000);
        if (!running || process_.state() == QProcess::NotRunning)
            return QStringLiteral("mosquitto did not start:\n") + log();
        return {};
    }
    // Does nothing when the broker is not running, so the destructor may follow an earlier stop().
    // SIGTERM gives mosquitto ten seconds to shut down in order before it is killed.
    void stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(process_.processId()), SIGTERM);
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    quint16 port() const { return port_; }
    // 0 stands for a broker that is not running. Callers must check for it before they signal,
    // because kill() with pid 0 reaches the caller's whole process group.
    qint64 pid() const {
        return process_.state() == QProcess::NotRunning ? 0 : process_.processId();
    }
    // Reads the whole file anew on each call. A file that cannot be opened reads as empty, which
    // start() takes as not running yet.
    QString log() const {
        QFile f(log_path());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    QString log_path() const { return QDir(dir_).filePath(QStringLiteral("mosquitto.log")); }

    QString dir_;
    quint16 port_;
    QProcess process_;
};

namespace {

// The address is compiled in, so a run cannot move to another port when this one is taken; start()
// has to wait for it.
QUrl client_url() {
    return QUrl(QStringLiteral(E2E_API_BASE_URL));
}

// A refused connection gives false quickly; the full second passes only when nothing replies at
// all. The socket closes on return.
bool port_answers(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    return s.waitForConnected(1000);
}

} // namespace

QString Service::client_build_unsuitable() {
    const QUrl url = client_url();
    if (url.scheme() != QLatin1String("https") || url.port() <= 0 ||
        (url.host() != QLatin1String("localhost") && url.host() != QLatin1String("127.0.0.1")))
        return QStringLiteral("the client was built for the service at %1; the scenarios need "
                              "https://localhost:PORT (configure with -DTANDREL_API_BASE_URL)")
            .arg(url.toString());
    if (QStringLiteral(E2E_CA_BUNDLE).isEmpty())
        return QStringLiteral("the client was built to trust only the system's CAs; the "
                              "scenarios need a CA file of their own (configure with "
                              "-DTANDREL_CA_BUNDLE=FILE)");
    return {};
}

// Just the exact value 1 turns replicas on; "true" or "yes" leave a single server. The variable is
// read on each call, so it must not change during a Service's life: the constructor makes front_
// by it, and start_replicas() uses front_ without a check.
bool Service::replicated() {
    return qEnvironmentVariable("TANDREL_E2E_REPLICAS") == QLatin1String("1");
}

Service::Service() {
    if (replicated())
        front_ = std::make_unique<LoadBalancer>();
}

Service::~Service() {
    stop();
}

// May be called again, as the destructor does. The servers end before the broker they are
// connected to, and the lock goes last, so that a waiting test run gets the port only after this
// service has been stopped.
void Service::stop() {
    // The front first, so that no computer reaches a replica that is going.
    if (front_)
        front_->stop();
    second_.stop();
    server_.stop();
    if (broker_)
        broker_->stop();
    if (port_lock_ >= 0) {
        ::close(port_lock_); // releases the flock
        port_lock_ = -1;
    }
}

// Deals the computers out in turn: with two replicas, successive calls give 0, 1, 0, 1. The
// counter moves on with each call, so asking twice for one home may send it to another replica.
int Service::assign_replica(const QString& home) {
    const int index = assigned_++ % replicas();
    if (front_)
        front_->route(home, index);
    return index;
}

int Service::connections(const QString& home, int index) const {
    return front_ ? front_->connections(home, index) : 0;
}

QStringList Service::refused_connections() const {
    return front_ ? front_->refused() : QStringList();
}

// The shared folder holds the operator's secrets and the broker's configuration. It exists from
// start_replicas() on, so a call before start() leaves it out.
QStringList Service::key_dirs() const {
    QStringList dirs{server_.data_dir()};
    if (replicated())
        dirs << second_.data_dir();
    if (shared_)
        dirs << shared_->path();
    return dirs;
}

// broker_ is set only for replicas, so it decides here and in the methods below whether to ask the
// separate mosquitto or the server that runs its own.
quint16 Service::broker_port() const {
    return broker_ ? broker_->port() : server_.broker_port();
}

qint64 Service::broker_pid() const {
    return broker_ ? broker_->pid() : server_.broker_pid();
}

QString Service::log() const {
    if (!replicated())
        return server_.output();
    return QStringLiteral("--- replica 1:\n") + replica_log(0) +
           QStringLiteral("--- replica 2:\n") + replica_log(1);
}

// Index 0 is the first server and any other value the second, the same numbering that
// assign_replica() returns.
QString Service::replica_log(int index) const {
    return (index == 0 ? server_ : second_).output();
}

QString Service::broker_log() const {
    if (broker_)
        return broker_->log();
    QFile f(QDir(data_dir()).filePath(QStringLiteral("broker/mosquitto.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The order matters: the lock comes before the look at the port, or two runs could both find it
// free and start. After a failure the lock stays held until stop() or the destructor.
QString Service::start() {
    if (const QString why = client_build_unsuitable(); !why.isEmpty())
        return why;
    const quint16 port = quint16(client_url().port());
    // Named after the port, so runs of clients built for different ports do not wait for each
    // other.
    const QByteArray lock_path =
        QStringLiteral("/tmp/tandrel-e2e-port-%1.lock").arg(port).toLocal8Bit();
    // An flock lasts as long as any copy of its descriptor is open. O_CLOEXEC keeps the copy out
    // of the programs started later, or one that outlived the test would hold the port's lock. The
    // file is left in place, because with a deleted and recreated one two runs could each lock a
    // file of their own.
    port_lock_ = ::open(lock_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (port_lock_ < 0)
        return QStringLiteral("cannot open %1").arg(QString::fromLocal8Bit(lock_path));
    // Another test run's scenario has the port: wait for it (a scenario takes a few minutes at
    // most).
    if (!wait_until([&] { return ::flock(port_lock_, LOCK_EX | LOCK_NB) == 0; }, 400000, 500))
        return QStringLiteral("another test run kept port %1 for too long").arg(port);
    // Another service on the port would answer the clients in place of this one. (A port that
    // a stopped server left in TIME_WAIT is fine: the server binds with SO_REUSEADDR.)
    if (!wait_until([&] { return !port_answers(port); }, 30000, 500))
        return QStringLiteral("port %1 of the client's base URL stays taken (another service?)")
            .arg(port);
    // With replicas the load balancer takes the clients' port and the servers listen on others; a
    // single server takes the clients' port itself.
    if (replicated()) {
        if (const QString why = start_replicas(port); !why.isEmpty())
            return why;
    } else {
        server_.set_https_port(port);
        if (!server_.start())
            return server_.error();
    }

    // The client trusts the service's own CA, as a local installation does.
    const QString bundle = QStringLiteral(E2E_CA_BUNDLE);
    QDir().mkpath(QFileInfo(bundle).absolutePath());
    QFile ca(server_.ca_file());
    // QSaveFile writes to a temporary file and renames it in commit(), so a client reads either
    // the old bundle or the whole new one, and a failed write leaves the old one as it was.
    QSaveFile out(bundle);
    if (!ca.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly) ||
        out.write(ca.readAll()) < 0 || !out.commit())
        return QStringLiteral("cannot write the service's CA to %1").arg(bundle);
    return {};
}

// Each step needs the ones before it: keys and database first, then the broker configured with
// both, then the servers that connect to it, and last the load balancer, which needs the servers'
// ports.
QString Service::start_replicas(quint16 port) {
    if (!test::postgres_available())
        return QStringLiteral("the replicas need the PostgreSQL cluster of the postgres label "
                              "(TANDREL_TEST_POSTGRES is not set)");
    shared_ = std::make_unique<QTemporaryDir>(QDir::tempPath() +
                                              QStringLiteral("/tandrel-e2e-shared-XXXXXX"));
    if (!shared_->isValid())
        return QStringLiteral("cannot create a temporary folder");
    // The operator's keys, made once for all replicas.
    const QString secrets = shared_->filePath(QStringLiteral("secrets"));
    QProcess make;
    make.setProcessChannelMode(QProcess::MergedChannels);
    make.start(QStringLiteral(E2E_MAKE_SECRETS), {secrets});
    if (!make.waitForFinished(60000) || make.exitStatus() != QProcess::NormalExit ||
        make.exitCode() != 0)
        return QStringLiteral("make-server-secrets failed: ") + QString::fromUtf8(make.readAll());
    QString why;
    const QString database = test::new_postgres_database(&why);
    if (database.isEmpty())
        return why;

    // The port is chosen before anything runs, because it goes into the broker's configuration and
    // into both servers' arguments.
    broker_ = std::make_unique<ExternalBroker>(shared_->filePath(QStringLiteral("broker")),
                                               test::free_port());
    // One list serves the run that writes the broker's configuration and both replicas, so they
    // cannot disagree on the broker's address or the relay folder.
    const QStringList shared_args{
        QStringLiteral("--external-broker"), QStringLiteral("127.0.0.1:%1").arg(broker_->port()),
        QStringLiteral("--relay-dir"), shared_->filePath(QStringLiteral("relay"))};
    // This run borrows the first server's data folder, and it has ended by the time that server is
    // launched below.
    if (!(why = broker_->start(QStringList{QStringLiteral("--data"), server_.data_dir(),
                                           QStringLiteral("--secrets-dir"), secrets,
                                           QStringLiteral("--database"), database} +
                               shared_args))
             .isEmpty())
        return why;

    // Both at once, as a deployment brings its replicas up.
    test::ServerFixture* const replicas[] = {&server_, &second_};
    // launch() and wait_ready() are in separate loops so that the two start-ups overlap; waiting
    // in this loop would start the second replica only after the first was ready.
    for (test::ServerFixture* replica : replicas) {
        replica->set_database(database);
        replica->set_secrets_dir(secrets);
        if (!replica->launch(shared_args))
            return replica->error();
    }
    for (test::ServerFixture* replica : replicas)
        if (!replica->wait_ready())
            return QStringLiteral("replica %1: ").arg(replica == &server_ ? 1 : 2) +
                   replica->error();
    // The order of the ports sets the replica numbers: index 0 must be server_ and 1 second_, to
    // match assign_replica() and replica_log(). Clients can get in only from here on, when both
    // replicas are ready.
    return front_->start(port, {server_.https_port(), second_.https_port()});
}

QString Service::wait_sign_up_code(const QString& email, int timeout_ms) {
    QString code;
    wait_until(
        [&] {
            code = server_.latest_code(email.trimmed().toLower());
            if (code.isEmpty() && replicated())
                code = second_.latest_code(email.trimmed().toLower());
            return !code.isEmpty();
        },
        timeout_ms, 200);
    return code;
}

// Kills the broker with SIGKILL, which it cannot catch, so it has no chance to save or say
// goodbye, and returns once the server has put a new one in its place.
QString Service::crash_broker() {
    if (broker_)
        return QStringLiteral("the service does not restart a broker that runs on its own");
    const qint64 pid = broker_pid();
    if (pid <= 0)
        return QStringLiteral("the broker does not run");
    // Counted before the kill, since the log keeps the lines of earlier crashes: with one there
    // already, the wait needs a second.
    const qsizetype restarts = log().count(QStringLiteral("broker started again"));
    ::kill(pid_t(pid), SIGKILL);
    // The log line and the new pid show that another process was started; the port shows that it
    // takes connections, which comes a little later.
    const bool back = wait_until(
        [&] {
            return log().count(QStringLiteral("broker started again")) > restarts &&
                   broker_pid() != pid && port_answers(broker_port());
        },
        60000, 100);
    if (!back)
        return QStringLiteral("the service did not start its broker again:\n") + log();
    return {};
}

// SIGUSR1 tells mosquitto to write its persistence file now. The signal brings no reply, so the
// file itself has to show when the save is done.
QString Service::save_broker_store() {
    const qint64 pid = broker_pid();
    if (broker_ || pid <= 0)
        return QStringLiteral("no supervised broker runs");
    // mosquitto logs the save before it writes, into a new file that it then renames over
    // the old one: the file is whole once another inode bears its name.
    const QByteArray file =
        QFile::encodeName(QDir(data_dir()).filePath(QStringLiteral("broker/mosquitto.db")));
    // 0 stands for a missing file. Before a first save the number goes from 0 to, say, 812; later
    // the new file is written while the old one still exists, so the two numbers differ.
    const auto inode = [&]() -> ino_t {
        struct stat st {};
        return ::stat(file.constData(), &st) == 0 ? st.st_ino : 0;
    };
    const ino_t before = inode();
    ::kill(pid_t(pid), SIGUSR1);
    if (!wait_until([&] { return inode() != before && inode() != 0; }, 20000, 50))
        return QStringLiteral("the broker did not write its persistence file:\n") + broker_log();
    return {};
}

// Asks the first server directly, past the load balancer. *error is written only on failure, and
// must not be null.
std::optional<QJsonObject> Service::remote_config(QString* error) {
    const test::HttpReply reply = server_.get(QStringLiteral("/get_config"));
    if (reply.status != 200) {
        *error = QStringLiteral("/get_config: %1 %2").arg(reply.status).arg(reply.error);
        return std::nullopt;
    }
    return reply.json();
}

// A 200 reply without a "devices" array gives an empty list and no error, so an empty result does
// not by itself prove that the account has no devices.
std::optional<QJsonArray> Service::devices(const QString& email, const QString& username,
                                           const QString& password, QString* error) {
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("email"), email},
                                                      {QStringLiteral("username"), username},
                                                      {QStringLiteral("password"), password}})
                                .toJson(QJsonDocument::Compact);
    const test::HttpReply reply = server_.post(QStringLiteral("/get_devices"), body);
    if (reply.status != 200) {
        *error = QStringLiteral("/get_devices: %1 %2 %3")
                     .arg(reply.status)
                     .arg(reply.error, QString::fromUtf8(reply.body));
        return std::nullopt;
    }
    return reply.json().value(QStringLiteral("devices")).toArray();
}

// The IDs come in the order of the reply. A member without a device_id adds an empty string, so
// the count still matches the number of members.
std::optional<QStringList> Service::wormhole_members(const QString& username,
                                                     const QString& password,
                                                     const QString& wormhole_id, QString* error) {
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("username"), username},
                                                      {QStringLiteral("password"), password},
                                                      {QStringLiteral("wormhole_id"), wormhole_id}})
                                .toJson(QJsonDocument::Compact);
    const test::HttpReply reply = server_.post(QStringLiteral("/wormhole/members"), body);
    if (reply.status != 200) {
        *error = QStringLiteral("/wormhole/members: %1 %2 %3")
                     .arg(reply.status)
                     .arg(reply.error, QString::fromUtf8(reply.body));
        return std::nullopt;
    }
    QStringList ids;
    for (const QJsonValue& member : reply.json().value(QStringLiteral("members")).toArray())
        ids << member.toObject().value(QStringLiteral("device_id")).toString();
    return ids;
}

std::optional<QString> Service::register_device(const QString& email, const QString& username,
                                                const QString& password, QString* error) {
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("email"), email},
                                  {QStringLiteral("username"), username},
                                  {QStringLiteral("password"), password},
                                  {QStringLiteral("operating_system"), QStringLiteral("linux")}})
            .toJson(QJsonDocument::Compact);
    const test::HttpReply reply = server_.post(QStringLiteral("/register_device"), body);
    const QString id = reply.json().value(QStringLiteral("device_id")).toString();
    // A 200 reply without an ID counts as a failure too, so a returned value is never empty. The
    // reply's body goes into the error text, since it may hold the server's reason.
    if (reply.status != 200 || id.isEmpty()) {
        *error = QStringLiteral("/register_device: %1 %2 %3")
                     .arg(reply.status)
                     .arg(reply.error, QString::fromUtf8(reply.body));
        return std::nullopt;
    }
    return id;
}

} // namespace tandrel::e2e
