// Clipboard propagation latency from computer A to computer B, and the idle cost of a client.
//
// Two real tandrel clients, each on its own Xvfb display with its own bus and keyring, signed in
// to one account on a real tandrel-server. A text is put into A's clipboard by an outside program
// (xclip) at random moments; the latency runs from the moment A's clipboard changed owner to the
// moment tandrel on B took B's clipboard over, both seen through the X servers' XFixes selection
// events. The written design implies a floor of half the 500 ms clipboard poll (the mean wait for
// the next poll), plus the 200 ms publish debounce, plus one trip through the broker; the ratio
// of the median to that floor is printed. Then A's CPU use and resident memory are sampled while
// it sits signed in and connected with nothing to do.
//
// Usage: bench_clipboard_latency [--copies N] [--idle-seconds S] [--seed N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QTest>
#include <QUuid>

#include "e2e/scenario.h"

using namespace tandrel::e2e;

namespace {

qint64 now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    const auto rank = size_t(std::ceil(p / 100.0 * double(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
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

long long rss_kib(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

int fail(const QString& why) {
    std::fprintf(stderr, "bench_clipboard_latency: %s\n", qPrintable(why));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int copies = 50;
    int idle_seconds = 60;
    unsigned seed = unsigned(std::chrono::system_clock::now().time_since_epoch().count());
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--copies"))
            copies = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--idle-seconds"))
            idle_seconds = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--seed"))
            seed = args[i + 1].toUInt();
        else
            return fail(QStringLiteral("unknown option ") + args[i]);
    }
    if (const QString why = Service::client_build_unsuitable(); !why.isEmpty())
        return fail(why);

    Scenario s;
    Pair p;
    std::printf("setting up: service, two computers, sign-up on A, sign-in on B ...\n");
    std::fflush(stdout);
    if (const QString why = s.two_computers(&p); !why.isEmpty())
        return fail(why + QStringLiteral("\n") + s.diagnose());
    if (!p.a->x().watch_clipboard() || !p.b->x().watch_clipboard())
        return fail(QStringLiteral("the X servers lack the XFixes extension"));
    QTest::qWait(QUIET_MS);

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
    std::printf("measuring %d copies on A (seed %u) ...\n", copies, seed);
    std::fflush(stdout);
    for (int i = 0; i < copies; ++i) {
        // A random moment, so the copy falls anywhere in the poll's 500 ms cycle.
        QTest::qWait(pause_ms(random));
        const QByteArray text =
            "latency probe " + QByteArray::number(i) + ' ' + QUuid::createUuid().toByteArray();
        const qsizetype before = s.monitor().live_count();
        p.a->x().drain_clipboard_changes();
        p.b->x().drain_clipboard_changes();
        if (const QString why = p.a->start_copy(text); !why.isEmpty())
            return fail(why);
        const qint64 copied = p.a->x().next_clipboard_change(10000);
        const qint64 arrived = p.b->x().next_clipboard_change(30000);
        if (!copied || !arrived)
            return fail(QStringLiteral("copy %1 did not arrive on B").arg(i));
        if (p.b->clipboard() != text)
            return fail(QStringLiteral("B's clipboard changed, but not to copy %1").arg(i));
        latencies.push_back(double(arrived - copied) / 1e6);
        // Let the exchange end (B publishes the text once more) before the next copy.
        if (!s.wait_message(before, p.stored_b.device_id, QString::fromUtf8(text)))
            return fail(QStringLiteral("B did not publish copy %1 again").arg(i));
    }
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    const double p50 = percentile(sorted, 50);
    const double p95 = percentile(sorted, 95);
    const double max = sorted.back();
    const double floor = 500.0 / 2 + 200.0 + trip;

    // A, signed in and connected, left alone.
    const qint64 pid = p.a->tandrel_pid();
    std::printf("sampling A's idle cost for %d s ...\n", idle_seconds);
    std::fflush(stdout);
    QTest::qWait(3000);
    const long long ticks_start = cpu_ticks(pid);
    const qint64 started = now_ns();
    long long rss_max = 0;
    double rss_sum = 0;
    int samples = 0;
    for (int second = 0; second < idle_seconds; ++second) {
        QTest::qWait(1000);
        const long long rss = rss_kib(pid);
        rss_max = std::max(rss_max, rss);
        rss_sum += double(rss);
        ++samples;
    }
    const long long ticks_end = cpu_ticks(pid);
    const double wall_s = double(now_ns() - started) / 1e9;
    const double cpu_percent =
        100.0 * double(ticks_end - ticks_start) / double(::sysconf(_SC_CLK_TCK)) / wall_s;

    std::printf("\nclipboard propagation A -> B over %d copies at random moments\n", copies);
    std::printf("  p50  %7.1f ms\n  p95  %7.1f ms\n  max  %7.1f ms\n  min  %7.1f ms\n", p50,
                p95, max, sorted.front());
    std::printf("  floor of the design: 250 ms (half the 500 ms poll) + 200 ms (debounce) + "
                "%.1f ms (broker trip, median of 20) = %.1f ms\n",
                trip, floor);
    std::printf("  p50 / floor = %.2f\n", p50 / floor);
    std::printf("idle client (A, signed in and connected) over %.0f s\n", wall_s);
    std::printf("  CPU  %.2f %% of one core\n", cpu_percent);
    std::printf("  RSS  %.1f MiB mean, %.1f MiB max\n", rss_sum / samples / 1024.0,
                double(rss_max) / 1024.0);
    return 0;
}
