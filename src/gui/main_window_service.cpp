// Which service the window talks to: the sign-in page's "Change…" dialog, which checks an
// address before it saves it to the user's service file, and the switch to it.
#include "gui/main_window.h"

#include <exception>
#include <memory>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QThread>

#include "core/errors.h"
#include "core/service_file.h"
#include "gui/failure_description.h"
#include "gui/service_dialog.h"
#include "gui/sign_in_page.h"
#include "net/api_client.h"
#include "transfer/file_token_queue.h"
#include "transfer/file_transfer_manager.h"

namespace tandrel {

void MainWindow::on_change_service() {
    ServiceDialog dialog(QString::fromStdString(endpoint.base_url),
                         QString::fromStdString(endpoint.ca_bundle), this);
    connect(&dialog, &ServiceDialog::ca_file_wanted, &dialog, [&dialog] {
        const QString current = dialog.ca_file->text().trimmed();
        const QString start =
            current.isEmpty() ? QDir::homePath() : QFileInfo(current).absolutePath();
        const QString chosen = QFileDialog::getOpenFileName(
            &dialog, QStringLiteral("Choose the Service's CA File"), start,
            QStringLiteral("Certificates (*.pem *.crt);;All files (*)"));
        if (!chosen.isEmpty())
            dialog.ca_file->setText(chosen);
    });
    // The dialog comes back with what was typed until an address is saved or it is cancelled.
    while (dialog.exec() == QDialog::Accepted) {
        ServiceEndpoint chosen;
        try {
            chosen = checked_service(dialog.url->text(), dialog.ca_file->text());
        } catch (const Error& e) {
            QMessageBox::warning(this, QStringLiteral("Service Address Refused"), e.message());
            continue;
        }
        // Only the service answers its news: an address that answers it is the service. The
        // check runs on a thread of its own, within the client's own time limits, while the
        // window stays live; a call still waiting on the old service does not hold it up.
        auto failure = std::make_shared<std::exception_ptr>();
        QThread* check = QThread::create([chosen, failure] {
            try {
                APIClient(chosen).get_important_news();
            } catch (...) {
                *failure = std::current_exception();
            }
        });
        QEventLoop waiting;
        connect(check, &QThread::finished, &waiting, &QEventLoop::quit);
        QApplication::setOverrideCursor(Qt::WaitCursor);
        check->start();
        waiting.exec(QEventLoop::ExcludeUserInputEvents);
        check->wait();
        delete check;
        QApplication::restoreOverrideCursor();
        try {
            if (*failure)
                std::rethrow_exception(*failure);
        } catch (const std::exception& e) {
            QMessageBox::warning(
                this, QStringLiteral("Service Not Reached"),
                QStringLiteral("No Tandrel service answered at %1: %2")
                    .arg(QString::fromStdString(chosen.base_url), describe_failure(e)));
            continue;
        }
        try {
            write_service_file(user_service_file(), chosen);
        } catch (const Error& e) {
            QMessageBox::critical(this, QStringLiteral("Service Not Saved"), e.message());
            continue;
        }
        _use_service(chosen);
        return;
    }
}

void MainWindow::_use_service(const ServiceEndpoint& service) {
    endpoint = service;
    // Called only from the sign-in page: no session, no connection and no transfer uses the
    // old endpoint any more. A call queued before still holds the old client and ends with it;
    // every call asked for from here on takes the new one.
    auto fresh = std::make_shared<APIClient>(endpoint);
    fresh->set_abort_flag(_service_calls->abort_flag().get());
    _api_shared = std::move(fresh);
    api = _api_shared.get();
    ft->set_endpoint(endpoint);
    delete _token_queue;
    _token_queue = nullptr;
    _make_token_queue();
    sign_in_page()->show_service(service_host(endpoint.base_url));
}

void warn_refused_service_file(QWidget* parent, const QString& problem) {
    QMessageBox::warning(parent, QStringLiteral("Service File Not Used"),
                         problem + QStringLiteral("\n\nTandrel uses its built-in service, %1.")
                                       .arg(QString::fromStdString(api_base_url())));
}

} // namespace tandrel
