#pragma once

// What the benchmarks share besides their scenarios: "--name value" options, the one line a
// failure prints, the machine's load beside a figure, and the statistics they print.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

namespace tandrel::bench {

// The program's name and the reason on standard error; the exit status of a failed run.
inline int fail(const QString& why) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                 qPrintable(why));
    return 1;
}

// An option with its dashes, and where its value goes.
struct Option {
    const char* name;
    std::variant<int*, unsigned*, QString*> value;
};

// Reads "--name value" pairs after the program's name into the options given; a lone word at
// the end is passed over. Empty, or what was wrong.
inline QString read_options(const QStringList& args, std::initializer_list<Option> options) {
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        const auto o = std::find_if(options.begin(), options.end(), [&](const Option& o) {
            return args[i] == QLatin1String(o.name);
        });
        if (o == options.end())
            return QStringLiteral("unknown option ") + args[i];
        const QString& text = args[i + 1];
        if (int* const* n = std::get_if<int*>(&o->value))
            **n = text.toInt();
        else if (unsigned* const* u = std::get_if<unsigned*>(&o->value))
            **u = text.toUInt();
        else
            *std::get<QString*>(o->value) = text;
    }
    return {};
}

// The load averages over 1, 5 and 15 minutes, or "?".
inline std::string load_average() {
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return "?";
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.size() < 3 ? std::string("?")
                            : (parts[0] + ' ' + parts[1] + ' ' + parts[2]).toStdString();
}

// The middle value (of two, the higher); none gives 0.
template <typename T> T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? T{} : v[v.size() / 2];
}

// Nearest-rank percentile; none gives 0.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto rank = size_t(std::ceil(p / 100.0 * double(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

} // namespace tandrel::bench
