// A sends B files through the service's relay: picked in the file dialog that the device list's
// "Send File" opens, and dragged from another program onto B's entry in the list, they land byte
// for byte in B's Downloads, a taken name gets a number, and both sides say that each batch is
// complete.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include "e2e/scenario.h"
#include "e2e/screen.h"

using namespace tandrel::e2e;

namespace {

const QString DIALOG_TITLE = QStringLiteral("Select files to send");

struct Sent {
    QString name;
    QByteArray bytes;
    QString lands_as; // the name in B's Downloads
};

QByteArray random_bytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator* random = QRandomGenerator::global();
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(random->bounded(256));
    return bytes;
}

bool write_file(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush();
}

std::optional<QByteArray> read_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

// Both sides count a batch and say when it is complete; then every file of it is in B's
// Downloads byte for byte under the name it should land as. Empty, or what went wrong.
QString batch_arrived(Scenario& s, Pair& p, const QString& downloads, const QList<Sent>& batch) {
    if (!p.a->wait_window(QStringLiteral("All Files Sent"), 60000))
        return QStringLiteral("A shows no \"All Files Sent\" box\n") + s.diagnose();
    if (!p.b->wait_window(QStringLiteral("All Files Received"), 60000))
        return QStringLiteral("B shows no \"All Files Received\" box\n") + s.diagnose();
    if (p.a->open_boxes() != QStringList{QStringLiteral("All Files Sent")} ||
        p.b->open_boxes() != QStringList{QStringLiteral("All Files Received")})
        return QStringLiteral("boxes besides the batch's: A ") +
               p.a->open_boxes().join(QStringLiteral(", ")) + QStringLiteral("; B ") +
               p.b->open_boxes().join(QStringLiteral(", "));
    if (!p.a->answer_box(QStringLiteral("All Files Sent")) ||
        !p.b->answer_box(QStringLiteral("All Files Received")))
        return QStringLiteral("a batch's box could not be answered");
    for (const Sent& f : batch) {
        const auto landed = read_file(QDir(downloads).filePath(f.lands_as));
        if (!landed)
            return f.lands_as + QStringLiteral(" is not in B's Downloads");
        if (*landed != f.bytes)
            return f.lands_as + QStringLiteral(" differs from the file sent as ") + f.name;
    }
    // The boxes are closed before the next step looks at the window.
    if (!wait_until([&] { return p.a->open_boxes().isEmpty() && p.b->open_boxes().isEmpty(); },
                    10000))
        return QStringLiteral("a batch's box stayed open");
    return {};
}

// Drags the files from another program on the computer onto entry `index` of its tandrel
// window's device list and drops them there: the drag source starts an X drag when pressed, and
// xdotool carries the pointer with the button held over the entry and lets go. Empty, or what
// went wrong.
QString drop_files(Scenario& s, Desktop& d, const QStringList& paths, int index) {
    QProcess* source = nullptr;
    if (const QString error = drag_onto_device(d, s.layout(), s.processes(), paths, index, &source);
        !error.isEmpty())
        return error;
    // It says how the drag ended and stays on to serve the names to the target.
    QByteArray said;
    if (!wait_until(
            [&] {
                said += source->readAllStandardOutput();
                return said.contains('\n') || source->state() == QProcess::NotRunning;
            },
            20000))
        return QStringLiteral("the drag did not end");
    said = said.trimmed();
    if (said != "dropped")
        return QStringLiteral("the drop was not taken (the drag source says \"%1\")")
            .arg(QString::fromUtf8(said));
    return {};
}

} // namespace

class E2eFileTransfer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (const QString why = Service::client_build_unsuitable(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void files_picked_or_dropped_for_a_device_land_in_its_downloads() {
        Scenario s;
        Pair p;
        QString error;
        QVERIFY2((error = s.two_computers(&p)).isEmpty(), qPrintable(error));

        // An empty file, one just above the relay's first 64 KiB, and one of a few MiB; the
        // second's name is already taken in B's Downloads.
        const QString outbox = QDir(s.root()).filePath(QStringLiteral("to_send"));
        QVERIFY(QDir().mkpath(outbox));
        const QList<Sent> sent = {
            {QStringLiteral("empty.txt"), QByteArray(), QStringLiteral("empty.txt")},
            {QStringLiteral("notes.bin"), random_bytes(70000), QStringLiteral("notes (1).bin")},
            {QStringLiteral("large.bin"), random_bytes(3 * 1024 * 1024 + 17),
             QStringLiteral("large.bin")},
        };
        for (const Sent& f : sent)
            QVERIFY(write_file(QDir(outbox).filePath(f.name), f.bytes));
        const QString downloads = QDir(p.b->home()).filePath(QStringLiteral("Downloads"));
        QVERIFY(QDir().mkpath(downloads));
        const QByteArray kept = "B's own notes, which stay as they are\n";
        QVERIFY(write_file(QDir(downloads).filePath(QStringLiteral("notes.bin")), kept));

        // B's place in A's device list.
        const auto devices = s.service().devices(p.account.email, p.stored_a.username,
                                                 p.stored_a.mqtt_password, &error);
        QVERIFY2(devices && devices->size() == 3, qPrintable(error));
        int b_index = -1;
        for (int i = 0; i < devices->size(); ++i)
            if (devices->at(i).toObject().value(QStringLiteral("device_id")).toString() ==
                p.stored_b.device_id)
                b_index = i;
        QVERIFY(b_index >= 0);
        QVERIFY2(wait_until([&] { return read_device_grid(*p.a, s.layout(), 3).entries == 3; },
                            45000, 500),
                 "A's window does not list both devices and the test's subscriber");

        // On A: right-click B's entry, "Send File" (the third of Get Device ID, Rename Device,
        // Send File, Remove Device).
        const QString menu = open_device_menu(*p.a, s.layout(), b_index);
        QVERIFY2(menu.isEmpty(), qPrintable(menu));
        QVERIFY(p.a->key(QStringLiteral("Down Down Down Return")));
        const XWindow dialog = p.a->wait_window(DIALOG_TITLE, 20000);
        QVERIFY2(dialog, "A shows no file dialog");

        // The dialog's name field has the focus; it takes several names, each in quotes.
        QTest::qWait(500);
        QVERIFY(p.a->focus(dialog));
        QStringList names;
        for (const Sent& f : sent)
            names << QStringLiteral("\"%1\"").arg(QDir(outbox).filePath(f.name));
        QVERIFY(p.a->type(names.join(QLatin1Char(' '))));
        QTest::qWait(300);
        QVERIFY(p.a->key(QStringLiteral("Return")));
        QVERIFY2(wait_until([&] { return !p.a->x().is_viewable(dialog); }, 10000),
                 qPrintable(QStringLiteral("the file dialog stayed open; boxes on A: ") +
                            p.a->open_boxes().join(QStringLiteral(", "))));

        QVERIFY2((error = batch_arrived(s, p, downloads, sent)).isEmpty(), qPrintable(error));

        // A drop of two more files from another program onto B's entry in A's list; one of them
        // is named like a file the first batch brought.
        const QList<Sent> dropped = {
            {QStringLiteral("dropped.txt"), random_bytes(1000), QStringLiteral("dropped.txt")},
            {QStringLiteral("large.bin"), random_bytes(200000), QStringLiteral("large (1).bin")},
        };
        const QString drop_dir = QDir(s.root()).filePath(QStringLiteral("to_drop"));
        QVERIFY(QDir().mkpath(drop_dir));
        QStringList drop_paths;
        for (const Sent& f : dropped) {
            drop_paths << QDir(drop_dir).filePath(f.name);
            QVERIFY(write_file(drop_paths.last(), f.bytes));
        }
        QVERIFY2((error = drop_files(s, *p.a, drop_paths, b_index)).isEmpty(), qPrintable(error));
        QVERIFY2((error = batch_arrived(s, p, downloads, dropped)).isEmpty(), qPrintable(error));

        // The taken name untouched beside its numbered twin, nothing else.
        QCOMPARE(read_file(QDir(downloads).filePath(QStringLiteral("notes.bin"))),
                 std::optional<QByteArray>(kept));
        QStringList expected{QStringLiteral("notes.bin")};
        for (const Sent& f : sent + dropped)
            expected << f.lands_as;
        expected.sort();
        QStringList found =
            QDir(downloads).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        found.sort();
        QCOMPARE(found, expected);
        // The sender keeps its files.
        for (const Sent& f : sent)
            QCOMPARE(read_file(QDir(outbox).filePath(f.name)), std::optional<QByteArray>(f.bytes));
        for (const Sent& f : dropped)
            QCOMPARE(read_file(QDir(drop_dir).filePath(f.name)),
                     std::optional<QByteArray>(f.bytes));
        QCOMPARE(p.a->open_boxes(), QStringList());
        QCOMPARE(p.b->open_boxes(), QStringList());
    }
};

QTEST_MAIN(E2eFileTransfer)
#include "e2e_file_transfer.moc"
