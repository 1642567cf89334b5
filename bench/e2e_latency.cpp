// Clipboard latency with the account's end-to-end encryption on against off, in one run: two
// real clients of one account on a real local service; blocks of copies on A at random moments,
// plain and sealed in turn (on, then off again, through the dialog on both computers), each
// copy timed from the moment A's clipboard changed owner to the moment tandrel on B took B's
// clipboard over (XFixes events). Prints p50 and p95 of each mode and the p50 ratio.
// Options: --copies N per block (default 15), --blocks N per mode (default 2), --seed N.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include <QCoreApplication>
#include <QTest>
#include <QUuid>

#include "bench_common.h"
#include "e2e/scenario.h"
#include "two_computers.h"

using namespace tandrel::bench;
using namespace tandrel::e2e;

namespace {

const QString TITLE = QStringLiteral("End-to-End Encryption");
const QString PASSPHRASE = QStringLiteral("bench passphrase of some length");

// The dialog on this computer (Ctrl+E), answered with these fields and Return; it is gone once
// the window has taken the answer.
QString answer_dialog(Desktop& d, const QStringList& typed) {
    if (const QString why = d.answer_dialog(QStringLiteral("ctrl+e"), TITLE, typed); !why.isEmpty())
        return why;
    if (!wait_until([&] { return !d.open_boxes().contains(TITLE); }, 30000))
        return QStringLiteral("the dialog stayed open on ") + d.name();
    return {};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int copies = 15;
    int blocks = 2;
    unsigned seed = unsigned(std::chrono::system_clock::now().time_since_epoch().count());
    if (const QString why = read_options(
            app.arguments(), {{"--copies", &copies}, {"--blocks", &blocks}, {"--seed", &seed}});
        !why.isEmpty())
        return fail(why);
    Scenario s;
    Pair p;
    if (const QString why = start_two_computers(s, &p, {.announce = false, .watch_clipboard = true});
        !why.isEmpty())
        return fail(why);

    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pause_ms(700, 2300);
    std::vector<double> plain, sealed;
    int n = 0;
    const auto block = [&](std::vector<double>& into) -> QString {
        for (int i = 0; i < copies; ++i) {
            QTest::qWait(pause_ms(random));
            const QByteArray text =
                "probe " + QByteArray::number(++n) + ' ' + QUuid::createUuid().toByteArray();
            CopyMoments at;
            if (const QString why = time_copy(p, text, &at); !why.isEmpty())
                return why;
            if (!at.copied || !at.arrived || p.b->clipboard() != text)
                return QStringLiteral("copy %1 did not arrive on B").arg(n);
            into.push_back(double(at.arrived - at.copied) / 1e6);
        }
        // B's own publication of the last text goes by before the mode changes.
        QTest::qWait(1500);
        return {};
    };
    std::printf("seed %u: %d blocks of %d copies per mode\n", seed, blocks, copies);
    std::fflush(stdout);
    for (int b = 0; b < blocks; ++b) {
        if (const QString why = block(plain); !why.isEmpty())
            return fail(why);
        if (const QString why = answer_dialog(*p.a, {PASSPHRASE, PASSPHRASE}); !why.isEmpty())
            return fail(why);
        if (const QString why = answer_dialog(*p.b, {PASSPHRASE}); !why.isEmpty())
            return fail(why);
        QTest::qWait(2000);
        if (const QString why = block(sealed); !why.isEmpty())
            return fail(why);
        if (const QString why = answer_dialog(*p.a, {}); !why.isEmpty())
            return fail(why);
        if (!wait_until([&] { return !p.b->secret("e2e_key"); }, 30000))
            return fail(QStringLiteral("B did not return to plain sync"));
        QTest::qWait(2000);
    }
    const double plain_p50 = percentile(plain, 50), sealed_p50 = percentile(sealed, 50);
    std::printf("| Mode | copies | p50 | p95 |\n|---|---|---|---|\n");
    std::printf("| off (plain) | %zu | %.1f ms | %.1f ms |\n", plain.size(), plain_p50,
                percentile(plain, 95));
    std::printf("| on (sealed) | %zu | %.1f ms | %.1f ms |\n", sealed.size(), sealed_p50,
                percentile(sealed, 95));
    std::printf("p50 on / off = %.3f (target <= 1.02)\n", sealed_p50 / plain_p50);
    return 0;
}
