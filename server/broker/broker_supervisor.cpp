/*
 * Runs mosquitto behind its HAProxy front, with logins made from the database. The constructor
 * finds the programs and settles the limits, the admin password and the loopback port, but starts
 * no process. start() calls spawn(), which writes the configuration and forks mosquitto, then
 * bring_up(), which waits for the admin connection; after that child_ repeats both steps on its
 * own thread when the process ends before stop(). The account methods go through admin_, and
 * several fall back to a restart, which makes the logins anew.
 */
#include "broker/broker_supervisor.h"

#include "broker/child_process.h"
#include "common/files.h"
#include "common/log.h"
#include "common/secrets.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <glob.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tandrel::server {

namespace {

using namespace std::chrono_literals;

// Bounds how long bring_up() waits for a broker that runs but does not answer.
constexpr auto START_TIMEOUT = 20s;
constexpr auto STOP_TIMEOUT = 5s;
constexpr const char* OWN_PLUGIN = "tandrel-broker-plugin.so";
// Files the broker needs beside its connections: listeners, persistence, log, plugins.
constexpr int SPARE_FILES = 64;
// Connections mosquitto takes beyond those the front admits, so that its own limit never
// refuses a device the front let through (a connection the front dropped may linger there a
// moment).
constexpr int BROKER_HEADROOM = 256;

// The order of the patterns is the order of preference; among several matches of one pattern,
// glob's sorting decides. Empty when nothing matches.
std::string find_first(const std::vector<std::string>& patterns) {
    for (const auto& pattern : patterns) {
        glob_t g{};
        if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
            std::string found = g.gl_pathv[0];
            globfree(&g);
            return found;
        }
        globfree(&g);
    }
    return {};
}

// The sbin folders are named because an ordinary user's PATH often lacks them; PATH is searched
// after them.
std::string find_mosquitto() {
    return find_program("mosquitto", {"/usr/sbin/mosquitto", "/usr/local/sbin/mosquitto"});
}

// mosquitto reads a value up to the end of its line and splits listener lines at spaces.
void check_config_value(const std::string& value) {
    // As unsigned char, UTF-8 bytes from 0x80 up pass; as signed char they would be negative and
    // be refused as control characters. An empty value passes.
    for (const unsigned char c : value)
        if (c <= 0x20 || c == 0x7f)
            throw std::runtime_error("the broker cannot use a path or address with spaces or "
                                     "control characters: " + value);
}

} // namespace

// The server's plugin sits beside the tandrel-server binary, in the build tree as installed.
std::string find_own_broker_plugin() {
    std::error_code ec;
    // This link names the running binary whatever the working folder or argv[0] is. An unreadable
    // link or an absent plugin gives an empty string, which the constructor turns into an error.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    const auto plugin = exe.parent_path() / OWN_PLUGIN;
    return std::filesystem::exists(plugin, ec) ? plugin.string() : std::string();
}

std::string find_dynsec_plugin() {
    // The * stands for the architecture folder of multiarch systems, such as x86_64-linux-gnu.
    return find_first({"/usr/lib/*/mosquitto_dynamic_security.so",
                       "/usr/lib/mosquitto_dynamic_security.so",
                       "/usr/local/lib/mosquitto_dynamic_security.so",
                       "/usr/lib/*/mosquitto/mosquitto_dynamic_security.so"});
}

// Each line ends in a newline, so the block can be appended as it is; the default packet size
// gives "max_packet_size 8388608". max_connections is not among them because write_files() sets it
// for each listener.
std::string broker_limit_lines(const BrokerLimits& limits) {
    const auto n = [](auto v) { return std::to_string(v); };
    std::string conf;
    conf += "max_packet_size " + n(limits.max_packet_size) + "\n";
    conf += "max_inflight_messages " + n(limits.max_inflight_messages) + "\n";
    conf += "max_inflight_bytes " + n(limits.max_inflight_bytes) + "\n";
    conf += "max_queued_messages " + n(limits.max_queued_messages) + "\n";
    conf += "max_queued_bytes " + n(limits.max_queued_bytes) + "\n";
    return conf;
}

namespace {

// A loopback port nothing listens on now, for mosquitto to take at once.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves port 0, for which the kernel picks a free port at bind();
    // getsockname() then reads which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    // Closing gives the port back for mosquitto to bind. The number is kept for the supervisor's
    // lifetime, so the front's address for the broker stays right across restarts.
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        throw std::runtime_error(std::string("cannot find a loopback port for the broker: ") +
                                 std::strerror(errno));
    return ntohs(a.sin_port);
}

} // namespace

BrokerSupervisor::BrokerSupervisor(BrokerSetup setup, AccountLogins logins,
                                   std::string topic_template, BrokerLimits limits,
                                   SharedTopics shared)
    : setup_(std::move(setup)), logins_(std::move(logins)), shared_(std::move(shared)),
      topic_template_(std::move(topic_template)), limits_(limits),
      child_({"the broker", [this] { return spawn(); },
              [this](pid_t pid, std::string* why) { return bring_up(pid, why); }}) {
    // A missing program or plugin is reported here, before a file is written or a process started.
    mosquitto_ = find_mosquitto();
    if (mosquitto_.empty())
        throw std::runtime_error("mosquitto is not installed (Debian package: mosquitto)");
    dynsec_plugin_ = find_dynsec_plugin();
    if (dynsec_plugin_.empty())
        throw std::runtime_error("mosquitto's dynamic-security plugin is not installed");
    own_plugin_ = find_own_broker_plugin();
    if (own_plugin_.empty())
        throw std::runtime_error(std::string("the broker plugin ") + OWN_PLUGIN +
                                 " is missing beside the tandrel-server binary");
    // The front needs two descriptors a connection and the broker one, each within the hard
    // limit: the front admits what both can hold.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // An unlimited or huge value is cut to 4,000,000, so that it fits an int.
    const int hard = files.rlim_max == RLIM_INFINITY || files.rlim_max > 4'000'000
                         ? 4'000'000
                         : static_cast<int>(files.rlim_max);
    // With a hard limit of 4096 the broker could hold 4096 - 64 - 256 = 3776 connections and the
    // front (4096 - front_open_files(0)) / 2; the smallest of these and the configured limit
    // holds, but not less than 16.
    limits_.max_connections =
        std::max(16, std::min({limits_.max_connections, (hard - front_open_files(0)) / 2,
                               hard - SPARE_FILES - BROKER_HEADROOM}));
    // The default of 10000 connections needs 10000 + 256 + 64 = 10320 descriptors.
    open_files_ = limits_.max_connections + BROKER_HEADROOM + SPARE_FILES;

    ensure_private_dir(setup_.dir);
    // A configured password wins and leaves this file alone. Otherwise the file's password is used
    // again, so it stays the same from one run to the next; a missing or empty file gets a new
    // one.
    const auto password_file = setup_.dir / "admin.password";
    if (!setup_.admin_password.empty()) {
        admin_password_ = setup_.admin_password;
    } else if (auto existing = read_file(password_file); existing && !existing->empty()) {
        admin_password_ = *existing;
        make_private(password_file);
    } else {
        admin_password_ = random_url_safe(32);
        write_private_file(password_file, admin_password_);
    }
    // These come last because they take the settled values: the admin password here, the reduced
    // connection limit and the chosen port in the front.
    admin_ = std::make_unique<DynsecAdmin>(socket_path(), admin_password_, topic_template_);
    device_port_ = free_loopback_port();
    front_ = std::make_unique<BrokerFront>(
        FrontSetup{setup_.dir, setup_.bind_host, setup_.port,
                   "127.0.0.1:" + std::to_string(device_port_), limits_.max_connections,
                   setup_.front, limits_.log_cap_bytes});
}

// log_pump_ must be joined before it is destroyed, since destroying a joinable std::thread ends
// the program.
BrokerSupervisor::~BrokerSupervisor() { stop(); }

void BrokerSupervisor::write_files() {
    const auto sock = socket_path();
    // A unix socket path is limited to 107 bytes.
    if (sock.string().size() > 100)
        throw std::runtime_error("the data folder path is too long for the broker's socket: " +
                                 sock.string());
    // Checked before any file is written: a newline in a value would begin a setting of its own,
    // and a space would split the socket's listener line.
    for (const auto& value : {setup_.dir.string(), setup_.bind_host, setup_.ca_file.string(),
                              setup_.cert_file.string(), setup_.key_file.string(),
                              setup_.database(), dynsec_plugin_, own_plugin_})
        check_config_value(value);

    // The broker's logins are made from the database at every start, so whatever changed while
    // the broker could not be told (a new account, a new password) holds from here on.
    const auto accounts = logins_();
    // The callback is optional, and calling an empty std::function throws, so without one there
    // are no shared topics.
    const auto shared = shared_ ? shared_() : std::vector<std::pair<std::string, std::string>>{};
    // Replaces what the dynamic-security plugin itself saved here during the previous run.
    write_private_file(setup_.dir / "dynamic-security.json",
                       dynsec_config(admin_password_, topic_template_, accounts, shared));
    if (!accounts.empty())
        log_line("made the broker logins of " + std::to_string(accounts.size()) + " account(s)");

    const auto n = [](auto v) { return std::to_string(v); };
    std::string conf;
    conf += "# Written by tandrel-server at each start of the broker; changes here are lost.\n";
    // One set of security settings for both listeners, so the plugins and the ban on anonymous
    // logins hold for the device port and the admin socket alike.
    conf += "per_listener_settings false\n";
    conf += "allow_anonymous false\n";
    // Retained clipboard messages survive a restart of the broker.
    conf += "persistence true\n";
    conf += "persistence_location " + setup_.dir.string() + "/\n";
    conf += "autosave_interval 300\n";
    // Devices connect with clean sessions; a session kept by anyone else does not stay forever.
    conf += "persistent_client_expiration 7d\n";
    // Into a pipe that the server writes to a log of bounded size (broker_log.h).
    conf += "log_dest stderr\n";
    conf += "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    conf += "log_timestamp_format %Y-%m-%dT%H:%M:%S\n";
    conf += "\n# What one client may cost.\n";
    conf += broker_limit_lines(limits_);
    conf += "\n# The server's plugin decides first which client ID a login may use and keeps the\n"
            "# admin login on the socket; dynamic security checks passwords and topics.\n";
    // mosquitto asks the plugins in the order they are loaded, and a plugin_opt_ line belongs to
    // the plugin line above it, so the two blocks must be neither swapped nor mixed.
    conf += "plugin " + own_plugin_ + "\n";
    conf += "plugin_opt_database " + setup_.database() + "\n";
    conf += std::string("plugin_opt_admin_user ") + DYNSEC_ADMIN_USER + "\n";
    conf += "plugin " + dynsec_plugin_ + "\n";
    conf += "plugin_opt_config_file " + (setup_.dir / "dynamic-security.json").string() + "\n";
    conf += "\n# Devices: TLS with a client certificate of the service's CA, plus user name and "
            "password.\n# They come through the front (haproxy.cfg) on port " + n(setup_.port) +
            ".\n";
    conf += "listener " + n(device_port_) + " 127.0.0.1\n";
    conf += "protocol mqtt\n";
    // At the default, the front admits 10000 connections and mosquitto takes 10256.
    conf += "max_connections " + n(limits_.max_connections + BROKER_HEADROOM) + "\n";
    conf += "cafile " + setup_.ca_file.string() + "\n";
    conf += "certfile " + setup_.cert_file.string() + "\n";
    conf += "keyfile " + setup_.key_file.string() + "\n";
    conf += "require_certificate true\n";
    conf += "use_identity_as_username false\n";
    conf += std::string("ciphers ") + BROKER_TLS12_CIPHERS + "\n";
    conf += std::string("ciphers_tls1.3 ") + BROKER_TLS13_CIPHERS + "\n";
    conf += "\n# The server's administration, reachable only through the data folder.\n";
    // Port 0 with a path is mosquitto's form for a Unix socket. The TLS lines above belong to the
    // device listener, so this one speaks plain MQTT.
    conf += "listener 0 " + sock.string() + "\n";
    conf += "protocol mqtt\n";
    conf += "max_connections 16\n";
    if (::geteuid() == 0) {
        // Started as root, mosquitto would switch to its own user, which cannot read the 0600
        // key files of the data folder.
        conf += "\nuser root\n";
    }
    write_private_file(setup_.dir / "mosquitto.conf", conf);
}

// Runs on the caller's thread at the first start and on child_'s thread at later ones.
pid_t BrokerSupervisor::spawn() {
    // Needed before start_child() as well, because assigning to a std::thread that is still
    // joinable ends the program.
    end_log_pump(); // the previous broker's output is all written
    write_files();
    // A killed broker can leave its socket file behind; with that gone, a socket at this path is
    // the new broker's own.
    std::filesystem::remove(socket_path());
    const std::string conf = (setup_.dir / "mosquitto.conf").string();
    const pid_t pid = start_child(mosquitto_, {"-c", conf}, open_files_, log_path(),
                                  limits_.log_cap_bytes, log_pump_);
    write_private_file(pid_path(), std::to_string(pid) + "\n");
    return pid;
}

// The pump ends when the broker's side of the pipe closes, so this returns soon after the process
// is gone but would block while it runs.
void BrokerSupervisor::end_log_pump() {
    if (log_pump_.joinable())
        log_pump_.join();
}

bool BrokerSupervisor::bring_up(pid_t pid, std::string* why) {
    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    for (;;) {
        // The exit check opens each round, so a broker that rejects its configuration is reported
        // with its status at once and not after 20 s.
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            *why = "mosquitto ended at start (" + describe_status(status) + ")";
            return false;
        }
        // The wait also paces the loop, at about 80 rounds before the deadline.
        if (admin_->wait_connected(250ms))
            break;
        // The kill is followed by a blocking waitpid(), because supervise() takes false to mean
        // that the pid is already reaped.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            *why = "mosquitto did not answer within " +
                   std::to_string(START_TIMEOUT.count()) + " s";
            return false;
        }
    }
    return true;
}

std::string BrokerSupervisor::log_tail() const {
    const auto text = read_file(log_path()).value_or("");
    // Walks back from the end until six line breaks are counted. A newline that ends the file does
    // not count, so six full lines remain; a shorter log is returned whole.
    auto start = text.size();
    for (int lines = 0; start > 0 && lines < 6;)
        if (text[--start] == '\n' && start + 1 < text.size())
            ++lines;
    return text.substr(start);
}

void BrokerSupervisor::start() {
    const pid_t pid = spawn();
    std::string why;
    if (!bring_up(pid, &why)) {
        std::filesystem::remove(pid_path());
        // Joining the pump puts the broker's last output into the file before log_tail() reads it.
        end_log_pump();
        throw std::runtime_error(why + "; the end of " + log_path().string() + ":\n" + log_tail());
    }
    // From here the supervising thread waits for this pid. bring_up() must be finished by then, as
    // two waiters could take the exit status from each other.
    child_.watch(pid);
    try {
        // The front starts once the broker can serve what it passes on. If it fails, the broker is
        // stopped again before the error goes to the caller.
        front_->start();
    } catch (...) {
        stop();
        throw;
    }
    log_line("broker (mosquitto, pid " + std::to_string(pid) + ") on mqtts://" +
             setup_.bind_host + ":" + std::to_string(setup_.port) + " behind haproxy");
}

// Does not wait for the new broker: child_ sends the signal, and its thread starts mosquitto again
// about a second after the old one has ended.
void BrokerSupervisor::restart(const std::string& why) {
    // A broker that is not running gets the database's logins when it starts.
    if (child_.restart())
        log_warn("restarting the broker: " + why);
}

// A failure is only reported here, without the restart that the methods below fall back to.
bool BrokerSupervisor::ensure_account(const std::string& username, const std::string& password) {
    return admin_->ensure_account(username, password);
}

bool BrokerSupervisor::change_password(const std::string& username, const std::string& password) {
    if (admin_->change_password(username, password))
        return true;
    // The restart reads the new password from the database, yet the result stays false: the broker
    // has not confirmed the change, so a record of it in the outbox stays open for the catch-up.
    restart("an account's new MQTT password could not be given to it");
    return false;
}

bool BrokerSupervisor::disconnect_device(const std::string& device_id) {
    if (admin_->disconnect_device(device_id))
        return true;
    restart("a removed device's connection could not be closed");
    return false;
}

bool BrokerSupervisor::restore_account(const std::string& username, const std::string& password,
                                       const std::vector<std::string>& topics,
                                       bool new_password) {
    if (admin_->restore_account(username, password, topics, new_password))
        return true;
    restart("an account's login could not be brought in line with the database");
    return false;
}

bool BrokerSupervisor::remove_account(const std::string& username) {
    if (admin_->remove_account(username))
        return true;
    // After the restart the login is gone because logins_() no longer lists the account.
    restart("a deleted account's login could not be removed from it");
    return false;
}

bool BrokerSupervisor::set_shared_topics(const std::string& username,
                                         const std::vector<std::string>& topics) {
    if (admin_->set_shared_topics(username, topics))
        return true;
    // write_files() calls shared_() again at the restart, so the database's topics apply and not
    // the list passed here.
    restart("an account's wormhole topics could not be given to it");
    return false;
}

void BrokerSupervisor::stop() {
    // Without a watched broker there is nothing to stop, as when start() failed early or was not
    // called.
    if (!child_.watching())
        return;
    front_->stop();
    child_.stop(STOP_TIMEOUT);
    // Must follow child_.stop(), which joins the supervising thread: until then spawn() could be
    // using log_pump_ there.
    end_log_pump();
    admin_->disconnect();
    std::filesystem::remove(pid_path());
    std::filesystem::remove(socket_path());
    log_line("broker stopped");
}

} // namespace tandrel::server
