// Parts of tandrel-server driven directly: codes that expire with the clock, the limits seen
// from several client addresses, the queue of password hashes, the database's upgrade, the log
// and the command line.

#include "accounts/account_service.h"
#include "accounts/hash_queue.h"
#include "accounts/rate_limiter.h"
#include "common/api_error.h"
#include "common/client_network.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/periodic.h"
#include "accounts/mailer.h"
#include "app/operations.h"
#include "broker/broker_accounts.h"
#include "broker/broker_front.h"
#include "common/pki.h"
#include "common/secrets.h"
#include "relay/relay_service.h"
#include "accounts/account_records.h"
#include "broker/broker_outbox.h"
#include "db/schema.h"
#include "db/sqlite_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>

using namespace tandrel::server;

namespace {

// The status of the ApiError that `call` throws, or 200 when it returns.
template <typename F> int status_of(F&& call) {
    // An exception that is not an ApiError passes through, so the test fails with it rather than
    // comparing a made-up status.
    try {
        call();
        return 200;
    } catch (const ApiError& e) {
        return e.status();
    }
}

// The tables of a data file made by the first release.
const char* const FIRST_RELEASE_SCHEMA = R"sql(
CREATE TABLE accounts(
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    first_name TEXT NOT NULL,
    last_name TEXT NOT NULL,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    mqtt_password BLOB NOT NULL,
    created_at INTEGER NOT NULL);
CREATE TABLE devices(
    device_id TEXT PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    operating_system TEXT NOT NULL,
    alias TEXT,
    created_at INTEGER NOT NULL);
CREATE INDEX devices_by_account ON devices(account_id, created_at);
CREATE TABLE codes(
    kind INTEGER NOT NULL,
    email TEXT NOT NULL,
    code_digest BLOB NOT NULL,
    expires_at INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    first_name TEXT NOT NULL DEFAULT '',
    last_name TEXT NOT NULL DEFAULT '',
    password_hash TEXT NOT NULL DEFAULT '',
    PRIMARY KEY(kind, email));
)sql";

// Makes the digits for SQLite's x'...' blob literals, so that sealed passwords and code digests,
// which are raw bytes, can stand in the text of a statement.
std::string hex(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toHex().toStdString();
}

// The request name that a sign-up request's answer shows.
QString request_of(const nlohmann::json& answer) {
    // An answer without a message, or with one that names no request, gives an empty string. A
    // test that compares this name with a mail's must first check that it is not empty, or two
    // missing names would count as equal.
    return QRegularExpression("request ([0-9A-F]{4})")
        .match(QString::fromStdString(answer.value("message", std::string())))
        .captured(1);
}

// Everything written to standard output while `body` runs.
template <typename F> QByteArray stdout_of(F&& body) {
    // The descriptor itself is pointed at a temporary file, so text is caught however it is
    // written, through stdio or straight to descriptor 1. `saved` keeps the real output to put
    // back afterwards.
    QTemporaryFile file;
    if (!file.open())
        return "cannot capture";
    // Text still in the stdio buffer belongs to whoever wrote it before; without this flush it
    // would end up in the captured file.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(file.handle(), STDOUT_FILENO);
    body();
    // What `body` left in the buffer must reach the file before descriptor 1 is pointed back, or
    // it would appear on the real output and be missing from the result.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // The duplicated descriptor shares its offset with the file, so after the writes it stands at
    // the end; reading starts from the beginning only after this.
    file.seek(0);
    return file.readAll();
}

// A broker that answers as the test scripts it and notes what it was told.
class ScriptedBroker : public BrokerAccounts {
public:
    // The answer to every call below: true confirms the change, false refuses it, as a broker that
    // cannot be reached would.
    bool up = false;
    // One line for each call, in order. A call is noted before it is answered, so refused ones are
    // here too, and a test clears the list before the step it wants to look at.
    std::vector<std::string> told;
    std::function<void()> meanwhile; // runs once while an account is being restored

    bool ensure_account(const std::string& username, const std::string&) override {
        told.push_back("login " + username);
        return up;
    }
    bool change_password(const std::string& username, const std::string& password) override {
        told.push_back("password " + username + " " + password);
        return up;
    }
    bool disconnect_device(const std::string& device_id) override {
        told.push_back("disconnect " + device_id);
        return up;
    }
    bool restore_account(const std::string& username, const std::string& password,
                         const std::vector<std::string>&, bool new_password) override {
        // The password is noted in plain text, which lets a test see which sealed password was
        // read from the database for this call. `new_password` shows in the first words.
        told.push_back((new_password ? "restore with password " : "restore ") + username + " " +
                       password);
        // The member is emptied before the function runs, so a further restore, even one the
        // function itself brings about, does not run it again.
        if (auto run = std::exchange(meanwhile, {}))
            run();
        return up;
    }
    bool remove_account(const std::string& username) override {
        told.push_back("remove " + username);
        return up;
    }
    bool clear_retained(const std::string& topic) override {
        told.push_back("clear " + topic);
        return up;
    }
};

} // namespace

// Each slot builds what it needs in a temporary folder of its own, so the order of the tests does
// not matter. Where time counts, the clock is a variable the test moves, which allows checks on
// the exact second of an expiry without waiting. Refusals are compared by HTTP status through
// status_of, where 200 stands for a call that returned.
class TestServerUnits : public QObject {
    Q_OBJECT

    // Everything an AccountService needs, in a temporary data folder, with a clock the test sets.
    struct Service {
        // The policy is fixed here, before the members that read it are built; a test that needs
        // other limits changes a copy of the defaults and passes it in.
        explicit Service(AccountPolicy p = {}) : policy(p) {}

        // Members are built in the order they are declared, and that order matters: the folder
        // comes before the paths in it, the database before the records and the outbox, and all of
        // them before `accounts`, which refers to them. They are destroyed in reverse, so the
        // folder is removed after the database is closed.
        QTemporaryDir dir;
        // The outbox and the account service both read this through `this`, so one assignment
        // moves the time for both. A Service must therefore stay where it was built.
        std::int64_t now = 1'800'000'000;
        AccountPolicy policy;
        Secrets secrets = Secrets::load_or_create(dir.filePath("secret.key").toStdString());
        Pki pki = Pki::load_or_create(dir.path().toStdString());
        SqliteDatabase db{dir.filePath("tandrel.db").toStdString()};
        AccountRecords store{db};
        BrokerOutbox outbox{db, &secrets, [this] { return now; }};
        OutboxMailer mailer{dir.filePath("outbox").toStdString(), "tandrel@localhost", "localhost"};
        AccountService accounts{db, outbox, secrets, pki, mailer, policy, [this] { return now; }};

        // The code of the one mail sent since the last call, and the sign-up request it names.
        struct Mail {
            std::string code;
            QString request;
        };
        // New mails are those whose file names are not yet in `seen`. Each mail read overwrites
        // the result of the one before, so call this after every request whose code matters; with
        // no new mail both fields are empty.
        Mail next_mail() {
            Mail mail;
            QDir outbox(dir.filePath("outbox"));
            for (const auto& name : outbox.entryList({"*.eml"}, QDir::Files)) {
                if (seen.contains(name))
                    continue;
                seen.insert(name);
                QFile f(outbox.filePath(name));
                f.open(QIODevice::ReadOnly);
                const QString text = QString::fromUtf8(f.readAll());
                mail.code = QRegularExpression("code is (\\d{6})")
                                .match(text)
                                .captured(1)
                                .toStdString();
                // Stays empty for a mail that names no sign-up request.
                mail.request = QRegularExpression("sign-up request ([0-9A-F]{4})")
                                   .match(text)
                                   .captured(1);
            }
            return mail;
        }
        // Names of the mails next_mail has read. newest_code does not add to it, so a mail read
        // that way is still new to next_mail.
        QSet<QString> seen;

        // Counts all mails since the Service was built, those of make_account included; compare
        // two counts to see what one step sent.
        int mail_count() const {
            return int(QDir(dir.filePath("outbox")).entryList({"*.eml"}, QDir::Files).size());
        }

        // Signs up `email` with `password` from 127.0.0.1: the credential bundle, or an empty
        // object when a step is refused.
        nlohmann::json make_account(const std::string& email, const std::string& password) {
            // The mail is taken with next_mail, so the next call of that in the test finds the
            // mails that came after the account was made. The request also counts against the mail
            // limits of the address and of 127.0.0.1.
            try {
                accounts.sign_up_request("A", "B", email, password, "127.0.0.1");
                return accounts.sign_up_verify(email, next_mail().code, "127.0.0.1");
            } catch (const ApiError& e) {
                // The caller sees no more than an empty object, so the reason for the refusal goes
                // to the test's log here.
                qWarning("sign-up of %s: %s", email.c_str(), e.what());
                return nlohmann::json::object();
            }
        }

        // Picks by modification time, newest first, and remembers nothing. Two mails written
        // within the same clock tick have no sure order, so a test that sends two in a row must
        // leave a gap between them.
        QString newest_code() const {
            QDir outbox(dir.filePath("outbox"));
            const auto files = outbox.entryInfoList({"*.eml"}, QDir::Files, QDir::Time);
            if (files.isEmpty())
                return {};
            QFile f(files.first().filePath());
            f.open(QIODevice::ReadOnly);
            return QRegularExpression("code is (\\d{6})").match(f.readAll()).captured(1);
        }
    };

private Q_SLOTS:
    // Qt Test calls this once before the first test, so the crypto library is ready before any key
    // is made or password hashed.
    void initTestCase() { init_crypto(); }

    void codes_expire_after_15_minutes() {
        Service s;
        s.accounts.sign_up_request("A", "B", "a@example.com", "password 1", "127.0.0.1");
        const std::string first = s.newest_code().toStdString();
        // The code is now exactly 900 seconds old, which is already too old: its life is 900
        // seconds with the last one excluded. The 400 tells an expired code from a wrong one,
        // which gets 401.
        s.now += 15 * 60;
        QCOMPARE(status_of([&] { s.accounts.sign_up_verify("a@example.com", first, "127.0.0.1"); }),
                 400);

        // Two requests of one client wait side by side; the newest code works to the end of
        // its own life.
        s.accounts.sign_up_request("A", "B", "a@example.com", "password 1", "127.0.0.1", "client");
        QThread::msleep(5); // distinct modification times of the two mails
        s.accounts.sign_up_request("A", "B", "a@example.com", "password 1", "127.0.0.1", "client");
        const std::string newest = s.newest_code().toStdString();
        // 899 seconds after the request, the last second in which the code is good. Together with
        // the refusal at 900 above, this fixes the boundary from both sides.
        s.now += 15 * 60 - 1;
        QCOMPARE(status_of([&] {
                     s.accounts.sign_up_verify("a@example.com", newest, "127.0.0.1", "client");
                 }),
                 200);

        s.accounts.reset_request("a@example.com", "127.0.0.1");
        const std::string reset = s.newest_code().toStdString();
        s.now += 15 * 60;
        QCOMPARE(status_of([&] {
                     s.accounts.update_password("a@example.com", reset, "password 2", "127.0.0.1");
                 }),
                 400);
        // The expired reset code was refused without touching the account, so the old password
        // still signs in.
        QCOMPARE(status_of([&] { s.accounts.sign_in("a@example.com", "password 1", "127.0.0.1"); }),
                 200);
    }

    void mail_requests_are_limited() {
        Service s;
        // No account has this address, yet the requests are answered with 200 until the limit:
        // five pass, the sixth gets 429.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(status_of([&] { s.accounts.reset_request("z@example.com", "127.0.0.1"); }), 200);
        QCOMPARE(status_of([&] { s.accounts.reset_request("z@example.com", "127.0.0.1"); }), 429);
        // An overlong address is refused before it is counted anywhere.
        const std::string huge = std::string(100000, 'z') + "@example.com";
        QCOMPARE(status_of([&] { s.accounts.reset_request(huge, "127.0.0.2"); }), 400);
        QCOMPARE(status_of([&] { s.accounts.sign_in(huge, "password 1", "127.0.0.2"); }), 400);
    }

    // After the victim asks to sign up, someone else asks for the same address with a password
    // of their own; both mails reach the victim, who may type either code. Only the code of the
    // victim's own request (the one made with the victim's requester secret) makes the account,
    // with the victim's password.
    void each_sign_up_code_sets_only_its_requesters_password() {
        // The last argument of a request and of a verification is the requester's secret; the two
        // parties have different ones and different networks. The checks below depend on their
        // order, since the account's creation ends both requests.
        Service s;
        const std::string email = "vic@example.com";
        const std::string victim = "203.0.113.5";
        const std::string other = "198.51.100.7";
        const auto victims_answer =
            s.accounts.sign_up_request("V", "W", email, "victim password", victim, "victim");
        const auto victims_mail = s.next_mail();
        const auto others_answer =
            s.accounts.sign_up_request("E", "F", email, "other password", other, "other");
        const auto others_mail = s.next_mail();
        // Each window and its mail name the same request, so the victim can tell the codes apart.
        QVERIFY(!request_of(victims_answer).isEmpty());
        // Together with the check that the first name is not empty, this shows that the name in
        // each answer comes from the same request as the mail.
        QCOMPARE(victims_mail.request, request_of(victims_answer));
        QCOMPARE(others_mail.request, request_of(others_answer));

        // The newest code, typed in the victim's window, is not the victim's request's.
        QCOMPARE(status_of([&] { s.accounts.sign_up_verify(email, others_mail.code, victim, "victim"); }),
                 401);
        // Without a secret nobody can tell which request is meant while two wait.
        QCOMPARE(status_of([&] { s.accounts.sign_up_verify(email, victims_mail.code, victim); }), 409);
        // The two refusals above did not use up the victim's request: the same code still passes
        // once it comes with the right secret.
        QCOMPARE(status_of([&] { s.accounts.sign_up_verify(email, victims_mail.code, victim, "victim"); }),
                 200);
        QCOMPARE(status_of([&] { s.accounts.sign_in(email, "victim password", victim); }), 200);
        QCOMPARE(status_of([&] { s.accounts.sign_in(email, "other password", other); }), 401);
        // The other request ended with the account.
        QCOMPARE(status_of([&] { s.accounts.sign_up_verify(email, others_mail.code, other, "other"); }),
                 400);

        // A client that lost its secret (restarted) still verifies the only request waiting.
        s.accounts.sign_up_request("L", "M", "lone@example.com", "lone password", victim, "lost");
        // No secret is given although the request was made with one. With a single request waiting
        // for the address there is nothing to confuse, so this gets 200 where two waiting requests
        // got 409.
        QCOMPARE(status_of([&] { s.accounts.sign_up_verify("lone@example.com", s.next_mail().code, victim); }),
                 200);
    }

    // Guessing codes: each network has a budget of wrong codes a day for each address, which a
    // new code does not renew and a restart does not forget; another network's tries are its
    // own, so the owner's right code still works from there.
    void wrong_codes_are_budgeted_per_address_and_network_per_day() {
        Service s;
        const std::string email = "gus@example.com";
        QVERIFY(!s.make_account(email, "gus password").empty());
        // A fixed guess would be right once in a million codes and break the test, so the guess
        // changes when the real code is 000000.
        const auto wrong_for = [](const std::string& code) {
            return code == "000000" ? std::string("000001") : std::string("000000");
        };
        // Takes the service as an argument so that the same attempt can be made on the first
        // service and on the restarted one.
        const auto update = [&](AccountService& accounts, const std::string& code,
                                const char* from = "127.0.0.1") {
            return status_of([&] { accounts.update_password(email, code, "new password", from); });
        };
        // Four wrong tries at each of three codes (each code alone would allow five).
        std::string code;
        std::size_t wrong = 0;
        // The budget is read from the policy, and both loops stop as soon as it is spent, even in
        // the middle of a code. Each try inside it must get 401: an early 429 would mean that
        // something else ran out first.
        while (wrong < s.policy.wrong_codes_per_email_and_network) {
            s.accounts.reset_request(email, "127.0.0.1");
            // After the loops this holds the newest right code, which the checks below need: the
            // refusals there must come from the spent budget and not from a wrong code.
            code = s.next_mail().code;
            // Four tries stay below the five that one code allows, so no code is used up by its
            // own limit and the address's budget is what gets measured.
            for (int i = 0; i < 4 && wrong < s.policy.wrong_codes_per_email_and_network; ++i, ++wrong)
                QCOMPARE(update(s.accounts, wrong_for(code)), 401);
        }
        QCOMPARE(update(s.accounts, code), 429);

        // A second service on the same database stands for the restarted server. It has no memory
        // of the wrong tries, so the 429 below can only come from what was written to the
        // database.
        AccountService restarted{s.db, s.outbox, s.secrets, s.pki, s.mailer, s.policy, [&] { return s.now; }};
        QCOMPARE(update(restarted, code), 429);
        QCOMPARE(update(restarted, code, "203.0.113.5"), 200);
        s.now += s.policy.wrong_codes_window_s;
        restarted.reset_request(email, "127.0.0.1");
        QCOMPARE(update(restarted, s.next_mail().code), 200);
        QCOMPARE(status_of([&] { restarted.sign_in(email, "new password", "127.0.0.1"); }), 200);
    }

    void blocked_network_may_not_try_codes_data() {
        QTest::addColumn<bool>("sign_up");
        QTest::newRow("sign-up code") << true;
        QTest::newRow("reset code") << false;
    }

    // A network that failed too often is refused codes too, the right one included; another
    // network is not.
    void blocked_network_may_not_try_codes() {
        QFETCH(bool, sign_up);
        AccountPolicy policy;
        // Three failures instead of the default number make the network blocked after a short
        // loop.
        policy.failures_per_network = 3;
        Service s(policy);
        const std::string email = "hal@example.com";
        const std::string blocked = "198.51.100.7";
        // The address has no account yet. A sign-in to an unknown address is answered with the
        // same 401 as a wrong password and counts against the network just as well.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(status_of([&] { s.accounts.sign_in(email, "guess 12345", blocked); }), 401);

        if (sign_up) {
            s.accounts.sign_up_request("H", "I", email, "hals password", "127.0.0.1");
        } else {
            QVERIFY(!s.make_account(email, "hals password").empty());
            s.accounts.reset_request(email, "127.0.0.1");
        }
        // For a reset, make_account has already taken the sign-up mail, so this is the code of the
        // reset.
        const auto code = s.next_mail().code;
        const auto take = [&](const std::string& from) {
            return status_of([&] {
                if (sign_up)
                    s.accounts.sign_up_verify(email, code, from);
                else
                    s.accounts.update_password(email, code, "new password", from);
            });
        };
        // The right code is refused first from the blocked network and then accepted from another
        // one, in this order, since an accepted code is spent. The second check also shows that
        // the refusal did not spend it.
        QCOMPARE(take(blocked), 429);
        QCOMPARE(take("203.0.113.5"), 200);
    }

    void sign_in_failures_count_per_address_and_network_data() {
        // `other` makes five wrong guesses, then `owner` signs in with the right password. The
        // owner is locked out exactly when both addresses belong to one network.
        QTest::addColumn<QString>("other");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<int>("status"); // of the owner's sign-in with the right password
        QTest::newRow("another IPv4 address") << "198.51.100.7" << "203.0.113.5" << 200;
        QTest::newRow("the same IPv4 address") << "198.51.100.7" << "198.51.100.7" << 429;
        // An IPv6 client is counted by its first four groups: 2001:db8:1:2 and 2001:db8:1:3 are
        // two networks, while in the next row 2001:db8:1:2::1 and 2001:db8:1:2:ffff::9 are one,
        // whatever follows the fourth group.
        QTest::newRow("another IPv6 /64") << "2001:db8:1:2::1" << "2001:db8:1:3::1" << 200;
        QTest::newRow("the same IPv6 /64") << "2001:db8:1:2::1" << "2001:db8:1:2:ffff::9" << 429;
        // An IPv4 client may show up in IPv6 form on a socket that takes both. It must count as
        // the same network, or it would have two budgets.
        QTest::newRow("IPv4 mapped in IPv6") << "::ffff:198.51.100.7" << "198.51.100.7" << 429;
    }

    // Wrong passwords for someone's address from elsewhere do not lock its owner out, nor the
    // account's devices.
    void sign_in_failures_count_per_address_and_network() {
        QFETCH(QString, other);
        QFETCH(QString, owner);
        QFETCH(int, status);
        Service s;
        const std::string email = "ida@example.com";
        const auto bundle = s.make_account(email, "idas password");
        QVERIFY(!bundle.empty());
        // Five failures are answered as wrong passwords; the limit shows at the sixth attempt,
        // which is the owner's below.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(status_of([&] {
                         s.accounts.sign_in(email, "wrong guess", other.toStdString());
                     }),
                     401);
        QCOMPARE(status_of([&] { s.accounts.sign_in(email, "idas password", owner.toStdString()); }),
                 status);
        // Devices log in with the name and password from the credential bundle, not with the
        // account's own password.
        const DeviceLogin login{email, bundle["username"].get<std::string>(),
                                bundle["password"].get<std::string>()};
        // Expected to pass in every row, also where the owner's sign-in was just refused: the lock
        // on password sign-ins does not reach the devices.
        QCOMPARE(status_of([&] { s.accounts.get_devices(login, owner.toStdString()); }), 200);
    }

    // The device calls' login is a random 192-bit password: the right one always passes, wrong
    // ones count against their network only.
    void device_calls_are_never_locked_by_others() {
        // A limit of five failures, which the wrong device logins below reach without any failed
        // sign-in.
        AccountPolicy policy;
        policy.failures_per_network = 5;
        Service s(policy);
        const std::string email = "jo@example.com";
        const auto bundle = s.make_account(email, "jos password");
        QVERIFY(!bundle.empty());
        const DeviceLogin right{email, bundle["username"].get<std::string>(),
                                bundle["password"].get<std::string>()};
        const DeviceLogin wrong{email, right.username, "a guess"};
        const std::string other = "198.51.100.7";
        // With a limit of five, four wrong logins get 401 and the fifth, which reaches the limit,
        // is itself answered with 429. A sign-in differs here: the failure that reaches its limit
        // still gets 401.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(status_of([&] { s.accounts.get_devices(wrong, other); }), 401);
        QCOMPARE(status_of([&] { s.accounts.get_devices(wrong, other); }), 429);
        // Device calls and sign-ins share the network's count of failures, so the account's right
        // password is refused from here although no sign-in has failed.
        QCOMPARE(status_of([&] { s.accounts.sign_in(email, "jos password", other); }), 429);

        QCOMPARE(status_of([&] { s.accounts.get_devices(right, "203.0.113.5"); }), 200);
        // The right device login passes even from the blocked network. Without this, one
        // misbehaving client behind a shared address would cut off all devices there.
        QCOMPARE(status_of([&] { s.accounts.get_devices(right, other); }), 200);
        QCOMPARE(status_of([&] { s.accounts.sign_in(email, "jos password", "203.0.113.5"); }), 200);
    }

    // Code mails for someone's address from elsewhere do not use up its owner's; all networks
    // together still have a bound.
    void code_mails_count_per_address_and_network() {
        Service s;
        const std::string email = "kim@example.com";
        QVERIFY(!s.make_account(email, "kims password").empty()); // one mail
        const auto reset = [&](const std::string& from) {
            return status_of([&] { s.accounts.reset_request(email, from); });
        };
        for (int i = 0; i < 5; ++i)
            QCOMPARE(reset("198.51.100.7"), 200);
        QCOMPARE(reset("198.51.100.7"), 429);
        // Counted after the refusal, so that the next accepted request must add exactly one file.
        // The status alone would not show that a mail was really sent.
        const int mails = s.mail_count();
        QCOMPARE(reset("203.0.113.5"), 200);
        QCOMPARE(s.mail_count(), mails + 1);

        std::size_t accepted = 7;
        for (int n = 1; n <= 10; ++n)
            for (int i = 0; i < 5; ++i)
                accepted += reset("10.0.0." + std::to_string(n)) == 200;
        // Past the address's bound, each network that asked got one code more (10.0.0.3 to
        // 10.0.0.10); the IPv6 networks of one /48 share theirs.
        QCOMPARE(accepted, s.policy.mails_per_email + 10 - 2);
        // The address is past its bound by now, so each network has a single code left. The first
        // three calls come from one /48, 2001:db8:1, and share that code although the third is
        // from another /64; 2001:db8:2 is a new /48 and gets its own.
        QCOMPARE(reset("2001:db8:1:1::7"), 200);
        QCOMPARE(reset("2001:db8:1:1::7"), 429);
        QCOMPARE(reset("2001:db8:1:2::7"), 429);
        QCOMPARE(reset("2001:db8:2:1::7"), 200);
    }

    void client_networks_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("network");
        QTest::newRow("IPv4") << "192.0.2.1" << "192.0.2.1";
        QTest::newRow("IPv4 mapped") << "::ffff:192.0.2.1" << "192.0.2.1";
        // The first four groups stay and the rest is dropped: 2001:db8:1:2:3:4:5:6 becomes
        // 2001:db8:1:2::/64. The result is compared as text, so one network must have one
        // spelling, hence the lower case in the next row.
        QTest::newRow("IPv6") << "2001:db8:1:2:3:4:5:6" << "2001:db8:1:2::/64";
        QTest::newRow("IPv6 upper case") << "2001:DB8:1:2::" << "2001:db8:1:2::/64";
        // The first 64 bits of ::1 are all zero, which leaves the bare "::".
        QTest::newRow("IPv6 loopback") << "::1" << "::/64";
        // Text that is not an address comes back as it is, so such a client still has a name to be
        // counted under.
        QTest::newRow("no address") << "proxy" << "proxy";
    }

    void client_networks() {
        QFETCH(QString, address);
        QFETCH(QString, network);
        QCOMPARE(QString::fromStdString(client_network(address.toStdString())), network);
    }

    void hash_queue_data() {
        // Refused are the callers that are left over: 4 - 1 - 1 = 2 in the first row, 8 - 2 - 3 =
        // 3 in the second and 5 - 2 - 0 = 3 in the last.
        QTest::addColumn<int>("running");
        QTest::addColumn<int>("waiting");
        QTest::addColumn<int>("callers");
        QTest::newRow("one at a time") << 1 << 1 << 4;
        QTest::newRow("two and three waiting") << 2 << 3 << 8;
        QTest::newRow("no waiting") << 2 << 0 << 5;
    }

    // Callers of one network that all hold their turn: `running` work at once, `waiting` wait, the rest are
    // refused at once with 503; the waiting ones run when turns come free.
    void hash_queue() {
        QFETCH(int, running);
        QFETCH(int, waiting);
        QFETCH(int, callers);
        HashQueue queue{std::size_t(running), std::size_t(waiting)};
        // One gate for all jobs: each that gets its turn stays in `released.wait()` until the test
        // opens it. The queue thus stays full for as long as the test looks at it, without
        // guessing at times.
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        // Jobs inside the queue at this moment. It falls again when a job ends, which is why
        // `most` keeps the peak.
        std::atomic<int> now{0};
        std::atomic<int> most{0};
        std::atomic<int> ran{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < callers; ++i)
            threads.emplace_back([&] {
                // The refusal is thrown in the calling thread and must be caught there, since an
                // exception that leaves a std::thread ends the process.
                try {
                    // All callers name the same network, so what is measured is the queue's two
                    // limits and not how it shares turns between networks.
                    queue.run("10.0.0.1", [&] {
                        const int at_once = ++now;
                        // Raises `most` to `at_once` without a lock. A failed exchange loads the
                        // current value into `seen_most`, so the loop ends either when this thread
                        // has stored its number or when another has stored one at least as high.
                        int seen_most = most.load();
                        while (seen_most < at_once &&
                               !most.compare_exchange_weak(seen_most, at_once)) {
                        }
                        released.wait();
                        --now;
                        ++ran;
                    });
                } catch (const ApiError& e) {
                    // Any other status is not counted, which leaves `refused` short and lets the
                    // wait below run out.
                    if (e.status() == 503)
                        ++refused;
                }
            });
        // Both waits come before the gate opens. They show that the surplus callers are refused
        // while the others still hold their turns, and that `running` jobs really are inside
        // together.
        QTRY_COMPARE_WITH_TIMEOUT(refused.load(), callers - running - waiting, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(now.load(), running, 20000);
        // Opens the gate for good: the jobs that were waiting get their turns now and pass it
        // without stopping.
        release.set_value();
        for (auto& t : threads)
            t.join();
        QCOMPARE(ran.load(), running + waiting);
        // Equality checks both directions: no more than `running` jobs at once, even while turns
        // were handed on, and no fewer.
        QCOMPARE(most.load(), running);
    }

    // A data file of the first release, with an account and waiting codes, keeps working.
    void first_release_database_is_upgraded() {
        QTemporaryDir dir;
        const std::string file = dir.filePath("tandrel.db").toStdString();
        // The rows written by hand below hold bytes sealed and digested with this key, so the
        // services opened later must use the same object.
        Secrets secrets = Secrets::load_or_create(dir.filePath("secret.key").toStdString());
        {
            // Written with plain SQLite, since SqliteDatabase would upgrade the file as it opens
            // it. The block closes this connection before the first real open.
            sqlite3* db = nullptr;
            QCOMPARE(sqlite3_open(file.c_str(), &db), SQLITE_OK);
            // Two codes wait: kind 1 is a reset, with two attempts already made, and kind 0 a
            // sign-up that carries names and a password hash. Both expire at 1900000000, well
            // after the 1800000000 that the services below take for the current time.
            const std::string sql = std::string(FIRST_RELEASE_SCHEMA) +
                                    "INSERT INTO accounts VALUES(1, 'old@example.com', 'O', 'L', "
                                    "'u0123456789abcdef0123', '" +
                                    hash_password("old password") + "', x'" +
                                    hex(secrets.seal("mqtt password of old")) + "', 1);" +
                                    "INSERT INTO codes VALUES(1, 'old@example.com', x'" +
                                    hex(secrets.code_digest("111111")) +
                                    "', 1900000000, 2, '', '', '');" +
                                    "INSERT INTO codes VALUES(0, 'new@example.com', x'" +
                                    hex(secrets.code_digest("222222")) +
                                    "', 1900000000, 0, 'N', 'W', '" +
                                    hash_password("waiting password") + "');";
            char* error = nullptr;
            // Runs all statements in one call; on a failure SQLite puts its message in `error`,
            // which the check prints.
            const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
            QVERIFY2(rc == SQLITE_OK, error);
            sqlite3_close(db);
        }
        Pki pki = Pki::load_or_create(dir.path().toStdString());
        OutboxMailer mailer{dir.filePath("outbox").toStdString(), "tandrel@localhost", "localhost"};
        for (int open = 0; open < 2; ++open) { // upgraded, then opened as it is
            SqliteDatabase db(file);
            AccountRecords store(db);
            BrokerOutbox outbox(db, &secrets);
            AccountService accounts{db, outbox, secrets, pki, mailer, AccountPolicy{},
                                    [] { return std::int64_t(1'800'000'000); }};
            // The first pass finds the one account written by hand. It then completes the waiting
            // sign-up, so the second pass finds two.
            QCOMPARE(accounts.broker_logins().size(), std::size_t(open == 0 ? 1 : 2));
            if (open == 0) {
                // The sealed password went through the upgrade byte for byte, or it could not be
                // opened again.
                QCOMPARE(accounts.broker_logins()[0].second, std::string("mqtt password of old"));
                // The attempts already made are kept; an upgrade that lost them would give a code
                // more guesses than it is allowed.
                QCOMPARE(store.codes(CodeKind::Reset, "old@example.com").at(0).attempts, 2);
                // Both codes are used in the first pass only, because a code works once. That they
                // pass shows that digests made for the old tables are still recognised.
                QCOMPARE(status_of([&] {
                             accounts.update_password("old@example.com", "111111", "new password",
                                                      "127.0.0.1");
                         }),
                         200);
                QCOMPARE(status_of([&] {
                             accounts.sign_up_verify("new@example.com", "222222", "127.0.0.1");
                         }),
                         200);
            }
            // Checked in both passes: right after the changes, and again from the reopened file,
            // which shows that a second open keeps what the first one stored.
            QCOMPARE(status_of([&] {
                         accounts.sign_in("old@example.com", "new password", "127.0.0.1");
                     }),
                     200);
            QCOMPARE(status_of([&] {
                         accounts.sign_in("new@example.com", "waiting password", "127.0.0.1");
                     }),
                     200);
        }
    }

    // A database runs each migration once and never again, so a shipped one must keep its text:
    // the tables both engines share are written once and go into several migrations, where an
    // edit would change what new databases get but not what existing ones have.
    void shipped_migrations_keep_their_text() {
        struct Shipped {
            const char* engine;
            int version; // 0: the SQLite file's first tables
            const char* sha256;
        };
        // The loop walks these rows and nothing else, so a migration is guarded from the moment it
        // has a row here. Once it has shipped, its digest stays as it is; a later change to the
        // tables is a new migration with a new row.
        const Shipped shipped[] = {
            {"sqlite", 0, "a0a8e248140678e7793270c57000c795d4b94a64bdb2a6ba98394f312641fa8e"},
            {"sqlite", 1, "449db3d606ac6d5bff0897fd3e0068f86c454cf66b167c368108a4451709493d"},
            {"sqlite", 2, "2641a71c843caf8b317bbd05467c1ad8635d344a5e4d359d39482eed3c03feaf"},
            {"sqlite", 3, "fb762e555a6ba1cf106120fc9a157f652e9bcf20338f1812addc0b47b4f06e7e"},
            {"sqlite", 4, "117c94cb97bd9146abd7f51d6af7a893ffa91838fd437604227053e723a85401"},
            {"sqlite", 5, "5f954fa48a938eacb7396b65139f52d8a774b938fdaa3de4f9e92533cc797c0c"},
            {"postgres", 1, "2b501d400d0bc4762f7ed849ca2eb52647a869e1f4881602955617564a1eb478"},
            {"postgres", 2, "8406e5719cb0788248a6f18c9ac047f74658bc9d8b9c1fe078ba12dfea060379"},
            {"postgres", 3, "e75c7cb87a215db70b41de35cc734fd6a55ef4d288aaf8e0c26b62c052f92e22"},
        };
        for (const Shipped& s : shipped) {
            const Schema& schema =
                std::string_view(s.engine) == "sqlite" ? sqlite_schema() : postgres_schema();
            // Must hold before the indexing below, which would otherwise read past the migrations
            // if one had been removed.
            QVERIFY(s.version <= schema.latest());
            // Migration n is stored at index n - 1, so version 3 is migrations[2]; version 0 has
            // no entry there and stands for `initial`.
            const char* text =
                s.version == 0 ? schema.initial : schema.migrations[std::size_t(s.version - 1)];
            // The digest is taken over the text itself, so a change of white space or of a comment
            // in the SQL counts as a change too. The failure message prints the text, to show
            // which statements were touched.
            QVERIFY2(
                QCryptographicHash::hash(QByteArray(text), QCryptographicHash::Sha256).toHex() ==
                    s.sha256,
                qPrintable(QString("%1 migration %2 changed:\n%3")
                               .arg(s.engine)
                               .arg(s.version)
                               .arg(text)));
        }
    }

    // A change the broker did not confirm stays recorded until a sweep has told it the state of
    // the database; a sweep stops at the broker's first refusal, and a change made while it
    // told keeps the record for the next sweep, which tells the newest state.
    void broker_changes_stay_until_the_broker_confirms() {
        Service s;
        ScriptedBroker broker;
        // Both get the same broker: the account service for what a request changes at once, the
        // outbox for what it tells later.
        s.accounts.set_broker(&broker);
        s.outbox.set_broker(&broker);
        // Inserted directly rather than by a sign-up, so that the broker password is a known word
        // the test can look for in `told`.
        Account a;
        a.email = "b@example.com";
        a.username = "u00000000000000000002";
        a.mqtt_password_sealed = s.secrets.seal("first");
        QVERIFY(s.store.insert_account(a));
        s.store.insert_device(a.id, {"d1", "linux", std::nullopt});
        s.store.insert_device(a.id, {"d2", "linux", std::nullopt});
        const auto kinds = [&] {
            std::vector<BrokerChangeKind> out;
            for (const auto& c : s.outbox.pending())
                out.push_back(c.kind);
            return out;
        };
        // The note ScriptedBroker makes for a restore, up to the password; each check appends the
        // password it expects.
        const std::string restore = "restore with password " + a.username + " ";

        // The request succeeds although the broker refuses everything: removing the device is the
        // database's business, and what the broker missed stays behind as a Disconnect record.
        QCOMPARE(status_of([&] {
                     s.accounts.remove_device({a.email, a.username, "first"}, "d1", "127.0.0.1");
                 }),
                 200);
        s.outbox.record(BrokerChangeKind::Password, a.username);
        QCOMPARE(kinds(),
                 (std::vector{BrokerChangeKind::Disconnect, BrokerChangeKind::Password}));
        // Drops what the removal itself tried to tell the broker, so that the list shows the sweep
        // alone.
        broker.told.clear();
        // The sweep begins with the oldest record and is refused, so it does not go on to the
        // password change. Both records remain.
        s.outbox.catch_up();
        QCOMPARE(broker.told, (std::vector<std::string>{"disconnect d1"}));
        QCOMPARE(kinds().size(), std::size_t(2));

        broker.up = true;
        broker.told.clear();
        // Runs inside the broker's restore call, when "first" has already been handed over but not
        // yet confirmed. This is the moment in which a change could get lost if the record were
        // simply deleted on success.
        broker.meanwhile = [&] { s.store.set_mqtt_password(a.id, s.secrets.seal("second")); };
        s.outbox.catch_up();
        QCOMPARE(broker.told, (std::vector<std::string>{"disconnect d1", restore + "first"}));
        // The Disconnect record is gone. The Password record stays although the broker confirmed,
        // because it confirmed "first" while the database now holds "second".
        QCOMPARE(kinds(), (std::vector{BrokerChangeKind::Password}));
        broker.told.clear();
        // The record carries no password of its own; the sweep reads the current one from the
        // database, so this time the broker hears "second" and the record can go.
        s.outbox.catch_up();
        QCOMPARE(broker.told, (std::vector<std::string>{restore + "second"}));
        QVERIFY(s.outbox.pending().empty());

        // Confirmed at once: nothing is left for the sweep.
        QCOMPARE(status_of([&] {
                     s.accounts.remove_device({a.email, a.username, "second"}, "d2", "127.0.0.1");
                 }),
                 200);
        QVERIFY(s.outbox.pending().empty());
    }

    // Nothing but the outbox's own timer tells the broker what it missed: no request and no
    // other sweep comes.
    void broker_outbox_catches_up_on_its_own_timer() {
        Service s;
        ScriptedBroker broker;
        broker.up = true;
        Account a;
        a.email = "t@example.com";
        a.username = "u00000000000000000003";
        a.mqtt_password_sealed = s.secrets.seal("timed");
        QVERIFY(s.store.insert_account(a));
        // Recorded before the outbox has a broker, so nobody can be told at this point and the
        // change has to wait for the timer.
        s.outbox.record(BrokerChangeKind::Password, a.username);
        s.outbox.set_broker(&broker);
        s.outbox.start(std::chrono::seconds(1));
        // The period is one second; the long limit leaves room for a slow machine and is not a
        // delay, since the wait ends as soon as the record is gone.
        QTRY_VERIFY_WITH_TIMEOUT(s.outbox.pending().empty(), 15000);
        // The timer is stopped before the comparison because `told` has no lock of its own.
        s.outbox.stop();
        // Exactly one note is expected: further runs of the timer find nothing pending and must
        // not tell the broker again.
        QCOMPARE(broker.told,
                 (std::vector<std::string>{"restore with password " + a.username + " timed"}));
    }

    void relay_refuses_uploads_that_would_fill_the_disk() {
        QTemporaryDir dir;
        SqliteDatabase store(dir.filePath("tandrel.db").toStdString());
        const std::string relay_dir = dir.filePath("relay").toStdString();
        const std::string id = "0b6a4c9e-2f1d-4e8a-9c3b-5d7e1f2a3b4c";
        std::string token;
        {
            // The last setting is the room that must stay free on the disk. 2^62 bytes is more
            // than a disk has, so the relay counts as full without the test filling anything.
            RelayService full(store, {relay_dir, 3600, 1000, {}, std::uint64_t(1) << 62});
            token = full.issue(1, id, "d1", "d2");
            // Refused when the upload begins, both without an announced length and with one of 10
            // bytes; the token is still good afterwards.
            QCOMPARE(status_of([&] { full.begin_upload(id, token, std::nullopt); }), 507);
            QCOMPARE(status_of([&] { full.begin_upload(id, token, 10); }), 507);
        }
        QVERIFY(QDir(dir.filePath("relay")).isEmpty());
        // Nothing was claimed: with room again, the same token uploads.
        RelayService roomy(store, {relay_dir, 3600, 1000, {}, 1});
        auto upload = roomy.begin_upload(id, token, std::nullopt);
        roomy.write(upload, "abc", 3);
        roomy.finish_upload(upload);
        QCOMPARE(roomy.open_download(id, token).size, std::uint64_t(3));
    }

    // The relay takes disk room ahead of an upload's writes; a stored file and the kept part of
    // a cut one give back what is past their bytes, and the kept part's size is what arrived.
    void relay_files_keep_no_room_past_their_bytes() {
        QTemporaryDir dir;
        SqliteDatabase store(dir.filePath("tandrel.db").toStdString());
        const std::string relay_dir = dir.filePath("relay").toStdString();
        // Files of up to 64 MiB are allowed, because the upload has to be large enough for room
        // taken ahead to be visible.
        RelayService relay(store, {relay_dir, 3600, 64 << 20, {}, 1});
        const std::string piece(256 * 1024, 'p');
        // st_blocks counts the room really taken, in units of 512 bytes whatever the block size of
        // the file system, so it also shows room beyond the end of the data. A file that is not
        // there gives -1 and fails the lower bound of each check.
        const auto room_of = [&](const std::string& name) {
            struct stat st {};
            return ::stat((relay_dir + "/" + name).c_str(), &st) == 0 ? qint64(st.st_blocks) * 512 : -1;
        };
        constexpr qint64 slack = 64 * 1024; // a file system's block rounding

        const std::string whole = "11111111-2222-4333-8444-555555555555";
        const std::string whole_token = relay.issue(1, whole, "d1", "d2");
        auto upload = relay.begin_upload(whole, whole_token, std::nullopt);
        for (int i = 0; i < 5; ++i)
            relay.write(upload, piece.data(), piece.size());
        relay.write(upload, "tail", 4);
        relay.finish_upload(upload);
        // Five pieces of 262144 bytes and the tail make 1310724. The odd tail keeps the size off
        // any block boundary.
        const qint64 size = 5 * qint64(piece.size()) + 4;
        QCOMPARE(relay.open_download(whole, whole_token).size, std::uint64_t(size));
        // With the slack, the file may take from 1310724 up to 1376259 bytes; room taken ahead and
        // not given back would go beyond that.
        QVERIFY2(room_of(whole) >= size && room_of(whole) < size + slack, qPrintable(QString::number(room_of(whole))));

        const std::string cut = "11111111-2222-4333-8444-666666666666";
        const std::string cut_token = relay.issue(1, cut, "d1", "d2");
        auto partial = relay.begin_upload(cut, cut_token, std::nullopt);
        relay.write(partial, piece.data(), piece.size());
        // The second argument asks to keep what has arrived: the bytes stay in the .part file, and
        // held_bytes reports them as the point to resume from.
        relay.abort_upload(partial, true);
        QCOMPARE(relay.held_bytes(cut, cut_token).bytes, std::uint64_t(piece.size()));
        const qint64 kept = room_of(cut + ".part");
        QVERIFY2(kept >= qint64(piece.size()) && kept < qint64(piece.size()) + slack, qPrintable(QString::number(kept)));
    }

    void relay_tokens_expire_by_the_clock() {
        QTemporaryDir dir;
        SqliteDatabase store(dir.filePath("tandrel.db").toStdString());
        std::int64_t now = 1'800'000'000;
        RelayService relay(store, {dir.filePath("relay").toStdString(), 3600, 1000, [&] { return now; }, 1});
        const std::string waiting = "11111111-2222-4333-8444-555555555555";
        const std::string stored = "11111111-2222-4333-8444-666666666666";
        // Both tokens are issued at the same moment and live 3600 seconds. One is never used, the
        // other gets its file after 3000 seconds, so their ends lie apart.
        const std::string t1 = relay.issue(1, waiting, "d1", "d2");
        const std::string t2 = relay.issue(1, stored, "d1", "d2");
        now += 3000;
        // Finished without a single write: an empty file is a valid upload and is later served
        // with size 0.
        auto upload = relay.begin_upload(stored, t2, std::nullopt);
        relay.finish_upload(upload);
        // 3599 seconds after the issue. The token is still good, so asking for its file gives 409,
        // there is nothing to fetch yet, and not the 403 of a dead token.
        now += 599; // the unused token's last second
        QCOMPARE(relay.sweep(), std::size_t(0));
        QCOMPARE(status_of([&] { relay.open_download(waiting, t1); }), 409);
        now += 1;
        // At 3600 seconds the token is refused before any sweep has removed it: the clock decides,
        // and the sweep just tidies up afterwards.
        QCOMPARE(status_of([&] { relay.open_download(waiting, t1); }), 403);
        QCOMPARE(relay.sweep(), std::size_t(1));
        // The stored file counts its hour from the end of its upload.
        now += 2999;
        // 6599 seconds after the issue, but 3599 after the upload ended at 3000, so the file is in
        // its last second. One second later the sweep takes it.
        QCOMPARE(relay.open_download(stored, t2).size, std::uint64_t(0));
        now += 1;
        QCOMPARE(relay.sweep(), std::size_t(1));
        QVERIFY(QDir(dir.filePath("relay")).isEmpty());
        // An expired file ID may be issued again.
        QCOMPARE(relay.issue(1, waiting, "d1", "d2").size(), std::size_t(64));
    }

    void relay_tokens_are_capped_per_account() {
        QTemporaryDir dir;
        SqliteDatabase store(dir.filePath("tandrel.db").toStdString());
        AccountRecords records(store);
        Account account;
        account.email = "cap@example.com";
        account.username = "u00000000000000000001";
        QVERIFY(records.insert_account(account));
        records.insert_device(account.id, {"d1", "linux", std::nullopt});
        records.insert_device(account.id, {"d2", "linux", std::nullopt});
        std::int64_t now = 1'800'000'000;
        // The last setting allows three open transfers for each account.
        RelayService relay(store, {dir.filePath("relay").toStdString(), 3600, 1000, [&] { return now; }, 1, 3});
        // Appends a single digit, so the ID is well formed for 0 to 9 only.
        const auto id = [](int i) { return "00000000-0000-4000-8000-00000000000" + std::to_string(i); };
        for (int i = 0; i < 3; ++i)
            relay.issue(account.id, id(i), "d1", "d2");
        QCOMPARE(status_of([&] { relay.issue(account.id, id(3), "d1", "d2"); }), 429);
        // A delivered or expired transfer frees its place.
        relay.delivered(id(0));
        relay.issue(account.id, id(3), "d1", "d2");
        // The place freed by the delivery is taken again, so the account is back at its three.
        QCOMPARE(status_of([&] { relay.issue(account.id, id(4), "d1", "d2"); }), 429);
        // All three open transfers expire here. The next issue succeeds without a sweep in
        // between, so expired transfers must not be counted even while they are still recorded.
        now += 3600;
        relay.issue(account.id, id(4), "d1", "d2");
    }

    // Three uploads of one account begun at once, of 950 bytes each in pieces of 100 with no
    // length announced, under a quota of 2000: as their pieces interleave, the files stored
    // and delivered meanwhile count as they are, and a refused upload, whose abort comes only
    // after the others' pieces here, is out of the count at once.
    void relay_quota_with_three_uploads_at_once_data() {
        QTest::addColumn<QString>("steps"); // 0-2: a piece of that upload; a-c: its delivery
        QTest::addColumn<QString>("outcomes"); // s: stored, r: refused
        // After six rounds 1800 bytes are counted. In the seventh, uploads 0 and 1 bring the sum
        // to exactly 2000, which is allowed, and upload 2 would make it 2100 and is refused. Its
        // 600 bytes leave the count at once, so the others go on from 1400 to 1900; if they
        // stayed, upload 0 would fail at its next piece.
        QTest::newRow("in step") << QString("012").repeated(10) << "ssr";
        // Upload 0 is stored with 950 bytes. The other two then reach 500 each, 1950 in all, and
        // the sixth piece of upload 1 would make 2050, so it is refused. Without it, upload 2 ends
        // at 950 + 950 = 1900.
        QTest::newRow("the first stored early")
            << QString("0").repeated(10) + QString("12").repeated(10) << "srs";
        // Two stored files and the first piece of upload 2 make exactly 2000. The delivery of file
        // 0 takes 950 off again, so the other nine pieces fit and the sum ends at 1900.
        QTest::newRow("the first delivered meanwhile")
            << QString("0").repeated(10) + QString("1").repeated(10) + "2a" +
                   QString("2").repeated(9)
            << "sss";
    }
    void relay_quota_with_three_uploads_at_once() {
        QFETCH(QString, steps);
        QFETCH(QString, outcomes);
        QTemporaryDir dir;
        SqliteDatabase store(dir.filePath("tandrel.db").toStdString());
        AccountRecords records(store);
        Account account;
        account.email = "quota@example.com";
        account.username = "u00000000000000000002";
        QVERIFY(records.insert_account(account));
        records.insert_device(account.id, {"d1", "linux", std::nullopt});
        records.insert_device(account.id, {"d2", "linux", std::nullopt});
        // The last two settings are 1000 open transfers, far more than this needs, and the quota
        // of 2000 bytes for the account.
        RelayService relay(store, {dir.filePath("relay").toStdString(), 3600, 1000, {}, 1, 1000, 2000});
        std::vector<std::string> ids, tokens;
        std::vector<RelayService::Upload> uploads;
        for (int i = 0; i < 3; ++i) {
            ids.push_back("00000000-0000-4000-8000-00000000000" + std::to_string(i));
            tokens.push_back(relay.issue(account.id, ids.back(), "d1", "d2"));
            // With no length announced, nothing can be held against the quota in advance; each
            // piece is counted as it arrives.
            uploads.push_back(relay.begin_upload(ids.back(), tokens.back(), std::nullopt));
        }
        const std::string piece(100, 'x');
        // One mark for each upload, '-' while it is under way. In the end the string is compared
        // with the expected outcomes.
        QString seen = "---";
        for (const QChar step : steps) {
            // Letters sort after digits, so this tells a delivery from a piece: 'a' - 'a' is file
            // 0.
            if (step >= 'a') {
                const int i = step.unicode() - 'a';
                QCOMPARE(relay.open_download(ids[i], tokens[i]).size, std::uint64_t(950));
                relay.delivered(ids[i]);
                continue;
            }
            const int i = step.unicode() - '0';
            // The step strings go on naming uploads that have already ended; those steps do
            // nothing.
            if (seen[i] != '-')
                continue;
            RelayService::Upload& up = uploads[i];
            // Nine pieces of 100 and a last one of 50, since 950 is no multiple of the piece size.
            const std::size_t n = std::min<std::size_t>(piece.size(), 950 - up.written);
            if (const int status = status_of([&] { relay.write(up, piece.data(), n); }); status != 200) {
                QCOMPARE(status, 429);
                seen[i] = 'r';
            } else if (up.written == 950) {
                // Stored as soon as its last byte is in, so the uploads that are still running
                // meet it as a stored file.
                relay.finish_upload(up);
                seen[i] = 's';
            }
        }
        QCOMPARE(seen, outcomes);
        // Refused uploads are aborted this late on purpose: during the loop they were still open,
        // and their bytes had to be out of the count all the same.
        for (int i = 0; i < 3; ++i)
            if (seen[i] == 'r')
                relay.abort_upload(uploads[i]);
    }

    // The broker front's configuration is one HAProxy takes, for every kind of address the
    // broker may bind (the tests run it on 127.0.0.1 only).
    void broker_front_configuration_is_valid() {
        const QString haproxy = QString::fromStdString(tandrel::server::find_haproxy());
        if (haproxy.isEmpty())
            QSKIP("haproxy is not installed");
        QTemporaryDir dir;
        for (const char* host : {"127.0.0.1", "0.0.0.0", "::1", "::"}) {
            tandrel::server::FrontSetup setup;
            setup.dir = dir.path().toStdString();
            setup.bind_host = host;
            setup.port = 8883;
            setup.backend = "127.0.0.1:18883";
            QFile file(dir.filePath("haproxy.cfg"));
            // The same file is used for every address, so it is emptied each time, or the end of a
            // longer configuration would remain behind a shorter one.
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(QByteArray::fromStdString(tandrel::server::front_config(setup)));
            // Closing writes out what QFile still buffers, so that haproxy reads the whole
            // configuration.
            file.close();
            QProcess check;
            check.setProcessChannelMode(QProcess::MergedChannels);
            // With -c haproxy checks the file and exits without binding anything, so neither the
            // port nor the backend needs to exist.
            check.start(haproxy, {"-c", "-f", file.fileName()});
            QVERIFY(check.waitForFinished(30000));
            const QByteArray out = check.readAll();
            // haproxy may warn and still exit with 0, so the output is searched as well; error
            // output is merged into it for that reason.
            QVERIFY2(check.exitCode() == 0 && !out.contains("WARNING"), qPrintable(host + (": " + out)));
        }
    }

    // An upload whose end the database would not take (the abort could not be written) is
    // given back to its token at the next sweep, not left "uploading" until it expires.
    void upload_whose_abort_was_not_written_is_given_back_at_the_sweep() {
        QTemporaryDir dir;
        const std::string file = dir.filePath("tandrel.db").toStdString();
        SqliteDatabase store(file);
        std::int64_t now = 1'800'000'000;
        RelayService relay(store, {dir.filePath("relay").toStdString(), 3600, 1000, [&] { return now; }, 1});
        const std::string id = "00000000-0000-4000-8000-000000000001";
        const std::string token = relay.issue(1, id, "d1", "d2");
        auto upload = relay.begin_upload(id, token, std::nullopt);
        relay.write(upload, "part", 4);

        // A second connection to the relay's own database file, through which the test can make a
        // single kind of update fail.
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        const auto exec = [db](const char* sql) {
            return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
        };
        // A statement that fails as a full disk would (a constraint is no failure to the store).
        QVERIFY(exec("CREATE TABLE scratch(x); CREATE TRIGGER refuse_abort BEFORE UPDATE OF state "
                     "ON relay_transfers WHEN OLD.state = 1 AND NEW.state = 0 BEGIN "
                     "INSERT INTO scratch VALUES(1); END; DROP TABLE scratch"));
        // The trigger fires when the transfer goes from state 1 back to 0, and it inserts into a
        // table that has been dropped again. The update therefore fails, and abort_upload passes
        // the error on while the row still says 1.
        QVERIFY_THROWS_EXCEPTION(std::exception, relay.abort_upload(upload));
        // Must go before the sweep, which has to be able to give the transfer back.
        QVERIFY(exec("DROP TRIGGER refuse_abort"));
        sqlite3_close(db);
        // The database still holds the transfer as being uploaded, so its token cannot start again
        // yet, although nobody is writing any more.
        QCOMPARE(status_of([&] { relay.begin_upload(id, token, std::nullopt); }), 409);

        relay.sweep();
        auto again = relay.begin_upload(id, token, std::nullopt);
        relay.write(again, "whole", 5);
        relay.finish_upload(again);
        // Five bytes, not nine: the new upload starts from the beginning and does not append to
        // the "part" that came before.
        QCOMPARE(relay.open_download(id, token).size, std::uint64_t(5));
    }

    // A sweep that throws is no end of the sweeps; stop() waits for a run under way.
    void periodic_duty_outlives_its_failures() {
        std::atomic<int> runs{0};
        std::atomic<bool> inside{false};
        {
            // Declared after the counters its thread uses and in a block of its own, so it is gone
            // before they are.
            Periodic sweeps;
            sweeps.start("test sweep", std::chrono::milliseconds(5), [&] {
                inside = true;
                const int n = ++runs;
                // A run takes longer than the interval, so stop() below will most likely arrive in
                // the middle of one, which is the case to be checked.
                QThread::msleep(20);
                // Cleared before the throw, so that a failing run does not leave the flag set.
                inside = false;
                if (n < 3)
                    throw std::runtime_error("a failing run");
            });
            // The first two runs throw, so reaching the fourth shows that the runs go on after a
            // failure.
            QTRY_VERIFY_WITH_TIMEOUT(runs >= 4, 20000);
            sweeps.stop();
            // If stop() returned while a run was under way, the flag would still be set here.
            QVERIFY(!inside);
            const int stopped_at = runs;
            // A stopped Periodic can be started again. The first run comes after one interval and
            // not at the start, so with an hour to wait the count does not move.
            sweeps.start("test sweep", std::chrono::hours(1), [&] { ++runs; });
            QCOMPARE(runs.load(), stopped_at);
        }
    }

    // Buckets count every request at or below their bound, so each holds at least the one
    // before it and the last one all; requests no route took are counted but not timed.
    void metrics_histogram_is_cumulative() {
        ServiceMetrics m;
        using std::chrono::milliseconds;
        // The 5 ms request lies exactly on a bucket's bound and has to count in it; the one of 40
        // seconds is past the largest finite bound, 30, and shows in +Inf alone.
        for (const auto took :
             {milliseconds(3), milliseconds(5), milliseconds(200), milliseconds(40000)})
            m.request_done("/sign_in", 401, took);
        // An empty route stands for a request that no route took and appears under the name
        // "none".
        m.request_done("", 404, milliseconds(1));
        // A value that is not a number means that it is not known yet; its series is left out
        // altogether, heading included, as the last check shows.
        m.add_value("tandrel_not_known_yet", "Nothing to report.", false,
                    [] { return std::nan(""); });
        const QString text = QString::fromStdString(m.render());
        // Finds the line that consists of exactly this series and a value. The name is escaped
        // because it contains braces and dots, and anchored so that a longer name does not match.
        // "absent" makes a missing series readable in the failure.
        const auto value = [&](const QString& series) {
            const QRegularExpression line("^" + QRegularExpression::escape(series) + " (\\S+)$",
                                          QRegularExpression::MultilineOption);
            const auto match = line.match(text);
            return match.hasMatch() ? match.captured(1) : QString("absent");
        };
        const QString bucket =
            "tandrel_http_request_duration_seconds_bucket{route=\"/sign_in\",le=\"%1\"}";
        QCOMPARE(value(bucket.arg("0.005")), QString("2"));
        QCOMPARE(value(bucket.arg("0.25")), QString("3"));
        QCOMPARE(value(bucket.arg("30")), QString("3"));
        QCOMPARE(value(bucket.arg("+Inf")), QString("4"));
        QCOMPARE(value("tandrel_http_request_duration_seconds_count{route=\"/sign_in\"}"),
                 QString("4"));
        QCOMPARE(value("tandrel_http_requests_total{route=\"none\",status=\"404\"}"), QString("1"));
        // The sign-in counter is derived from the route and the status: each of the four 401
        // answers of /sign_in is a refused one.
        QCOMPARE(value("tandrel_sign_ins_total{result=\"refused\"}"), QString("4"));
        QVERIFY(!text.contains("route=\"none\",le="));
        QVERIFY(!text.contains("tandrel_not_known_yet"));
    }

    void log_levels() {
        const QByteArray out = stdout_of([] {
            // At Warn the first two of the four messages pass and the other two are dropped.
            set_log_level(LogLevel::Warn);
            log_error("e1");
            log_warn("w1");
            log_info("i1");
            log_debug("d1");
            set_log_level(LogLevel::Debug);
            // Printed without a level in front, unlike the others.
            log_line("listening on https://127.0.0.1:1");
            log_debug("d2");
            // Drops "d3" and also leaves the level at Info, since it applies to the whole process
            // and would otherwise follow into the next tests.
            set_log_level(LogLevel::Info);
            log_debug("d3");
        });
        // The whole output is compared, so an extra line or prefix fails as well as a missing
        // message.
        QCOMPARE(out, QByteArray("tandrel-server: error: e1\n"
                                 "tandrel-server: warning: w1\n"
                                 "tandrel-server: listening on https://127.0.0.1:1\n"
                                 "tandrel-server: debug: d2\n"));
    }

    void command_line_data() {
        QTest::addColumn<QStringList>("args");
        // Otherwise a part of the expected error text, in most rows the name of the option at
        // fault.
        QTest::addColumn<QString>("problem"); // empty: accepted
        QTest::newRow("defaults") << QStringList{} << "";
        // Mixes the two spellings, the value as the next argument and the value after "=", which
        // must both work.
        QTest::newRow("all") << QStringList{"--data", "/tmp/x", "--listen", "0.0.0.0:443",
                                            "--public-host", "sync.example.org", "--broker-port",
                                            "8884", "--max-file-size=1000", "--mail-from",
                                            "ops@example.org"}
                             << "";
        QTest::newRow("ipv6 listen") << QStringList{"--listen", "[::1]:9000"} << "";
        QTest::newRow("no port") << QStringList{"--listen", "127.0.0.1"} << "--listen";
        QTest::newRow("port zero") << QStringList{"--broker-port", "0"} << "--broker-port";
        QTest::newRow("unknown") << QStringList{"--verbose"} << "unknown option";
        QTest::newRow("missing value") << QStringList{"--data"} << "needs a value";
        QTest::newRow("cert without key") << QStringList{"--tls-cert", "a.pem"} << "--tls-key";
        QTest::newRow("bad host") << QStringList{"--public-host", "a b"} << "--public-host";
        // 8443 is the default port of the service itself, so the clash arises although --listen is
        // not given.
        QTest::newRow("same ports") << QStringList{"--broker-port", "8443"} << "--broker-port";
        QTest::newRow("smtp scheme") << QStringList{"--smtp-url", "http://x"} << "--smtp-url";
        QTest::newRow("log level") << QStringList{"--log-level=debug"} << "";
        QTest::newRow("unknown log level") << QStringList{"--log-level", "loud"} << "--log-level";
        QTest::newRow("TLS groups and I/O threads")
            << QStringList{"--tls-groups", "X25519:P-384", "--io-threads=3"} << "";
        // The value is there but empty, which is a different mistake from the missing value of
        // "--data" above.
        QTest::newRow("empty TLS groups") << QStringList{"--tls-groups="} << "--tls-groups";
        QTest::newRow("no I/O threads") << QStringList{"--io-threads", "0"} << "--io-threads";
        QTest::newRow("I/O threads not a number") << QStringList{"--io-threads", "all"} << "--io-threads";
        QTest::newRow("relay expiry") << QStringList{"--relay-expiry=60"} << "";
        QTest::newRow("relay expiry zero") << QStringList{"--relay-expiry", "0"} << "--relay-expiry";
        QTest::newRow("broker front")
            << QStringList{"--broker-login-deadline", "3", "--broker-pending-per-address=8",
                           "--broker-connection-rate", "2"}
            << "";
        QTest::newRow("broker login deadline zero")
            << QStringList{"--broker-login-deadline", "0"} << "--broker-login-deadline";
        QTest::newRow("broker pending not a number")
            << QStringList{"--broker-pending-per-address", "many"} << "--broker-pending-per-address";
        // Replicas share the CA and keys: nothing that shares state may start without them.
        QTest::newRow("external broker without secrets")
            << QStringList{"--external-broker", "mqtt.example.org:8883"}
            << "--external-broker needs --secrets-dir";
        QTest::newRow("database without secrets")
            << QStringList{"--database", "postgresql://db.example.org/tandrel"}
            << "--database needs --secrets-dir";
        QTest::newRow("database not a PostgreSQL URL")
            << QStringList{"--database", "/var/lib/tandrel.db", "--secrets-dir", "s"}
            << "--database: expected a postgresql:// URL";
        QTest::newRow("shared setup")
            << QStringList{"--external-broker", "mqtt.example.org:8883", "--secrets-dir", "s",
                           "--database", "postgresql://db.example.org/tandrel", "--relay-dir", "r"}
            << "";
        QTest::newRow("external broker without port")
            << QStringList{"--external-broker", "mqtt.example.org", "--secrets-dir", "s"}
            << "--external-broker";
        QTest::newRow("metrics listener")
            << QStringList{"--metrics-listen", "127.0.0.1:9464"} << "";
        QTest::newRow("metrics listener without port")
            << QStringList{"--metrics-listen", "127.0.0.1"} << "--metrics-listen";
        // This is the default address of the service, so here too the clash is with a value that
        // the command line does not mention.
        QTest::newRow("metrics on the service's address")
            << QStringList{"--metrics-listen", "127.0.0.1:8443"} << "--metrics-listen must differ";
        QTest::newRow("broker config without broker")
            << QStringList{"--write-broker-config", "b", "--secrets-dir", "s"}
            << "--write-broker-config needs --external-broker";
    }

    void command_line() {
        QFETCH(QStringList, args);
        QFETCH(QString, problem);
        std::vector<std::string> argv;
        for (const auto& a : args)
            argv.push_back(a.toStdString());
        // A row fails in either direction: if a bad command line is accepted, the first check
        // inside reports it, and if a good one is refused, the check in the handler prints the
        // parser's message.
        try {
            const auto parsed = parse_flags(argv);
            QVERIFY2(problem.isEmpty(), "accepted");
            // The row without arguments also pins the defaults, which other rows rely on, such as
            // those with clashing ports.
            if (args.isEmpty()) {
                QCOMPARE(parsed.settings.listen_host, std::string("127.0.0.1"));
                QCOMPARE(parsed.settings.listen_port, 8443);
                QCOMPARE(parsed.settings.broker_port, 8883);
                QCOMPARE(parsed.settings.public_host, std::string("localhost"));
                QCOMPARE(parsed.settings.max_file_size, std::uint64_t(100) * 1024 * 1024);
                QVERIFY(parsed.settings.log_level == LogLevel::Info);
                QCOMPARE(parsed.settings.relay_expiry_s, std::int64_t(3600));
                QCOMPARE(parsed.settings.broker_login_deadline_s, 10);
                QCOMPARE(parsed.settings.broker_pending_per_address, 64);
                QCOMPARE(parsed.settings.broker_connection_rate, 10);
                QCOMPARE(parsed.settings.tls_groups, std::string("X25519:P-256"));
                QCOMPARE(parsed.settings.io_threads, 0u); // one per core
                // The beginning of the path depends on the user who runs the test, so only its end
                // is compared.
                QVERIFY(parsed.settings.data_dir.string().ends_with(".local/share/tandrel-server"));
            }
        } catch (const UsageError& e) {
            QVERIFY2(!problem.isEmpty() && QString(e.what()).contains(problem), e.what());
        }
    }
};

// Runs the slots without a display. The class with Q_OBJECT is defined in a .cpp file, so the moc
// output has to be included below it.
QTEST_GUILESS_MAIN(TestServerUnits)
#include "test_server_units.moc"
