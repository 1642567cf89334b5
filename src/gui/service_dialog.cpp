#include "gui/service_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tandrel {

ServiceDialog::ServiceDialog(const QString& url_text, const QString& ca_text, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Tandrel Service"));
    setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);
    auto* note = new QLabel(QStringLiteral(
        "The address of the Tandrel service this computer signs in to. A CA file is needed "
        "only when the service's certificate is not signed by a CA the system trusts."));
    note->setWordWrap(true);
    layout->addWidget(note);

    auto* form = new QFormLayout;
    url = new QLineEdit(url_text);
    url->setPlaceholderText(QStringLiteral("https://sync.example.org"));
    form->addRow(QStringLiteral("Address:"), url);
    auto* ca_row = new QHBoxLayout;
    ca_file = new QLineEdit(ca_text);
    ca_file->setPlaceholderText(QStringLiteral("the system's CAs"));
    choose_ca = new QPushButton(QStringLiteral("Choose…"));
    ca_row->addWidget(ca_file);
    ca_row->addWidget(choose_ca);
    form->addRow(QStringLiteral("CA file:"), ca_row);
    layout->addLayout(form);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(choose_ca, &QPushButton::clicked, this, &ServiceDialog::ca_file_wanted);
}

} // namespace tandrel
