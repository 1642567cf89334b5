// The shared helper that answers modal boxes, input dialogs and menus in GUI tests.
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QWidget>

#include "support/modal_answerer.h"

using tandrel::test::ModalAnswerer;

// Runs the modal answerer against real Qt message boxes, input dialogs and menus. Each test queues
// its answers first, since the dialog calls and QMenu::exec block until something closes the
// widget, then compares the values they return with the record in seen(). Together the tests cover
// matching answers, widgets with no fitting answer, and answers that cancel or name an absent
// entry.
class TestModalAnswerer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void answers_in_order_and_records_what_it_saw() {
        QWidget parent;
        ModalAnswerer answers;
        answers.expect_message(QMessageBox::Cancel);
        answers.expect_input(QStringLiteral("Laptop"));
        answers.expect_menu(QStringLiteral("Second"));

        const auto clicked =
            QMessageBox::warning(&parent, QStringLiteral("Careful"), QStringLiteral("Really?"),
                                 QMessageBox::Ok | QMessageBox::Cancel);
        bool ok = false;
        const QString typed =
            QInputDialog::getText(&parent, QStringLiteral("Rename"), QStringLiteral("New name:"),
                                  QLineEdit::Normal, QStringLiteral("old"), &ok);
        QMenu menu;
        menu.addAction(QStringLiteral("First"));
        menu.addSeparator();
        QAction* second = menu.addAction(QStringLiteral("Second"));
        QAction* chosen = menu.exec(QPoint(10, 10));

        // The return values and the record are read after this check, so an answer left over in
        // the queue fails here first.
        QVERIFY(answers.wait_done());
        QCOMPARE(clicked, QMessageBox::Cancel);
        QVERIFY(ok);
        QCOMPARE(typed, QStringLiteral("Laptop"));
        QCOMPARE(chosen, second);

        const auto& seen = answers.seen();
        QCOMPARE(seen.size(), 3);
        QCOMPARE(seen[0].kind, ModalAnswerer::Kind::Warning);
        QCOMPARE(seen[0].title, QStringLiteral("Careful"));
        QCOMPARE(seen[0].text, QStringLiteral("Really?"));
        QCOMPARE(seen[1].kind, ModalAnswerer::Kind::Input);
        QCOMPARE(seen[1].title, QStringLiteral("Rename"));
        QCOMPARE(seen[1].text, QStringLiteral("New name:"));
        QCOMPARE(seen[2].kind, ModalAnswerer::Kind::Menu);
        // The menu was built with a separator between its two actions, yet two entries are
        // expected: separators are not recorded.
        QCOMPARE(seen[2].entries, (QStringList{QStringLiteral("First"), QStringLiteral("Second")}));
        for (const auto& s : seen)
            QVERIFY(s.answered);
    }

    // Nothing queued, or the wrong kind queued: the widget is dismissed and marked, never a hang.
    void dismisses_what_it_was_not_told_about() {
        QWidget parent;
        ModalAnswerer answers;
        // This one input answer must outlast two widgets of other kinds. Neither the message box
        // nor the menu may use it up, so it still serves the first input dialog.
        answers.expect_input(QStringLiteral("unused"));

        QMessageBox::information(&parent, QStringLiteral("Done"), QStringLiteral("Saved."));
        QMenu menu;
        menu.addAction(QStringLiteral("Only"));
        QCOMPARE(menu.exec(QPoint(10, 10)), nullptr);
        bool ok = true;
        QInputDialog::getText(&parent, QStringLiteral("Name"), QStringLiteral("Name:"),
                              QLineEdit::Normal, {}, &ok);
        QVERIFY(ok); // the queued input answer was still there for the dialog
        QCOMPARE(answers.pending(), 0);

        // Starts as true so that the false checked below must have been written by the dismissed
        // dialog.
        bool ok2 = true;
        QInputDialog::getText(&parent, QStringLiteral("Again"), QStringLiteral("Name:"),
                              QLineEdit::Normal, {}, &ok2);
        QVERIFY(!ok2);

        const auto& seen = answers.seen();
        // Dismissed widgets are recorded too: the box, the menu and both input dialogs make four,
        // and of these just the third was answered.
        QCOMPARE(seen.size(), 4);
        QCOMPARE(seen[0].kind, ModalAnswerer::Kind::Information);
        QVERIFY(!seen[0].answered);
        QCOMPARE(seen[1].kind, ModalAnswerer::Kind::Menu);
        QVERIFY(!seen[1].answered);
        QVERIFY(seen[2].answered);
        QVERIFY(!seen[3].answered);
    }

    void input_cancel_and_missing_menu_entry() {
        QWidget parent;
        ModalAnswerer answers;
        answers.expect_input_cancel();
        answers.expect_menu(QStringLiteral("Absent"));
        bool ok = true;
        QInputDialog::getText(&parent, QStringLiteral("T"), QStringLiteral("L"), QLineEdit::Normal,
                              QStringLiteral("x"), &ok);
        QVERIFY(!ok);
        QMenu menu;
        menu.addAction(QStringLiteral("Present"));
        QCOMPARE(menu.exec(QPoint(10, 10)), nullptr);
        QCOMPARE(answers.seen().size(), 2);
        // A queued cancel counts as an answer although the dialog reports ok as false. The menu
        // had an answer queued as well, but no entry matched "Absent", so it closes without a
        // choice and stays unanswered.
        QVERIFY(answers.seen()[0].answered);
        QVERIFY(!answers.seen()[1].answered);
    }
};

QTEST_MAIN(TestModalAnswerer)
#include "test_modal_answerer.moc"
