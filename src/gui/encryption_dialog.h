#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tandrel {

// "End-to-End Encryption…": turning the account's encryption on (the passphrase twice, with a
// strength hint), entering the passphrase on a further device (once), or turning it off. It
// checks only what the fields say; the window derives the key, compares it with the account's
// and then closes the dialog or refuses the passphrase with a text of its own.
class EncryptionDialog : public QDialog {
    Q_OBJECT

public:
    enum class Purpose { TurnOn, Enter, TurnOff };
    explicit EncryptionDialog(Purpose purpose, QWidget* parent = nullptr);

    Purpose purpose() const { return purpose_; }
    // The window is deriving the key: the fields wait.
    void set_busy(bool busy);
    // The passphrase was refused (by the window): the text under the fields, the fields cleared.
    void refuse(const QString& why);

    QLineEdit* passphrase = nullptr; // not for TurnOff
    QLineEdit* repeat = nullptr;     // TurnOn only
    QLabel* strength = nullptr;      // TurnOn only
    QLabel* problem = nullptr;
    QPushButton* ok = nullptr;

    // How strong a passphrase looks, as the hint says it: length and kinds of character only,
    // the way a reader would judge it, not a promise.
    static QString strength_hint(const QString& text);

Q_SIGNALS:
    // TurnOn and Enter: a passphrase of at least the shortest length (and, for TurnOn, typed
    // twice alike). The window wipes its copy once the key is derived.
    void passphrase_chosen(const QString& passphrase);
    void turn_off_requested();

private:
    void submit();
    void show_problem(const QString& text, const QString& colour);

    Purpose purpose_;
};

} // namespace tandrel
