// The device list, the news line, renaming and removal.
#include "gui/main_window.h"

#include <QIcon>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QListWidgetItem>
#include <QMessageBox>

#include "core/config_manager.h"
#include "core/errors.h"
#include "gui/device_picture.h"
#include "gui/failure_description.h"
#include "gui/main_page.h"
#include "gui/main_window_calls.h"
#include "net/api_client.h"
#include "sync/clipboard_access.h"

namespace tandrel {

namespace {

QString required_text(const Json& record, const char* name) {
    return QString::fromStdString(record.at(name).get<std::string>());
}

// An alias counts only when it is a non-empty text; otherwise the device shows by its ID.
QString entry_text(const Json& record, const QString& id) {
    auto it = record.find("alias");
    if (it != record.end() && it->is_string() && !it->get<std::string>().empty())
        return QString::fromStdString(it->get<std::string>());
    return id;
}

} // namespace

void MainWindow::_on_refresh_tick() {
    // A tick whose refresh before it still waits is skipped, not queued behind it.
    if (_refresh_under_way)
        return;
    on_refresh();
}

void MainWindow::on_refresh(std::function<void()> done) {
    if (done)
        _refresh_waiters.push_back(std::move(done));
    // One refresh at a time: one asked for meanwhile runs once more after it, so that what it
    // shows is no older than the request (a rename, a removal).
    if (_refresh_under_way) {
        _refresh_again = true;
        return;
    }
    _refresh_under_way = true;
    _load_news();
    _call_with_password(
        [email = email, user = user](APIClient& client, const QString& password) {
            return client.get_devices(email, user, password);
        },
        [this](CallResult<QList<Json>> answer) {
            MainPage* page = main_page();
            try {
                const QList<Json>& devices = answer.get();
                page->list->clear();
                for (const Json& record : devices) {
                    const QString id = required_text(record, "device_id");
                    const QString os = required_text(record, "operating_system");
                    const bool current = !device_id.isEmpty() && id == device_id;
                    auto* item = new QListWidgetItem(QIcon(device_picture(os, current)),
                                                     entry_text(record, id));
                    item->setToolTip(id + QStringLiteral(" (") + os + QStringLiteral(")"));
                    item->setData(Qt::UserRole, id);
                    page->list->addItem(item);
                }
                page->net_status_label->setText(clipboard_access_notice());
            } catch (const std::exception&) {
                page->net_status_label->setText(
                    QStringLiteral("Unable to refresh device list; check connection"));
                page->net_status_label->setStyleSheet(QStringLiteral("color: red;"));
            }
            _refresh_under_way = false;
            if (_refresh_again) {
                _refresh_again = false;
                on_refresh();
                return;
            }
            std::vector<std::function<void()>> waiters;
            waiters.swap(_refresh_waiters);
            for (auto& waiter : waiters)
                waiter();
        });
}

void MainWindow::_load_news() {
    _call_service([](APIClient& client) { return client.get_important_news(); },
                  [this](CallResult<QString> answer) {
                      try {
                          const QString news = answer.get();
                          QLabel* label = main_page()->news_label;
                          if (!news.isEmpty()) {
                              label->setText(news);
                              label->show();
                          } else {
                              label->clear();
                              label->hide();
                          }
                      } catch (const std::exception&) {
                          // The last news stays up while the service cannot be asked.
                      }
                  });
}

void MainWindow::on_rename_device(const QString& id) {
    if (!_begin_action("rename_device"))
        return;
    bool ok = false;
    const QString alias = QInputDialog::getText(this, QStringLiteral("Rename Device"),
                                                QStringLiteral("Enter new name for this device:"),
                                                QLineEdit::Normal, QString(), &ok);
    if (!ok) {
        _end_action("rename_device");
        return;
    }
    _call_with_password(
        [email = email, user = user, id, alias](APIClient& client, const QString& password) {
            return client.set_device_alias(email, user, password, id, alias);
        },
        [this](CallResult<std::optional<QString>> answer) {
            _end_action("rename_device");
            try {
                const std::optional<QString> message = answer.get();
                QMessageBox::information(this, QStringLiteral("Rename"),
                                         message.value_or(QString()));
                on_refresh();
            } catch (const std::exception& e) {
                QMessageBox::critical(this, QStringLiteral("Error"),
                                      QStringLiteral("Could not rename device:\n") +
                                          describe_failure(e));
            }
        });
}

void MainWindow::on_remove_device(const QString& id) {
    // An entry without an ID names no device; the service is never asked to remove "".
    if (id.isEmpty()) {
        QMessageBox::critical(this, QStringLiteral("Error"),
                              QStringLiteral("This entry has no device ID; nothing was removed."));
        return;
    }
    if (!_begin_action("remove_device"))
        return;
    // Once this device is gone the service would no longer take its leave.
    if (id == device_id)
        _leave_wormhole_quietly();
    _call_with_password(
        [email = email, user = user, id](APIClient& client, const QString& password) {
            client.remove_device(email, user, password, id);
        },
        [this, id](CallResult<Done> removed) {
            _end_action("remove_device");
            try {
                removed.get();
            } catch (const std::exception& e) {
                QMessageBox::critical(this, QStringLiteral("Error"), describe_failure(e));
                return;
            }
            QMessageBox::information(this, QStringLiteral("Removed"),
                                     QStringLiteral("Device ") + id + QStringLiteral(" removed."));
            const bool own = !device_id.isEmpty() && id == device_id;
            on_refresh([this, id, own] {
                if (!own || id != device_id)
                    return;
                // This machine's own device is gone from the service: end the session here
                // without asking the service again, and stop the timers that would otherwise
                // tick for nobody.
                QMessageBox::warning(this, QStringLiteral("Removed"),
                                     QStringLiteral("This device has been removed."));
                _end_local_session();
            });
        });
}

} // namespace tandrel
