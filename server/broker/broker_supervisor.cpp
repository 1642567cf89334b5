#include "broker/broker_supervisor.h"

#include "common/files.h"
#include "common/log.h"
#include "common/secrets.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tandrel::server {

namespace {

using namespace std::chrono_literals;

constexpr auto START_TIMEOUT = 20s;
constexpr auto STOP_TIMEOUT = 5s;
constexpr std::uintmax_t LOG_ROTATE_BYTES = 10 * 1024 * 1024;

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

std::string find_mosquitto() {
    std::vector<std::string> candidates = {"/usr/sbin/mosquitto", "/usr/local/sbin/mosquitto"};
    if (const char* path = std::getenv("PATH")) {
        std::string p = path;
        for (std::size_t start = 0; start <= p.size();) {
            const auto end = p.find(':', start);
            const auto dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!dir.empty())
                candidates.push_back(dir + "/mosquitto");
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    for (const auto& c : candidates)
        if (::access(c.c_str(), X_OK) == 0)
            return c;
    return {};
}

// mosquitto reads a value up to the end of its line and splits listener lines at spaces.
void check_config_value(const std::string& value) {
    for (const unsigned char c : value)
        if (c <= 0x20 || c == 0x7f)
            throw std::runtime_error("the broker cannot use a path or address with spaces or "
                                     "control characters: " + value);
}

std::string describe_status(int status) {
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

} // namespace

BrokerSupervisor::BrokerSupervisor(BrokerSetup setup, AccountLogins logins,
                                   std::string topic_template)
    : setup_(std::move(setup)), logins_(std::move(logins)) {
    mosquitto_ = find_mosquitto();
    if (mosquitto_.empty())
        throw std::runtime_error("mosquitto is not installed (Debian package: mosquitto)");
    plugin_ = find_first({"/usr/lib/*/mosquitto_dynamic_security.so",
                          "/usr/lib/mosquitto_dynamic_security.so",
                          "/usr/local/lib/mosquitto_dynamic_security.so",
                          "/usr/lib/*/mosquitto/mosquitto_dynamic_security.so"});
    if (plugin_.empty())
        throw std::runtime_error("mosquitto's dynamic-security plugin is not installed");
    ensure_private_dir(setup_.dir);
    const auto password_file = setup_.dir / "admin.password";
    std::string password;
    bool fresh_password = false;
    if (auto existing = read_file(password_file); existing && !existing->empty()) {
        password = *existing;
        make_private(password_file);
    } else {
        password = random_url_safe(32);
        write_private_file(password_file, password);
        fresh_password = true;
    }
    // The plugin keeps the broker's logins in its own file. When that file is missing, or was
    // made for an admin password that is gone, a fresh one is written; every account's login
    // is then brought over again at start.
    const auto dynsec = setup_.dir / "dynamic-security.json";
    if (fresh_password || !std::filesystem::exists(dynsec))
        write_private_file(dynsec, initial_dynsec_config(password));
    else
        make_private(dynsec);
    admin_ = std::make_unique<DynsecAdmin>(socket_path(), password, std::move(topic_template));
}

BrokerSupervisor::~BrokerSupervisor() { stop(); }

void BrokerSupervisor::write_files() {
    const auto sock = socket_path();
    // A unix socket path is limited to 107 bytes.
    if (sock.string().size() > 100)
        throw std::runtime_error("the data folder path is too long for the broker's socket: " +
                                 sock.string());
    for (const auto& value : {setup_.dir.string(), setup_.bind_host, setup_.ca_file.string(),
                              setup_.cert_file.string(), setup_.key_file.string(), plugin_})
        check_config_value(value);
    std::string conf;
    conf += "# Written by tandrel-server at each start of the broker; changes here are lost.\n";
    conf += "per_listener_settings false\n";
    conf += "allow_anonymous false\n";
    // Retained clipboard messages survive a restart of the broker.
    conf += "persistence true\n";
    conf += "persistence_location " + setup_.dir.string() + "/\n";
    conf += "autosave_interval 300\n";
    conf += "log_dest stderr\n"; // unbuffered, so the log is current after a crash
    conf += "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    conf += "log_timestamp_format %Y-%m-%dT%H:%M:%S\n";
    conf += "plugin " + plugin_ + "\n";
    conf += "plugin_opt_config_file " + (setup_.dir / "dynamic-security.json").string() + "\n";
    conf += "\n# Devices: TLS with a client certificate of the service's CA, plus user name and "
            "password.\n";
    conf += "listener " + std::to_string(setup_.port) + " " + setup_.bind_host + "\n";
    conf += "protocol mqtt\n";
    conf += "cafile " + setup_.ca_file.string() + "\n";
    conf += "certfile " + setup_.cert_file.string() + "\n";
    conf += "keyfile " + setup_.key_file.string() + "\n";
    conf += "require_certificate true\n";
    conf += "use_identity_as_username false\n";
    conf += "\n# The server's administration, reachable only through the data folder.\n";
    conf += "listener 0 " + sock.string() + "\n";
    conf += "protocol mqtt\n";
    if (::geteuid() == 0) {
        // Started as root, mosquitto would switch to its own user, which cannot read the 0600
        // key files of the data folder.
        conf += "\nuser root\n";
    }
    write_private_file(setup_.dir / "mosquitto.conf", conf);
    std::error_code ec;
    if (std::filesystem::file_size(log_path(), ec) > LOG_ROTATE_BYTES && !ec) {
        auto old = log_path();
        old += ".1";
        std::filesystem::rename(log_path(), old, ec);
    }
}

pid_t BrokerSupervisor::spawn() {
    write_files();
    std::filesystem::remove(socket_path());
    const int log_fd =
        ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0)
        throw std::runtime_error("cannot open " + log_path().string() + ": " + std::strerror(errno));
    make_private(log_path());
    const std::string conf = (setup_.dir / "mosquitto.conf").string();
    const char* argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(log_fd);
        throw std::runtime_error(std::string("cannot start mosquitto: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM); // the broker never outlives the server
        if (::getppid() != parent)
            ::_exit(127);
        ::setpgid(0, 0); // a Ctrl-C in the terminal reaches the server, which stops the broker
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(log_fd, STDOUT_FILENO);
        ::dup2(log_fd, STDERR_FILENO);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            ::dup2(devnull, STDIN_FILENO);
        ::syscall(SYS_close_range, 3u, ~0u, 0u); // no listening socket of the server leaks over
        ::execv(mosquitto_.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(log_fd);
    write_private_file(pid_path(), std::to_string(pid) + "\n");
    return pid;
}

bool BrokerSupervisor::bring_up(pid_t pid, std::string* why) {
    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            *why = "mosquitto ended at start (" + describe_status(status) + ")";
            return false;
        }
        if (admin_->wait_connected(250ms))
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            *why = "mosquitto did not answer within " +
                   std::to_string(START_TIMEOUT.count()) + " s";
            return false;
        }
    }
    if (!admin_->sync_accounts(logins_()))
        log_line("could not bring every account's login to the broker; retried at its next start");
    return true;
}

std::string BrokerSupervisor::log_tail() const {
    const auto text = read_file(log_path()).value_or("");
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
        throw std::runtime_error(why + "; the end of " + log_path().string() + ":\n" + log_tail());
    }
    {
        std::lock_guard lock(mutex_);
        pid_ = pid;
        stopping_ = false;
    }
    log_line("broker (mosquitto, pid " + std::to_string(pid) + ") on mqtts://" +
             setup_.bind_host + ":" + std::to_string(setup_.port));
    thread_ = std::thread([this] { supervise(); });
}

void BrokerSupervisor::supervise() {
    auto backoff = 1s;
    for (;;) {
        pid_t pid;
        {
            std::lock_guard lock(mutex_);
            pid = pid_;
        }
        if (pid > 0) {
            const auto started = std::chrono::steady_clock::now();
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            std::unique_lock lock(mutex_);
            pid_ = 0;
            changed_.notify_all();
            if (stopping_)
                return;
            if (std::chrono::steady_clock::now() - started > 60s)
                backoff = 1s;
            log_line("the broker stopped unexpectedly (" + describe_status(status) +
                     "); starting it again in " + std::to_string(backoff.count()) + " s");
        }
        {
            std::unique_lock lock(mutex_);
            if (changed_.wait_for(lock, backoff, [this] { return stopping_; }))
                return;
        }
        backoff = std::min(backoff * 2, std::chrono::seconds(30));
        try {
            const pid_t next = spawn();
            {
                std::lock_guard lock(mutex_);
                pid_ = next;
                if (stopping_) {
                    ::kill(next, SIGTERM);
                    continue; // reaped at the top of the loop
                }
            }
            std::string why;
            if (bring_up(next, &why)) {
                log_line("broker started again (pid " + std::to_string(next) + ")");
            } else {
                std::lock_guard lock(mutex_);
                pid_ = 0; // bring_up has reaped it
                changed_.notify_all();
                log_line(why);
            }
        } catch (const std::exception& e) {
            log_line(std::string("cannot start the broker: ") + e.what());
        }
    }
}

void BrokerSupervisor::stop() {
    if (!thread_.joinable())
        return;
    pid_t pid;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        pid = pid_;
        if (pid > 0)
            ::kill(pid, SIGTERM);
    }
    changed_.notify_all();
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, STOP_TIMEOUT, [this] { return pid_ == 0; })) {
            log_line("the broker did not stop in time; killing it");
            ::kill(pid_, SIGKILL);
        }
    }
    thread_.join();
    admin_->disconnect();
    std::filesystem::remove(pid_path());
    std::filesystem::remove(socket_path());
    log_line("broker stopped");
}

} // namespace tandrel::server
