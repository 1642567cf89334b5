/*
 * Polls from a timer for the popup or modal widget on top, and answers it from a queue that the
 * expect_ methods fill. poll() picks a handler by widget type; the handler compares the front of
 * the queue with that type, appends a record to seen_, then closes the widget or hands it to a
 * callback. An answer leaves the queue only when its kind fits, so a widget of another kind is
 * dismissed and the answer stays for a later one. The wait_ methods process events, which keeps
 * the timer running meanwhile.
 */
#include "support/modal_answerer.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QInputDialog>
#include <QMenu>
#include <QTest>

namespace tandrel::test {

namespace {
constexpr int POLL_INTERVAL_MS = 10;

ModalAnswerer::Kind kind_of(const QMessageBox* box) {
    switch (box->icon()) {
    case QMessageBox::Information:
        return ModalAnswerer::Kind::Information;
    case QMessageBox::Warning:
        return ModalAnswerer::Kind::Warning;
    case QMessageBox::Critical:
        return ModalAnswerer::Kind::Critical;
    case QMessageBox::Question:
        return ModalAnswerer::Kind::Question;
    // A box with no icon ends up here.
    default:
        return ModalAnswerer::Kind::Message;
    }
}

QStringList entries_of(const QMenu* menu) {
    QStringList entries;
    for (QAction* a : menu->actions())
        if (!a->isSeparator())
            entries << a->text();
    return entries;
}
} // namespace

// The timer fires only where events are processed, so the answerer must live on the GUI thread.
ModalAnswerer::ModalAnswerer(QObject* parent) : QObject(parent) {
    timer_.setInterval(POLL_INTERVAL_MS);
    connect(&timer_, &QTimer::timeout, this, &ModalAnswerer::poll);
    timer_.start();
}

ModalAnswerer::~ModalAnswerer() = default;

void ModalAnswerer::expect_message(QMessageBox::StandardButton button) {
    queue_.push_back({AnswerKind::Message, button, {}});
}

void ModalAnswerer::expect_input(const QString& text) {
    // The button is a filler here: handle_input() reads only the kind and the text.
    queue_.push_back({AnswerKind::Input, QMessageBox::Ok, text});
}

void ModalAnswerer::expect_input_cancel() {
    queue_.push_back({AnswerKind::InputCancel, QMessageBox::Cancel, {}});
}

void ModalAnswerer::expect_menu(const QString& entry) {
    queue_.push_back({AnswerKind::Menu, QMessageBox::Ok, entry});
}

void ModalAnswerer::expect_dialog(std::function<void(QDialog*)> answer) {
    queue_.push_back({AnswerKind::Dialog, QMessageBox::Ok, {}, std::move(answer)});
}

// Returns false on timeout. An empty queue means the answers were taken, not that each one fitted:
// a message box lacking the expected button uses up its answer too, so check `answered` in seen()
// as well.
bool ModalAnswerer::wait_done(int timeout_ms) {
    return QTest::qWaitFor([this] { return queue_.empty(); }, timeout_ms);
}

bool ModalAnswerer::wait_seen(int n, int timeout_ms) {
    return QTest::qWaitFor([this, n] { return seen_.size() >= n; }, timeout_ms);
}

QString ModalAnswerer::kind_name(Kind kind) {
    switch (kind) {
    case Kind::Information:
        return QStringLiteral("information");
    case Kind::Warning:
        return QStringLiteral("warning");
    case Kind::Critical:
        return QStringLiteral("critical");
    case Kind::Question:
        return QStringLiteral("question");
    case Kind::Message:
        return QStringLiteral("message");
    case Kind::Input:
        return QStringLiteral("input");
    case Kind::Menu:
        return QStringLiteral("menu");
    case Kind::Other:
        // Leaves the switch for the shared return below, which would also name a kind that has no
        // case here.
        break;
    }
    return QStringLiteral("other");
}

void ModalAnswerer::poll() {
    // Popups come first because a menu can be open above a modal dialog, and it has to close
    // before the dialog can be dealt with.
    QWidget* active = QApplication::activePopupWidget();
    if (!active)
        active = QApplication::activeModalWidget();
    if (!active || !active->isVisible()) {
        // Forgetting the widget once nothing is up lets the same object be answered again when it
        // is shown a second time.
        last_handled_ = nullptr;
        return;
    }
    // The pointer turns null when its widget is destroyed, so a new box that lands at the same
    // address still counts as new.
    if (active == last_handled_)
        return;
    last_handled_ = active;

    // Message boxes and input dialogs are QDialogs as well, so their casts must come before the
    // general modal branch.
    if (auto* menu = qobject_cast<QMenu*>(active))
        handle_menu(menu);
    else if (auto* box = qobject_cast<QMessageBox*>(active))
        handle_message(box);
    else if (auto* dialog = qobject_cast<QInputDialog*>(active))
        handle_input(dialog);
    else if (QApplication::activeModalWidget() == active)
        dismiss_other(active);
    else
        last_handled_ = nullptr; // some other popup (a combo box list, a tooltip): not ours
}

void ModalAnswerer::handle_menu(QMenu* menu) {
    const QStringList entries = entries_of(menu);
    Seen seen{Kind::Menu, menu->title(), entries.join(QLatin1Char('\n')), entries, false};
    QAction* choice = nullptr;
    if (!queue_.empty() && queue_.front().kind == AnswerKind::Menu) {
        // Copied before pop_front() destroys the answer it belongs to.
        const QString wanted = queue_.front().text;
        queue_.pop_front();
        // An empty text asks for the menu to be closed, so Escape counts as the answer even though
        // no entry is chosen.
        seen.answered = wanted.isEmpty();
        for (QAction* a : menu->actions()) {
            // The text must match exactly, mnemonic ampersand included: "Remove" doesn't find
            // "&Remove". Among entries with equal texts the first wins.
            if (!a->isSeparator() && a->text() == wanted) {
                choice = a;
                seen.answered = true;
                break;
            }
        }
    }
    seen_ << seen;
    if (choice) {
        // Return on the active entry is what makes QMenu::exec() hand that entry back.
        menu->setActiveAction(choice);
        QTest::keyClick(menu, Qt::Key_Return);
    } else {
        QTest::keyClick(menu, Qt::Key_Escape);
    }
}

void ModalAnswerer::handle_message(QMessageBox* box) {
    Seen seen{kind_of(box), box->windowTitle(), box->text(), {}, false};
    seen.width = box->width();
    seen.selectable = box->textInteractionFlags().testFlag(Qt::TextSelectableByMouse);
    QAbstractButton* button = nullptr;
    if (!queue_.empty() && queue_.front().kind == AnswerKind::Message) {
        // button() gives null when the box lacks that button. The answer is used up all the same,
        // and the box gets Escape with answered == false.
        button = box->button(queue_.front().button);
        queue_.pop_front();
    }
    seen.answered = button != nullptr;
    // Recorded before the click, so slots that the click runs already find the entry in seen().
    seen_ << seen;
    if (button)
        button->click();
    else
        QTest::keyClick(box, Qt::Key_Escape);
}

void ModalAnswerer::handle_input(QInputDialog* dialog) {
    Seen seen{Kind::Input, dialog->windowTitle(), dialog->labelText(), {}, false};
    // Read before any answer is typed in, so the record holds the text the dialog offered.
    seen.value = dialog->textValue();
    seen.width = dialog->width();
    // Either input kind fits here. With a menu answer in front, the dialog is rejected below and
    // that answer stays queued, so wait_done() can't succeed until a menu takes it.
    if (!queue_.empty() && (queue_.front().kind == AnswerKind::Input ||
                            queue_.front().kind == AnswerKind::InputCancel)) {
        const Answer answer = queue_.front();
        queue_.pop_front();
        seen.answered = true;
        seen_ << seen;
        if (answer.kind == AnswerKind::InputCancel) {
            dialog->reject();
            return;
        }
        // The text is converted to what the dialog edits: "42" becomes 42 in an integer dialog,
        // while a text that is no number converts to 0.
        switch (dialog->inputMode()) {
        case QInputDialog::IntInput:
            dialog->setIntValue(answer.text.toInt());
            break;
        case QInputDialog::DoubleInput:
            dialog->setDoubleValue(answer.text.toDouble());
            break;
        case QInputDialog::TextInput:
            dialog->setTextValue(answer.text);
            break;
        }
        dialog->accept();
        return;
    }
    seen_ << seen;
    dialog->reject();
}

void ModalAnswerer::dismiss_other(QWidget* widget) {
    auto* dialog = qobject_cast<QDialog*>(widget);
    if (dialog && !queue_.empty() && queue_.front().kind == AnswerKind::Dialog) {
        // Moved out before pop_front(), which destroys the queued answer. With the queue already
        // advanced, the callback can add further expectations.
        const std::function<void(QDialog*)> answer = std::move(queue_.front().dialog);
        queue_.pop_front();
        seen_ << Seen{Kind::Other, widget->windowTitle(), {}, {}, true};
        answer(dialog);
        return;
    }
    // Reached with no dialog answer in front, or when the widget isn't a QDialog; such a widget
    // has no reject() and is closed instead.
    seen_ << Seen{Kind::Other, widget->windowTitle(), {}, {}, false};
    if (dialog)
        dialog->reject();
    else
        widget->close();
}

} // namespace tandrel::test
