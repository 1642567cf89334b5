// A batch of many small files from computer A to computer B through the real service, against
// one file of the same total size, the way a user sends them: dragged from another program onto
// B's entry in A's device list. Two real tandrel clients, each on its own Xvfb display with its
// own bus and keyring, signed in to one account on a real tandrel-server with its broker.
//
// Each round runs from the release of the drag to B's "All Files Received" box. The test's own
// subscriber on the account's topic sees every file_request (A, after each token call), file_ack
// (B) and file_ready (A, after each upload), which splits the time into the token calls, the
// handshake and the relay; the mtimes of the files in B's Downloads tell when each download
// ended. Both clients run with TANDREL_STALL_LOG, so each records the gaps of 30 ms or more
// between the ticks of a 10 ms timer on its GUI thread: the longest gap in a round is the
// longest the window went without handling events. The same is read over an idle stretch
// before the rounds, as the reference of an untroubled window on this machine.
//
// Usage: bench_batch_transfer [--files N] [--size BYTES] [--rounds R] [--idle-seconds S]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include "bench_common.h"
#include "e2e/scenario.h"
#include "e2e/screen.h"
#include "two_computers.h"

using namespace tandrel::bench;
using namespace tandrel::e2e;

namespace {

const QString STALL_LOG = QStringLiteral("stall.log"); // in each computer's home

qint64 now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The steady clock minus the wall clock, to place file times (wall clock) on the steady one.
qint64 steady_minus_wall_ns() {
    const qint64 wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return now_ns() - wall;
}

// Of an even count the mean of the two middle values, unlike bench::median: the figures this
// benchmark has always printed.
double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool write_file(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush();
}

QByteArray random_bytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    for (qsizetype i = size / 4 * 4; i < size; ++i)
        bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// The longest gap (ms) in a computer's stall log that overlaps [from_ns, to_ns] (with
// `starting_within`, that begins in it); 0 when none of 30 ms or more did.
double longest_gap(const Desktop& d, qint64 from_ns, qint64 to_ns, bool starting_within = false) {
    QFile f(QDir(d.home()).filePath(STALL_LOG));
    double longest = 0;
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 2)
            continue;
        const double end_ms = parts[0].toDouble();
        const double gap_ms = parts[1].toDouble();
        const double from_ms = double(from_ns) / 1e6, to_ms = double(to_ns) / 1e6;
        const bool counts = starting_within ? end_ms - gap_ms >= from_ms && end_ms - gap_ms <= to_ms
                                            : end_ms >= from_ms && end_ms - gap_ms <= to_ms;
        if (counts)
            longest = std::max(longest, gap_ms);
    }
    return longest;
}

QString gap_text(double ms) {
    if (ms < 0)
        return QStringLiteral("? (no stall log)");
    return ms == 0 ? QStringLiteral("< 30 ms") : QStringLiteral("%1 ms").arg(ms, 0, 'f', 0);
}

// Drags the files named in `list_file` (one path a line) onto entry `index` of A's device list;
// returns once the button is released, with the drag source in *source. Empty, or what went
// wrong.
QString drop_files(Scenario& s, Desktop& d, const QString& list_file, int index,
                   QProcess** source) {
    QFile list(list_file);
    if (!list.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read ") + list_file;
    const QStringList paths =
        QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return drag_onto_device(d, s.layout(), s.processes(), paths, index, source);
}

struct FileTimes {
    qint64 request = 0, ack = 0, ready = 0, landed = 0;
};

struct Round {
    QString kind;
    int files = 0;
    qint64 release = 0, sent_box = 0, received_box = 0;
    std::map<QString, FileTimes> times;
    double stall_a = 0, stall_b = 0, stall_a_after_tokens = 0;
    int most_uploads_at_once = 0;
    int most_downloads_at_once = 0;
};

// Most intervals [start, end) open at one moment.
int most_at_once(std::vector<std::pair<qint64, qint64>> spans) {
    std::vector<std::pair<qint64, int>> edges;
    for (const auto& [a, b] : spans) {
        edges.push_back({a, 1});
        edges.push_back({b, -1});
    }
    std::sort(edges.begin(), edges.end());
    int open = 0, most = 0;
    for (const auto& [t, step] : edges)
        most = std::max(most, open += step);
    return most;
}

// One batch from the release of the drag to both boxes, which are then answered; the files are
// compared with what B's Downloads holds, which is emptied again. Empty, or what went wrong.
QString run_round(Scenario& s, Pair& p, int b_index, const QString& kind, const QString& list_file,
                  const std::map<QString, QByteArray>& files, Round* round) {
    const QString downloads = QDir(p.b->home()).filePath(QStringLiteral("Downloads"));
    round->kind = kind;
    round->files = int(files.size());
    const qsizetype from = s.monitor().live_count();
    QProcess* source = nullptr;
    if (QString e = drop_files(s, *p.a, list_file, b_index, &source); !e.isEmpty())
        return e;
    round->release = now_ns();
    const QStringList expected_a{QStringLiteral("All Files Sent")};
    const QStringList expected_b{QStringLiteral("All Files Received")};
    QElapsedTimer clock;
    clock.start();
    while (!round->sent_box || !round->received_box) {
        if (clock.elapsed() > 1800 * 1000)
            return QStringLiteral("the batch did not end within 30 minutes\n") + s.diagnose();
        QTest::qWait(10);
        const QStringList a = p.a->open_boxes(), b = p.b->open_boxes();
        for (const QStringList& boxes : {a, b})
            for (const QString& t : boxes)
                if (t.startsWith(QLatin1String("Error")) || t == QLatin1String("File Too Large"))
                    return QStringLiteral("a box \"%1\" came\n").arg(t) + s.diagnose();
        if (!round->sent_box && a == expected_a)
            round->sent_box = now_ns();
        if (!round->received_box && b == expected_b)
            round->received_box = now_ns();
    }
    if (!p.a->answer_box(expected_a.first()) || !p.b->answer_box(expected_b.first()))
        return QStringLiteral("a batch's box could not be answered");
    const QByteArray said = source->readAllStandardOutput().trimmed();
    if (said != "dropped")
        return QStringLiteral("the drag source says \"%1\"").arg(QString::fromUtf8(said));

    for (const auto& m : s.monitor().live_messages(from)) {
        const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
        const QString type = o.value(QStringLiteral("type")).toString();
        FileTimes& t = round->times[o.value(QStringLiteral("file_id")).toString()];
        if (type == QLatin1String("file_request"))
            t.request = m.received_ns;
        else if (type == QLatin1String("file_ack"))
            t.ack = m.received_ns;
        else if (type == QLatin1String("file_ready"))
            t.ready = m.received_ns;
        else
            round->times.erase(o.value(QStringLiteral("file_id")).toString());
    }
    if (round->times.size() != files.size())
        return QStringLiteral("the topic saw %1 files, not %2")
            .arg(round->times.size())
            .arg(files.size());
    for (const auto& [id, t] : round->times)
        if (!t.request || !t.ack || !t.ready)
            return QStringLiteral("file %1 lacks a request, an answer or its ready message")
                .arg(id);

    // The downloads' ends: the files keep the mtime of their last write in the received folder.
    const qint64 offset = steady_minus_wall_ns();
    std::vector<qint64> landed;
    for (const auto& [name, bytes] : files) {
        const QString path = QDir(downloads).filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly) || f.readAll() != bytes)
            return name + QStringLiteral(" did not land in B's Downloads byte for byte");
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) == 0)
            landed.push_back(qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec + offset);
    }
    std::sort(landed.begin(), landed.end());
    // The n-th download to end is paired with the n-th ready message (for the spans at once).
    std::vector<qint64> readies;
    std::vector<std::pair<qint64, qint64>> uploads;
    for (const auto& [id, t] : round->times) {
        readies.push_back(t.ready);
        uploads.push_back({t.ack, t.ready});
    }
    std::sort(readies.begin(), readies.end());
    std::vector<std::pair<qint64, qint64>> downloads_spans;
    for (size_t i = 0; i < readies.size() && i < landed.size(); ++i)
        downloads_spans.push_back({readies[i], std::max(readies[i], landed[i])});
    round->most_uploads_at_once = most_at_once(uploads);
    round->most_downloads_at_once = most_at_once(downloads_spans);
    if (!landed.empty())
        for (auto& [id, t] : round->times)
            t.landed = landed.back();
    QDir(downloads).removeRecursively();
    QDir().mkpath(downloads);

    qint64 last_request = 0;
    for (const auto& [id, t] : round->times)
        last_request = std::max(last_request, t.request);
    round->stall_a = longest_gap(*p.a, round->release, round->sent_box);
    round->stall_b = longest_gap(*p.b, round->release, round->received_box);
    round->stall_a_after_tokens = longest_gap(*p.a, last_request, round->sent_box, true);
    return {};
}

double ms(qint64 ns) {
    return double(ns) / 1e6;
}

void print_round(const Round& r) {
    std::vector<qint64> requests, acks, readies;
    std::vector<double> answer, upload;
    for (const auto& [id, t] : r.times) {
        requests.push_back(t.request);
        readies.push_back(t.ready);
        answer.push_back(ms(t.ack - t.request));
        upload.push_back(ms(t.ready - t.ack));
    }
    std::sort(requests.begin(), requests.end());
    std::sort(readies.begin(), readies.end());
    const qint64 landed = r.times.begin()->second.landed;
    const double total = ms(r.received_box - r.release);
    std::printf("%s: %d file(s), load %s\n", qPrintable(r.kind), r.files, load_average().c_str());
    std::printf("  release -> B's \"All Files Received\" %.0f ms (A's \"All Files Sent\" %.0f ms): "
                "%.1f files/s\n",
                total, ms(r.sent_box - r.release), r.files / (total / 1000));
    std::printf("  release -> first request %.0f ms; requests (a token call each, on A's GUI "
                "thread) over %.0f ms, %.1f ms apart\n",
                ms(requests.front() - r.release), ms(requests.back() - requests.front()),
                requests.size() > 1
                    ? ms(requests.back() - requests.front()) / double(requests.size() - 1)
                    : 0.0);
    std::printf("  request -> B's answer: median %.1f ms, max %.1f ms\n", median(answer),
                *std::max_element(answer.begin(), answer.end()));
    std::printf(
        "  answer -> ready (A's upload, config fetch included): median %.1f ms, max %.1f ms; "
        "at most %d at once\n",
        median(upload), *std::max_element(upload.begin(), upload.end()), r.most_uploads_at_once);
    std::printf("  last request -> last ready %.0f ms; last ready -> last download written %.0f ms "
                "(at most %d downloads at once); -> B's box %.0f ms\n",
                ms(readies.back() - requests.back()), ms(landed - readies.back()),
                r.most_downloads_at_once, ms(r.received_box - landed));
    std::printf("  longest GUI stall: A %s (after its token calls %s), B %s\n",
                qPrintable(gap_text(r.stall_a)), qPrintable(gap_text(r.stall_a_after_tokens)),
                qPrintable(gap_text(r.stall_b)));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int count = 1000;
    int size = 1024;
    int rounds = 2;
    int idle_seconds = 20;
    if (const QString why = read_options(app.arguments(), {{"--files", &count},
                                                           {"--size", &size},
                                                           {"--rounds", &rounds},
                                                           {"--idle-seconds", &idle_seconds}});
        !why.isEmpty())
        return fail(why);
    if (count < 1 || size < 0 || rounds < 1)
        return fail(QStringLiteral("--files and --rounds take 1 or more, --size 0 or more"));
    // Both clients inherit it; each writes the log into its own home (relative paths start there).
    qputenv("TANDREL_STALL_LOG", STALL_LOG.toUtf8());

    Scenario s;
    Pair p;
    if (const QString why = start_two_computers(s, &p); !why.isEmpty())
        return fail(why);

    QString error;
    const auto devices =
        s.service().devices(p.account.email, p.stored_a.username, p.stored_a.mqtt_password, &error);
    if (!devices || devices->size() != 3)
        return fail(QStringLiteral("the service does not list three devices: ") + error);
    int b_index = -1;
    for (int i = 0; i < devices->size(); ++i)
        if (devices->at(i).toObject().value(QStringLiteral("device_id")).toString() ==
            p.stored_b.device_id)
            b_index = i;
    if (b_index < 0 ||
        !wait_until([&] { return read_device_grid(*p.a, s.layout(), 3).entries == 3; }, 45000, 500))
        return fail(
            QStringLiteral("A's window does not list both devices and the test's subscriber"));

    // The files: `count` of `size` bytes, and one of their total size. Short names keep the
    // dragged list of URLs small.
    const QString batch_dir = QDir(s.root()).filePath(QStringLiteral("b"));
    const QString single_dir = QDir(s.root()).filePath(QStringLiteral("s"));
    QDir().mkpath(batch_dir);
    QDir().mkpath(single_dir);
    std::map<QString, QByteArray> batch, single;
    QByteArray batch_list, single_list;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("%1.bin").arg(i, 4, 10, QLatin1Char('0'));
        batch[name] = random_bytes(size);
        if (!write_file(QDir(batch_dir).filePath(name), batch[name]))
            return fail(QStringLiteral("cannot write ") + name);
        batch_list += QDir(batch_dir).filePath(name).toUtf8() + '\n';
    }
    single[QStringLiteral("whole.bin")] = random_bytes(qsizetype(count) * size);
    if (!write_file(QDir(single_dir).filePath(QStringLiteral("whole.bin")), single.begin()->second))
        return fail(QStringLiteral("cannot write the single file"));
    single_list = QDir(single_dir).filePath(QStringLiteral("whole.bin")).toUtf8() + '\n';
    const QString batch_list_file = QDir(s.root()).filePath(QStringLiteral("batch.list"));
    const QString single_list_file = QDir(s.root()).filePath(QStringLiteral("single.list"));
    write_file(batch_list_file, batch_list);
    write_file(single_list_file, single_list);
    QDir().mkpath(QDir(p.b->home()).filePath(QStringLiteral("Downloads")));

    // The reference: the longest gap of either window while nothing happens.
    QTest::qWait(QUIET_MS);
    std::printf("idle reference over %d s (load %s) ...\n", idle_seconds, load_average().c_str());
    std::fflush(stdout);
    const qint64 idle_from = now_ns();
    QTest::qWait(idle_seconds * 1000);
    const qint64 idle_to = now_ns();
    const double idle_a = longest_gap(*p.a, idle_from, idle_to);
    const double idle_b = longest_gap(*p.b, idle_from, idle_to);

    std::vector<Round> done;
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            const bool batch_first = r % 2 == 0;
            const bool is_batch = (k == 0) == batch_first;
            Round round;
            std::printf("round %d: %s ...\n", r + 1, is_batch ? "batch" : "single file");
            std::fflush(stdout);
            const QString why = run_round(
                s, p, b_index, is_batch ? QStringLiteral("batch") : QStringLiteral("single file"),
                is_batch ? batch_list_file : single_list_file, is_batch ? batch : single, &round);
            if (!why.isEmpty())
                return fail(why);
            print_round(round);
            done.push_back(round);
            QTest::qWait(2000);
        }
    }

    std::vector<double> batch_ms, single_ms;
    double stall_a = 0, stall_b = 0, stall_a_after = 0;
    for (const Round& r : done) {
        const double t = ms(r.received_box - r.release);
        (r.files == 1 ? single_ms : batch_ms).push_back(t);
        if (r.files != 1) {
            stall_a = std::max(stall_a, r.stall_a);
            stall_b = std::max(stall_b, r.stall_b);
            stall_a_after = std::max(stall_a_after, r.stall_a_after_tokens);
        }
    }
    const double b = median(batch_ms), one = median(single_ms);
    std::printf("\n%d files of %d bytes against one file of %d bytes, A -> B, %d round(s)\n", count,
                size, count * size, rounds);
    std::printf("  batch: median %.0f ms, %.1f files/s; single file: median %.0f ms\n", b,
                count / (b / 1000), one);
    std::printf("  batch / single file = %.1f\n", b / one);
    std::printf("  longest GUI stall in a batch: A %s (after its token calls %s), B %s; idle "
                "reference over %d s: A %s, B %s\n",
                qPrintable(gap_text(stall_a)), qPrintable(gap_text(stall_a_after)),
                qPrintable(gap_text(stall_b)), idle_seconds, qPrintable(gap_text(idle_a)),
                qPrintable(gap_text(idle_b)));
    return 0;
}
