#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;

namespace tandrel {

// The page a signed-out user starts on: the logo, e-mail and password, and the ways to the
// sign-up and password-reset pages. It only collects text; the window acts on its signals.
class SignInPage : public QWidget {
    Q_OBJECT

public:
    SignInPage();

    QLineEdit* e = nullptr; // e-mail address
    QLineEdit* p = nullptr; // password
    QLabel* service = nullptr;        // the service's host, in small text
    QLabel* change_service = nullptr; // the "Change…" link

    // The host shown under the buttons.
    void show_service(const QString& host);

Q_SIGNALS:
    // The two fields' texts exactly as typed.
    void sign_in(const QString& email, const QString& password);
    void to_sign_up();
    void to_forgot();
    void to_change_service();
};

} // namespace tandrel
