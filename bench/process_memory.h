#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

// A process's memory as /proc/<pid>/smaps_rollup counts it, in KiB: resident, proportional
// (shared pages split between the processes that map them) and private (what no other process
// shares). -1 each when the process is gone.
struct ProcessMemory {
    long long rss = -1;
    long long pss = -1;
    long long priv = -1;
};

inline ProcessMemory process_memory_kib(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    ProcessMemory m{0, 0, 0};
    for (const QByteArray& line : f.readAll().split('\n')) {
        const auto value = [&] {
            return line.mid(line.indexOf(':') + 1).trimmed().split(' ').first().toLongLong();
        };
        if (line.startsWith("Rss:"))
            m.rss = value();
        else if (line.startsWith("Pss:"))
            m.pss = value();
        else if (line.startsWith("Private_Clean:") || line.startsWith("Private_Dirty:"))
            m.priv += value();
    }
    return m;
}
