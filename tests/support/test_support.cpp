#include "support/secret_scan.h"

#include <QTest>

#include <thread>
#include <vector>

using tandrel::test::SecretLedger;

class TestSupport : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Tests record secrets from threads of their own (a burst of requests through one server
    // fixture): none may be lost, and the ledger must stay whole.
    void ledger_records_from_many_threads() {
        constexpr int THREADS = 8;
        constexpr int EACH = 300;
        SecretLedger ledger;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&ledger, t] {
                for (int i = 0; i < EACH; ++i)
                    ledger.add(QStringLiteral("password"),
                               QStringLiteral("secret-%1-%2").arg(t).arg(i));
            });
        for (auto& t : threads)
            t.join();
        QByteArray log;
        for (int t = 0; t < THREADS; ++t)
            for (int i = 0; i < EACH; ++i)
                log += QStringLiteral("line secret-%1-%2 .\n").arg(t).arg(i).toUtf8();
        QCOMPARE(ledger.scan(QStringLiteral("log"), log).size(), THREADS * EACH);
    }
};

QTEST_GUILESS_MAIN(TestSupport)
#include "test_support.moc"
