// Clipboard propagation latency from computer A to computer B, and the idle cost of a client.
//
// Two real tandrel clients, each on its own Xvfb display with its own bus and keyring, signed in
// to one account on a real tandrel-server. A text is put into A's clipboard by an outside program
// (xclip) at random moments; the latency runs from the moment A's clipboard changed owner to the
// moment tandrel on B took B's clipboard over, both seen through the X servers' XFixes selection
// events. The written design implies a floor of half the 500 ms clipboard poll (the mean wait for
// the next poll), plus the 200 ms publish debounce, plus one trip through the broker; the ratio
// of the median to that floor is printed, with a 95 % interval. The wait for A's poll is uniform
// over its cycle and dominates the spread; the rest of each latency (from A's publication, seen by
// the test's own subscriber, to B's take-over, plus the debounce) hardly varies, so it is also
// printed on its own with its interval, and the minimum minus the debounce as the fixed overhead.
//
// Then A's CPU use and resident memory are sampled while it sits signed in and connected with
// nothing to do, next to bench_idle_reference (a bare Qt program that only reads the clipboard
// text every 500 ms) on the same display over the same seconds; the ratios are printed. Over the
// same seconds, CopyQ (Debian's `copyq`, a clipboard manager on Qt) runs on a display of its own
// with its window shown and another program's text in its clipboard, as a peer: its server and
// the clipboard monitor it starts count as one (CPU, RSS, PSS and private memory summed).
// Last, texts of 1 MiB are copied the same way, and A's memory is read once they have passed.
//
// Usage: bench_clipboard_latency [--copies N] [--large-copies N] [--idle-seconds S] [--seed N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>

#include "bench_common.h"
#include "e2e/scenario.h"
#include "process_memory.h"
#include "two_computers.h"

using namespace tandrel::bench;
using namespace tandrel::e2e;

namespace {

qint64 now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// utime + stime of a process, in clock ticks.
long long cpu_ticks(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = f.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // After "pid (comm) ", field 3 (state) is index 0: utime is field 14, stime field 15.
    if (fields.size() < 13)
        return -1;
    return fields[11].toLongLong() + fields[12].toLongLong();
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v)
        sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}

// Half the width of the 95 % interval of the mean (normal approximation).
double mean_half_interval(const std::vector<double>& v) {
    if (v.size() < 2)
        return 0;
    const double m = mean(v);
    double squares = 0;
    for (double x : v)
        squares += (x - m) * (x - m);
    return 1.96 * std::sqrt(squares / double(v.size() - 1) / double(v.size()));
}

// The 95 % interval of the median of sorted values, from the ranks of the order statistics
// (distribution-free).
std::pair<double, double> median_interval(const std::vector<double>& sorted) {
    const double n = double(sorted.size());
    const double half = 1.96 * std::sqrt(n) / 2;
    const auto at = [&](double rank) {
        return sorted[std::clamp<size_t>(size_t(std::lround(rank)), 1, sorted.size()) - 1];
    };
    return {at(n / 2 - half), at(n / 2 + 1 + half)};
}

// Time on a CPU of each thread of a process, by thread name, in ns (scheduler statistics: finer
// than the clock ticks of /proc/<pid>/stat, which count 10 ms at a time).
std::map<QString, long long> thread_cpu_ns(qint64 pid) {
    std::map<QString, long long> out;
    const QString base = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(base + QLatin1Char('/') + tid + QStringLiteral("/comm"));
        QFile stat(base + QLatin1Char('/') + tid + QStringLiteral("/schedstat"));
        if (!comm.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        out[QString::fromUtf8(comm.readAll().trimmed())] +=
            stat.readAll().split(' ').first().toLongLong();
    }
    return out;
}

long long total_ns(const std::map<QString, long long>& threads) {
    long long sum = 0;
    for (const auto& [name, ns] : threads)
        sum += ns;
    return sum;
}

// Resident memory per mapped object (a library's path, "[heap]", "[anon]"...), in KiB: where
// the difference to the reference lies.
struct ObjectMemory {
    long long rss = 0;
    long long priv = 0;
};
std::map<QString, ObjectMemory> rss_by_object(qint64 pid) {
    std::map<QString, ObjectMemory> out;
    QFile f(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    QString current;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (line.isEmpty())
            continue;
        // Fields ("Rss:", "VmFlags:") start with a capital; a header with the address in hex.
        if (!(line.at(0) >= 'A' && line.at(0) <= 'Z')) {
            // A mapping's header: address range, perms, offset, device, inode, then the path.
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() < 5)
                continue;
            QString name = parts.size() >= 6 ? QString::fromUtf8(parts.mid(5).join(' ')) : QString();
            if (name.isEmpty())
                name = QStringLiteral("[anon]");
            current = name.section(QLatin1Char('/'), -1);
            continue;
        }
        const auto value = [&] { return line.mid(colon + 1).trimmed().split(' ').first().toLongLong(); };
        if (line.startsWith("Rss:"))
            out[current].rss += value();
        else if (line.startsWith("Private_Clean:") || line.startsWith("Private_Dirty:"))
            out[current].priv += value();
    }
    return out;
}

void print_memory_by_object(const char* name, qint64 pid, int top) {
    const std::map<QString, ObjectMemory> objects = rss_by_object(pid);
    std::vector<std::pair<QString, ObjectMemory>> rows(objects.begin(), objects.end());
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
    int libraries = 0;
    for (const auto& [object, m] : rows)
        libraries += object.contains(QLatin1String(".so")) ? 1 : 0;
    std::printf("    %s: %d shared objects mapped; largest resident (RSS / private KiB):", name,
                libraries);
    for (int i = 0; i < top && i < int(rows.size()); ++i)
        std::printf(" %s %lld/%lld;", qPrintable(rows[size_t(i)].first), rows[size_t(i)].second.rss,
                    rows[size_t(i)].second.priv);
    std::printf("\n");
}

// The process and those it started (CopyQ's clipboard monitor runs as a child of its server).
std::vector<qint64> process_tree(qint64 pid) {
    std::vector<qint64> tree{pid};
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (size_t i = 0; i < tree.size(); ++i)
        for (const QString& entry : entries) {
            bool number = false;
            const qint64 child = entry.toLongLong(&number);
            if (!number)
                continue;
            QFile f(QStringLiteral("/proc/%1/stat").arg(child));
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = f.readAll();
            // After "pid (comm) state ", the parent's pid.
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && fields[1].toLongLong() == tree[i])
                tree.push_back(child);
        }
    return tree;
}

// CPU ticks and resident memory of one process (with its children, when asked) over the idle
// seconds.
struct IdleSample {
    qint64 pid = 0;
    std::vector<qint64> tree; // pid and its children, found at the start of the sample
    long long ticks_start = 0;
    long long ticks_end = 0;
    long long rss_max = 0;
    int samples = 0; // the seconds whose memory could be read
    int unread = 0;
    double rss_sum = 0;
    double pss_sum = 0;
    double private_sum = 0;
    std::vector<long long> window_ns; // CPU time at the end of every 10 s
    std::map<QString, long long> threads_start;
    std::map<QString, long long> threads_end;
};


long long tree_ticks(const IdleSample& x) {
    long long sum = 0;
    for (qint64 pid : x.tree)
        sum += cpu_ticks(pid);
    return sum;
}

// Threads of the whole tree; a child's carry its process's pid, so that none is taken for a
// thread of the same name elsewhere.
std::map<QString, long long> tree_threads(const IdleSample& x) {
    std::map<QString, long long> out;
    for (qint64 pid : x.tree)
        for (const auto& [name, ns] : thread_cpu_ns(pid))
            out[pid == x.pid ? name : QStringLiteral("%1/%2").arg(pid).arg(name)] += ns;
    return out;
}

// None (-1) when the process itself could not be read.
ProcessMemory tree_memory(const IdleSample& x) {
    ProcessMemory sum{0, 0, 0};
    for (qint64 pid : x.tree) {
        const ProcessMemory m = process_memory_kib(pid);
        if (pid == x.pid && m.rss <= 0)
            return {};
        sum.rss += std::max(m.rss, 0LL);
        sum.pss += std::max(m.pss, 0LL);
        sum.priv += std::max(m.priv, 0LL);
    }
    return sum;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int copies = 50;
    int large_copies = 5;
    int idle_seconds = 60;
    unsigned seed = unsigned(std::chrono::system_clock::now().time_since_epoch().count());
    if (const QString why = read_options(app.arguments(), {{"--copies", &copies},
                                                           {"--large-copies", &large_copies},
                                                           {"--idle-seconds", &idle_seconds},
                                                           {"--seed", &seed}});
        !why.isEmpty())
        return fail(why);

    Scenario s;
    Pair p;
    if (const QString why = start_two_computers(s, &p, {.watch_clipboard = true}); !why.isEmpty())
        return fail(why);

    // One trip through the broker: the test's subscriber publishes to the topic and waits for
    // the broker to hand the message back (a payload that is no sync message; clients ignore it).
    std::vector<double> trips;
    for (int i = 0; i < 20; ++i) {
        const QByteArray probe = "bench round trip " + QByteArray::number(i);
        const qsizetype before = s.monitor().live_count();
        const qint64 sent = now_ns();
        if (!s.monitor().publish(probe))
            return fail(QStringLiteral("the subscriber cannot publish"));
        qint64 received = 0;
        wait_until(
            [&] {
                for (const auto& m : s.monitor().live_messages(before))
                    if (m.payload == probe)
                        received = m.received_ns;
                return received != 0;
            },
            10000, 1);
        if (!received)
            return fail(QStringLiteral("the broker did not hand a message back"));
        trips.push_back(double(received - sent) / 1e6);
        QTest::qWait(50);
    }
    std::sort(trips.begin(), trips.end());
    const double trip = percentile(trips, 50);

    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pause_ms(700, 2300);
    std::vector<double> latencies;
    std::vector<double> beyond_poll; // from A's publication on, plus the debounce
    // When A published the text, as the test's subscriber saw it; 0 when not seen.
    const auto published_by_a = [&](qsizetype from, const QByteArray& text) -> qint64 {
        for (const auto& m : s.monitor().live_messages(from)) {
            const SyncMessage msg = parse_sync_message(m.payload);
            if (msg.from == p.stored_a.device_id && msg.text == QString::fromUtf8(text))
                return m.received_ns;
        }
        return 0;
    };
    // One copy on A until B took it over and published it again: its latency, and the part
    // from A's publication on (plus the debounce) when the subscriber saw that. Empty, or what
    // went wrong.
    const auto measure_copy = [&](const QByteArray& text, const QString& name,
                                  std::vector<double>& latency,
                                  std::vector<double>& beyond) -> QString {
        const qsizetype before = s.monitor().live_count();
        CopyMoments at;
        if (const QString why = time_copy(p, text, &at); !why.isEmpty())
            return why;
        if (!at.copied || !at.arrived)
            return name + QStringLiteral(" did not arrive on B");
        if (p.b->clipboard() != text)
            return QStringLiteral("B's clipboard changed, but not to ") + name;
        latency.push_back(double(at.arrived - at.copied) / 1e6);
        // Let the exchange end (B publishes the text once more) before the next copy.
        if (!s.wait_message(before, p.stored_b.device_id, QString::fromUtf8(text)))
            return QStringLiteral("B did not publish %1 again").arg(name);
        if (const qint64 published = published_by_a(before, text))
            beyond.push_back(double(at.arrived - published) / 1e6 + 200.0 + trip / 2);
        return {};
    };
    std::printf("measuring %d copies on A (seed %u, load %s) ...\n", copies, seed,
                load_average().c_str());
    std::fflush(stdout);
    for (int i = 0; i < copies; ++i) {
        // A random moment, so the copy falls anywhere in the poll's 500 ms cycle.
        QTest::qWait(pause_ms(random));
        const QByteArray text =
            "latency probe " + QByteArray::number(i) + ' ' + QUuid::createUuid().toByteArray();
        if (const QString why = measure_copy(text, QStringLiteral("copy %1").arg(i), latencies,
                                             beyond_poll);
            !why.isEmpty())
            return fail(why);
    }
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    const double p50 = percentile(sorted, 50);
    const double p95 = percentile(sorted, 95);
    const double max = sorted.back();
    const double floor = 500.0 / 2 + 200.0 + trip;

    // A, signed in and connected, left alone, with the reference on the same display reading
    // the same clipboard (a text of another program, as after a copy).
    const qsizetype before_idle = s.monitor().live_count();
    if (const QString why = p.a->copy("idle text"); !why.isEmpty())
        return fail(why);
    if (!s.wait_message(before_idle, p.stored_b.device_id, QStringLiteral("idle text")))
        return fail(QStringLiteral("the idle text did not go round"));
    // The reference and the floor, each a program of its own on A's display.
    QProcess reference;
    QProcess floor_window;
    for (const auto& [process, name] : {std::pair{&reference, "bench_idle_reference"},
                                        std::pair{&floor_window, "bench_idle_widgets_floor"}}) {
        process->setProcessEnvironment(p.a->env());
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start(QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(name)));
        if (!process->waitForStarted(10000))
            return fail(QLatin1String(name) + QStringLiteral(" does not start: ") +
                        process->errorString());
    }
    // CopyQ on a computer of its own. Without a tray icon its server shows its window at start.
    const QString copyq_program = QStandardPaths::findExecutable(QStringLiteral("copyq"));
    if (copyq_program.isEmpty())
        return fail(QStringLiteral("copyq is missing (scripts/install-deps installs it)"));
    QString error;
    Desktop* c = s.add_desktop(QStringLiteral("C"), &error);
    if (!c)
        return fail(QStringLiteral("no computer for CopyQ: ") + error);
    QDir().mkpath(c->home() + QStringLiteral("/.config/copyq"));
    {
        QFile conf(c->home() + QStringLiteral("/.config/copyq/copyq.conf"));
        if (!conf.open(QIODevice::WriteOnly) || conf.write("[Options]\ndisable_tray=true\n") < 0)
            return fail(QStringLiteral("cannot write CopyQ's settings"));
    }
    QProcess* copyq = c->start_program(copyq_program, {}, QStringLiteral("copyq.log"), &error);
    if (!copyq)
        return fail(QStringLiteral("CopyQ does not start: ") + error);
    if (!c->wait_window(QStringLiteral("CopyQ"), 30000))
        return fail(QStringLiteral("CopyQ showed no window"));
    if (const QString why = c->copy("idle text"); !why.isEmpty())
        return fail(why);
    std::printf("sampling A's idle cost, the reference's and CopyQ's for %d s (load %s) ...\n",
                idle_seconds, load_average().c_str());
    std::fflush(stdout);
    QTest::qWait(3000);
    constexpr int SAMPLED = 4;
    constexpr int COPYQ = 3;
    IdleSample idle[SAMPLED];
    idle[0].pid = p.a->tandrel_pid();
    idle[1].pid = reference.processId();
    idle[2].pid = floor_window.processId();
    idle[COPYQ].pid = copyq->processId();
    for (IdleSample& x : idle) {
        x.tree = x.pid == idle[COPYQ].pid ? process_tree(x.pid) : std::vector<qint64>{x.pid};
        x.ticks_start = tree_ticks(x);
        x.threads_start = tree_threads(x);
    }
    const qint64 started = now_ns();
    std::string load_start = load_average();
    for (int second = 1; second <= idle_seconds; ++second) {
        QTest::qWait(1000);
        for (IdleSample& x : idle) {
            if (second % 10 == 0)
                x.window_ns.push_back(total_ns(tree_threads(x)));
            const ProcessMemory m = tree_memory(x);
            // A read that failed is no second without memory: it is left out of the means.
            if (m.rss <= 0) {
                ++x.unread;
                continue;
            }
            ++x.samples;
            x.rss_max = std::max(x.rss_max, m.rss);
            x.rss_sum += double(m.rss);
            x.pss_sum += double(m.pss);
            x.private_sum += double(m.priv);
        }
    }
    for (IdleSample& x : idle) {
        x.ticks_end = tree_ticks(x);
        x.threads_end = tree_threads(x);
    }
    const double wall_s = double(now_ns() - started) / 1e9;
    const std::string load_end = load_average();
    std::printf("resident memory by mapped object at the end of the idle sample\n");
    print_memory_by_object("client", idle[0].pid, 25);
    print_memory_by_object("reference", idle[1].pid, 12);
    print_memory_by_object("CopyQ's server", idle[COPYQ].pid, 12);
    for (QProcess* helper : {&reference, &floor_window, copyq}) {
        helper->terminate();
        if (!helper->waitForFinished(5000))
            helper->kill();
        helper->waitForFinished(5000);
    }

    std::printf("measuring %d copies of 1 MiB texts on A (load %s) ...\n", large_copies,
                load_average().c_str());
    std::fflush(stdout);
    std::vector<double> large;
    std::vector<double> large_beyond;
    for (int i = 0; i < large_copies; ++i) {
        QTest::qWait(pause_ms(random));
        // A text of 1 MiB that differs from the last one from its first line on.
        QByteArray text = "large probe " + QByteArray::number(i) + '\n';
        const QByteArray line = QUuid::createUuid().toByteArray() + '\n';
        while (text.size() < 1024 * 1024)
            text += line;
        text.truncate(1024 * 1024);
        if (const QString why = measure_copy(text, QStringLiteral("large copy %1").arg(i), large,
                                             large_beyond);
            !why.isEmpty())
            return fail(why);
    }
    // What A holds once the large texts have passed and it sat idle for a while.
    QTest::qWait(large_copies > 0 ? 10000 : 0);
    const ProcessMemory after_large = process_memory_kib(idle[0].pid);

    std::printf("\nclipboard propagation A -> B over %d copies at random moments\n", copies);
    if (!sorted.empty()) {
        const auto [low, high] = median_interval(sorted);
        std::printf("  p50  %7.1f ms (95 %% interval %.1f - %.1f ms)\n", p50, low, high);
        std::printf("  mean %7.1f ms +- %.1f ms (95 %%)\n", mean(latencies),
                    mean_half_interval(latencies));
        std::printf("  p95  %7.1f ms\n  max  %7.1f ms\n  min  %7.1f ms\n", p95, max,
                    sorted.front());
        std::printf("  fixed overhead (min - 200 ms debounce): %.1f ms\n", sorted.front() - 200.0);
        std::printf("  floor of the design: 250 ms (half the 500 ms poll) + 200 ms (debounce) + "
                    "%.1f ms (broker trip, median of 20) = %.1f ms\n",
                    trip, floor);
        std::printf("  p50 / floor = %.2f (interval %.2f - %.2f)\n", p50 / floor, low / floor,
                    high / floor);
        if (beyond_poll.size() > 1) {
            std::vector<double> b = beyond_poll;
            std::sort(b.begin(), b.end());
            const double rest = mean(b);
            const double half = mean_half_interval(b);
            std::printf("  beyond A's poll wait (debounce + A's publication -> B's take-over), "
                        "%zu copies: mean %.1f ms +- %.1f ms, min %.1f, max %.1f\n",
                        b.size(), rest, half, b.front(), b.back());
            std::printf("  expected mean = 250 ms + that = %.1f ms +- %.1f ms; / floor = %.3f "
                        "+- %.3f\n",
                        250.0 + rest, half, (250.0 + rest) / floor, half / floor);
        }
    }
    if (!large.empty()) {
        std::sort(large.begin(), large.end());
        std::printf("1 MiB texts A -> B over %zu copies: median %.1f ms, min %.1f, max %.1f; "
                    "median / floor = %.2f\n",
                    large.size(), percentile(large, 50), large.front(), large.back(),
                    percentile(large, 50) / floor);
        if (!large_beyond.empty()) {
            std::sort(large_beyond.begin(), large_beyond.end());
            std::printf("  beyond A's poll wait (debounce + A's publication -> B's take-over): "
                        "median %.1f ms, min %.1f, max %.1f\n",
                        percentile(large_beyond, 50), large_beyond.front(), large_beyond.back());
        }
        std::printf("  client A 10 s after them: RSS %.1f MiB, private %.1f MiB\n",
                    double(after_large.rss) / 1024.0, double(after_large.priv) / 1024.0);
    }

    // CPU from the scheduler's per-thread times (threads that ended during the sample are
    // missed; idle, none do), checked against the clock ticks of the whole process.
    const double tick_s = 1.0 / double(::sysconf(_SC_CLK_TCK));
    const auto cpu_percent = [&](const IdleSample& x) {
        return 100.0 * double(total_ns(x.threads_end) - total_ns(x.threads_start)) / 1e9 / wall_s;
    };
    const auto tick_percent = [&](const IdleSample& x) {
        return 100.0 * double(x.ticks_end - x.ticks_start) * tick_s / wall_s;
    };
    const auto windows = [&](const IdleSample& x) {
        std::string out;
        long long last = total_ns(x.threads_start);
        for (long long t : x.window_ns) {
            char part[32];
            std::snprintf(part, sizeof part, "%s%.3f", out.empty() ? "" : " ",
                          100.0 * double(t - last) / 1e9 / 10.0);
            out += part;
            last = t;
        }
        return out;
    };
    std::printf("idle over %.0f s, load average %s at the start, %s at the end\n", wall_s,
                load_start.c_str(), load_end.c_str());
    const auto rss_mean = [](const IdleSample& x) { return x.rss_sum / std::max(x.samples, 1); };
    const auto pss_mean = [](const IdleSample& x) { return x.pss_sum / std::max(x.samples, 1); };
    const auto private_mean = [](const IdleSample& x) {
        return x.private_sum / std::max(x.samples, 1);
    };
    const char* names[SAMPLED] = {
        "client (A, signed in and connected)", "reference (bare Qt poll)",
        "floor (the poll in a Widgets window with a label, an entry, a button)",
        "CopyQ (its window shown; server and clipboard monitor)"};
    for (int i = 0; i < SAMPLED; ++i) {
        std::printf("  %s\n    CPU %.3f %% of one core (clock ticks: %.2f %%; per 10 s: %s)\n"
                    "    RSS %.1f MiB mean, %.1f MiB max; PSS %.1f MiB mean; private %.1f MiB "
                    "mean\n",
                    names[i], cpu_percent(idle[i]), tick_percent(idle[i]), windows(idle[i]).c_str(),
                    rss_mean(idle[i]) / 1024.0, double(idle[i].rss_max) / 1024.0,
                    pss_mean(idle[i]) / 1024.0, private_mean(idle[i]) / 1024.0);
        if (idle[i].unread > 0)
            std::printf("    (memory unreadable in %d of the seconds, left out)\n", idle[i].unread);
        std::printf("    by thread (ms over the sample):");
        for (const auto& [name, ns] : idle[i].threads_end) {
            const auto before = idle[i].threads_start.find(name);
            const long long start = before == idle[i].threads_start.end() ? 0 : before->second;
            std::printf(" %s %.1f;", qPrintable(name), double(ns - start) / 1e6);
        }
        std::printf("\n");
    }
    std::printf(
        "  client / reference: CPU %.2f, RSS %.2f, private memory %.2f (target under 1.3)\n",
        cpu_percent(idle[0]) / std::max(cpu_percent(idle[1]), 1e-9),
        rss_mean(idle[0]) / std::max(rss_mean(idle[1]), 1.0),
        private_mean(idle[0]) / std::max(private_mean(idle[1]), 1.0));
    std::printf("  floor / reference: RSS %.2f (what a Widgets window with text needs at the "
                "least); client / floor: RSS %.2f\n",
                rss_mean(idle[2]) / std::max(rss_mean(idle[1]), 1.0),
                rss_mean(idle[0]) / std::max(rss_mean(idle[2]), 1.0));
    // CopyQ waits for the X server's clipboard events instead of polling: idle, it may not run
    // at all, and a ratio to nothing says nothing.
    char copyq_cpu[32] = "none (CopyQ ran 0 ms)";
    if (total_ns(idle[COPYQ].threads_end) > total_ns(idle[COPYQ].threads_start))
        std::snprintf(copyq_cpu, sizeof copyq_cpu, "%.2f",
                      cpu_percent(idle[0]) / cpu_percent(idle[COPYQ]));
    std::printf("  client / CopyQ: CPU %s, RSS %.2f, PSS %.2f, private memory %.2f (target at "
                "most 0.50)\n",
                copyq_cpu, rss_mean(idle[0]) / std::max(rss_mean(idle[COPYQ]), 1.0),
                pss_mean(idle[0]) / std::max(pss_mean(idle[COPYQ]), 1.0),
                private_mean(idle[0]) / std::max(private_mean(idle[COPYQ]), 1.0));
    return 0;
}
