#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// The programs the server runs beside itself (mosquitto, and HAProxy in front of it): each is a
// child that never outlives the server, in a process group of its own, with no descriptor of
// the server but its output, which goes into a log of bounded size.
namespace tandrel::server {

// Finds a program in the system folders or on PATH; empty when it is not installed.
std::string find_program(const std::string& name, const std::vector<std::string>& usual);

// Starts `binary` with `args` (argv[1] on) and a descriptor limit of `open_files` (within the
// hard limit). `pump` is given the thread that copies the child's output into `log_path`
// (rotated past `log_cap` bytes); it ends when the child and whatever it started have closed
// their output. Throws when the child cannot be made.
pid_t start_child(const std::string& binary, const std::vector<std::string>& args,
                  int open_files, const std::filesystem::path& log_path, std::uintmax_t log_cap,
                  std::thread& pump);

// "exit status N", "signal NAME": how a child ended, for the log.
std::string describe_status(int status);

// Keeps a child running once it has been brought up: whenever it ends but for stop(), it is
// started again after 1 s, doubling to 30 s (back to 1 s once it had run a minute, or after a
// restart() that was asked for).
class SupervisedChild {
public:
    struct Program {
        std::string name;                                // "the broker", in the log
        std::function<pid_t()> spawn;                    // throws when it cannot
        std::function<bool(pid_t, std::string* why)> bring_up; // false: the child is reaped
    };
    explicit SupervisedChild(Program program) : program_(std::move(program)) {}
    ~SupervisedChild() { stop(std::chrono::seconds(5)); }
    SupervisedChild(const SupervisedChild&) = delete;
    SupervisedChild& operator=(const SupervisedChild&) = delete;

    // Watches `running`, a child brought up already, from a thread of its own.
    void watch(pid_t running);
    bool watching() const { return thread_.joinable(); }
    // SIGTERM to the child, SIGKILL after `grace`; returns once the watcher has ended.
    void stop(std::chrono::seconds grace);
    // Ends the running child so that it is started again at once, with no warning in the log;
    // false when none runs or a stop is under way.
    bool restart();

private:
    void supervise();

    Program program_;
    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t pid_ = 0;
    bool stopping_ = false;
    bool restart_asked_ = false;
    std::thread thread_;
};

} // namespace tandrel::server
