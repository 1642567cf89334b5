// Two accounts meet in a wormhole: A creates it and passes its ID on through the share dialog's
// Copy, B joins by typing the ID, both panels list both devices, A sends B a file through the
// member menu and it lands in B's Downloads, and once B leaves, A's list drops B at its next
// member refresh.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include "e2e/scenario.h"
#include "e2e/screen.h"

using namespace tandrel::e2e;

namespace {

const QString WORMHOLE = QStringLiteral("wormhole");
// The creator's list refreshes every 5 s; a refresh is a call to the service, slow under the
// sanitizers on a loaded machine.
constexpr int REFRESH_TIMEOUT = 20000;

// Where the member list's rows lie: the two members and the place of a third.
QList<QRect> member_rows(const Layout& layout) {
    QList<QRect> rows;
    for (int i = 0; i < 3; ++i)
        rows << layout.area(WORMHOLE, QStringLiteral("rows"), i);
    return rows;
}

QList<int> read_members(Desktop& d, const Layout& layout) {
    const XWindow w = d.main_window();
    return w ? read_row_text_ends(d.x().grab(w), member_rows(layout)) : QList<int>();
}

// Two members shown, the third row empty, and the own row marked: its text (the computer's
// name, at least one letter, and " (this device)") reaches beyond the other's, a member of
// another account shown by the first eight characters of its ID.
bool lists_both(const QList<int>& ends, int own_row) {
    return ends.size() == 3 && ends[0] > 0 && ends[1] > 0 && ends[2] < 0 &&
           ends[own_row] > ends[1 - own_row] + 10;
}

QString describe(const QList<int>& ends) {
    QStringList parts;
    for (int e : ends)
        parts << (e < 0 ? QStringLiteral("empty") : QStringLiteral("text to x=%1").arg(e));
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Clicks the Wormhole button (its place while no panel shows) and picks the menu's entry by
// keys: "Down Return" the first, Create Wormhole; "Down Down Return" Join Wormhole.
QString choose_wormhole_action(Scenario& s, Desktop& d, const QString& keys) {
    const QString menu =
        open_menu(d, s.layout().at(QStringLiteral("wormhole_offered"), QStringLiteral("Wormhole")),
                  1, QStringLiteral("the Wormhole button"));
    if (!menu.isEmpty())
        return menu;
    d.save_screenshot(QStringLiteral("wormhole-menu"));
    return d.key(keys) ? QString() : QStringLiteral("cannot press %1").arg(keys);
}

// For a look at the scenario's pictures afterwards: with TANDREL_E2E_PICTURES naming a folder,
// every picture the computers took is copied there.
void keep_pictures(const QList<Desktop*>& desktops) {
    const QString to = qEnvironmentVariable("TANDREL_E2E_PICTURES");
    if (to.isEmpty() || !QDir().mkpath(to))
        return;
    for (Desktop* d : desktops)
        for (const QFileInfo& f : QDir(d->log_dir()).entryInfoList({QStringLiteral("*.png")}))
            QFile::copy(f.filePath(), QDir(to).filePath(d->name() + QLatin1Char('-') + f.fileName()));
}

} // namespace

class E2eWormholes : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (const QString why = Service::client_build_unsuitable(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void two_accounts_share_a_wormhole_and_a_file() {
        Scenario s;
        QString error;
        Desktop* a = nullptr;
        Desktop* b = nullptr;
        QVERIFY2((error = s.two_running(&a, &b)).isEmpty(), qPrintable(error));
        QVERIFY2((error = s.sign_up(*a, new_account())).isEmpty(), qPrintable(error));
        QVERIFY2((error = s.sign_up(*b, new_account())).isEmpty(), qPrintable(error));
        const Stored on_a = *s.stored(*a);
        const Stored on_b = *s.stored(*b);
        QVERIFY(on_a.username != on_b.username);
        // Connected: the connection follows the remote configuration, which offers wormholes
        // and so shows the Wormhole button.
        QVERIFY2(wait_until(
                     [&] {
                         return s.broker_connections(on_a.device_id) > 0 &&
                                s.broker_connections(on_b.device_id) > 0;
                     },
                     60000, 250),
                 qPrintable(QStringLiteral("A and B did not both connect\n") + s.diagnose()));

        // A creates a wormhole and copies its ID from the share dialog.
        QVERIFY2((error = choose_wormhole_action(s, *a, QStringLiteral("Down Return"))).isEmpty(),
                 qPrintable(error));
        QVERIFY2(wait_until([&] { return read_members(*a, s.layout()).value(0, -1) > 0; }, 30000,
                            250),
                 qPrintable(QStringLiteral("A's panel lists no member\n") + s.diagnose()));
        QVERIFY(a->click(a->main_window(), s.layout().at(WORMHOLE, QStringLiteral("share_btn"))));
        const XWindow share = a->wait_window(QStringLiteral("Share Wormhole ID"), 20000);
        QVERIFY2(share, "A shows no share dialog");
        QTest::qWait(300);
        a->save_screenshot(QStringLiteral("share-dialog"));
        // Copy is the dialog's only button, so Return presses it.
        QVERIFY(a->focus(share));
        QVERIFY(a->key(QStringLiteral("Return")));
        static const QRegularExpression id_form(QStringLiteral("^[A-HJKMNP-Z2-9]{10}$"));
        QString id;
        QVERIFY2(wait_until(
                     [&] {
                         id = QString::fromUtf8(a->clipboard().value_or(QByteArray()));
                         return id_form.match(id).hasMatch();
                     },
                     10000, 200),
                 qPrintable(QStringLiteral("A's clipboard holds no wormhole ID but \"%1\"").arg(id)));
        s.add_secret(QStringLiteral("wormhole ID"), id);
        QVERIFY(a->key(QStringLiteral("Escape")));
        QVERIFY2(wait_until([&] { return !a->x().is_viewable(share); }, 10000),
                 "the share dialog stayed open");

        // B joins by typing the ID as a person might: lower case, spaces around it.
        QVERIFY2((error = choose_wormhole_action(s, *b, QStringLiteral("Down Down Return"))).isEmpty(),
                 qPrintable(error));
        const XWindow join = b->wait_window(QStringLiteral("Join Wormhole"), 20000);
        QVERIFY2(join, "B shows no Join Wormhole dialog");
        QTest::qWait(300);
        QVERIFY(b->focus(join));
        QVERIFY(b->type(QStringLiteral("  ") + id.toLower() + QStringLiteral(" ")));
        QVERIFY(b->key(QStringLiteral("Return")));
        QVERIFY2(wait_until([&] { return !b->x().is_viewable(join); }, 20000),
                 "the Join Wormhole dialog stayed open");

        // The service lists both devices, creator first, to either account; each panel shows
        // two entries with the own one marked (its text is the longer one).
        const QStringList both{on_a.device_id, on_b.device_id};
        for (const Stored* login : {&on_a, &on_b}) {
            const auto members = s.service().wormhole_members(login->username, login->mqtt_password,
                                                              id, &error);
            QVERIFY2(members, qPrintable(error));
            QCOMPARE(*members, both);
        }
        QList<int> rows;
        QVERIFY2(wait_until([&] { return lists_both(rows = read_members(*b, s.layout()), 1); },
                            20000, 250),
                 qPrintable(QStringLiteral("B's members: ") + describe(rows)));
        // A learns of B at its next refresh.
        QVERIFY2(wait_until([&] { return lists_both(rows = read_members(*a, s.layout()), 0); },
                            REFRESH_TIMEOUT, 250),
                 qPrintable(QStringLiteral("A's members: ") + describe(rows)));
        a->save_screenshot(QStringLiteral("panel-both-members"));
        b->save_screenshot(QStringLiteral("panel-both-members"));
        QCOMPARE(a->open_boxes(), QStringList());
        QCOMPARE(b->open_boxes(), QStringList());

        // A sends B a file through B's entry in the member list: its menu holds only Send File.
        const QString downloads = QDir(b->home()).filePath(QStringLiteral("Downloads"));
        QVERIFY(QDir().mkpath(downloads));
        QByteArray bytes(300000, Qt::Uninitialized);
        for (char& c : bytes)
            c = static_cast<char>(QRandomGenerator::global()->bounded(256));
        const QString sent = QDir(s.root()).filePath(QStringLiteral("through the wormhole.bin"));
        {
            QFile f(sent);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
        }
        QVERIFY2((error = open_menu(*a, member_rows(s.layout())[1].center(), 3,
                                    QStringLiteral("B's member entry")))
                     .isEmpty(),
                 qPrintable(error));
        a->save_screenshot(QStringLiteral("member-menu"));
        QVERIFY(a->key(QStringLiteral("Down Return")));
        const XWindow dialog = a->wait_window(QStringLiteral("Select files to send"), 20000);
        QVERIFY2(dialog, "A shows no file dialog");
        QTest::qWait(500);
        QVERIFY(a->focus(dialog));
        QVERIFY(a->type(QStringLiteral("\"%1\"").arg(sent)));
        QTest::qWait(300);
        QVERIFY(a->key(QStringLiteral("Return")));
        QVERIFY2(a->wait_window(QStringLiteral("All Files Sent"), 60000),
                 qPrintable(QStringLiteral("A shows no \"All Files Sent\" box\n") + s.diagnose()));
        QVERIFY2(b->wait_window(QStringLiteral("All Files Received"), 60000),
                 qPrintable(QStringLiteral("B shows no \"All Files Received\" box\n") + s.diagnose()));
        a->save_screenshot(QStringLiteral("sent"));
        b->save_screenshot(QStringLiteral("received"));
        QCOMPARE(a->open_boxes(), QStringList{QStringLiteral("All Files Sent")});
        QCOMPARE(b->open_boxes(), QStringList{QStringLiteral("All Files Received")});
        QVERIFY(a->answer_box(QStringLiteral("All Files Sent")));
        QVERIFY(b->answer_box(QStringLiteral("All Files Received")));
        QFile landed(QDir(downloads).filePath(QFileInfo(sent).fileName()));
        QVERIFY2(landed.open(QIODevice::ReadOnly), "the file is not in B's Downloads");
        QVERIFY2(landed.readAll() == bytes, "the file in B's Downloads differs from the one sent");
        QCOMPARE(QDir(downloads).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QFileInfo(sent).fileName()});
        QVERIFY(wait_until([&] { return a->open_boxes().isEmpty() && b->open_boxes().isEmpty(); },
                           10000));

        // B leaves; the service forgets B's device at once, and A's list drops it at its next
        // refresh.
        QVERIFY(b->click(b->main_window(), s.layout().at(WORMHOLE, QStringLiteral("btn_leave"))));
        QElapsedTimer since_leave;
        since_leave.start();
        QVERIFY2(wait_until(
                     [&] {
                         return s.service().wormhole_members(on_a.username, on_a.mqtt_password, id,
                                                             &error) == QStringList{on_a.device_id};
                     },
                     20000, 250),
                 qPrintable(QStringLiteral("the service still lists B: ") + error));
        QVERIFY2(!s.service().wormhole_members(on_b.username, on_b.mqtt_password, id, &error),
                 "B's account still sees the wormhole's members");
        QVERIFY2(wait_until(
                     [&] {
                         rows = read_members(*a, s.layout());
                         return rows.size() == 3 && rows[0] > 0 && rows[1] < 0 && rows[2] < 0;
                     },
                     REFRESH_TIMEOUT, 250),
                 qPrintable(QStringLiteral("A's members: ") + describe(rows)));
        qInfo("A's list dropped B %lld ms after B clicked Leave Wormhole (refresh every 5 s)",
              since_leave.elapsed());
        a->save_screenshot(QStringLiteral("after-leave"));
        b->save_screenshot(QStringLiteral("after-leave"));
        keep_pictures({a, b});
        QCOMPARE(a->open_boxes(), QStringList());
        QCOMPARE(b->open_boxes(), QStringList());
    }
};

QTEST_MAIN(E2eWormholes)
#include "e2e_wormholes.moc"
