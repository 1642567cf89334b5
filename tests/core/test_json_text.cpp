/*
 * Pins the exact text write_json produces, since the tests compare whole strings, spaces and line
 * breaks included. The string cases are data-driven: Qt calls string_escapes_data() once to fill
 * the table, then string_escapes() once per row.
 */
#include <QTest>

#include "core/json_text.h"

using tandrel::Json;
using tandrel::JsonStyle;
using tandrel::write_json;

class TestJsonText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void string_escapes_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("accent") << QString::fromUtf8("é") << R"("\u00e9")";
        // U+1F600 does not fit in 16 bits, so it takes a surrogate pair: 0x1F600 - 0x10000 =
        // 0xF600, whose upper ten bits give d83d and lower ten de00.
        QTest::newRow("emoji") << QString::fromUtf8("😀") << R"("\ud83d\ude00")";
        QTest::newRow("del") << QString(QChar(0x7f)) << R"("\u007f")";
        QTest::newRow("slash kept") << "a/b" << R"("a/b")";
        QTest::newRow("controls") << "\t\n\r\b\f\x01" << R"("\t\n\r\b\f\u0001")";
        // moc misreads a raw string holding a backslash before a quote, so this row is spelled out.
        QTest::newRow("quote and backslash") << "\"\\" << "\"\\\"\\\\\"";
    }
    void string_escapes() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(write_json(Json(input.toStdString()))), expected);
    }

    void compact_form() {
        Json body;
        body["email"] = "a@b.c";
        body["ttl_minutes"] = 15;
        body["alias"] = nullptr;
        body["nested"] = Json::object();
        // Keys keep the order of insertion: alias stays third although it would sort first.
        QCOMPARE(write_json(body),
                 std::string(R"({"email": "a@b.c", "ttl_minutes": 15, "alias": null, "nested": {}})"));
    }

    void indented_form() {
        Json empty;
        empty["mqtt_ssl"] = Json::object();
        // An empty object stays on one line even when indented.
        QCOMPARE(write_json(empty, JsonStyle::Indented), std::string("{\n  \"mqtt_ssl\": {}\n}"));
        Json filled;
        filled["mqtt_ssl"]["ca_path"] = "/h/ca.pem";
        filled["mqtt_ssl"]["cert_path"] = "/h/cert.pem";
        filled["other"] = {1, 2};
        QCOMPARE(write_json(filled, JsonStyle::Indented),
                 std::string("{\n  \"mqtt_ssl\": {\n    \"ca_path\": \"/h/ca.pem\",\n"
                             "    \"cert_path\": \"/h/cert.pem\"\n  },\n  \"other\": [\n    1,\n"
                             "    2\n  ]\n}"));
    }

    void invalid_utf8_stays_ascii() {
        // The literal is split because in "\xffb" the b would be read as another hex digit.
        const std::string out = write_json(Json(std::string("a\xff" "b")));
        QCOMPARE(out, std::string(R"("a\ufffdb")"));
    }
};

QTEST_GUILESS_MAIN(TestJsonText)
#include "test_json_text.moc"
