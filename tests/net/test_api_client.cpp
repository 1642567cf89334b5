/*
 * Runs APIClient against a scripted HTTPS server and checks both sides of the exchange: the bytes
 * the client sends, and the result or ApiError it makes of what comes back. Two data tables cover
 * the operations. One pairs a ready-made call with the request it must produce; the other names an
 * operation, which op_named() turns into a call and kRoutes into the route to script. Results are
 * flattened to text by show() so that one column can hold them. The server is shared by the whole
 * run and wiped before each test, so a route has to be scripted before the call that needs it. The
 * other tests script redirects, cookies, stalls and missing credentials by hand.
 */
#include <functional>

#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include "core/config_manager.h"
#include "net/api_client.h"
#include "support/stub_https_server.h"
#include "support/test_env.h"
#include "support/test_pki.h"

using namespace tandrel;
using tandrel::test::StubHttpsServer;

namespace {

// An operation of the client and its result written as text, so one table covers them all.
using Op = std::function<QString(APIClient&)>;

} // namespace

// QTest can store an Op in a data column only once it is a known metatype. The macro has to stand
// at global scope, which is why the unnamed namespace is closed above and opened again below.
Q_DECLARE_METATYPE(Op)

namespace {

// The marker keeps an absent value apart from an empty text: the answer {} gives "(nothing)" for
// sign_up_request but "" for get_important_news, which returns a plain string.
QString show(const std::optional<QString>& v) { return v ? *v : QStringLiteral("(nothing)"); }
// Results are compared as written text, so the order of members and the spacing write_json()
// produces count as well as the values.
QString show(const Json& j) { return QString::fromStdString(write_json(j)); }
// Gathers the items into one JSON array so that a list compares like a single value. Starting from
// an array, not from an empty Json, makes a list without items show as [].
QString show(const QList<Json>& list) {
    Json array = Json::array();
    for (const Json& item : list)
        array.push_back(item);
    return show(array);
}

// Distinctive enough to be searched for in an error text, as redirect_away_from_https_is_refused()
// does.
const QString kPassword = QStringLiteral("s3cret-Pa55");

// Turns an operation's name into a call with fixed arguments, for answers(), where only the reply
// varies. The map is built once, on first use. An unknown name makes at() throw std::out_of_range,
// which answers() does not catch, so a misspelt row cannot pass unnoticed.
Op op_named(const QString& name) {
    static const std::map<QString, Op> ops = {
        {"sign_up_request",
         [](APIClient& a) { return show(a.sign_up_request("Ann", "Lee", "ann@example.com", kPassword)); }},
        {"sign_up_verify", [](APIClient& a) { return show(a.sign_up_verify("ann@example.com", "123456")); }},
        {"sign_in", [](APIClient& a) { return show(a.sign_in("ann@example.com", kPassword)); }},
        {"forgot_password",
         [](APIClient& a) {
             // Success here means that the call returned without throwing. The fixed text gives
             // the result column something to compare.
             a.forgot_password("ann@example.com");
             return QStringLiteral("(ok)");
         }},
        {"update_password",
         [](APIClient& a) {
             a.update_password("ann@example.com", "123456", kPassword);
             return QStringLiteral("(ok)");
         }},
        {"register_device",
         [](APIClient& a) { return show(a.register_device("ann@example.com", "ann", kPassword, "linux")); }},
        {"set_device_alias",
         [](APIClient& a) {
             return show(a.set_device_alias("ann@example.com", "ann", kPassword, "dev-1", "Desk"));
         }},
        {"get_devices", [](APIClient& a) { return show(a.get_devices("ann@example.com", "ann", kPassword)); }},
        {"remove_device",
         [](APIClient& a) { return show(a.remove_device("ann@example.com", "ann", kPassword, "dev-1")); }},
        {"create_wormhole", [](APIClient& a) { return show(a.create_wormhole("ann", kPassword, "dev-1", 15)); }},
        {"join_wormhole", [](APIClient& a) { return show(a.join_wormhole("ann", kPassword, "wh-9", "dev-1")); }},
        {"leave_wormhole", [](APIClient& a) { return show(a.leave_wormhole("ann", kPassword, "wh-9", "dev-1")); }},
        {"get_wormhole_members",
         [](APIClient& a) { return show(a.get_wormhole_members("ann", kPassword, "wh-9")); }},
        {"get_important_news", [](APIClient& a) { return a.get_important_news(); }},
    };
    return ops.at(name);
}

// The method and path each operation must use, under the same keys as op_named(); a new operation
// needs an entry in both. The path does not follow from the name: forgot_password goes to
// /reset_request and create_wormhole to /wormhole/create.
const std::map<QString, std::pair<std::string, std::string>> kRoutes = {
    {"sign_up_request", {"POST", "/sign_up_request"}},
    {"sign_up_verify", {"POST", "/sign_up_verify"}},
    {"sign_in", {"POST", "/sign_in"}},
    {"forgot_password", {"POST", "/reset_request"}},
    {"update_password", {"POST", "/update_password"}},
    {"register_device", {"POST", "/register_device"}},
    {"set_device_alias", {"POST", "/set_device_alias"}},
    {"get_devices", {"POST", "/get_devices"}},
    {"remove_device", {"POST", "/remove_device"}},
    {"create_wormhole", {"POST", "/wormhole/create"}},
    {"join_wormhole", {"POST", "/wormhole/join"}},
    {"leave_wormhole", {"POST", "/wormhole/leave"}},
    {"get_wormhole_members", {"POST", "/wormhole/members"}},
    {"get_important_news", {"GET", "/important_news"}},
};

// Shares an int column with the ApiError::Kind values, so it must differ from each of them.
constexpr int kNoFailure = -1;

} // namespace

// One server serves the whole run, because its PKI and start-up are needed just once; what must
// not carry over between tests is cleared in init(). Tests make their own clients, so cookies and
// connections do not carry over either.
class TestApiClient : public QObject {
    Q_OBJECT

    test::TestPki pki_;
    // Created in initTestCase(), after the PKI is known to be good. It is declared after pki_, so
    // it is also destroyed before it.
    std::unique_ptr<StubHttpsServer> stub_;

    // Makes a new client on each call, with no cookies and no open connection yet. The timing
    // tests pass short limits to keep their waits brief; the others take the usual ones.
    APIClient client(TimeLimits limits = API_TIME_LIMITS) const {
        return APIClient(stub_->base_url(), stub_->ca_bundle(), limits);
    }

private Q_SLOTS:
    // When a check fails here, QtTest runs none of the test functions, so the others may use stub_
    // without testing it.
    void initTestCase() {
        QVERIFY(pki_.ok());
        stub_ = std::make_unique<StubHttpsServer>(pki_);
        QVERIFY(stub_->ok());
    }
    // QtTest calls this before each data row, not just before each function. That is what lets
    // answers() expect a request count of exactly 1 in row after row.
    void init() {
        stub_->clear_routes();
        stub_->clear_requests();
    }
    void cleanupTestCase() { stub_.reset(); }

    // Each operation's request line, content type and byte-exact body.
    void request_bodies_data() {
        // The values streamed into a row below must follow the order and types of these columns.
        QTest::addColumn<Op>("op");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("body");

        // Non-ASCII text, a quote, a backslash and an emoji together cover the ways a JSON string
        // can need escaping. The expected bodies are pure ASCII.
        const QString email = QString::fromUtf8("zoë@exämple.com");
        const QString pw = QString::fromUtf8("pä\"ss\\wörd😀");
        // moc misreads raw strings holding a backslash before a quote, so these are spelled out.
        const QString email_json = "\"zo\\u00eb@ex\\u00e4mple.com\"";
        const QString pw_json = "\"p\\u00e4\\\"ss\\\\w\\u00f6rd\\ud83d\\ude00\"";

        // The lambda copies email and pw, because the rows are run after this function has
        // returned and its locals are gone.
        QTest::newRow("sign_up_request")
            << Op([=](APIClient& a) { return show(a.sign_up_request("Ann", "Lee", email, pw)); })
            << "POST" << "/sign_up_request"
            << R"({"first_name": "Ann", "last_name": "Lee", "email": )" + email_json +
                   R"(, "password": )" + pw_json + "}";
        // The token must go out exactly as typed: as text, with its leading zeros and the spaces
        // around it. Trimming it or turning it into a number would change the body.
        QTest::newRow("sign_up_verify")
            << Op([=](APIClient& a) { return show(a.sign_up_verify(email, " 0042 ")); }) << "POST"
            << "/sign_up_verify" << R"({"email": )" + email_json + R"(, "token": " 0042 "})";
        QTest::newRow("sign_in non-ASCII")
            << Op([=](APIClient& a) { return show(a.sign_in(email, pw)); }) << "POST" << "/sign_in"
            << R"({"email": )" + email_json + R"(, "password": )" + pw_json + "}";
        // The two ways of having no value differ on the wire: std::nullopt is sent as null, while
        // a default QString is a value and is sent as "".
        QTest::newRow("sign_in missing values are null")
            << Op([](APIClient& a) { return show(a.sign_in(std::nullopt, QString())); }) << "POST"
            << "/sign_in" << R"({"email": null, "password": ""})";
        // An Op has to return a QString, so operations without a result return an empty one;
        // request_bodies() ignores it.
        QTest::newRow("forgot_password")
            << Op([](APIClient& a) {
                   a.forgot_password("a@b.c");
                   return QString();
               })
            << "POST" << "/reset_request" << R"({"email": "a@b.c"})";
        QTest::newRow("update_password")
            << Op([](APIClient& a) {
                   a.update_password("a@b.c", "tok", "new");
                   return QString();
               })
            << "POST" << "/update_password" << R"({"email": "a@b.c", "token": "tok", "password": "new"})";
        QTest::newRow("register_device")
            << Op([](APIClient& a) { return show(a.register_device("a@b.c", "u1", "mp", "linux")); })
            << "POST" << "/register_device"
            << R"({"email": "a@b.c", "username": "u1", "password": "mp", "operating_system": "linux"})";
        QTest::newRow("set_device_alias")
            << Op([](APIClient& a) {
                   return show(a.set_device_alias("a@b.c", "u1", "mp", "d1", QString::fromUtf8("Küche")));
               })
            << "POST" << "/set_device_alias"
            << R"({"email": "a@b.c", "username": "u1", "password": "mp", "device_id": "d1", "alias": "K\u00fcche"})";
        QTest::newRow("get_devices")
            << Op([](APIClient& a) { return show(a.get_devices("a@b.c", "u1", "mp")); }) << "POST"
            << "/get_devices" << R"({"email": "a@b.c", "username": "u1", "password": "mp"})";
        QTest::newRow("remove_device")
            << Op([](APIClient& a) { return show(a.remove_device("a@b.c", "u1", "mp", "d1")); })
            << "POST" << "/remove_device"
            << R"({"email": "a@b.c", "username": "u1", "password": "mp", "device_id": "d1"})";
        // The body is compared byte for byte, so a ttl sent as "15" in quotes would fail this row.
        QTest::newRow("create_wormhole ttl is a number")
            << Op([](APIClient& a) { return show(a.create_wormhole("u1", "mp", "d1", 15)); }) << "POST"
            << "/wormhole/create" << R"({"username": "u1", "password": "mp", "device_id": "d1", "ttl_minutes": 15})";
        // A missing device ID stays in the body as null; the member is not left out.
        QTest::newRow("create_wormhole without device ID")
            << Op([](APIClient& a) { return show(a.create_wormhole("u1", "mp", std::nullopt, 15)); })
            << "POST" << "/wormhole/create"
            << R"({"username": "u1", "password": "mp", "device_id": null, "ttl_minutes": 15})";
        QTest::newRow("join_wormhole")
            << Op([](APIClient& a) { return show(a.join_wormhole("u1", "mp", "w1", "d1")); }) << "POST"
            << "/wormhole/join" << R"({"username": "u1", "password": "mp", "wormhole_id": "w1", "device_id": "d1"})";
        QTest::newRow("leave_wormhole")
            << Op([](APIClient& a) { return show(a.leave_wormhole("u1", "mp", "w1", "d1")); }) << "POST"
            << "/wormhole/leave" << R"({"username": "u1", "password": "mp", "wormhole_id": "w1", "device_id": "d1"})";
        QTest::newRow("get_wormhole_members")
            << Op([](APIClient& a) { return show(a.get_wormhole_members("u1", "mp", "w1")); }) << "POST"
            << "/wormhole/members" << R"({"username": "u1", "password": "mp", "wormhole_id": "w1"})";
        // The one GET in the table: it has no body, and request_bodies() then expects no
        // Content-Type header.
        QTest::newRow("get_important_news")
            << Op([](APIClient& a) { return a.get_important_news(); }) << "GET" << "/important_news" << "";
    }
    void request_bodies() {
        QFETCH(Op, op);
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QString, body);
        // One answer that suits every row: get_wormhole_members insists on a `members` list, and
        // the other operations accept an object without the members they look for.
        stub_->reply(method.toStdString(), path.toStdString(), 200, R"({"members": []})");
        APIClient api = client();
        op(api);
        // The stub's record of what arrived, so the checks below see the request as the server got
        // it and not as the client meant it.
        const auto req = stub_->last_request();
        QCOMPARE(QString::fromStdString(req.method), method);
        QCOMPARE(QString::fromStdString(req.target), path);
        QCOMPARE(QString::fromStdString(req.body), body);
        if (method == "POST")
            QCOMPARE(req.header("Content-Type"), std::string("application/json"));
        else
            QVERIFY(!req.has_header("Content-Type"));
    }

    // What each operation makes of each kind of answer.
    void answers_data() {
        QTest::addColumn<QString>("op");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("result");  // the result as text, when it succeeds
        QTest::addColumn<int>("failure");     // ApiError::Kind, or kNoFailure
        QTest::addColumn<QString>("described"); // a part of the failure's description

        const int status_fail = int(ApiError::Kind::HttpStatus);
        const int bad = int(ApiError::Kind::BadAnswer);
        // The extra member shows that the bundle is handed on whole. The rows use this same text
        // as answer and as expected result, so dropping, adding or reordering a member fails them.
        const QString bundle = R"({"username": "u1", "password": "p", "ca": "Q0E=", "cert": "Qw==", "key": "Sw==", "extra": 1})";

        // The typed parameters turn the literals into the QString and int values the columns were
        // declared with, and keep the many rows below to one call each.
        auto row = [](const char* name, const char* op, int status, const QString& body,
                      const QString& result, int failure, const QString& described) {
            QTest::newRow(name) << QString(op) << status << body << result << failure << described;
        };
        // Successful answers.
        row("sign_up_request message", "sign_up_request", 200, R"({"message": "Check your mail"})",
            "Check your mail", kNoFailure, "");
        // An answer without a message is still a success; the caller gets no value instead of an
        // error.
        row("sign_up_request no message", "sign_up_request", 200, "{}", "(nothing)", kNoFailure, "");
        row("sign_up_verify whole bundle", "sign_up_verify", 200, bundle, bundle, kNoFailure, "");
        // 201 is accepted just as 200 is.
        row("sign_in whole bundle", "sign_in", 201, bundle, bundle, kNoFailure, "");
        // forgot_password and update_password do not read the body of a successful answer, so an
        // empty one, a 204 and plain text all pass. For the same reason both are left out of the
        // empty body loop further down.
        row("forgot_password empty body", "forgot_password", 200, "", "(ok)", kNoFailure, "");
        row("forgot_password 204", "forgot_password", 204, "", "(ok)", kNoFailure, "");
        row("update_password not JSON", "update_password", 200, "done!", "(ok)", kNoFailure, "");
        row("register_device id", "register_device", 200, R"({"device_id": "dev-7"})", "dev-7", kNoFailure, "");
        // A missing device ID gives no value, while one of the wrong type fails, as the row
        // "register_device number" shows.
        row("register_device no id", "register_device", 200, R"({"ok": true})", "(nothing)", kNoFailure, "");
        row("set_device_alias message", "set_device_alias", 200, R"({"message": "Renamed"})", "Renamed",
            kNoFailure, "");
        row("set_device_alias no message", "set_device_alias", 200, "{}", "(nothing)", kNoFailure, "");
        row("get_devices list", "get_devices", 200,
            R"({"devices": [{"device_id": "d1", "operating_system": "linux"}, {"device_id": "d2", "operating_system": "win32", "alias": "Work"}]})",
            R"([{"device_id": "d1", "operating_system": "linux"}, {"device_id": "d2", "operating_system": "win32", "alias": "Work"}])",
            kNoFailure, "");
        // A missing `devices` means an empty list. A missing `members` in get_wormhole_members is
        // treated differently and fails.
        row("get_devices none", "get_devices", 200, R"({"other": 1})", "[]", kNoFailure, "");
        // Whatever JSON comes back is handed on, even a bare true; it need not be an object.
        row("remove_device any JSON", "remove_device", 200, "true", "true", kNoFailure, "");
        row("create_wormhole without members", "create_wormhole", 200,
            R"({"wormhole_id": "w1", "topic": "wh/w1", "expires_at": "2030-01-01T00:00:00Z"})",
            R"({"wormhole_id": "w1", "topic": "wh/w1", "expires_at": "2030-01-01T00:00:00Z"})", kNoFailure, "");
        row("join_wormhole whole", "join_wormhole", 200, R"({"topic": "t", "members": [{"device_id": "d1"}]})",
            R"({"topic": "t", "members": [{"device_id": "d1"}]})", kNoFailure, "");
        row("leave_wormhole whole", "leave_wormhole", 200, R"({"left": true})", R"({"left": true})", kNoFailure, "");
        row("get_wormhole_members list", "get_wormhole_members", 200, R"({"members": [{"device_id": "d1"}]})",
            R"([{"device_id": "d1"}])", kNoFailure, "");
        row("get_important_news message", "get_important_news", 200, R"({"message": "Maintenance at 9"})",
            "Maintenance at 9", kNoFailure, "");
        row("get_important_news none", "get_important_news", 200, "{}", "", kNoFailure, "");
        // The last status before the errors begin: 399 is a success with its message read, 400
        // fails in a row below.
        row("status 399 counts as success", "get_important_news", 399, R"({"message": "m"})", "m", kNoFailure, "");

        // Error statuses fail whatever the body holds, and name the status.
        row("sign_in 401", "sign_in", 401, R"({"detail": "Invalid credentials"})", "", status_fail,
            "HTTP 401 Unauthorized from /sign_in: Invalid credentials");
        row("get_devices 404 with valid body", "get_devices", 404, R"({"devices": []})", "", status_fail,
            "HTTP 404 Not Found from /get_devices");
        // The description names the path that was asked for, not the operation. With an empty body
        // nothing has to follow it.
        row("forgot_password 500", "forgot_password", 500, "", "", status_fail,
            "HTTP 500 Internal Server Error from /reset_request");
        // This body is not JSON, so its text itself follows the status. In the 401 row above it is
        // the `detail` member that does.
        row("update_password 400", "update_password", 400, "token expired", "", status_fail,
            "HTTP 400 Bad Request from /update_password: token expired");
        row("get_important_news 599", "get_important_news", 599, "{}", "", status_fail, "HTTP 599");

        // A body that is not JSON fails wherever the body is read, also where the result is unused.
        for (const char* op : {"sign_up_request", "sign_up_verify", "sign_in", "register_device",
                               "set_device_alias", "get_devices", "remove_device", "create_wormhole",
                               "join_wormhole", "leave_wormhole", "get_wormhole_members",
                               "get_important_news"}) {
            // The row's name is put together in a variable so that its characters stay alive until
            // newRow() has read them. For sign_in it is "sign_in empty body".
            const QByteArray name = QByteArray(op) + " empty body";
            QTest::newRow(name.constData()) << QString(op) << 200 << QString() << QString() << bad
                                            << QString("is not JSON");
        }
        row("leave_wormhole HTML", "leave_wormhole", 200, "<html>ok</html>", "", bad, "/wormhole/leave is not JSON");

        // Missing or mistyped members that are read.
        row("get_wormhole_members without members", "get_wormhole_members", 200, "{}", "", bad, "has no `members`");
        // The member is present but has the wrong type, and that is a failure even though a
        // missing one is not.
        row("get_devices not a list", "get_devices", 200, R"({"devices": "d1"})", "", bad, "not a list");
        // The entries of the list are checked too, not only the list.
        row("get_devices entry not an object", "get_devices", 200, R"({"devices": ["d1"]})", "", bad,
            "not an object");
        row("sign_in not an object", "sign_in", 200, "[1]", "", bad, "not a JSON object");
        // The number 7 is refused and not turned into the text "7".
        row("register_device number", "register_device", 200, R"({"device_id": 7})", "", bad, "not text");
        row("get_important_news not an object", "get_important_news", 200, R"("news")", "", bad,
            "not a JSON object");
    }
    // Checks success and failure through one path. Either the call returns and its text is
    // compared, or it throws and the error's kind, description and status are.
    void answers() {
        QFETCH(QString, op);
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, result);
        QFETCH(int, failure);
        QFETCH(QString, described);
        // The reference points into the constant map, which lives as long as the program.
        const auto& [method, path] = kRoutes.at(op);
        stub_->reply(method, path, status, body.toStdString());
        APIClient api = client();
        try {
            const QString got = op_named(op)(api);
            // Catches a call that succeeded though the row wanted a failure: `failure` then holds
            // an ApiError::Kind and not kNoFailure.
            QCOMPARE(failure, kNoFailure);
            QCOMPARE(got, result);
        } catch (const ApiError& e) {
            // The reverse case: the row wanted a result, so the error's own text is reported as
            // the reason.
            if (failure == kNoFailure)
                QFAIL(e.what());
            QCOMPARE(int(e.kind()), failure);
            QVERIFY2(e.message().contains(described), e.what());
            // The status is compared only for errors that come from one; a BadAnswer row has
            // status 200 and fails over its body.
            if (e.kind() == ApiError::Kind::HttpStatus)
                QCOMPARE(e.status(), status);
        }
        // One call makes one request, also when the answer is an error: nothing is sent a second
        // time.
        QCOMPARE(stub_->request_count(), std::size_t(1));
    }

    // The service may echo what it was sent; the description must not pass a secret on.
    void failure_text_keeps_secrets_out() {
        // Sends the whole request back as the error body, so the password returns as a member of a
        // JSON object.
        stub_->on("POST", "/sign_in", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 422;
            res.set_content(req.body, "application/json");
        });
        // Here the request sits deeper, as an object inside a list under `detail`, so looking at
        // the top-level members alone would not find the secrets.
        stub_->on("POST", "/update_password", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 400;
            res.set_content(R"({"detail": [{"msg": "bad", "input": )" + req.body + "}]}", "application/json");
        });
        APIClient api = client();
        // The ü and the quote are escaped in the JSON body, so the password reads differently
        // there than here. The checks look for "hunter2", the part that is the same in both forms.
        const QString password = QString::fromUtf8("hunter2-ü\"x");
        try {
            api.sign_in("a@b.c", password);
            QFAIL("sign_in succeeded");
        } catch (const ApiError& e) {
            // The status must still be named, so a description that simply left everything out
            // would not pass.
            QVERIFY2(e.message().contains("HTTP 422"), e.what());
            QVERIFY2(!e.message().contains("hunter2"), e.what());
        }
        try {
            api.update_password("a@b.c", "tok-998877", password);
            QFAIL("update_password succeeded");
        } catch (const ApiError& e) {
            QVERIFY2(e.message().contains("HTTP 400"), e.what());
            QVERIFY2(!e.message().contains("hunter2"), e.what());
            // The token sent with a new password counts as a secret as well.
            QVERIFY2(!e.message().contains("tok-998877"), e.what());
        }
    }

    // One client keeps its cookies and its connection; another client has its own.
    void cookies_and_connection_are_kept() {
        stub_->reply("POST", "/sign_in", 200, "{}", "application/json",
                     {{"Set-Cookie", "sid=abc123; Path=/; Secure; HttpOnly"}});
        stub_->reply("POST", "/get_devices", 200, R"({"devices": []})");
        stub_->reply("GET", "/important_news", 200, "{}");
        APIClient api = client();
        api.sign_in("a@b.c", "pw");
        // The cookie arrives with this first answer, so the request that earned it cannot have
        // carried one.
        QVERIFY(!stub_->last_request().has_header("Cookie"));
        api.get_devices("a@b.c", "u", "pw");
        const auto second = stub_->last_request();
        // Just the name and value go back; Path, Secure and HttpOnly are directions to the client.
        QCOMPARE(second.header("Cookie"), std::string("sid=abc123"));
        api.get_important_news();
        const auto third = stub_->last_request();
        QCOMPARE(third.header("Cookie"), std::string("sid=abc123"));
        // The same client port on both requests means the same TCP connection. A new connection
        // made while the first was still open would come from another port.
        QCOMPARE(third.remote_port, second.remote_port);

        // Made while the first client still exists, so a cookie store shared between clients would
        // show up here.
        APIClient other = client();
        other.get_important_news();
        QVERIFY(!stub_->last_request().has_header("Cookie"));
    }

    void redirects_are_followed() {
        // A 307 requires the same method and body at the new address, so the followed request must
        // be a POST with the credentials in it again.
        stub_->on("POST", "/sign_in", [](const httplib::Request&, httplib::Response& res) {
            // Set on the redirect itself, not on the final answer: the client must store it before
            // it follows, since the next request is already expected to carry it.
            res.set_header("Set-Cookie", "moved=1; Path=/");
            res.set_redirect("/v2/sign_in", 307);
        });
        stub_->reply("POST", "/v2/sign_in", 200, R"({"username": "u1"})");
        // The other common case, a GET moved with a 302, which stays a GET.
        stub_->on("GET", "/important_news", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/news/today", 302);
        });
        stub_->reply("GET", "/news/today", 200, R"({"message": "moved news"})");
        APIClient api = client();

        QCOMPARE(show(api.sign_in("a@b.c", "pw")), QString(R"({"username": "u1"})"));
        const auto followed = stub_->last_request();
        QCOMPARE(followed.path, std::string("/v2/sign_in"));
        QCOMPARE(followed.body, std::string(R"({"email": "a@b.c", "password": "pw"})"));
        QCOMPARE(followed.header("Cookie"), std::string("moved=1"));

        QCOMPARE(api.get_important_news(), QString("moved news"));
    }

    // An HTTPS service that redirects to plain HTTP is not followed: on 307 and 308 the body,
    // with its password, would go out again in clear.
    void redirect_away_from_https_is_refused_data() {
        QTest::addColumn<int>("status");
        QTest::newRow("307") << 307;
        QTest::newRow("308") << 308;
    }
    void redirect_away_from_https_is_refused() {
        QFETCH(int, status);
        // A bare listener on a free port. It does not speak HTTP and exists only to notice a
        // connection.
        QTcpServer plain;
        QVERIFY(plain.listen(QHostAddress::LocalHost));
        const std::string target =
            "http://127.0.0.1:" + std::to_string(plain.serverPort()) + "/sign_in";
        stub_->on("POST", "/sign_in",
                  [target, status](const httplib::Request&, httplib::Response& res) {
                      res.set_redirect(target, status);
                  });
        // Short limits: a client that did follow waits in vain for the plain listener's answer.
        APIClient api = client({std::chrono::seconds(5), std::chrono::milliseconds(500)});
        // Has to come before the call. It also makes the warning compulsory, because QtTest fails
        // a test whose announced message does not appear.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("redirected to an address without HTTPS"));
        try {
            api.sign_in("a@b.c", kPassword);
            QFAIL("sign_in succeeded");
        } catch (const ApiError& e) {
            // The refusal counts as a transport failure and not as HttpStatus, although a status
            // of 307 or 308 did arrive.
            QCOMPARE(e.kind(), ApiError::Kind::Transport);
            QVERIFY2(e.message().contains("/sign_in") && e.message().contains("HTTPS"), e.what());
            QVERIFY2(!e.message().contains(kPassword), e.what());
        }
        // With a wait of 0 this looks only for a connection that is already pending. That is
        // enough, since the call has ended and a followed redirect would have connected by now.
        QVERIFY2(!plain.waitForNewConnection(0), "the redirect was followed to plain HTTP");
        QCOMPARE(stub_->request_count(), std::size_t(1));
    }

    // A service that stops sending makes the call fail with a timeout, wherever it stalls.
    void stall_limit_data() {
        QTest::addColumn<QString>("where");
        QTest::newRow("before the answer") << "before";
        QTest::newRow("after the headers") << "headers";
        QTest::newRow("inside the body") << "body";
    }
    void stall_limit() {
        QFETCH(QString, where);
        // The handlers below need the server for its pause(), and a lambda that is copied cannot
        // hold a copy of the unique_ptr, so they take the plain pointer.
        StubHttpsServer* stub = stub_.get();
        stub_->on("POST", "/get_devices", [stub, where](const httplib::Request&, httplib::Response& res) {
            if (where == "before") {
                // Sixty seconds is far beyond the client's 300 ms, so the client gives up first.
                stub->pause(std::chrono::seconds(60));
                res.set_content("{}", "application/json");
                return;
            }
            // A chunked answer sends its headers without stating a length, so a provider that
            // pauses at once stalls right after them. The "body" case states 100 bytes instead and
            // delivers a few.
            const bool chunked = where == "headers";
            auto provider = [stub, chunked](size_t offset, httplib::DataSink& sink) {
                // Only the "body" case writes on the first call: 6 of the 100 promised bytes. The
                // provider is then called again with offset 6, skips this branch and pauses.
                if (offset == 0 && !chunked) {
                    sink.write("{\"devi", 6);
                    return true;
                }
                stub->pause(std::chrono::seconds(60));
                // Returning false ends the answer unfinished, so it cannot turn into a complete
                // one after the pause.
                return false;
            };
            // httplib passes a length to the fixed-size provider but not to the chunked one. The
            // two small lambdas adapt both to the shared one.
            if (chunked)
                res.set_chunked_content_provider("application/json", [provider](size_t o, httplib::DataSink& s) {
                    return provider(o, s);
                });
            else
                res.set_content_provider(100, "application/json",
                                         [provider](size_t o, size_t, httplib::DataSink& s) { return provider(o, s); });
        });
        APIClient api = client({std::chrono::seconds(5), std::chrono::milliseconds(300)});
        try {
            api.get_devices("a@b.c", "u", "pw");
            QFAIL("get_devices succeeded");
        } catch (const ApiError& e) {
            QCOMPARE(e.kind(), ApiError::Kind::Timeout);
            QVERIFY2(e.message().contains("Timed out") && e.message().contains("/get_devices"), e.what());
        }
    }

    // A service that sends a byte now and then never trips the per-wait limit; the whole call,
    // counted from the first request across a redirect, still has an end.
    void whole_call_deadline() {
        StubHttpsServer* stub = stub_.get();
        // The client turns the POST into a GET on this 302, so the target is scripted as a GET
        // route.
        stub_->reply("POST", "/get_devices", 302, "", "text/plain", {{"Location", "/trickle"}});
        stub_->on("GET", "/trickle", [stub](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json", [stub](size_t, httplib::DataSink& sink) {
                // A false from pause() ends the trickle, so the provider does not go on for good.
                if (!stub->pause(std::chrono::milliseconds(100)))
                    return false;
                sink.write(" ", 1);
                return true;
            });
        });
        // The bytes come about 100 ms apart, well inside the 800 ms allowed for one wait, so only
        // the 1500 ms for the whole call can end it. The client sees some fifteen bytes at most
        // before that.
        APIClient api = client({std::chrono::seconds(5), std::chrono::milliseconds(800),
                                std::chrono::milliseconds(1500)});
        try {
            api.get_devices("a@b.c", "u", "pw");
            QFAIL("get_devices succeeded");
        } catch (const ApiError& e) {
            QCOMPARE(e.kind(), ApiError::Kind::Timeout);
            // The error names the path the caller asked for, not /trickle, where the time ran out.
            QVERIFY2(e.message().contains("/get_devices") &&
                         e.message().contains("no complete answer within 1500 ms"),
                     e.what());
        }
        // Makes sure the redirect was followed, so that the limit was reached in the second
        // request and not in the first.
        QCOMPARE(stub_->requests().back().path, std::string("/trickle"));
    }

    void transport_failures() {
        // Nothing listens there.
        APIClient closed(QStringLiteral("https://127.0.0.1:%1").arg(test::free_port()).toStdString(),
                         stub_->ca_bundle());
        try {
            closed.get_important_news();
            QFAIL("a closed port answered");
        } catch (const ApiError& e) {
            QCOMPARE(e.kind(), ApiError::Kind::Transport);
            QVERIFY2(e.message().startsWith("Could not reach the service (/important_news)"), e.what());
        }
        // The server's certificate is checked: the system CAs do not know the test CA.
        stub_->reply("GET", "/important_news", 200, "{}");
        APIClient system_cas(stub_->base_url(), "");
        try {
            system_cas.get_important_news();
            QFAIL("an unknown CA was accepted");
        } catch (const ApiError& e) {
            QCOMPARE(e.kind(), ApiError::Kind::Transport);
            QVERIFY2(e.message().contains("certificate"), e.what());
        }
        // The first client found no listener and the second broke off over the certificate, so
        // neither got as far as sending a request.
        QCOMPARE(stub_->request_count(), std::size_t(0));
    }

    // create_file_transfer takes the MQTT credentials from the real credential store.
    void file_transfer_token() {
        if (!test::secret_service_available())
            QSKIP("no Secret Service in this session");
        // Comes before the ConfigManager, so that it is created inside the temporary home and
        // destroyed before that home goes.
        test::TempHome home;
        ConfigManager cfg;
        // Credentials left in the store by an earlier run would let the first call below succeed.
        cfg.clear_all();
        stub_->reply("POST", "/file_transfer/create", 200, R"({"token": "tok-1"})");
        APIClient api = client();

        try {
            api.create_file_transfer("f1", "d1", "d2");
            QFAIL("created a transfer without credentials");
        } catch (const ApiError& e) {
            QCOMPARE(e.kind(), ApiError::Kind::NoCredentials);
            QCOMPARE(e.message(), QString("MQTT credentials missing; please sign in again"));
        }
        // The credentials are looked up before anything is sent, so the service does not hear of
        // the failed attempt.
        QCOMPARE(stub_->request_count(), std::size_t(0));

        cfg.save_ssl_creds(Json{{"ca", "Q0E="}, {"cert", "Q0VSVA=="}, {"key", "S0VZ"},
                                {"username", "mqtt-u"}, {"password", "mqtt-p"}});
        // The client was made before the credentials were saved and still finds them: they are
        // read at the time of the call, not when the client is built.
        QCOMPARE(api.create_file_transfer("f1", "d1", "d2"), QString("tok-1"));
        // The file and device IDs come from the arguments, while the two mqtt members come from
        // the store under other names: `username` is sent as `mqtt_username`.
        QCOMPARE(stub_->last_request().body,
                 std::string(R"({"file_id": "f1", "sender_device_id": "d1", "receiver_device_id": "d2", "mqtt_username": "mqtt-u", "mqtt_password": "mqtt-p"})"));

        stub_->reply("POST", "/file_transfer/create", 200, R"({"message": "no token today"})");
        try {
            api.create_file_transfer("f2", "d1", "d2");
            QFAIL("an answer without token succeeded");
        } catch (const ApiError& e) {
            // A transfer is of no use without its token, so its absence is an error here, unlike a
            // missing device ID in register_device.
            QCOMPARE(e.kind(), ApiError::Kind::BadAnswer);
            QVERIFY2(e.message().contains("token"), e.what());
        }
        cfg.clear_all();
    }
};

// Runs the tests with a QCoreApplication, so they need no display. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestApiClient)
#include "test_api_client.moc"
