// The device list, the news line, renaming and removal.
#include "gui/main_window.h"

#include <QIcon>
#include <QPalette>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QSysInfo>

#include "core/config_manager.h"
#include "core/errors.h"
#include "gui/device_picture.h"
#include "gui/failure_description.h"
#include "gui/logging.h"
#include "gui/main_page.h"
#include "gui/main_window_calls.h"
#include "gui/platform_identifier.h"
#include "net/api_client.h"
#include "net/mqtt_client.h"
#include "sync/clipboard_access.h"
#include "sync/sync_message.h"

namespace tandrel {

namespace {

// The entry's operating system, for drawing its picture again dimmed or not.
constexpr int OS_ROLE = Qt::UserRole + 1;

// Throws when the field is missing or is no text, which on_refresh turns into its "Unable to
// refresh" notice.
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

// The timer's own entry: it asks without a done, and unlike a direct call to on_refresh it leaves
// no second run behind.
void MainWindow::_on_refresh_tick() {
    // A tick whose refresh before it still waits is skipped, not queued behind it.
    if (_refresh_under_way)
        return;
    on_refresh();
}

// done runs after a refresh that began no earlier than this request, and runs after a failed one
// too, so it must not take the list for fresh. It is dropped without running when the session ends
// first.
void MainWindow::on_refresh(std::function<void()> done) {
    if (done)
        _refresh_waiters.push_back(std::move(done));
    // One refresh at a time: one asked for meanwhile runs once more after it, so that what it
    // shows is no older than the request (a rename, a removal).
    if (_refresh_under_way) {
        // However many requests arrive during one run, they share a single further run. With A
        // running, B and C only set this flag; the answer to A starts one more refresh, and the
        // waiters of all three run after that one.
        _refresh_again = true;
        return;
    }
    _refresh_under_way = true;
    _load_news();
    // email and user are copied into the work because it runs on another thread, where the
    // window's members may not be read while the GUI thread can change them.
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
                    // An empty device_id means this machine has no device yet, and then no entry
                    // is drawn as the current one.
                    const bool current = !device_id.isEmpty() && id == device_id;
                    auto* item = new QListWidgetItem(QIcon(device_picture(os, current)),
                                                     entry_text(record, id));
                    item->setToolTip(id + QStringLiteral(" (") + os + QStringLiteral(")"));
                    // The ID is kept apart from the text, which may be an alias. Renaming,
                    // presence and _own_alias find the entry by this role, so it must be set on
                    // each item.
                    item->setData(Qt::UserRole, id);
                    item->setData(OS_ROLE, os);
                    page->list->addItem(item);
                }
                // The new items start undimmed. What was heard of each device lives in _online,
                // which clearing the list does not touch, so the dimming is put back from there.
                _show_presence();
                page->net_status_label->setText(clipboard_access_notice());
            } catch (const std::exception&) {
                page->net_status_label->setText(
                    QStringLiteral("Unable to refresh device list; check connection"));
                page->net_status_label->setStyleSheet(QStringLiteral("color: red;"));
            }
            // Cleared after success and failure alike, and before the waiters run: left set, it
            // would turn each later tick away and leave each later request waiting.
            _refresh_under_way = false;
            if (_refresh_again) {
                _refresh_again = false;
                on_refresh();
                return;
            }
            // The waiters are moved out before the first one runs. A waiter may call on_refresh,
            // which adds to _refresh_waiters, or end the session, which clears it, and either
            // would upset a loop over the member itself.
            std::vector<std::function<void()>> waiters;
            waiters.swap(_refresh_waiters);
            for (auto& waiter : waiters)
                waiter();
        });
}

// Needs no password, so it goes straight to the service, and its failure does not touch the device
// list or the waiters of the refresh that started it.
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

// The action is held from before the dialog opens until the service has answered, so a second
// rename cannot start in between. Each way out has to end it, or renaming stays blocked until the
// session ends.
void MainWindow::on_rename_device(const QString& id) {
    if (!_begin_action("rename_device"))
        return;
    // The field starts with the name the entry shows, unless it shows only the bare ID.
    QString current;
    QListWidget* list = main_page()->list;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->data(Qt::UserRole).toString() == id && list->item(i)->text() != id)
            current = list->item(i)->text();
    // ok tells a cancelled dialog from an emptied field: confirming an empty name still sends it
    // to the service.
    bool ok = false;
    const QString alias = QInputDialog::getText(this, QStringLiteral("Rename Device"),
                                                QStringLiteral("Enter new name for this device:"),
                                                QLineEdit::Normal, current, &ok);
    if (!ok) {
        _end_action("rename_device");
        return;
    }
    _call_with_password(
        [email = email, user = user, id, alias](APIClient& client, const QString& password) {
            return client.set_device_alias(email, user, password, id, alias);
        },
        [this](CallResult<std::optional<QString>> answer) {
            // Ended before get() can throw and before a message box opens, so that success and
            // failure both release the action.
            _end_action("rename_device");
            try {
                const std::optional<QString> message = answer.get();
                QMessageBox::information(this, QStringLiteral("Rename"),
                                         message.value_or(QString()));
                on_refresh();
            } catch (const std::exception& e) {
                QMessageBox::critical(this, QStringLiteral("Error"),
                                      QStringLiteral("Could not rename device:\n") +
                                          describe_for_box(e));
            }
        });
}

// The state is recorded even for an ID the list does not hold yet, since presence may arrive
// before the device list does; the next refresh then shows it. A payload that cannot be read
// leaves the last known state standing.
void MainWindow::_on_presence(const QString& id, const QString& payload) {
    const std::optional<bool> online = read_presence(payload);
    if (!online)
        return;
    _online.insert(id, *online);
    _show_presence();
}

// Draws every entry afresh from its stored ID and system, so it may be called any number of times,
// after a refresh as well as after a presence message.
void MainWindow::_show_presence() {
    // Without a connection nothing is known of the others, and no entry is dimmed. With one, a
    // device not heard of counts as offline: the lookup in _online falls back to false.
    const bool known = mqtt && mqtt->is_connected();
    QListWidget* list = main_page()->list;
    const QString offline_note = QStringLiteral(" (offline)");
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        const QString id = item->data(Qt::UserRole).toString();
        const QString os = item->data(OS_ROLE).toString();
        // This machine is online whenever it can hear the others.
        const bool offline = known && id != device_id && !_online.value(id, false);
        // The picture is made again from the stored system and not taken from the item, whose icon
        // may already be the dimmed one; otherwise a device coming back online could not get its
        // colours back.
        const QIcon picture(device_picture(os, !device_id.isEmpty() && id == device_id));
        item->setIcon(offline ? QIcon(picture.pixmap(list->iconSize(), QIcon::Disabled)) : picture);
        item->setForeground(offline ? list->palette().brush(QPalette::Disabled, QPalette::Text)
                                    : list->palette().brush(QPalette::Active, QPalette::Text));
        // An earlier note is cut off before a new one is added. "ab12 (linux) (offline)" loses its
        // last 10 characters and becomes "ab12 (linux)", so repeated calls neither pile the note
        // up nor leave it on a device that is online again.
        QString tip = item->toolTip();
        if (tip.endsWith(offline_note))
            tip.chop(offline_note.size());
        item->setToolTip(offline ? tip + offline_note : tip);
    }
}

// Naming is best effort: done runs whether the alias was set, refused or not needed, so a sign-in
// does not fail over a name. The password comes from the caller, which has just received it, so
// the keyring is not asked, and it is hidden from the logged failure.
void MainWindow::_name_new_device(const QString& id, const QString& mqtt_password,
                                  const QString& alias, std::function<void()> done) {
    const QString name = alias.isEmpty() ? QSysInfo::machineHostName() : alias;
    if (name.isEmpty()) {
        done();
        return;
    }
    _call_service(
        [email = email, user = user, mqtt_password, id, name](APIClient& client) {
            client.set_device_alias(email, user, mqtt_password, id, name);
        },
        [mqtt_password, done = std::move(done)](CallResult<Done> named) {
            try {
                named.get();
            } catch (const std::exception& e) {
                qCWarning(lcGui, "the new device is shown by its ID: %s",
                          qUtf8Printable(one_line(describe_failure(e, {mqtt_password}))));
            }
            done();
        });
}

// Reads the alias from the list, not from the service, so it has to run while device_id is still
// set. The result is empty when the device is not listed or shows only its ID; _end_local_session
// then leaves the alias carried so far as it is.
QString MainWindow::_own_alias() const {
    const QListWidget* list = main_page()->list;
    for (int i = 0; i < list->count(); ++i) {
        const QListWidgetItem* item = list->item(i);
        if (!device_id.isEmpty() && item->data(Qt::UserRole).toString() == device_id)
            return item->text() == device_id ? QString() : item->text();
    }
    return {};
}

// Settles whether the stored device ID can be used again at sign-in. A listed ID is kept, and an
// ID that is not listed is replaced by a new registration. If the list cannot be fetched the ID is
// kept too, so failed is reached only through _register_device.
void MainWindow::_keep_this_device(const QString& mqtt_password,
                                   std::function<void(std::exception_ptr)> failed,
                                   std::function<void()> done) {
    _call_service(
        [email = email, user = user, mqtt_password](APIClient& client) {
            return client.get_devices(email, user, mqtt_password);
        },
        [this, mqtt_password, failed = std::move(failed),
         done = std::move(done)](CallResult<QList<Json>> answer) {
            QList<Json> devices;
            try {
                devices = std::move(answer.get());
            } catch (const std::exception& e) {
                qCWarning(lcGui, "sign-in: this machine keeps its device ID unchecked: %s",
                          qUtf8Printable(one_line(describe_failure(e, {mqtt_password}))));
                done();
                return;
            }
            for (const Json& record : devices) {
                // A record without a text ID is passed over here, where required_text would throw:
                // one odd record must not stop the search for this device.
                const auto it = record.find("device_id");
                if (it != record.end() && it->is_string() &&
                    QString::fromStdString(it->get<std::string>()) == device_id) {
                    done();
                    return;
                }
            }
            // Removed meanwhile: the broker would refuse the ID.
            _register_device(mqtt_password, platform_identifier(), failed,
                             [this, mqtt_password, done] {
                                 // device_id is read when this runs, after _register_device has
                                 // stored the new ID and set it on the window, so the name goes to
                                 // the new device and not to the removed one.
                                 _name_new_device(device_id, mqtt_password, _carried_alias, done);
                             });
        });
}

void MainWindow::on_remove_device(const QString& id) {
    // An entry without an ID names no device; the service is never asked to remove "".
    if (id.isEmpty()) {
        QMessageBox::critical(this, QStringLiteral("Error"),
                              QStringLiteral("This entry has no device ID; nothing was removed."));
        return;
    }
    // Taken before the wormhole is left, so that a repeated request does nothing at all while the
    // first is under way.
    if (!_begin_action("remove_device"))
        return;
    // Once this device is gone the service would no longer take its leave.
    if (id == device_id)
        _leave_wormhole_quietly();
    // The work returns nothing, so the answer is a Done that carries only success or failure.
    _call_with_password(
        [email = email, user = user, id](APIClient& client, const QString& password) {
            client.remove_device(email, user, password, id);
        },
        [this, id](CallResult<Done> removed) {
            _end_action("remove_device");
            try {
                removed.get();
            } catch (const std::exception& e) {
                QMessageBox::critical(this, QStringLiteral("Error"), describe_for_box(e));
                return;
            }
            QMessageBox::information(this, QStringLiteral("Removed"),
                                     QStringLiteral("Device ") + id + QStringLiteral(" removed."));
            // Settled before the refresh, and compared once more in the waiter, because device_id
            // can change while the refresh is under way. An empty device_id matches no entry.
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
