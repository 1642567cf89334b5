// The broker's log cannot fill the disk: past its cap the file becomes .1 and a new one starts,
// lines are never cut, and nothing is lost between the two files.

#include "broker/broker_log.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using tandrel::server::RotatingLog;

namespace {

// A file that cannot be opened reads as empty, so a missing log fails the content checks below
// instead of stopping the test here.
QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray line(int i) { return QByteArray("2026-12-15T12:00:00: line ") + QByteArray::number(i) + '\n'; }

} // namespace

class TestBrokerLog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keeps_two_files_within_the_cap() {
        QTemporaryDir dir;
        const QString path = dir.filePath("mosquitto.log");
        constexpr int cap = 1000;
        QByteArray all;
        {
            // The 500 lines are 28 to 30 bytes each, 14890 in all, so a cap of 1000 forces many
            // rotations and only the newest part can remain.
            RotatingLog log(path.toStdString(), cap);
            // Pieces that end anywhere, as a pipe delivers them.
            for (int i = 0; i < 500; ++i)
                all += line(i);
            for (qsizetype at = 0; at < all.size(); at += 37)
                log.append(std::string_view(all.constData() + at,
                                            size_t(std::min<qsizetype>(37, all.size() - at))));
        }
        const QByteArray current = read(path);
        const QByteArray older = read(path + ".1");
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 2);
        // The last line is among the longest, 30 bytes. A file may miss the cap by at most one
        // line either way, so the moved file must hold 970 to 1030 bytes.
        const int longest = int(line(499).size());
        QVERIFY(current.size() <= cap + longest);
        QVERIFY(older.size() <= cap + longest && older.size() >= cap - longest);
        // Whole lines only, and the newest ones with nothing missing between the files.
        QVERIFY(older.startsWith("2026") && older.endsWith('\n'));
        QVERIFY(current.startsWith("2026") && current.endsWith('\n'));
        // Older followed by current has to be the exact tail of the input; a line lost, doubled or
        // swapped at the last rotation breaks the match.
        QVERIFY(all.endsWith(older + current));
    }

    void a_full_file_is_moved_aside_at_start() {
        QTemporaryDir dir;
        const QString path = dir.filePath("mosquitto.log");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(2000, 'x') + '\n');
        f.close();
        {
            RotatingLog log(path.toStdString(), 1000);
            log.append(line(1).toStdString());
        }
        QCOMPARE(read(path), line(1));
        QCOMPARE(read(path + ".1").size(), 2001);
    }

    void pump_reads_to_the_end_and_ends_an_open_line() {
        QTemporaryDir dir;
        const QString path = dir.filePath("mosquitto.log");
        int fds[2];
        QCOMPARE(::pipe(fds), 0);
        const QByteArray out = line(1) + "no end";
        // These 34 bytes fit into the pipe's buffer, so the write returns although nobody reads
        // yet. The write end is closed before pump() runs, since the reader sees the end only
        // then.
        QCOMPARE(::write(fds[1], out.constData(), size_t(out.size())), ssize_t(out.size()));
        ::close(fds[1]);
        {
            RotatingLog log(path.toStdString(), 1000);
            log.pump(fds[0]);
        }
        ::close(fds[0]);
        QCOMPARE(read(path), out + '\n');
        // The mask keeps just the two read bits, and comparing with an empty set demands that
        // neither group nor others can read the log.
        QCOMPARE(QFile::permissions(path) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    }
};

QTEST_GUILESS_MAIN(TestBrokerLog)
#include "test_broker_log.moc"
