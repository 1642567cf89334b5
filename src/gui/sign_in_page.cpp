#include "gui/sign_in_page.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/settings.h"
#include "gui/file_icon.h"
#include "gui/page_layout.h"

namespace tandrel {

namespace {
// The logo label. The window keeps 480 x 640 even where the page's margins leave less room
// than the header asks for; the layout then gives the header less height, and the picture is
// drawn smaller in whole rather than cut off.
class LogoLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override {
        const QPixmap picture = pixmap();
        if (picture.isNull() || (picture.width() <= width() && picture.height() <= height())) {
            QLabel::paintEvent(event);
            return;
        }
        const QSize fitted = picture.size().scaled(size(), Qt::KeepAspectRatio);
        QRect target(QPoint(0, 0), fitted);
        target.moveCenter(rect().center());
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(target, picture);
    }
};
} // namespace

SignInPage::SignInPage() {
    auto* layout = new QVBoxLayout(this);
    set_page_margins(layout);

    // Logo and name sit together in the middle of the header.
    auto* header = new QHBoxLayout;
    header->addStretch();
    auto* logo = new LogoLabel;
    const QPixmap picture = file_pixmap(QStringLiteral("tandrel.png"));
    if (!picture.isNull())
        logo->setPixmap(picture.scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    header->addWidget(logo);
    auto* title = new QLabel(QStringLiteral("Tandrel"));
    title->setFont(QFont(QStringLiteral("Arial"), 18, QFont::Bold));
    header->addWidget(title);
    header->addStretch();
    layout->addLayout(header);

    layout->addSpacing(60);
    layout->addWidget(new QLabel(QStringLiteral("Email:")));
    e = new QLineEdit;
    layout->addWidget(e);
    layout->addWidget(new QLabel(QStringLiteral("Password:")));
    p = new QLineEdit;
    p->setEchoMode(QLineEdit::Password);
    layout->addWidget(p);
    layout->addSpacing(60);

    auto* btn_sign_in = new QPushButton(QStringLiteral("Sign In"));
    layout->addWidget(btn_sign_in);
    auto* row = new QHBoxLayout;
    auto* btn_sign_up = new QPushButton(QStringLiteral("Sign Up"));
    auto* btn_forgot = new QPushButton(QStringLiteral("Forgot Password"));
    row->addWidget(btn_sign_up);
    row->addWidget(btn_forgot);
    layout->addLayout(row);

    // Last, so that the fields and buttons keep their tab order.
    auto* service_row = new QHBoxLayout;
    service_row->addStretch();
    service = new QLabel;
    service->setObjectName(QStringLiteral("service_host"));
    QFont small = service->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    service->setFont(small);
    service_row->addWidget(service);
    change_service = new QLabel(QStringLiteral("<a href=\"change\">Change…</a>"));
    change_service->setObjectName(QStringLiteral("change_service"));
    change_service->setFont(small);
    change_service->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                            Qt::LinksAccessibleByKeyboard);
    service_row->addWidget(change_service);
    service_row->addStretch();
    layout->addLayout(service_row);

    connect(btn_sign_in, &QPushButton::clicked, this,
            [this] { Q_EMIT sign_in(e->text(), p->text()); });
    connect(btn_sign_up, &QPushButton::clicked, this, &SignInPage::to_sign_up);
    connect(btn_forgot, &QPushButton::clicked, this, &SignInPage::to_forgot);
    connect(change_service, &QLabel::linkActivated, this, &SignInPage::to_change_service);
}

void SignInPage::show_service(const QString& host) {
    service->setText(QStringLiteral("Service: ") + host);
}

} // namespace tandrel
