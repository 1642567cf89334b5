#pragma once

#include <QWidget>

class QLineEdit;

namespace tandrel {

// Asks for the address that a password-reset token should go to.
class ForgotPasswordPage : public QWidget {
    Q_OBJECT

public:
    ForgotPasswordPage();

    QLineEdit* e = nullptr; // e-mail address

Q_SIGNALS:
    // The address trimmed and in lower case: the only page that normalises it.
    void request_reset(const QString& email);
    void to_sign_in();
};

} // namespace tandrel
