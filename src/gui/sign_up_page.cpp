#include "gui/sign_up_page.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "gui/page_layout.h"

namespace tandrel {

namespace {
QLineEdit* add_field(QVBoxLayout* layout, const QString& label) {
    layout->addWidget(new QLabel(label));
    auto* field = new QLineEdit;
    layout->addWidget(field);
    return field;
}
} // namespace

SignUpPage::SignUpPage() {
    // Parented before any page goes in: a stacked layout shows the page it adds, and a page
    // without a parent widget would open as a window of its own until it is reparented.
    stack = new QStackedLayout(this);

    auto* request = new QWidget;
    auto* request_layout = new QVBoxLayout(request);
    set_page_margins(request_layout);
    f = add_field(request_layout, QStringLiteral("First Name:"));
    l = add_field(request_layout, QStringLiteral("Last Name:"));
    e = add_field(request_layout, QStringLiteral("Email:"));
    p = add_field(request_layout, QStringLiteral("Password:"));
    p->setEchoMode(QLineEdit::Password);
    request_layout->addSpacing(20);
    auto* btn_request = new QPushButton(QStringLiteral("Request Signup Token"));
    request_layout->addWidget(btn_request);
    auto* btn_back = new QPushButton(QStringLiteral("Back to Sign In"));
    request_layout->addWidget(btn_back);
    stack->addWidget(request);

    auto* verify = new QWidget;
    auto* verify_layout = new QVBoxLayout(verify);
    set_page_margins(verify_layout);
    info = new QLabel(QStringLiteral("A signup token has been sent to your email.\n"
                                     "Enter it below to verify your address:"));
    info->setWordWrap(true);
    verify_layout->addWidget(info);
    t = add_field(verify_layout, QStringLiteral("Token:"));
    t->setMaxLength(6);
    t->setAlignment(Qt::AlignCenter);
    verify_layout->addSpacing(20);
    auto* btn_verify = new QPushButton(QStringLiteral("Verify and Complete Signup"));
    verify_layout->addWidget(btn_verify);
    auto* btn_cancel = new QPushButton(QStringLiteral("Cancel"));
    verify_layout->addWidget(btn_cancel);
    stack->addWidget(verify);

    stack->setCurrentIndex(0);

    connect(btn_request, &QPushButton::clicked, this,
            [this] { Q_EMIT sign_up_request(f->text(), l->text(), e->text(), p->text()); });
    connect(btn_back, &QPushButton::clicked, this, &SignUpPage::to_sign_in);
    // The verification step has no e-mail field: the address typed before the request counts.
    connect(btn_verify, &QPushButton::clicked, this,
            [this] { Q_EMIT sign_up_verify(e->text(), t->text()); });
    // Cancel keeps what was typed, the token included.
    connect(btn_cancel, &QPushButton::clicked, this, [this] { stack->setCurrentIndex(0); });
}

void SignUpPage::show_verify(const QString& request) {
    info->setText(request.isEmpty()
                      ? QStringLiteral("A signup token has been sent to your email.\n"
                                       "Enter it below to verify your address:")
                      : QStringLiteral("A signup token for request %1 has been sent to your "
                                       "email.\nEnter it below to verify your address:")
                            .arg(request));
    stack->setCurrentIndex(1);
}

void SignUpPage::reset() {
    f->clear();
    l->clear();
    e->clear();
    p->clear();
    t->clear();
    stack->setCurrentIndex(0);
}

} // namespace tandrel
