/*
 * Builds the reset form once and turns its two buttons into signals; it makes no service call
 * itself and leaves page switching to whoever is connected.
 */
#include "gui/forgot_password_page.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/page_layout.h"

namespace tandrel {

ForgotPasswordPage::ForgotPasswordPage() {
    auto* layout = new QVBoxLayout(this);
    set_page_margins(layout);
    layout->addWidget(new QLabel(QStringLiteral("Enter your email to reset password:")));
    e = new QLineEdit;
    layout->addWidget(e);
    layout->addSpacing(20);
    auto* btn_request = new QPushButton(QStringLiteral("Request Reset Token"));
    layout->addWidget(btn_request);
    auto* btn_back = new QPushButton(QStringLiteral("Back to Sign In"));
    layout->addWidget(btn_back);

    // The field is read at click time. " Ann@Mail " goes out as "ann@mail", and an empty field
    // still emits, with an empty string.
    connect(btn_request, &QPushButton::clicked, this,
            [this] { Q_EMIT request_reset(e->text().trimmed().toLower()); });
    connect(btn_back, &QPushButton::clicked, this, &ForgotPasswordPage::to_sign_in);
}

} // namespace tandrel
