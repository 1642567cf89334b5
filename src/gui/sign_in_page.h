#pragma once

#include <QWidget>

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

Q_SIGNALS:
    // The two fields' texts exactly as typed.
    void sign_in(const QString& email, const QString& password);
    void to_sign_up();
    void to_forgot();
};

} // namespace tandrel
