/*
 * Starts long-running programs and keeps one alive. start_child() forks a program and leads its
 * output through a pipe into a log of limited size. SupervisedChild has a thread that waits for
 * the process and, after a growing pause, starts it again through the owner's spawn and bring_up
 * functions. That thread shares pid_, stopping_ and restart_asked_ with its callers under mutex_;
 * pid_ is 0 while no process runs, and changed_ announces it to stop().
 */
#include "broker/child_process.h"

#include "broker/broker_log.h"
#include "common/log.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tandrel::server {

// The usual places win over PATH; empty when no candidate is executable.
std::string find_program(const std::string& name, const std::vector<std::string>& usual) {
    std::vector<std::string> candidates = usual;
    if (const char* path = std::getenv("PATH")) {
        std::string p = path;
        // "/bin::/sbin" gives /bin and /sbin; the empty entry between them is skipped, as is one
        // after a trailing colon.
        for (std::size_t start = 0; start <= p.size();) {
            const auto end = p.find(':', start);
            const auto dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!dir.empty())
                candidates.push_back(dir + "/" + name);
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

pid_t start_child(const std::string& binary, const std::vector<std::string>& args,
                  int open_files, const std::filesystem::path& log_path, std::uintmax_t log_cap,
                  std::thread& pump) {
    auto log = std::make_shared<RotatingLog>(log_path, log_cap);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make the log pipe of " + binary + ": " +
                                 std::strerror(errno));
    const std::string name = std::filesystem::path(binary).filename().string();
    // Built before fork(), since the child may not allocate memory: another thread could have held
    // the allocator's lock. The pointers lead into `name` and `args`.
    std::vector<const char*> argv = {name.c_str()};
    for (const auto& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    rlimit hard{};
    ::getrlimit(RLIMIT_NOFILE, &hard);
    const rlim_t wanted = static_cast<rlim_t>(open_files);
    // Only the soft limit changes: 10320 wanted under a hard limit of 4096 gives 4096.
    const rlimit raised{hard.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, hard.rlim_max),
                        hard.rlim_max};
    const pid_t parent = ::getpid();
    // Linux ties the death signal set below to the thread that forks, so that thread has to
    // outlive the child.
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("cannot start " + binary + ": " + std::strerror(errno));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM); // the child never outlives the server
        // If the server died before prctl() took effect, no signal will come; the changed parent
        // pid shows it.
        if (::getppid() != parent)
            ::_exit(127);
        ::setpgid(0, 0); // a Ctrl-C in the terminal reaches the server, which stops the child
        // Blocked and ignored signals carry over exec, so both are reset.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::setrlimit(RLIMIT_NOFILE, &raised);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            ::dup2(devnull, STDIN_FILENO);
        ::syscall(SYS_close_range, 3u, ~0u, 0u); // no listening socket of the server leaks over
        ::execv(binary.c_str(), const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(out[1]);
    // With the parent's write end closed, the pipe ends when the child's copies close. The thread
    // owns the read end and shares the log.
    pump = std::thread([log, fd = out[0]] {
        log->pump(fd);
        ::close(fd);
    });
    return pid;
}

// On Linux a raw status of 256 reads "exit status 1". Status 127 is also what start_child()'s
// child gives when exec fails.
std::string describe_status(int status) {
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

void SupervisedChild::watch(pid_t running) {
    {
        std::lock_guard lock(mutex_);
        pid_ = running;
        stopping_ = false;
    }
    thread_ = std::thread([this] { supervise(); });
}

void SupervisedChild::supervise() {
    using namespace std::chrono_literals;
    // Repeated failures wait 1, 2, 4, 8, 16 and then 30 s.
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
            // Waits without the lock, so that restart() and stop() can signal the process
            // meanwhile.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            std::lock_guard lock(mutex_);
            pid_ = 0;
            changed_.notify_all();
            if (stopping_)
                return;
            // A run of over a minute, or a restart that was asked for, begins the pauses anew; a
            // program that keeps dying sooner waits longer each time.
            if (std::chrono::steady_clock::now() - started > 60s || restart_asked_)
                backoff = 1s;
            if (!restart_asked_)
                log_warn(program_.name + " stopped unexpectedly (" + describe_status(status) +
                         "); starting it again in " + std::to_string(backoff.count()) + " s");
            restart_asked_ = false;
        }
        {
            // stop() cuts this pause short; restart() returns false during it, as no process runs.
            std::unique_lock lock(mutex_);
            if (changed_.wait_for(lock, backoff, [this] { return stopping_; }))
                return;
        }
        backoff = std::min(backoff * 2, std::chrono::seconds(30));
        try {
            const pid_t next = program_.spawn();
            {
                std::lock_guard lock(mutex_);
                // Set before bring_up(), so that a process still starting can be signalled too.
                pid_ = next;
                // stop() may have come while pid_ was 0 and found nothing to signal, so the new
                // process is told here.
                if (stopping_) {
                    ::kill(next, SIGTERM);
                    continue; // reaped at the top of the loop
                }
            }
            std::string why;
            if (program_.bring_up(next, &why)) {
                log_line(program_.name + " started again (pid " + std::to_string(next) + ")");
            } else {
                std::lock_guard lock(mutex_);
                pid_ = 0; // bring_up has reaped it
                changed_.notify_all();
                log_line(why);
            }
        } catch (const std::exception& e) {
            // pid_ is still 0 when spawn() throws, so the next round goes straight to the pause.
            log_line("cannot start " + program_.name + ": " + e.what());
        }
    }
}

// True means that the process was signalled, not that it runs again; supervise() does the rest.
bool SupervisedChild::restart() {
    std::lock_guard lock(mutex_);
    if (stopping_ || pid_ <= 0)
        return false;
    restart_asked_ = true;
    ::kill(pid_, SIGTERM);
    return true;
}

void SupervisedChild::stop(std::chrono::seconds grace) {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (pid_ > 0)
            ::kill(pid_, SIGTERM);
    }
    changed_.notify_all();
    {
        std::unique_lock lock(mutex_);
        // Passes at once when no process runs, as during a pause between starts.
        if (!changed_.wait_for(lock, grace, [this] { return pid_ == 0; })) {
            log_line(program_.name + " did not stop in time; killing it");
            ::kill(pid_, SIGKILL);
        }
    }
    thread_.join();
}

} // namespace tandrel::server
