#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace tandrel {

// Where the user says which service this copy talks to: its address and, for a service whose
// certificate no system CA signs, the CA file that verifies it. It only collects text; the
// window checks the address and saves it.
class ServiceDialog : public QDialog {
    Q_OBJECT

public:
    ServiceDialog(const QString& url, const QString& ca_file, QWidget* parent = nullptr);

    QLineEdit* url = nullptr;     // "https://HOST[:PORT]"
    QLineEdit* ca_file = nullptr; // empty: the system's CAs
    QPushButton* choose_ca = nullptr;

Q_SIGNALS:
    // "Choose…" was pressed: the window asks for the file (its dialog opens in the home folder).
    void ca_file_wanted();
};

} // namespace tandrel
