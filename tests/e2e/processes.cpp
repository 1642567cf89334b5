/*
 * Starts outside programs and makes sure they end. Short tools run to completion in one call,
 * while long-running ones belong to a ProcessGroup that stops them newest first. What escapes
 * both, such as a daemon forked by a child, is found by scanning /proc for the run marker in its
 * starting environment and ended by PID. The marker must therefore be in the test's environment
 * before the environments handed to children are built from it.
 */
#include "e2e/processes.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QUuid>

namespace tandrel::e2e {

namespace {

const char MARKER_NAME[] = "TANDREL_E2E_RUN";

// Runs in the child between fork and exec: the child dies with the test process.
void die_with_parent() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

// Alive and not a zombie.
bool pid_alive(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // "pid (comm) S ...": the state follows the last ')'.
    const qsizetype close = text.lastIndexOf(')');
    // In "42 (my app) S 1" the last ')' is at index 10 and the state at 12. Searching from the end
    // matters because the program's name may itself contain a ')'.
    if (close < 0 || close + 2 >= text.size())
        return false;
    const char state = text.at(close + 2);
    return state != 'Z' && state != 'X';
}

QString command_line(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return QString::number(pid);
    QByteArray text = f.readAll();
    // The arguments are separated by null bytes, which would cut the text short when printed.
    text.replace('\0', ' ');
    return QStringLiteral("%1 %2").arg(pid).arg(QString::fromLocal8Bit(text.trimmed()));
}

} // namespace

QString ToolResult::describe() const {
    if (!finished)
        return QStringLiteral("did not finish in time; stderr: ") + QString::fromUtf8(err);
    return QStringLiteral("rc=%1: %2").arg(exit_code).arg(QString::fromUtf8(err.trimmed()));
}

// `finished` is true only for a normal exit. It stays false after a timeout, after a crash and
// when the program could not be started; in the last case `err` holds QProcess's own message.
ToolResult run_tool(const QString& program, const QStringList& args,
                    const QProcessEnvironment& env, const QByteArray& input, int timeout_ms) {
    ToolResult result;
    QProcess p;
    // Replaces the whole environment, so the tool carries the run marker only if `env` contains
    // it.
    p.setProcessEnvironment(env);
    p.setChildProcessModifier(die_with_parent);
    p.start(program, args);
    if (!p.waitForStarted(10000)) {
        result.err = p.errorString().toUtf8();
        return result;
    }
    if (!input.isEmpty())
        p.write(input);
    // Gives the tool end of file on its input; one that reads to the end would otherwise wait
    // until the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        p.waitForFinished(5000);
        result.out = p.readAllStandardOutput();
        result.err = p.readAllStandardError();
        return result;
    }
    result.finished = p.exitStatus() == QProcess::NormalExit;
    result.exit_code = p.exitCode();
    result.out = p.readAllStandardOutput();
    result.err = p.readAllStandardError();
    return result;
}

void install_run_marker() {
    // A marker that is already set is kept, so a test process started by another one belongs to
    // the same run.
    if (qEnvironmentVariableIsEmpty(MARKER_NAME))
        qputenv(MARKER_NAME, QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1());
}

QByteArray run_marker() {
    install_run_marker();
    return QByteArray(MARKER_NAME) + '=' + qgetenv(MARKER_NAME);
}

QList<qint64> marked_processes() {
    // The closing null byte makes the whole value match: a marker ending in "ab" does not match
    // one ending in "abc". The null byte put before it below does the same for the name's start.
    const QByteArray needle = run_marker() + '\0';
    const qint64 self = ::getpid();
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == self)
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!environ.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = environ.readAll() + '\0';
        if ((text.startsWith(needle) || text.contains('\0' + needle)) && pid_alive(pid))
            found.append(pid);
    }
    return found;
}

void end_pid(qint64 pid, int grace_ms) {
    // kill() takes zero and negative numbers as process groups, so they must not get through.
    if (pid <= 0 || !pid_alive(pid))
        return;
    ::kill(pid_t(pid), SIGTERM);
    QElapsedTimer clock;
    clock.start();
    // Only a parent can wait for a process, so the end is noticed by polling /proc.
    while (pid_alive(pid) && clock.elapsed() < grace_ms)
        QThread::msleep(20);
    if (pid_alive(pid))
        ::kill(pid_t(pid), SIGKILL);
}

QStringList end_marked_processes() {
    QStringList ended;
    const QList<qint64> pids = marked_processes();
    for (qint64 pid : pids) {
        // Read before the signal, since the entry in /proc goes away with the process.
        ended.append(command_line(pid));
        ::kill(pid_t(pid), SIGTERM);
    }
    QElapsedTimer clock;
    clock.start();
    // All were asked to end above and share one clock of 3000 ms: if the first takes 2900 ms, the
    // second has 100 ms left before SIGKILL.
    for (qint64 pid : pids) {
        while (pid_alive(pid) && clock.elapsed() < 3000)
            QThread::msleep(20);
        if (pid_alive(pid))
            ::kill(pid_t(pid), SIGKILL);
    }
    return ended;
}

ProcessGroup::~ProcessGroup() { stop_all(); }

QProcess* ProcessGroup::start(const QString& program, const QStringList& args,
                              const QProcessEnvironment& env, const QString& log_path,
                              QString* error, Output output, const QByteArray& input) {
    auto* p = new QProcess;
    p->setProcessEnvironment(env);
    p->setChildProcessModifier(die_with_parent);
    if (output == Output::Log) {
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->setStandardOutputFile(log_path, QIODevice::Append);
    } else {
        p->setStandardErrorFile(log_path, QIODevice::Append);
    }
    // Without input the program reads end of file at once and does not wait on a pipe that nobody
    // writes to.
    if (input.isEmpty())
        p->setStandardInputFile(QProcess::nullDevice());
    p->start(program, args);
    if (!p->waitForStarted(10000)) {
        if (error)
            *error = QStringLiteral("cannot start %1: %2").arg(program, p->errorString());
        delete p;
        return nullptr;
    }
    if (!input.isEmpty()) {
        p->write(input);
        // Drains the buffer here, as no event loop need be running. The loop also ends when a wait
        // fails, for instance because the program closed its input.
        while (p->bytesToWrite() > 0 && p->waitForBytesWritten(10000)) {
        }
        p->closeWriteChannel();
    }
    processes_.append(p);
    return p;
}

void ProcessGroup::stop(QProcess* process, int grace_ms) {
    // Does not delete the object or take it off the group's list, so the caller's pointer lasts
    // until stop_all(), for which a process already stopped costs nothing.
    if (!process || process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    if (!process->waitForFinished(grace_ms)) {
        process->kill();
        process->waitForFinished(5000);
    }
}

void ProcessGroup::stop_all() {
    while (!processes_.isEmpty()) {
        QProcess* p = processes_.takeLast();
        stop(p);
        delete p;
    }
}

} // namespace tandrel::e2e
