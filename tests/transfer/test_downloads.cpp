// Placing a received file in Downloads: the name, or the first free numbered one; nothing
// there replaced, whatever the name holds.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "transfer/downloads.h"
#include "transfer/http_transfer.h"

using namespace tandrel;

namespace {

bool write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

class TestDownloads : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The numbered names, "%" and a digit in them included.
    void numbered_names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("second");
        QTest::newRow("extension") << "a.txt" << "a (2).txt";
        QTest::newRow("two extensions") << "b.tar.gz" << "b.tar (2).gz";
        QTest::newRow("none") << "notes" << "notes (2)";
        QTest::newRow("dot first") << ".bashrc" << ".bashrc (2)";
        QTest::newRow("dots first") << "..x" << "..x (2)";
        QTest::newRow("percent two") << "a%2b.txt" << "a%2b (2).txt";
        QTest::newRow("percent one") << "50%1off.txt" << "50%1off (2).txt";
        QTest::newRow("percent in the extension") << "x.%1%2" << "x (2).%1%2";
    }
    void numbered_names() {
        QFETCH(QString, name);
        QFETCH(QString, second);
        QCOMPARE(numbered_name(name, 0), name);
        QCOMPARE(numbered_name(name, 2), second);
    }

    // Taken names, by files or folders, are passed over and left as they are.
    void taken_names_are_never_replaced() {
        QTemporaryDir dir;
        const QString from = dir.filePath("received");
        const QString to = dir.filePath("Downloads");
        QVERIFY(QDir().mkpath(from) && QDir().mkpath(to));
        QVERIFY(write(QDir(to).filePath("50%1off.txt"), "old"));
        QVERIFY(QDir(to).mkdir("50%1off (1).txt"));
        const QString path = QDir(from).filePath("50%1off.txt");
        QVERIFY(write(path, "new"));
        const QString saved = move_into_folder(path, to);
        QCOMPARE(saved, QDir(to).filePath("50%1off (2).txt"));
        QCOMPARE(read(saved), QByteArray("new"));
        QCOMPARE(read(QDir(to).filePath("50%1off.txt")), QByteArray("old"));
        QVERIFY(!QFile::exists(path));
    }

    // A move that cannot be made says why and leaves the file where it was.
    void failed_move_keeps_the_file() {
        QTemporaryDir dir;
        const QString path = dir.filePath("note.txt");
        QVERIFY(write(path, "kept"));
        bool thrown = false;
        try {
            move_into_folder(path, dir.filePath("no such folder"));
        } catch (const TransferError& e) {
            thrown = QString::fromStdString(e.what()).startsWith("Could not move " + path);
        }
        QVERIFY(thrown);
        QCOMPARE(read(path), QByteArray("kept"));
    }
};

QTEST_GUILESS_MAIN(TestDownloads)
#include "test_downloads.moc"
