/*
 * Carries out the operator's commands on the service's records from the command line, next to a
 * server that may or may not be running. run_admin_command() checks the command and its operand,
 * parses the remaining flags and calls one function per command. Commands that change what the
 * broker must know record each change in the same transaction as the records, and only after the
 * commit does tell_broker() try to pass it on, so a broker that is down costs nothing but time.
 * Failures travel as exceptions up to run_admin_command(), which prints them and picks the exit
 * code.
 */
#include "admin/admin_commands.h"

#include "accounts/account_service.h"
#include "broker/dynsec_admin.h"
#include "common/files.h"
#include "common/flags.h"
#include "common/secrets.h"
#include "common/secrets_dir.h"
#include "http/http_api.h"
#include "accounts/account_records.h"
#include "broker/broker_outbox.h"
#include "db/database.h"
#include "relay/relay_records.h"
#include "relay/relay_service.h"
#include "wormhole/wormhole_records.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mosquitto.h>
#include <set>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tandrel::server {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the operator did not get: the message is printed as it is.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Mirrors what the device calls accept.
constexpr std::size_t MAX_DEVICE_ID = 64;
// Counted in bytes, not characters, so text outside ASCII reaches the limit sooner.
constexpr std::size_t MAX_NEWS_BYTES = 4096;
// A running broker answers its admin socket at once; one that does not within this is taken as
// down, and what it must be told waits for the server's catch-up.
constexpr auto BROKER_WAIT = 3s;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
}

std::string utc_time(std::int64_t t) {
    const std::time_t at = static_cast<std::time_t>(t);
    std::tm tm{};
    ::gmtime_r(&at, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
    return text;
}

// Adds an "s" for every count but one: "0 devices", "1 device", "2 devices".
std::string plural(std::size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The data folder must be there and usable: an admin command never makes one, nor an empty
// database in a folder given by mistake.
void check_data_dir(const ServerSettings& s) {
    struct stat st {};
    if (::stat(s.data_dir.c_str(), &st) != 0)
        throw Failure("cannot read the data folder " + s.data_dir.string() + ": " +
                      std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        throw Failure("the data folder " + s.data_dir.string() + " is not a folder");
    // Write access is asked for even when the command only reads, and search access is needed to
    // reach the files inside.
    if (::access(s.data_dir.c_str(), R_OK | W_OK | X_OK) != 0)
        throw Failure("cannot use the data folder " + s.data_dir.string() + ": " +
                      std::strerror(errno));
    // With a database URL the records are not in the folder, so there is no tandrel.db to look
    // for.
    if (!s.database_url.empty())
        return;
    const auto db = s.data_dir / "tandrel.db";
    // Existence is tested apart from access, so a wrong folder and a wrong user get different
    // messages.
    if (::access(db.c_str(), F_OK) != 0)
        throw Failure(s.data_dir.string() + " holds no tandrel-server records (no tandrel.db); "
                                            "give --data the server's data folder");
    if (::access(db.c_str(), R_OK | W_OK) != 0)
        throw Failure("cannot use " + db.string() + ": " + std::strerror(errno));
}

// Checks the folder first, so that opening cannot create a database in the wrong place, and puts
// any error of the opening into one kind of message.
std::unique_ptr<Database> open_records(const ServerSettings& s) {
    check_data_dir(s);
    try {
        return open_database(s.database_url, s.data_dir);
    } catch (const std::exception& e) {
        throw Failure(std::string("cannot open the records: ") + e.what());
    }
}

// The admin connection to the broker of the service, when it runs: over its socket in the data
// folder, or over TLS to the broker that runs on its own with the admin certificate the server
// made at its start.
class BrokerLink {
public:
    // A broker that cannot be reached is not an error here: whatever connect() throws ends up in
    // why_, and the object is still usable. Callers must test admin() before use.
    explicit BrokerLink(const ServerSettings& s) {
        mosquitto_lib_init();
        try {
            connect(s);
        } catch (const std::exception& e) {
            // The exception may come after admin_ was set, and admin() must be null unless the
            // connection stands.
            admin_.reset();
            why_ = e.what();
        }
    }
    ~BrokerLink() {
        // Members are destroyed after this body has run, so the client must be released by hand
        // before the library is shut down.
        admin_.reset();
        mosquitto_lib_cleanup();
    }
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    DynsecAdmin* admin() { return admin_.get(); }
    const std::string& why() const { return why_; }

private:
    // Leaves by one of three ways: connected, with admin_ empty and the reason in why_, or by an
    // exception that the constructor turns into a reason.
    void connect(const ServerSettings& s) {
        // An MQTT broker drops an existing client when another one comes with the same ID; the
        // random end keeps two admin commands from cutting each other off.
        const std::string client_id = "tandrel-admin-command-" + random_hex(6);
        if (s.external_broker()) {
            const SecretsDir shared(s.secrets_dir);
            const auto dir = s.data_dir / "broker-admin";
            // Both halves are needed. They are looked for first so that the operator reads a hint
            // about the server instead of a TLS error.
            if (!fs::exists(dir / "admin.pem") || !fs::exists(dir / "admin.key")) {
                why_ = "no admin certificate in " + dir.string() +
                       " (the server makes it at its start)";
                return;
            }
            admin_ = std::make_unique<DynsecAdmin>(
                TlsEndpoint{s.external_broker_host, s.external_broker_port, shared.ca_cert(),
                            dir / "admin.pem", dir / "admin.key"},
                shared.admin_password(), TOPIC_TEMPLATE);
        } else {
            const auto dir = s.data_dir / "broker";
            const auto socket = dir / "admin.sock";
            // Only tells whether the socket file is there. One left behind by a dead broker passes
            // here and fails at the connect below.
            if (!fs::exists(socket)) {
                why_ = "the broker is not running";
                return;
            }
            std::string password;
            // A configured secrets folder decides alone: the password file next to the socket is
            // then not read.
            if (!s.secrets_dir.empty())
                password = SecretsDir(s.secrets_dir).admin_password();
            else
                password = read_file(dir / "admin.password").value_or("");
            // A missing password file was turned into an empty string above, so missing and empty
            // share this message.
            if (password.empty()) {
                why_ = "no broker admin password in " + dir.string();
                return;
            }
            admin_ = std::make_unique<DynsecAdmin>(socket, password, TOPIC_TEMPLATE, client_id);
        }
        // An unanswered connection is given up, so that callers never get a client that is not
        // connected.
        if (!admin_->connect(BROKER_WAIT)) {
            admin_.reset();
            why_ = "the broker does not answer";
        }
    }

    std::unique_ptr<DynsecAdmin> admin_;
    std::string why_;
};

// A change recorded for the broker in the same transaction as the records, and how to tell it.
struct BrokerTask {
    // The number the outbox gave the recorded change; settling it needs the same number.
    std::int64_t change = 0;
    // Returns true once the broker has confirmed. It runs after the transaction is over, so it
    // must hold copies of what it needs, not references into the transaction's body.
    std::function<bool(DynsecAdmin&)> tell;
};

// Tells the running broker what the records now say and clears what it confirmed; what it
// could not be told stays recorded, and the server tells it at its next sweep or start (the
// broker rebuilds its logins from the records when the server starts it).
void tell_broker(Database& db, const ServerSettings& s, const std::vector<BrokerTask>& tasks) {
    if (tasks.empty())
        return;
    BrokerLink link(s);
    std::size_t told = 0;
    if (auto* admin = link.admin()) {
        for (const auto& task : tasks) {
            // Stops at the first change that fails. With three tasks and the second refused, one
            // is settled, two stay recorded, and the operator reads that the broker has not been
            // told.
            if (!task.tell(*admin))
                break;
            // Settled only after the confirmation. If the command dies between the two steps the
            // change is still recorded and can be told again, rather than lost.
            BrokerOutbox(db).settle(task.change, true);
            ++told;
        }
        admin->disconnect();
    }
    if (told == tasks.size())
        say("the broker has been told");
    else
        say("the broker has not been told (" +
            (link.why().empty() ? std::string("it refused a change") : link.why()) +
            "); the server tells it within seconds while it runs, or when it starts");
}

void list_accounts(Database& db) {
    const auto accounts = AccountRecords(db).summaries();
    if (accounts.empty()) {
        say("no accounts");
        return;
    }
    // The starting widths are the lengths of the headings "E-MAIL" and "USER", so a table of short
    // values still lines up.
    std::size_t email_width = 6;
    std::size_t user_width = 4;
    for (const auto& a : accounts) {
        email_width = std::max(email_width, a.email.size());
        user_width = std::max(user_width, a.username.size());
    }
    const auto row = [&](const std::string& email, const std::string& user,
                         const std::string& devices, const std::string& created,
                         const std::string& seen) {
        char line[1024];
        // The "*" takes each column's width from the arguments. A row too long for the buffer is
        // cut, not written past its end.
        std::snprintf(line, sizeof line, "%-*s  %-*s  %7s  %-16s  %s", int(email_width),
                      email.c_str(), int(user_width), user.c_str(), devices.c_str(),
                      created.c_str(), seen.c_str());
        say(line);
    };
    row("E-MAIL", "USER", "DEVICES", "CREATED (UTC)", "LAST SEEN (UTC)");
    for (const auto& a : accounts)
        row(a.email, a.username, std::to_string(a.devices), utc_time(a.created_at),
            utc_time(a.last_seen));
    say(plural(accounts.size(), "account"));
}

// Works in three steps whose order matters: the records and the recorded broker changes in one
// transaction, then the relay files, then the broker. A failure in a later step leaves the account
// deleted.
void delete_account(Database& db, const ServerSettings& s, const std::string& given) {
    // Brought into the form used for the lookup, so the operator may type the address as a user
    // would.
    const std::string email = AccountService::normalize_email(given);
    if (email.empty())
        throw Failure("delete-account needs the account's e-mail address");
    AccountRecords accounts(db);
    RelayRecords relays(db);
    BrokerOutbox outbox(db);
    const auto account = accounts.account_by_email(email);
    if (!account)
        throw Failure("no account with the e-mail address " + email);
    const std::string topic = user_topic(TOPIC_TEMPLATE, account->username);
    std::vector<std::string> files;
    std::vector<BrokerTask> tasks;
    std::size_t device_count = 0;
    db.transaction([&] {
        // Both lists live outside the body, so they start empty each time it runs; otherwise a
        // repeated run would hold every entry twice.
        files.clear();
        tasks.clear();
        // The devices must be read before the account goes: their IDs are needed to find the
        // transfers and the presence topics.
        const auto devices = accounts.devices(account->id);
        device_count = devices.size();
        std::set<std::string> ids;
        for (const auto& d : devices)
            ids.insert(d.device_id);
        // A transfer goes when either end is a device of this account, so the other side may
        // belong to somebody else.
        for (const auto& t : relays.transfers())
            if (ids.count(t.sender_device_id) || ids.count(t.receiver_device_id)) {
                relays.remove(t.file_id);
                files.push_back(t.file_id);
            }
        // Codes are stored by e-mail address, and a sign-up code can exist without an account, so
        // they are deleted by address.
        accounts.delete_codes(CodeKind::SignUp, email);
        accounts.delete_codes(CodeKind::Reset, email);
        accounts.delete_account(account->id);
        // A wormhole that only the account's devices were in is closed, as when its last member
        // leaves.
        WormholeRecords(db).delete_unjoined();
        // A copy of the name for the lambdas, which run after the transaction.
        const std::string user = account->username;
        tasks.push_back({outbox.record(BrokerChangeKind::Removal, user),
                         [user](DynsecAdmin& b) { return b.remove_account(user); }});
        // What the account's devices left retained on its topics: the shared one and each
        // device's presence.
        std::vector<std::string> retained = {topic};
        for (const auto& id : ids)
            retained.push_back(topic + "/presence/" + id);
        // One task for each topic. An account with two devices gives three retained topics, so
        // four tasks together with the removal of the login.
        for (const auto& t : retained)
            tasks.push_back({outbox.record(BrokerChangeKind::Retained, t),
                             [t](DynsecAdmin& b) { return b.clear_retained(t); }});
    });
    // Files go only after the commit: if the transaction fails, the records still have their
    // files.
    for (const auto& id : files)
        RelayService::remove_files(s.relay_folder(), id);
    say("deleted the account " + email + " (user " + account->username + ") with " +
        plural(device_count, "device") + " and " + plural(files.size(), "relay file"));
    tell_broker(db, s, tasks);
}

void remove_device(Database& db, const ServerSettings& s, const std::string& id) {
    // Accepts 1 to 64 printable ASCII characters without spaces. The message quotes at most 65,
    // enough to show that an ID is too long without printing all of it.
    if (id.empty() || id.size() > MAX_DEVICE_ID ||
        std::any_of(id.begin(), id.end(), [](unsigned char c) { return c < 0x21 || c > 0x7e; }))
        throw Failure("not a device ID: " + id.substr(0, MAX_DEVICE_ID + 1));
    // Stays zero unless a device was really deleted and its disconnect recorded; the check after
    // the transaction relies on that.
    std::int64_t change = 0;
    std::int64_t account_id = 0;
    AccountRecords accounts(db);
    db.transaction([&] {
        // The account is found and the device deleted in one transaction, so both see the same
        // owner.
        const auto owner = accounts.device_account(id);
        if (!owner)
            return;
        account_id = *owner;
        if (accounts.delete_device(account_id, id))
            change = BrokerOutbox(db).record(BrokerChangeKind::Disconnect, id);
    });
    if (change == 0)
        throw Failure("no device with the ID " + id);
    // Looked up only for the message. The account may be gone by now, and then this text stands in
    // for its address.
    std::string owner = "an account deleted meanwhile";
    for (const auto& a : accounts.accounts())
        if (a.id == account_id)
            owner = a.email;
    say("removed the device " + id + " of " + owner);
    tell_broker(db, s, {{change, [id](DynsecAdmin& b) { return b.disconnect_device(id); }}});
}

void set_news(const ServerSettings& s, const std::string& text, bool clear) {
    check_data_dir(s);
    // Text made only of white space is refused, so an empty shell variable does not wipe the news
    // by accident.
    if (!clear && text.find_first_not_of(" \t\r\n") == std::string::npos)
        throw Failure("the news is empty; use set-news --clear to remove it");
    if (text.size() > MAX_NEWS_BYTES)
        throw Failure("the news is " + std::to_string(text.size()) + " bytes; at most " +
                      std::to_string(MAX_NEWS_BYTES) + " are shown");
    try {
        // Clearing writes an empty file and does not delete the old one.
        write_private_file(s.data_dir / "news.txt", clear ? std::string() : text + "\n");
    } catch (const std::exception& e) {
        throw Failure(std::string("cannot write the news: ") + e.what());
    }
    say(clear ? std::string("the news is cleared") : "the news is now: " + text);
}

// A consistent copy while the server writes: VACUUM INTO reads the database in one read
// transaction. It goes to a file of its own first, which takes the backup's name only when that
// name is still free, so nothing is ever overwritten or left half-written under it.
void backup(const ServerSettings& s, const std::string& file) {
    // The copy is made with SQLite, so records kept elsewhere are turned away before anything is
    // touched.
    if (!s.database_url.empty())
        throw Failure("the records are in PostgreSQL: back them up with pg_dump, e.g. "
                      "pg_dump --format=custom --file=FILE with the server's --database URL");
    if (file.empty())
        throw Failure("backup needs the file to write");
    check_data_dir(s);
    const fs::path target = fs::absolute(file);
    std::error_code ec;
    // Looks at the name itself without following a link, so even a link that points nowhere counts
    // as taken.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found)
        throw Failure(target.string() + " exists already; a backup never replaces a file");
    // In the same folder as the target, because a hard link cannot cross file systems. The random
    // part keeps two backups to one name apart.
    const fs::path partial = target.parent_path() /
                             ("." + target.filename().string() + "." + random_hex(6) + ".partial");
    sqlite3* db = nullptr;
    const auto source = (s.data_dir / "tandrel.db").string();
    std::string error;
    // SQLite usually gives a handle even when the opening fails, and that handle carries the
    // message; it is null only when memory ran out.
    if (sqlite3_open_v2(source.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "out of memory";
    } else {
        // Waits up to ten seconds for a lock of the running server before giving up.
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* stmt = nullptr;
        // Each step runs only if the one before it worked. The statement returns no rows, so
        // success is SQLITE_DONE, and the message is read before later calls can change it.
        if (sqlite3_prepare_v2(db, "VACUUM INTO ?", -1, &stmt, nullptr) != SQLITE_OK ||
            sqlite3_bind_text(stmt, 1, partial.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
            sqlite3_step(stmt) != SQLITE_DONE)
            error = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
    }
    // Comes after the finalize, since sqlite3_close() refuses a connection that still has
    // statements. Both calls accept null.
    sqlite3_close(db);
    // The mode is set before the copy gets its final name, so it never appears there with wider
    // access.
    if (error.empty() && ::chmod(partial.c_str(), 0600) != 0)
        error = std::strerror(errno);
    // link() fails when the name is taken, where a rename would replace the file. This closes the
    // gap between the first check and now.
    if (error.empty() && ::link(partial.c_str(), target.c_str()) != 0)
        error = errno == EEXIST ? target.string() + " appeared meanwhile; it is left as it was"
                                : std::strerror(errno);
    // Done after success and failure alike. After a successful link the data has two names, and
    // removing this one leaves the target whole.
    fs::remove(partial, ec);
    if (!error.empty())
        throw Failure("cannot back up " + source + " to " + target.string() + ": " + error);
    say("backed up " + source + " to " + target.string() + " (" +
        std::to_string(fs::file_size(target, ec)) + " bytes)");
}

} // namespace

bool is_admin_command(const std::vector<std::string>& args) {
    return !args.empty() && args.front() == "admin";
}

std::string admin_help_text() {
    return R"(Usage: tandrel-server admin COMMAND [OPERAND] [OPTIONS]

Works on the records of a service, whether it runs or not. OPTIONS are the server's own that
say where the records are: --data DIR, --database URL, --secrets-dir DIR, --external-broker
HOST:PORT and --relay-dir DIR, as the server is started with.

Commands:
  accounts                 list the accounts: e-mail, user, devices, created, last seen
  delete-account EMAIL     delete the account with its devices, codes, relay files and
                           wormhole memberships; the broker drops its login and its
                           retained messages (at once when it runs, else at the next start)
  remove-device ID         remove one device; its broker connection is closed
  set-news TEXT            the news every client shows at its start
  set-news --clear         no news
  backup FILE              a consistent copy of <data>/tandrel.db, also while the server runs;
                           FILE must not exist (with --database: use pg_dump)
)";
}

// Expects "admin" first, then the command, then its operand if it takes one, then flags. Returns 0
// on success, 2 for a wrong call and 1 when the command itself failed. The umask makes new files
// accessible to their owner only.
int run_admin_command(const std::vector<std::string>& args) {
    ::umask(077);
    const std::string command = args.size() > 1 ? args[1] : std::string();
    if (command.empty() || command == "--help" || command == "-h") {
        // Help that was asked for is normal output with code 0; a call without a command gets the
        // same text on stderr and code 2.
        std::fputs(admin_help_text().c_str(), command.empty() ? stderr : stdout);
        return command.empty() ? 2 : 0;
    }
    static const std::set<std::string> with_operand = {"delete-account", "remove-device",
                                                       "set-news", "backup"};
    if (command != "accounts" && !with_operand.count(command)) {
        std::fprintf(stderr, "tandrel-server admin: unknown command %s (see admin --help)\n",
                     command.c_str());
        return 2;
    }
    // Where the flags begin: at index 2 for "accounts", at 3 for commands with an operand.
    std::size_t first_flag = 2;
    std::string operand;
    if (with_operand.count(command)) {
        // An operand that starts with "--" is taken for a flag, so "backup --data DIR" reports a
        // missing file instead of writing one named "--data". The exception is --clear, which
        // stands in the operand's place.
        const bool missing = args.size() < 3 || (args[2].rfind("--", 0) == 0 &&
                                                 !(command == "set-news" && args[2] == "--clear"));
        if (missing) {
            std::fprintf(stderr, "tandrel-server admin: %s needs %s\n", command.c_str(),
                         command == "delete-account"  ? "an e-mail address"
                         : command == "remove-device" ? "a device ID"
                         : command == "set-news"      ? "the text or --clear"
                                                      : "the file to write");
            return 2;
        }
        operand = args[2];
        first_flag = 3;
    }
    try {
        const auto parsed =
            parse_flags(std::vector<std::string>(args.begin() + long(first_flag), args.end()));
        const ServerSettings& s = parsed.settings;
        // This command and the backup do without open_records(): one writes a plain file, the
        // other opens SQLite itself, read-only.
        if (command == "set-news") {
            set_news(s, operand == "--clear" ? std::string() : operand, operand == "--clear");
        } else if (command == "backup") {
            backup(s, operand);
        } else {
            const auto db = open_records(s);
            if (command == "accounts")
                list_accounts(*db);
            else if (command == "delete-account")
                delete_account(*db, s, operand);
            else
                remove_device(*db, s, operand);
        }
        return 0;
    } catch (const UsageError& e) {
        // Errors in the flags count as a wrong call, like the checks above the try block.
        std::fprintf(stderr, "tandrel-server admin: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        // Failure and every other standard exception end here, with the command named in front of
        // the message.
        std::fprintf(stderr, "tandrel-server admin %s: %s\n", command.c_str(), e.what());
        return 1;
    }
}

} // namespace tandrel::server
