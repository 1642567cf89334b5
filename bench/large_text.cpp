// What two idle clients hold after a large clipboard text, against what they held before it.
//
// Two real tandrel clients, each on its own Xvfb display with its own bus and keyring, signed in
// to one account on a real tandrel-server with its broker. Both sit idle and are sampled (RSS,
// PSS and private memory from /proc/<pid>/smaps_rollup, once a second); then a 1 MiB text is
// copied on A by another program (xclip, which goes on owning it, so A's poll reads all of it
// twice a second), B takes it over and publishes it once more, and both are sampled for the
// seconds that follow. After the large texts, a short text replaces them, and both are sampled
// once more: what a client holds then is what the large text left behind although no pane
// shows it any more. Printed: each second's figures, and each one's difference to the idle
// median at the last second (the goal: within 5 MiB of idle 10 s after the text).
//
// Usage: bench_large_text [--texts N] [--idle-seconds S] [--after-seconds S]
#include <algorithm>
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QTest>
#include <QUuid>

#include "bench_common.h"
#include "e2e/scenario.h"
#include "process_memory.h"
#include "two_computers.h"

using namespace tandrel::bench;
using namespace tandrel::e2e;

namespace {

double mib(long long kib) {
    return double(kib) / 1024.0;
}

// One second after another of both clients' memory.
struct Series {
    std::vector<ProcessMemory> a;
    std::vector<ProcessMemory> b;
};

Series sample(qint64 pid_a, qint64 pid_b, int seconds) {
    Series s;
    for (int i = 0; i < seconds; ++i) {
        QTest::qWait(1000);
        s.a.push_back(process_memory_kib(pid_a));
        s.b.push_back(process_memory_kib(pid_b));
    }
    return s;
}

void print_series(const char* who, const std::vector<ProcessMemory>& v) {
    std::printf("    %s RSS:", who);
    for (const ProcessMemory& m : v)
        std::printf(" %.1f", mib(m.rss));
    std::printf(" MiB\n    %s private:", who);
    for (const ProcessMemory& m : v)
        std::printf(" %.1f", mib(m.priv));
    std::printf(" MiB\n");
}

// A text of 1 MiB in lines, which differs from every other one from its first line on.
QByteArray large_text(int i) {
    QByteArray text = "large text " + QByteArray::number(i) + '\n';
    const QByteArray line = QUuid::createUuid().toByteArray() + '\n';
    while (text.size() < 1024 * 1024)
        text += line;
    text.truncate(1024 * 1024);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int texts = 3;
    int idle_seconds = 10;
    int after_seconds = 10;
    if (const QString why = read_options(app.arguments(), {{"--texts", &texts},
                                                           {"--idle-seconds", &idle_seconds},
                                                           {"--after-seconds", &after_seconds}});
        !why.isEmpty())
        return fail(why);
    if (idle_seconds < 1 || after_seconds < 1)
        return fail(QStringLiteral("the samples need at least one second each"));

    Scenario s;
    Pair p;
    if (const QString why = start_two_computers(s, &p); !why.isEmpty())
        return fail(why);
    const qint64 pid_a = p.a->tandrel_pid();
    const qint64 pid_b = p.b->tandrel_pid();

    // One text from A to B and back, the usual traffic before the sample, then quiet.
    const auto go_round = [&](const QByteArray& text) -> QString {
        const qsizetype before = s.monitor().live_count();
        if (const QString why = p.a->start_copy(text); !why.isEmpty())
            return why;
        if (!s.wait_message(before, p.stored_b.device_id, QString::fromUtf8(text), 60000))
            return QStringLiteral("B did not take over and publish a text of %1 bytes")
                .arg(text.size());
        return {};
    };
    if (const QString why = go_round("a short text before"); !why.isEmpty())
        return fail(why);
    QTest::qWait(QUIET_MS);

    std::printf("sampling both idle clients for %d s (load %s) ...\n", idle_seconds,
                load_average().c_str());
    std::fflush(stdout);
    const Series idle = sample(pid_a, pid_b, idle_seconds);
    const auto idle_median = [](const std::vector<ProcessMemory>& v) {
        std::vector<long long> rss, pss, priv;
        for (const ProcessMemory& m : v) {
            rss.push_back(m.rss);
            pss.push_back(m.pss);
            priv.push_back(m.priv);
        }
        return ProcessMemory{median(rss), median(pss), median(priv)};
    };
    const ProcessMemory idle_a = idle_median(idle.a);
    const ProcessMemory idle_b = idle_median(idle.b);
    std::printf("  idle (median): A RSS %.1f / PSS %.1f / private %.1f MiB; B %.1f / %.1f / "
                "%.1f MiB\n",
                mib(idle_a.rss), mib(idle_a.pss), mib(idle_a.priv), mib(idle_b.rss),
                mib(idle_b.pss), mib(idle_b.priv));

    struct Row {
        QString what;
        ProcessMemory a, b;
        long long peak_a = 0, peak_b = 0;
    };
    std::vector<Row> rows;
    for (int i = 0; i <= texts; ++i) {
        const bool last = i == texts;
        const QByteArray text = last ? QByteArray("a short text after them") : large_text(i);
        const QString what =
            last ? QStringLiteral("short text after") : QStringLiteral("1 MiB text %1").arg(i + 1);
        std::printf("%s: copied on A (load %s) ...\n", qPrintable(what),
                    load_average().c_str());
        std::fflush(stdout);
        if (const QString why = go_round(text); !why.isEmpty())
            return fail(why);
        const Series after = sample(pid_a, pid_b, after_seconds);
        print_series("A", after.a);
        print_series("B", after.b);
        Row row{what, after.a.back(), after.b.back()};
        for (size_t k = 0; k < after.a.size(); ++k) {
            row.peak_a = std::max(row.peak_a, after.a[k].rss);
            row.peak_b = std::max(row.peak_b, after.b[k].rss);
        }
        rows.push_back(row);
    }

    std::printf("\nmemory %d s after each text against the idle median (load %s at the end)\n",
                after_seconds, load_average().c_str());
    std::printf("  %-18s %-36s %-36s\n", "", "A (copied there by xclip)",
                "B (took it over, shows it)");
    const auto cell = [](const ProcessMemory& m, const ProcessMemory& idle, long long peak) {
        char out[96];
        std::snprintf(out, sizeof out, "RSS %+.1f (peak %+.1f) / private %+.1f MiB",
                      mib(m.rss - idle.rss), mib(peak - idle.rss), mib(m.priv - idle.priv));
        return std::string(out);
    };
    long long worst = 0;
    for (const Row& row : rows) {
        std::printf("  %-18s %-36s %-36s\n", qPrintable(row.what),
                    cell(row.a, idle_a, row.peak_a).c_str(),
                    cell(row.b, idle_b, row.peak_b).c_str());
        worst = std::max({worst, row.a.rss - idle_a.rss, row.b.rss - idle_b.rss});
    }
    std::printf("  largest RSS above idle after %d s: %.1f MiB (goal: within 5 MiB); "
                "after / idle RSS: A %.2f, B %.2f (last large text)\n",
                after_seconds, mib(worst),
                texts > 0 ? double(rows[size_t(texts - 1)].a.rss) / double(idle_a.rss) : 1.0,
                texts > 0 ? double(rows[size_t(texts - 1)].b.rss) / double(idle_b.rss) : 1.0);
    return 0;
}
