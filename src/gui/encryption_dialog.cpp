/*
 * Asks for what one of three encryption steps needs and hands the answer on by signal, without
 * deriving a key or closing itself on success. The constructor builds only the fields its purpose
 * calls for and leaves the other pointers null, so later code tests them before use. A click on
 * the action button runs submit(), which either refuses the input on the spot or emits a signal.
 * The owner answers through set_busy() and refuse(), which share the line under the fields by way
 * of show_problem().
 */
#include "gui/encryption_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "crypto/secret_key.h"

namespace tandrel {

EncryptionDialog::EncryptionDialog(Purpose purpose, QWidget* parent)
    : QDialog(parent), purpose_(purpose) {
    setWindowTitle(QStringLiteral("End-to-End Encryption"));
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel;
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* form = new QFormLayout;
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    // Each case has to set ok, since the code after the switch uses it without a test.
    switch (purpose) {
    case Purpose::TurnOn:
        intro->setText(QStringLiteral(
            "Clipboard texts and files are encrypted on this device and opened only on your "
            "other devices; the service cannot read them. Choose a passphrase and enter the "
            "same one on each of your devices. It is not stored and cannot be recovered."));
        ok = buttons->addButton(QStringLiteral("Turn On"), QDialogButtonBox::AcceptRole);
        break;
    case Purpose::Enter:
        intro->setText(QStringLiteral("Your other devices encrypt the clipboard sync. Enter the "
                                      "passphrase you chose on them."));
        ok = buttons->addButton(QStringLiteral("Unlock"), QDialogButtonBox::AcceptRole);
        break;
    case Purpose::TurnOff:
        intro->setText(QStringLiteral("The clipboard sync of this account is end-to-end "
                                      "encrypted. Turning it off returns every device of the "
                                      "account to plain sync."));
        ok = buttons->addButton(QStringLiteral("Turn Off"), QDialogButtonBox::AcceptRole);
        break;
    }
    if (purpose != Purpose::TurnOff) {
        passphrase = new QLineEdit;
        passphrase->setEchoMode(QLineEdit::Password);
        passphrase->setObjectName(QStringLiteral("passphrase"));
        form->addRow(QStringLiteral("Passphrase:"), passphrase);
    }
    if (purpose == Purpose::TurnOn) {
        repeat = new QLineEdit;
        repeat->setEchoMode(QLineEdit::Password);
        repeat->setObjectName(QStringLiteral("repeat"));
        form->addRow(QStringLiteral("Again:"), repeat);
        strength = new QLabel(strength_hint({}));
        form->addRow(QString(), strength);
        // textChanged also fires when code alters the field, so the clear() in refuse() brings the
        // hint up to date as well.
        connect(passphrase, &QLineEdit::textChanged, this,
                [this](const QString& text) { strength->setText(strength_hint(text)); });
    }
    problem = new QLabel;
    problem->setWordWrap(true);
    problem->setStyleSheet(QStringLiteral("color: red;"));
    problem->hide();
    layout->addWidget(problem);
    layout->addWidget(buttons);
    ok->setDefault(true);
    if (passphrase) {
        passphrase->setFocus();
        // A refusal is about what was typed before; once the user types anew it would only
        // stand beside a passphrase it says nothing about.
        connect(passphrase, &QLineEdit::textEdited, problem, &QLabel::hide);
    }
    // textEdited reports the user's edits only, not clear(), so a refusal stays readable after
    // refuse() has emptied the fields.
    if (repeat)
        connect(repeat, &QLineEdit::textEdited, problem, &QLabel::hide);
    // The window closes the dialog once the key has been checked; OK never closes it by itself.
    connect(ok, &QPushButton::clicked, this, &EncryptionDialog::submit);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

QString EncryptionDialog::strength_hint(const QString& text) {
    // Counts code points, as submit() does: an emoji stored as two QChars is one character here,
    // where text.size() would say two.
    const qsizetype length = text.toUcs4().size();
    if (length < qsizetype(MIN_PASSPHRASE_LENGTH))
        return QStringLiteral("Too short: at least %1 characters.").arg(MIN_PASSPHRASE_LENGTH);
    int kinds = 0;
    bool lower = false, upper = false, digit = false, other = false;
    // This walks UTF-16 units, so each half of a surrogate pair counts as "other". A letter
    // without case, such as a Chinese one, sets no flag.
    for (const QChar c : text) {
        lower |= c.isLower();
        upper |= c.isUpper();
        digit |= c.isDigit();
        other |= !c.isLetterOrNumber();
    }
    kinds = int(lower) + int(upper) + int(digit) + int(other);
    // Past the minimum length, 20 lower-case letters are strong by length alone, while 16
    // characters need three kinds for that. 16 of one kind are fair, and 13 of two kinds are weak.
    if (length >= 20 || (length >= 16 && kinds >= 3))
        return QStringLiteral("Strength: strong.");
    if (length >= 14 || kinds >= 3)
        return QStringLiteral("Strength: fair. Longer is better: a few unrelated words.");
    return QStringLiteral("Strength: weak. Longer is better: a few unrelated words.");
}

// Cancel stays enabled, so the user can still leave while the fields wait. Going back to not busy
// does not touch the grey line; refuse() overwrites it.
void EncryptionDialog::set_busy(bool busy) {
    ok->setEnabled(!busy);
    if (passphrase)
        passphrase->setEnabled(!busy);
    if (repeat)
        repeat->setEnabled(!busy);
    if (busy)
        show_problem(QStringLiteral("Deriving the key…"), QStringLiteral("gray"));
}

void EncryptionDialog::refuse(const QString& why) {
    // Enabling comes first because a disabled field cannot take the focus given at the end.
    set_busy(false);
    show_problem(why, QStringLiteral("red"));
    if (passphrase)
        passphrase->clear();
    if (repeat)
        repeat->clear();
    if (passphrase)
        passphrase->setFocus();
}

void EncryptionDialog::show_problem(const QString& text, const QString& colour) {
    problem->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    problem->setText(text);
    problem->show();
    // A shown dialog does not grow by itself for a line that appears under its fields: it
    // would squeeze the fields and clip the word-wrapped texts instead.
    if (!isVisible())
        return;
    // The layout has to take in the new text first, or the size asked for next could be the old
    // one.
    layout()->activate();
    // Word-wrapped labels make the height depend on the width, so it is asked for at the present
    // width. The dialog only grows: if 200 is needed, a height of 180 becomes 200 and one of 240
    // stays.
    const int needed = hasHeightForWidth() ? heightForWidth(width()) : sizeHint().height();
    if (needed > height())
        resize(width(), needed);
}

void EncryptionDialog::submit() {
    // Turning off has no fields, so this must return before passphrase is read.
    if (purpose_ == Purpose::TurnOff) {
        Q_EMIT turn_off_requested();
        return;
    }
    const QString text = passphrase->text();
    if (text.toUcs4().size() < qsizetype(MIN_PASSPHRASE_LENGTH)) {
        refuse(QStringLiteral("The passphrase must have at least %1 characters.")
                   .arg(MIN_PASSPHRASE_LENGTH));
        return;
    }
    // For Enter there is no second field, and the length is the only check made here.
    if (repeat && repeat->text() != text) {
        refuse(QStringLiteral("The two passphrases differ. Type the same one twice."));
        return;
    }
    Q_EMIT passphrase_chosen(text);
}

} // namespace tandrel
