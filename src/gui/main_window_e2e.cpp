// End-to-end encryption of the account's sync: the dialog, the key check topic, and the rules
// by which clipboard texts go out sealed and come in opened.
#include "gui/main_window.h"

#include <exception>
#include <string>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "core/config_manager.h"
#include "crypto/secret_key.h"
#include "gui/encryption_dialog.h"
#include "gui/failure_description.h"
#include "gui/logging.h"
#include "gui/main_page.h"
#include "gui/main_window_calls.h"
#include "net/mqtt_client.h"
#include "sync/account_encryption.h"
#include "sync/sync_message.h"

namespace tandrel {

namespace {

const QString MISMATCH_TEXT =
    QStringLiteral("This passphrase does not match the one your other devices use.");
const QString LOCKED_TEXT = QStringLiteral("Encrypted sync: enter the passphrase");

} // namespace

// Only one dialog exists at a time; asking again brings the open one forward. A sign-in and a live
// connection are required before a new one is made.
void MainWindow::on_encryption() {
    if (_e2e_dialog) {
        _e2e_dialog->raise();
        _e2e_dialog->activateWindow();
        return;
    }
    if (user.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("End-to-End Encryption"),
                                 QStringLiteral("Sign in first."));
        return;
    }
    // The passphrase is checked against the key check the account's devices read, which only
    // a connection brings.
    if (!mqtt || !mqtt->is_connected()) {
        QMessageBox::information(
            this, QStringLiteral("End-to-End Encryption"),
            QStringLiteral("Connect first: the passphrase is checked against the one your other "
                           "devices use."));
        return;
    }
    using Purpose = EncryptionDialog::Purpose;
    // The mode picks the question: an account in plain is offered encryption, a locked device is
    // asked for the passphrase, and a sealed one is offered to turn encryption off.
    Purpose purpose = Purpose::TurnOn;
    switch (_e2e->mode()) {
    case AccountEncryption::Mode::Plain:
        purpose = Purpose::TurnOn;
        break;
    case AccountEncryption::Mode::Locked:
        purpose = Purpose::Enter;
        break;
    case AccountEncryption::Mode::Sealed:
        purpose = Purpose::TurnOff;
        break;
    }
    auto* dialog = new EncryptionDialog(purpose, this);
    // The dialog deletes itself when closed, possibly while a call is still waiting, so the
    // answers below test _e2e_dialog before they use it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    _e2e_dialog = dialog;
    connect(dialog, &EncryptionDialog::passphrase_chosen, this, &MainWindow::_on_passphrase);
    connect(dialog, &EncryptionDialog::turn_off_requested, this, &MainWindow::_turn_encryption_off);
    // open() returns at once, and messages keep arriving while the dialog is up. The mode may
    // therefore change after the purpose was chosen, and _on_passphrase asks _e2e again instead of
    // relying on it.
    dialog->open();
}

// Works in three steps: derive the key on the keyring queue, check it against the account, store
// it. Only when the store has taken it does the key come into use, so a failure at any step leaves
// the encryption mode as it was and is shown in the dialog.
void MainWindow::_on_passphrase(const QString& passphrase) {
    if (_e2e_dialog)
        _e2e_dialog->set_busy(true);
    std::string secret = passphrase.toStdString();
    // The key is derived from the passphrase and the stored login name together. The derivation
    // runs inside the keyring call because the login name is read there, and so that the window
    // stays live meanwhile.
    _call_keyring(
        [secret](ConfigManager& store) mutable {
            const QString login = store.require_mqtt_creds().username;
            SecretKey key = SecretKey::derive(secret, login.toStdString());
            // This wipes the copy held by the work; the lambda is mutable for that reason. The
            // handler's own copy is wiped at its end, once the work has been given its own.
            wipe(secret);
            return key;
        },
        [this](CallResult<SecretKey> derived) {
            // A dialog closed meanwhile took its passphrase back.
            if (!_e2e_dialog)
                return;
            std::optional<SecretKey> key;
            try {
                key = derived.get();
            } catch (const std::exception& e) {
                _e2e_dialog->refuse(describe_failure(e));
                return;
            }
            // Checked before anything is stored: a key that differs from the account's would leave
            // this device unable to open what the others send.
            if (!_e2e->matches_account(*key)) {
                _e2e_dialog->refuse(MISMATCH_TEXT);
                return;
            }
            // Tells turning encryption on for the whole account from joining an account that
            // already encrypts. It is settled here and carried along, so the answer of the store
            // acts on what was found at the check.
            const bool first = !_e2e->account_encrypts();
            _call_keyring(
                [stored = key->stored_form()](ConfigManager& store) mutable {
                    store.set_e2e_key(stored);
                    wipe(stored);
                },
                [this, first, key = *key](CallResult<Done> saved) {
                    try {
                        saved.get();
                    } catch (const std::exception& e) {
                        if (_e2e_dialog)
                            _e2e_dialog->refuse(describe_failure(e));
                        return;
                    }
                    // The first device announces the key check to the others and clears the old
                    // text. A joining device publishes nothing, since the account's key check
                    // already exists, and only takes the key into use.
                    if (first) {
                        _e2e->turned_on(key);
                        if (mqtt) {
                            mqtt->publish(key_check_topic(user_topic()),
                                          AccountEncryption::on_message(device_id, key));
                            // The account's last text, kept by the broker in the clear until
                            // now, goes: an empty retained message removes it.
                            mqtt->publish(user_topic(), QString());
                        }
                    } else {
                        // The key is set before the subscription is renewed, because a retained
                        // text that arrived while the device was still locked would be ignored
                        // again.
                        _e2e->set_key(key);
                        // The account's last text came while this device could not open it;
                        // subscribing again brings the retained one once more.
                        if (mqtt)
                            mqtt->subscribe(user_topic());
                    }
                    qCInfo(lcGui, "end-to-end encryption is on for this device");
                    _show_e2e_state();
                    if (_e2e_dialog)
                        _e2e_dialog->accept();
                });
        });
    wipe(secret);
}

// Turns encryption off for the account, not just for this device: the message on the key check
// topic tells the others. It is made with the key, so without a key, or without a client to
// publish it, nothing changes and the dialog is only closed.
void MainWindow::_turn_encryption_off() {
    const std::optional<SecretKey> key = _e2e->key();
    if (!key || !mqtt) {
        if (_e2e_dialog)
            _e2e_dialog->reject();
        return;
    }
    mqtt->publish(key_check_topic(user_topic()), AccountEncryption::off_message(device_id, *key));
    _e2e->turned_off();
    _show_e2e_state();
    if (_e2e_dialog)
        _e2e_dialog->accept();
    // Deleting the stored key comes last and is not waited for. If it fails the user is told, but
    // sync has already gone back to plain by then.
    _call_keyring([](ConfigManager& store) { store.remove_e2e_key(); },
                  [this](CallResult<Done> removed) {
                      try {
                          removed.get();
                      } catch (const std::exception& e) {
                          QMessageBox::warning(
                              this, QStringLiteral("End-to-End Encryption"),
                              QStringLiteral("Could not delete the key from the system "
                                             "credential store:\n") +
                                  describe_failure(e));
                      }
                  });
}

// Each key check can change the mode, so the state is shown again whatever the news was. Only when
// another device turned encryption off is the stored key deleted, and a failure there is just
// logged, as nobody at this screen asked for it.
void MainWindow::_on_key_check(const QString& payload) {
    if (_e2e->on_key_check(payload) == AccountEncryption::News::TurnedOff) {
        qCInfo(lcGui, "another device turned end-to-end encryption off");
        _call_keyring([](ConfigManager& store) { store.remove_e2e_key(); },
                      [](CallResult<Done> removed) {
                          if (removed.failed())
                              qCWarning(lcGui, "the end-to-end key could not be deleted");
                      });
    }
    _show_e2e_state();
}

// A missing key and a damaged one end alike, with no key set. set_key is called in either case, so
// that a key held from before does not stay in use.
void MainWindow::_use_stored_key(const std::optional<std::string>& stored) {
    std::optional<SecretKey> key;
    if (stored) {
        key = SecretKey::from_stored_form(*stored);
        if (!key)
            qCWarning(lcGui, "the stored end-to-end key is damaged; the passphrase is asked again");
    }
    _e2e->set_key(std::move(key));
    _show_e2e_state();
}

// To be called after each change to _e2e, since the labels do not follow the mode by themselves.
void MainWindow::_show_e2e_state() {
    MainPage* page = main_page();
    const AccountEncryption::Mode mode = _e2e->mode();
    // Only a locked device has a passphrase to enter. The wormhole page's label at the end goes by
    // another rule: it shows for both the locked and the sealed mode.
    page->btn_passphrase->setVisible(mode == AccountEncryption::Mode::Locked);
    switch (mode) {
    case AccountEncryption::Mode::Plain:
        page->e2e_label->hide();
        break;
    case AccountEncryption::Mode::Locked:
        page->e2e_label->setText(LOCKED_TEXT);
        page->e2e_label->setStyleSheet(QStringLiteral("color: orange;"));
        page->e2e_label->show();
        break;
    case AccountEncryption::Mode::Sealed:
        page->e2e_label->setText(QStringLiteral("End-to-end encrypted"));
        page->e2e_label->setStyleSheet(QStringLiteral("color: green;"));
        page->e2e_label->show();
        break;
    }
    page->wh_e2e_label->setVisible(mode != AccountEncryption::Mode::Plain);
}

// Returns true only for a message the caller may use as a plain clipboard text. A refused message
// is left unchanged, and a sealed one that opens is rewritten in place.
bool MainWindow::_open_clipboard_message(SyncMessage& msg) {
    switch (_e2e->mode()) {
    case AccountEncryption::Mode::Plain:
        if (msg.is(CLIPBOARD_SEALED_TYPE))
            qCDebug(lcGui, "ignored a sealed clipboard text: this device holds no key");
        return msg.is(CLIPBOARD_TYPE);
    case AccountEncryption::Mode::Locked:
        qCDebug(lcGui, "ignored a clipboard text until the passphrase is entered");
        return false;
    case AccountEncryption::Mode::Sealed:
        break;
    }
    // A plain text on an encrypted account's topic is no device's of the account.
    if (msg.is(CLIPBOARD_TYPE)) {
        qCDebug(lcGui, "ignored a plain clipboard text: the account's sync is encrypted");
        return false;
    }
    std::optional<QString> text = _e2e->open_clipboard(msg);
    if (!text) {
        // Only the first text that does not open is warned about, so that a device with another
        // key cannot fill the log. _end_local_session clears the flag, and the next session warns
        // once again.
        if (!_bad_box_logged)
            qCWarning(lcGui, "dropped a sealed clipboard text that does not open (from %s)",
                      qUtf8Printable(msg.from.value_or(QStringLiteral("?"))));
        _bad_box_logged = true;
        return false;
    }
    // From here on the message looks like one that came in plain, so the code after this needs no
    // case of its own for sealed texts.
    msg.type = CLIPBOARD_TYPE;
    msg.text = std::move(text);
    return true;
}

// The mode is not looked at here: open_file_facts alone decides whether the request can be used.
// The name is written into the message only on success.
bool MainWindow::_open_file_request(SyncMessage& msg) {
    const auto facts = _e2e->open_file_facts(msg);
    if (!facts) {
        qCWarning(lcGui, "dropped a sealed file request that does not open (from %s)",
                  qUtf8Printable(msg.from.value_or(QStringLiteral("?"))));
        return false;
    }
    msg.filename = facts->name;
    return true;
}

// The counterpart of _open_clipboard_message for texts going out. A locked device gives an empty
// string, which means that nothing is to be sent. The caller has to test for it, because an empty
// payload on the user's topic is what removes the retained text.
QString MainWindow::_clipboard_payload(const QString& text) const {
    switch (_e2e->mode()) {
    case AccountEncryption::Mode::Plain:
        return clipboard_message(device_id, text);
    case AccountEncryption::Mode::Sealed:
        return _e2e->seal_clipboard(device_id, text);
    case AccountEncryption::Mode::Locked:
        break;
    }
    qCDebug(lcGui, "a copy stays here until the passphrase is entered");
    return {};
}

} // namespace tandrel
