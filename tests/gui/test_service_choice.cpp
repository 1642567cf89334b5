// Which service the client talks to: the service files read at start, the address check, and
// the sign-in page's "Change…" dialog that switches a window to a service with a CA of its own.
#include <QDir>
#include <QLineEdit>
#include <QSaveFile>

#include "core/errors.h"
#include "core/service_file.h"
#include "gui/service_dialog.h"
#include "gui/sign_in_page.h"
#include "net/api_client.h"
#include "window_fixture.h"

using namespace tandrel;
using namespace tandrel::test;

namespace {

// Creates the parent directory first, because QSaveFile does not, and replaces the target in one
// step at commit(). A second call on the same path therefore swaps the whole content. The result
// is true once all the bytes were written and committed.
bool write_text(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size() && f.commit();
}

// Returns the text of the Error that parse_service_file throws, or a null string if it accepts the
// text. An accepted text thus fails the callers' contains() checks. Other exception types pass
// through to the test.
QString refusal(const QString& text) {
    try {
        parse_service_file(text);
    } catch (const Error& e) {
        return e.message();
    }
    return {};
}

} // namespace

// Tests of parsing and file choice call the functions directly; the last two drive a real window
// through the fixture. init() points XDG_CONFIG_HOME into the fixture's home, so
// user_service_file() resolves there and not in the developer's own configuration.
class TestServiceChoice : public QObject {
    Q_OBJECT

    WindowFixture fx;
    // Result of fx.start(). It is not verified at start, so when it is false the two window tests
    // skip with why_ while the others still run.
    bool ready_ = false;
    QString why_;
    // A second service whose certificate only its own CA verifies.
    TestPki other_pki_;
    // Built anew for each test from the one PKI above. It is declared after that PKI, so it is
    // also destroyed before it.
    std::unique_ptr<StubHttpsServer> other_;
    // The value from before the tests. Null means the variable was not set, which differs from set
    // but empty, and cleanup() relies on that difference.
    QByteArray old_xdg_;

private Q_SLOTS:
    void initTestCase() {
        ready_ = fx.start(&why_);
        QVERIFY(other_pki_.ok());
        old_xdg_ = qgetenv("XDG_CONFIG_HOME");
    }
    void init() {
        fx.begin();
        other_ = std::make_unique<StubHttpsServer>(other_pki_);
        QVERIFY(other_->ok());
        // The word "other" marks an answer as coming from this second service; the tests compare
        // against it to learn which server was reached.
        other_->reply("GET", "/important_news", 200, R"({"message": "other"})");
        qputenv("XDG_CONFIG_HOME", QDir(fx.home->path()).filePath(QStringLiteral("xdg")).toUtf8());
    }
    void cleanup() {
        fx.end();
        other_.reset();
        // Runs after a failed test too, and also undoes the qunsetenv() in which_file_decides().
        if (old_xdg_.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", old_xdg_);
    }

    void addresses_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("base");  // empty: refused
        QTest::addColumn<QString>("fault"); // a part of the refusal
        QTest::newRow("host") << "https://sync.example.org"
                              << "https://sync.example.org"
                              << "";
        QTest::newRow("port, slash, blanks") << "  https://sync.example.org:8443/ "
                                             << "https://sync.example.org:8443"
                                             << "";
        QTest::newRow("ip") << "https://127.0.0.1:9"
                            << "https://127.0.0.1:9"
                            << "";
        QTest::newRow("http") << "http://sync.example.org"
                              << ""
                              << "not an https://";
        QTest::newRow("no scheme") << "sync.example.org"
                                   << ""
                                   << "not an https://";
        QTest::newRow("path") << "https://sync.example.org/api"
                              << ""
                              << "nothing after";
        QTest::newRow("query") << "https://sync.example.org?x=1"
                               << ""
                               << "nothing after";
        // A user name before the host is refused with the same message as a path or a query,
        // although it stands in front of the host.
        QTest::newRow("login") << "https://me@sync.example.org"
                               << ""
                               << "nothing after";
        QTest::newRow("no host") << "https://"
                                 << ""
                                 << "no host";
        QTest::newRow("empty") << ""
                               << ""
                               << "No service address";
    }
    void addresses() {
        QFETCH(QString, text);
        QFETCH(QString, base);
        QFETCH(QString, fault);
        try {
            const std::string checked = checked_service_url(text);
            // Reached when the address was accepted. If the row expects a refusal, the base is
            // empty and this fails, printing the address that came back.
            QVERIFY2(!base.isEmpty(), checked.c_str());
            QCOMPARE(QString::fromStdString(checked), base);
        } catch (const Error& e) {
            // Must come before the check of the fault: rows that expect success have an empty
            // fault, and contains() of an empty string is true for whatever message was thrown.
            QVERIFY2(base.isEmpty(), qPrintable(e.message()));
            QVERIFY2(e.message().contains(fault), qPrintable(e.message()));
        }
    }

    void file_lines() {
        const QString ca = other_pki_.ca_cert();
        // Covers a comment, a blank line, an indented key and extra blanks around a value. The CA
        // has to be a real file, since parsing refuses one that cannot be read.
        const ServiceEndpoint e = parse_service_file(
            QStringLiteral("# mine\n\n  url =  https://a.example:1  \nca = %1\n").arg(ca));
        QCOMPARE(e.base_url, std::string("https://a.example:1"));
        QCOMPARE(QString::fromStdString(e.ca_bundle), ca);
        // Another service without a CA line is verified by the system's CAs, not the build's.
        QVERIFY(parse_service_file(QStringLiteral("url = https://a.example")).ca_bundle.empty());

        QVERIFY(refusal(QStringLiteral("url = ftp://a.example")).contains(QStringLiteral("https")));
        QVERIFY(refusal(QStringLiteral("ca = %1").arg(ca)).contains(QStringLiteral("no \"url")));
        // A line without "=" is reported by its number, counted from 1.
        QVERIFY(
            refusal(QStringLiteral("url https://a.example")).contains(QStringLiteral("Line 1")));
        // Keys are case-sensitive, and one unknown key refuses the whole file even though its
        // first line is a valid address.
        QVERIFY(refusal(QStringLiteral("url = https://a.example\nURL = x"))
                    .contains(QStringLiteral("unknown key \"URL\"")));
        QVERIFY(refusal(QStringLiteral("url = https://a.example\nca = ca.pem"))
                    .contains(QStringLiteral("not an absolute path")));
        QVERIFY(refusal(QStringLiteral("url = https://a.example\nca = /nonexistent/ca.pem"))
                    .contains(QStringLiteral("cannot be read")));
    }

    // The user's file before the machine's before the build's; a refused file leaves the
    // build's service (not the machine's file) and says which file and why.
    void which_file_decides() {
        const QString user = user_service_file();
        QCOMPARE(user, QDir(fx.home->path()).filePath(QStringLiteral("xdg/tandrel/service.conf")));
        // Passed in as an argument and placed under the test's home, so a service file installed
        // on the machine running the test has no influence.
        const QString system = QDir(fx.home->path()).filePath(QStringLiteral("etc/service.conf"));

        // Neither file exists yet. That is not a problem to report: the build's service is used,
        // and both the file name and the problem stay empty.
        ConfiguredService c = configured_service(user, system);
        QCOMPARE(c.endpoint.base_url, api_base_url());
        QCOMPARE(c.endpoint.ca_bundle, ca_bundle());
        QVERIFY(c.file.isEmpty() && c.problem.isEmpty());

        QVERIFY(write_text(system, "url = https://machine.example\n"));
        c = configured_service(user, system);
        QCOMPARE(c.endpoint.base_url, std::string("https://machine.example"));
        QCOMPARE(c.file, system);

        QVERIFY(write_text(user, "url = https://user.example:444\n"));
        c = configured_service(user, system);
        QCOMPARE(c.endpoint.base_url, std::string("https://user.example:444"));
        QCOMPARE(c.file, user);

        QVERIFY(write_text(user, "url = http://user.example\n"));
        c = configured_service(user, system);
        QCOMPARE(c.endpoint.base_url, api_base_url());
        QVERIFY(c.problem.contains(user));
        QVERIFY(c.problem.contains(QStringLiteral("not an https://")));

        // Without XDG_CONFIG_HOME the user's file is under ~/.config.
        qunsetenv("XDG_CONFIG_HOME");
        QCOMPARE(user_service_file(),
                 QDir::home().filePath(QStringLiteral(".config/tandrel/service.conf")));
    }

    // The file's CA, not the system's or the build's, verifies the service it names.
    void the_files_ca_verifies_the_service() {
        const QString user = user_service_file();
        QVERIFY(write_text(
            user, QStringLiteral("url = %1\nca = %2\n")
                      .arg(QString::fromStdString(other_->base_url()), other_pki_.ca_cert())
                      .toUtf8()));
        const ConfiguredService c = configured_service(user, QStringLiteral("/nonexistent"));
        QVERIFY2(c.problem.isEmpty(), qPrintable(c.problem));
        // Needs both the TLS check against the file's CA and the right server, as only the second
        // stub is set up here to answer "other".
        QCOMPARE(APIClient(c.endpoint).get_important_news(), QStringLiteral("other"));

        // The first service's CA does not verify the second one.
        bool refused = false;
        // Same address with the first stub's CA. The server has just answered the call above, so
        // the failure comes from the certificate check and not from a server that is down.
        try {
            APIClient(ServiceEndpoint{other_->base_url(), fx.stub->ca_bundle()})
                .get_important_news();
        } catch (const std::exception&) {
            refused = true;
        }
        QVERIFY(refused);
    }

    void write_and_read_back() {
        const QString user = user_service_file();
        write_service_file(
            user, ServiceEndpoint{"https://a.example:2", other_pki_.ca_cert().toStdString()});
        ConfiguredService c = configured_service(user, QStringLiteral("/nonexistent"));
        QCOMPARE(c.endpoint.base_url, std::string("https://a.example:2"));
        QCOMPARE(QString::fromStdString(c.endpoint.ca_bundle), other_pki_.ca_cert());
        // Overwrites the file that had a CA. Reading back an empty bundle shows that the old "ca"
        // line does not survive the rewrite.
        write_service_file(user, ServiceEndpoint{"https://b.example", ""});
        c = configured_service(user, QStringLiteral("/nonexistent"));
        QCOMPARE(c.endpoint.base_url, std::string("https://b.example"));
        QVERIFY(c.endpoint.ca_bundle.empty());
    }

    // The sign-in page shows the host; "Change…" comes after every field and button in the
    // tab order; the dialog refuses a wrong address and one that does not answer, saving
    // nothing, and switches the window to one that answers.
    void change_through_the_sign_in_page() {
        if (!ready_)
            QSKIP(qPrintable(why_));
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        SignInPage* page = w.sign_in_page();
        const QString first_host = QStringLiteral("127.0.0.1:%1").arg(fx.stub->port());
        QVERIFY2(page->service->text().contains(first_host), qPrintable(page->service->text()));
        QWidget* last = page->p;
        // The focus chain is a ring through the whole window, so the walk ends on returning to its
        // start, which is itself not listed. Widgets outside the page, or not reachable by Tab,
        // are left out.
        QList<QWidget*> order;
        for (QWidget* next = page->e->nextInFocusChain(); next != page->e;
             next = next->nextInFocusChain())
            if (page->isAncestorOf(next) && (next->focusPolicy() & Qt::TabFocus))
                order << next;
        // Also proves that the link is in the list: indexOf() gives -1 for a missing widget, which
        // can never be greater. The next check alone would pass on an empty list, where -1 equals
        // 0 - 1.
        QVERIFY(order.indexOf(page->change_service) > order.indexOf(last));
        QCOMPARE(order.indexOf(page->change_service), order.size() - 1);

        const QString user = user_service_file();
        // Builds a handler that holds its own copies of both strings, because it runs later, when
        // the arguments given here are gone. A failing QVERIFY inside leaves the handler, not the
        // test function.
        const auto fill = [](const QString& url, const QString& ca) {
            return [url, ca](QDialog* d) {
                auto* dialog = qobject_cast<ServiceDialog*>(d);
                QVERIFY(dialog);
                dialog->url->setText(url);
                dialog->ca_file->setText(ca);
                dialog->accept();
            };
        };
        const QString other_url = QString::fromStdString(other_->base_url());
        // Paired below with the correct CA, so that a missing answer is the one thing wrong with
        // this attempt.
        const QString dead_url = QStringLiteral("https://127.0.0.1:%1").arg(free_port());
        // The answers are queued in the order the boxes appear: dialog and message three times for
        // the refused attempts, then a last dialog that succeeds. They must be in place before the
        // link is activated.
        fx.answers->expect_dialog(fill(QStringLiteral("http://127.0.0.1"), {}));
        fx.answers->expect_message();
        // Without the second service's CA its certificate is not trusted.
        fx.answers->expect_dialog(fill(other_url, {}));
        fx.answers->expect_message();
        fx.answers->expect_dialog(fill(dead_url, other_pki_.ca_cert()));
        fx.answers->expect_message();
        fx.answers->expect_dialog(fill(other_url, other_pki_.ca_cert()));
        // Queued, so this call returns at once and the modal dialog opens from the event loop that
        // wait_done() runs. A direct call could block here inside the dialog.
        QMetaObject::invokeMethod(page->change_service, "linkActivated", Qt::QueuedConnection,
                                  Q_ARG(QString, QStringLiteral("change")));
        QVERIFY(fx.answers->wait_done(30000));
        const QList<ModalAnswerer::Seen>& seen = fx.answers->seen();
        // Four dialogs and three messages. Dialogs sit at the even indexes 0 to 6 and messages at
        // 1, 3 and 5.
        QCOMPARE(seen.size(), 7);
        QCOMPARE(seen.at(0).title, QStringLiteral("Tandrel Service"));
        QCOMPARE(seen.at(1).title, QStringLiteral("Service Address Refused"));
        // An untrusted certificate is reported as a service not reached, unlike the http address,
        // which is refused as an address.
        QCOMPARE(seen.at(3).title, QStringLiteral("Service Not Reached"));
        QVERIFY2(seen.at(5).text.contains(dead_url), qPrintable(seen.at(5).text));
        for (const ModalAnswerer::Seen& s : seen)
            QVERIFY(s.answered);

        // Polled, since the file may be written only after the last dialog has been answered.
        QTRY_VERIFY(QFileInfo::exists(user));
        const ConfiguredService c = configured_service(user, QStringLiteral("/nonexistent"));
        QCOMPARE(c.endpoint.base_url, other_->base_url());
        QCOMPARE(QString::fromStdString(c.endpoint.ca_bundle), other_pki_.ca_cert());
        QCOMPARE(w.endpoint.base_url, other_->base_url());
        QVERIFY(page->service->text().contains(QStringLiteral("127.0.0.1:%1").arg(other_->port())));
        // The window's calls now go to the second service.
        fx.stub->clear_requests();
        // Both counters start from zero here, so requests made while the dialog tried the
        // addresses do not count in the 1 and 0 expected below.
        other_->clear_requests();
        QCOMPARE(w.api->get_important_news(), QStringLiteral("other"));
        QCOMPARE(other_->request_count(), std::size_t(1));
        QCOMPARE(fx.stub->request_count(), std::size_t(0));
    }

    // Cancelling leaves the file and the window as they were.
    void cancel_changes_nothing() {
        if (!ready_)
            QSKIP(qPrintable(why_));
        fx.window = fx.make_window();
        // Changes the address before rejecting, so there is an edit that could wrongly be kept.
        // The expectation is set first because on_change_service() is called directly and the
        // dialog opens during that call.
        fx.answers->expect_dialog([](QDialog* d) {
            qobject_cast<ServiceDialog*>(d)->url->setText(QStringLiteral("https://x.example"));
            d->reject();
        });
        fx.window->on_change_service();
        QVERIFY(fx.answers->wait_done());
        QVERIFY(!QFileInfo::exists(user_service_file()));
        QCOMPARE(fx.window->endpoint.base_url, fx.stub->base_url());
    }
};

QTEST_MAIN(TestServiceChoice)
#include "test_service_choice.moc"
