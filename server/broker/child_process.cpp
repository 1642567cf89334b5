#include "broker/child_process.h"

#include "broker/broker_log.h"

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
#include <unistd.h>

namespace tandrel::server {

std::string find_program(const std::string& name, const std::vector<std::string>& usual) {
    std::vector<std::string> candidates = usual;
    if (const char* path = std::getenv("PATH")) {
        std::string p = path;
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
    std::vector<const char*> argv = {name.c_str()};
    for (const auto& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    rlimit hard{};
    ::getrlimit(RLIMIT_NOFILE, &hard);
    const rlim_t wanted = static_cast<rlim_t>(open_files);
    const rlimit raised{hard.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, hard.rlim_max),
                        hard.rlim_max};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("cannot start " + binary + ": " + std::strerror(errno));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM); // the child never outlives the server
        if (::getppid() != parent)
            ::_exit(127);
        ::setpgid(0, 0); // a Ctrl-C in the terminal reaches the server, which stops the child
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
    pump = std::thread([log, fd = out[0]] {
        log->pump(fd);
        ::close(fd);
    });
    return pid;
}

} // namespace tandrel::server
