// Start to first shown window: tandrel (first start, no account yet, so the sign-in page)
// against a bare Qt Widgets window of the same size (bench_start_reference), and that window
// with a label, an entry and a button as a floor for any window with text, all started by this
// program on one display with its own bus and keyring, one after the other, the order rotated
// every round. Beside them, as a peer, CopyQ (Debian's `copyq`), a clipboard manager built on
// Qt too: its server with its window shown at start (no tray icon, as on this bare display),
// settings and an empty history from a start before the rounds. The time runs from just before
// the process is started to the X server's MapNotify of its window (480 x 640 for ours; CopyQ's
// own size for CopyQ), seen on a connection of our own.
//
// Usage: bench_start_time [--rounds N] [--reference-preload "LIB LIB..."]
// The second option loads the given libraries into the reference too (LD_PRELOAD), which shows
// what loading them alone costs a start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <poll.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "bench_common.h"
#include "e2e/desktop.h"
#include "e2e/processes.h"

using namespace tandrel::bench;
using namespace tandrel::e2e;
using Clock = std::chrono::steady_clock;

namespace {

// Our programs' windows are 480 x 640. A top-level window of another size is not the one
// measured: a widget that is briefly shown without a parent opens as a window of its own, and
// counting that would measure the wrong thing (tandrel once did this while building a page).
// CopyQ's main window has a size of its own; its other top-level windows are tiny.
bool is_measured_window(xcb_connection_t* c, xcb_window_t window, bool any_main_window) {
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    const bool measured = g && (any_main_window ? g->width >= 200 && g->height >= 200
                                                : g->width == 480 && g->height == 640);
    std::free(g);
    return measured;
}

// Waits for the map of the measured top-level window; its moment, or none by timeout_ms.
std::optional<Clock::time_point> wait_for_map(xcb_connection_t* c, int timeout_ms,
                                              bool any_main_window = false) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            const Clock::time_point at = Clock::now();
            xcb_window_t window = XCB_NONE;
            if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                !reinterpret_cast<xcb_map_notify_event_t*>(e)->override_redirect)
                window = reinterpret_cast<xcb_map_notify_event_t*>(e)->window;
            std::free(e);
            if (window != XCB_NONE && is_measured_window(c, window, any_main_window))
                return at;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || xcb_connection_has_error(c))
            return std::nullopt;
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&fd, 1, int(left));
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int rounds = 10;
    QString reference_preload;
    if (const QString why = read_options(app.arguments(), {{"--rounds", &rounds},
                                                           {"--reference-preload", &reference_preload}});
        !why.isEmpty())
        return fail(why);
    install_run_marker();
    QTemporaryDir root;
    ProcessGroup group;
    Desktop desktop(QStringLiteral("S"), root.path(), group);
    if (const QString why = desktop.start(); !why.isEmpty())
        return fail(why);

    xcb_connection_t* c = xcb_connect(desktop.display().toLatin1().constData(), nullptr);
    if (!c || xcb_connection_has_error(c))
        return fail(QStringLiteral("cannot open display ") + desktop.display());
    const xcb_window_t screen_root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, screen_root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);

    const QString reference = QDir(QCoreApplication::applicationDirPath())
                                  .filePath(QStringLiteral("bench_start_reference"));
    const QString copyq = QStandardPaths::findExecutable(QStringLiteral("copyq"));
    if (copyq.isEmpty())
        return fail(QStringLiteral("copyq is missing (scripts/install-deps installs it)"));
    // CopyQ's settings and history in a folder of their own. Without a tray icon its server
    // shows its window at start, as ours does.
    const QString copyq_config = root.filePath(QStringLiteral("copyq-config"));
    QDir().mkpath(copyq_config + QStringLiteral("/copyq"));
    {
        QFile conf(copyq_config + QStringLiteral("/copyq/copyq.conf"));
        if (!conf.open(QIODevice::WriteOnly) || conf.write("[Options]\ndisable_tray=true\n") < 0)
            return fail(QStringLiteral("cannot write CopyQ's settings"));
    }
    QProcessEnvironment copyq_env = desktop.env();
    copyq_env.insert(QStringLiteral("XDG_CONFIG_HOME"), copyq_config);
    copyq_env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("copyq-data")));
    // tandrel, the bare reference, the same window with a label, an entry and a button, CopyQ.
    constexpr int PROGRAMS = 4;
    constexpr int COPYQ = 3;
    const QString programs[PROGRAMS] = {QStringLiteral(BENCH_TANDREL_BIN), reference, reference,
                                        copyq};
    const QStringList arguments[PROGRAMS] = {{}, {}, {QStringLiteral("--with-text")}, {}};
    std::vector<double> times[PROGRAMS];
    std::printf("%d rounds on display %s (load %s) ...\n", rounds, qPrintable(desktop.display()),
                load_average().c_str());
    std::fflush(stdout);
    // One unmeasured start of CopyQ first: it makes its history's files, as a first start of
    // ours makes nothing it keeps.
    for (int round = -1; round < rounds; ++round) {
        for (int k = 0; k < PROGRAMS; ++k) {
            const int which = round < 0 ? COPYQ : (round + k) % PROGRAMS;
            if (round < 0 && k > 0)
                break;
            while (xcb_generic_event_t* e = xcb_poll_for_event(c))
                std::free(e);
            QProcess process;
            QProcessEnvironment env = which == COPYQ ? copyq_env : desktop.env();
            if (which == 1 && !reference_preload.isEmpty())
                env.insert(QStringLiteral("LD_PRELOAD"), reference_preload);
            process.setProcessEnvironment(env);
            process.setWorkingDirectory(desktop.home());
            process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            const Clock::time_point started = Clock::now();
            process.start(programs[which], arguments[which]);
            if (!process.waitForStarted(10000))
                return fail(programs[which] + QStringLiteral(" does not start"));
            const auto shown = wait_for_map(c, 30000, which == COPYQ);
            process.terminate();
            if (!process.waitForFinished(10000)) {
                process.kill();
                process.waitForFinished(5000);
            }
            if (!shown)
                return fail(programs[which] + QStringLiteral(" showed no window"));
            if (round < 0)
                continue;
            times[which].push_back(
                std::chrono::duration<double, std::milli>(*shown - started).count());
        }
    }
    xcb_disconnect(c);
    group.stop_all();

    const auto row = [](const char* name, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("  %-30s median %6.1f ms, min %6.1f, max %6.1f\n", name, median(v), v.front(),
                    v.back());
    };
    std::printf("start to first shown window over %d rounds (load %s at the end)\n", rounds,
                load_average().c_str());
    row("tandrel (sign-in page)", times[0]);
    row(reference_preload.isEmpty() ? "reference (bare 480x640)" : "reference + preloaded",
        times[1]);
    row("floor (label, entry, button)", times[2]);
    row("CopyQ (its window, no tray)", times[COPYQ]);
    std::printf("  tandrel / reference: %.2f (target under 1.5)\n",
                median(times[0]) / median(times[1]));
    std::printf(
        "  floor / reference: %.2f (the first text's fonts and style); tandrel / floor: %.2f\n",
        median(times[2]) / median(times[1]), median(times[0]) / median(times[2]));
    std::vector<double> per_round;
    for (size_t r = 0; r < times[0].size(); ++r)
        per_round.push_back(times[0][r] / times[COPYQ][r]);
    std::printf("  tandrel / CopyQ: %.2f of the medians, %.2f the median of the rounds' ratios "
                "(target at most 0.60)\n",
                median(times[0]) / median(times[COPYQ]), median(per_round));
    return 0;
}
