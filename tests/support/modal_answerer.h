#pragma once

#include <deque>
#include <functional>

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

class QDialog;
class QInputDialog;
class QMenu;

namespace tandrel::test {

// Answers the modal message boxes, input dialogs and popup menus that a handler under test
// opens, so a GUI test can drive code that calls QMessageBox::warning(), QInputDialog::getText()
// or QMenu::exec() without blocking.
//
// Queue the answers before triggering the handler; a timer on the GUI thread (it keeps firing
// inside the nested event loops of exec()) finds the active popup menu or modal widget and
// consumes the next answer:
//
//     ModalAnswerer answers;
//     answers.expect_message(QMessageBox::Ok);   // click OK on the next message box
//     answers.expect_input(QStringLiteral("123456")); // type into the next input dialog, accept
//     answers.expect_menu(QStringLiteral("Remove Device")); // choose an entry of the next menu
//     window.on_something();
//     QVERIFY(answers.wait_done());              // every queued answer was used
//     QCOMPARE(answers.seen().at(0).title, QStringLiteral("Error"));
//
// Everything that came up is recorded in seen(), in order, with its kind, title and text (for
// a menu: its entries). A modal widget or menu that comes up when the queue is empty, or does not
// fit the next answer (a menu where a message box was expected, say), is recorded with
// answered == false and dismissed (Escape / reject), so a test fails on its checks, never hangs.
class ModalAnswerer : public QObject {
    Q_OBJECT

public:
    enum class Kind {
        Information, // QMessageBox with QMessageBox::Information
        Warning,     // QMessageBox::Warning
        Critical,    // QMessageBox::Critical
        Question,    // QMessageBox::Question
        Message,     // QMessageBox without an icon
        Input,       // QInputDialog
        Menu,        // QMenu popup
        Other,       // any other modal widget (always dismissed)
    };

    struct Seen {
        Kind kind;
        QString title; // window title (a menu's title(), usually empty)
        QString text;  // message box text / input dialog label; a menu's entries joined by '\n'
        QStringList entries; // menu entries (action texts, separators left out)
        bool answered;       // false: it was unexpected and got dismissed
        QString value = {};  // an input dialog's text as it came up
        int width = 0;       // the widget's width as it came up
        bool selectable = false; // a message box whose text can be selected and copied
    };

    explicit ModalAnswerer(QObject* parent = nullptr);
    ~ModalAnswerer() override;

    // The next message box is answered with this button (click; Escape if the box lacks it,
    // recorded as not answered).
    void expect_message(QMessageBox::StandardButton button = QMessageBox::Ok);
    // The next input dialog gets this text (or number, for an integer dialog) and is accepted.
    void expect_input(const QString& text);
    // The next input dialog is cancelled.
    void expect_input_cancel();
    // The next popup menu: the entry with this text is chosen (QMenu::exec returns it); an empty
    // text, or a text that is not in the menu (then recorded as not answered), closes the menu
    // with no choice.
    void expect_menu(const QString& entry = {});

    // The next modal widget that is none of the above (a dialog of the program's own, a file
    // dialog) is handed to `answer`, which fills it in and accepts or rejects it; recorded as
    // Other, answered.
    void expect_dialog(std::function<void(QDialog*)> answer);
    // Waits (processing events) until every queued answer has been used.
    bool wait_done(int timeout_ms = 10000);
    // Waits until at least n modal widgets or menus have been seen.
    bool wait_seen(int n, int timeout_ms = 10000);

    int pending() const { return int(queue_.size()); }
    const QList<Seen>& seen() const { return seen_; }
    // Names of the kinds, for readable failure messages: "information", "warning", ...
    static QString kind_name(Kind kind);

private:
    enum class AnswerKind { Message, Input, InputCancel, Menu, Dialog };
    struct Answer {
        AnswerKind kind;
        QMessageBox::StandardButton button = QMessageBox::Ok;
        QString text;
        std::function<void(QDialog*)> dialog = {};
    };

    void poll();
    void handle_menu(QMenu* menu);
    void handle_message(QMessageBox* box);
    void handle_input(QInputDialog* dialog);
    void dismiss_other(QWidget* widget);

    std::deque<Answer> queue_;
    QList<Seen> seen_;
    QTimer timer_;
    // A widget is answered once, even if it stays up a moment longer after the answer.
    QPointer<QWidget> last_handled_;
};

} // namespace tandrel::test
