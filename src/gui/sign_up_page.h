#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QStackedLayout;

namespace tandrel {

// Sign-up in two steps on one page: the request step (index 0) asks for name, e-mail and
// password; the verification step (index 1) takes the six-character token that was e-mailed.
class SignUpPage : public QWidget {
    Q_OBJECT

public:
    SignUpPage();

    // Goes to the verification step. The request's name, when the service gave one, is shown
    // with it: the mail names it too.
    void show_verify(const QString& request = {});
    // Clears every field, then goes back to the request step.
    void reset();

    QStackedLayout* stack = nullptr; // the page's own layout, holding the two steps
    QLineEdit* f = nullptr;          // first name
    QLineEdit* l = nullptr;          // last name
    QLineEdit* e = nullptr;          // e-mail address
    QLineEdit* p = nullptr;          // password
    QLineEdit* t = nullptr;          // sign-up token, at most 6 characters
    QLabel* info = nullptr;          // what the verification step says above the token

Q_SIGNALS:
    // The request step's fields exactly as typed.
    void sign_up_request(const QString& first_name, const QString& last_name,
                         const QString& email, const QString& password);
    // The request step's e-mail and the token, exactly as typed.
    void sign_up_verify(const QString& email, const QString& token);
    void to_sign_in();
};

} // namespace tandrel
