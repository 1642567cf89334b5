#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Outside programs that an end-to-end scenario runs: short tools that run to their end, and
// long-running processes (displays, buses, keyrings, clients) that the scenario owns and ends.
namespace tandrel::e2e {

// The outcome of a short tool run.
struct ToolResult {
    bool finished = false; // false: it did not end before its deadline and was killed
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
    bool ok() const { return finished && exit_code == 0; }
    // "rc=N: <stderr>" for failure messages.
    QString describe() const;
};

// Runs a tool to its end, with the given environment and standard input, killing it after
// timeout_ms.
ToolResult run_tool(const QString& program, const QStringList& args,
                    const QProcessEnvironment& env, const QByteArray& input = {},
                    int timeout_ms = 20000);

// Every test process gets a run marker in its environment (TANDREL_E2E_RUN=<random>), which each
// program it starts inherits. A process that carries the marker was started by this test run,
// directly or not (xclip's forked owner, a service that D-Bus activated, a broker that the
// service started), so it may be ended by its PID at cleanup.
void install_run_marker();
QByteArray run_marker();
// PIDs of the running processes that carry this run's marker, this process excluded.
QList<qint64> marked_processes();

// Ends every process that carries the run marker (what the owners below did not end themselves).
// Returns their command lines, for a report of leftovers.
QStringList end_marked_processes();

// The long-running processes of one scenario. Each child gets SIGKILL if the test process dies
// (so a crashed test leaves nothing behind); stop_all() ends them in reverse order of start,
// each with SIGTERM and, after a grace time, SIGKILL.
class ProcessGroup {
public:
    ProcessGroup() = default;
    ~ProcessGroup();
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;

    enum class Output {
        Log,        // stdout and stderr appended to the log file
        StdoutPipe, // stdout readable by the caller, stderr appended to the log file
    };
    // Starts a program; null (with *error set) when it cannot be started. The group owns it.
    QProcess* start(const QString& program, const QStringList& args,
                    const QProcessEnvironment& env, const QString& log_path, QString* error,
                    Output output = Output::Log, const QByteArray& input = {});
    // Ends one process (SIGTERM, then SIGKILL after grace_ms) and waits for it.
    static void stop(QProcess* process, int grace_ms = 3000);
    // Ends every process started here, newest first.
    void stop_all();

private:
    QList<QProcess*> processes_;
};

// Ends a process that is not a child of this one (found by marker or PID): SIGTERM, then
// SIGKILL after grace_ms.
void end_pid(qint64 pid, int grace_ms = 2000);

} // namespace tandrel::e2e
