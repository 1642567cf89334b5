// Sending and receiving files: the handshake over MQTT, the batch counts and the progress shown.
#include "gui/main_window.h"

#include <exception>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>

#include "core/errors.h"
#include "gui/logging.h"
#include "gui/main_page.h"
#include "gui/main_window_calls.h"
#include "net/mqtt_client.h"
#include "net/remote_config.h"
#include "sync/account_encryption.h"
#include "sync/sync_message.h"
#include "transfer/downloads.h"
#include "transfer/file_exchange.h"
#include "transfer/file_token_queue.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/http_transfer.h"

namespace tandrel {

namespace {

void show_bar(MainPage* page, const QString& text) {
    page->progress_bar->setRange(0, 100);
    page->progress_bar->setValue(0);
    page->progress_bar->setFormat(text);
    page->progress_bar->setVisible(true);
}

void clear_display(MainPage* page) {
    page->progress_bar->hide();
    page->file_status_label->setText(QString());
}

} // namespace

void MainWindow::_set_up_transfers() {
    connect(this, &MainWindow::file_received, this, &MainWindow::on_file_received);
    connect(this, &MainWindow::file_receive_started, this, &MainWindow::_on_receive_started);
    connect(this, &MainWindow::file_send_progress, this, &MainWindow::_on_send_progress);
    connect(this, &MainWindow::file_recv_progress, this, &MainWindow::_on_recv_progress);
    connect(this, &MainWindow::file_send_error, this, &MainWindow::_on_send_error);
    connect(this, &MainWindow::file_receive_error, this, &MainWindow::_on_receive_error);

    ft = new FileTransferManager(endpoint, this);
    // The relay signals drop the file ID: the window shows one display for all transfers.
    connect(ft, &FileTransferManager::send_progress, this,
            [this](const QString&, int pct) { Q_EMIT file_send_progress(pct); });
    connect(ft, &FileTransferManager::send_finished, this, &MainWindow::_on_send_finished);
    connect(ft, &FileTransferManager::send_error, this,
            [this](const QString& file_id, const QString& message) {
                // The boxes of a batch's failed files are told apart by the file's name.
                const auto it = _pending_sends.constFind(file_id);
                _on_send_error(
                    it == _pending_sends.constEnd()
                        ? message
                        : QStringLiteral("%1: %2").arg(QFileInfo(it->path).fileName(), message));
                _end_send(file_id, false);
            });
    connect(ft, &FileTransferManager::recv_started, this,
            [this](const QString&, const QString& name) { Q_EMIT file_receive_started(name); });
    connect(ft, &FileTransferManager::recv_progress, this,
            [this](const QString&, int pct) { Q_EMIT file_recv_progress(pct); });
    connect(ft, &FileTransferManager::recv_finished, this,
            [this](const QString&, const QString& path) { Q_EMIT file_received(path); });
    connect(ft, &FileTransferManager::recv_error, this,
            [this](const QString&, const QString& message) {
                _on_receive_error(message);
                _end_receive(false);
            });

    _exchange->set_transfers(ft);
    _exchange->set_session(
        {[this] { return mqtt; }, [this] { return device_id; }, [this] { return user_topic(); },
         [this]() -> const AccountEncryption* { return _e2e.get(); }});
    connect(_exchange, &FileExchange::send_failed, this,
            [this](const QString& filename, const QString& message) {
                QMessageBox::critical(this, QStringLiteral("Error Sending File"),
                                      QStringLiteral("%1: %2").arg(filename, message));
            });
    connect(_exchange, &FileExchange::upload_starting, this, [this] {
        _last_send_pct = -1;
        MainPage* page = main_page();
        page->file_status_label->setText(
            QStringLiteral("Sending %1 file(s)").arg(_send_batch_total));
        show_bar(page, QStringLiteral("Sending… 0%"));
    });
    connect(_exchange, &FileExchange::ready_unannounced, this, [this](const QString& path) {
        QMessageBox::warning(this, QStringLiteral("Error Sending File"),
                             QStringLiteral("%1 was uploaded, but there is no connection to "
                                            "tell the receiving device that it is ready.")
                                 .arg(QFileInfo(path).fileName()));
    });
    connect(_exchange, &FileExchange::send_batch_ended, this, [this](int sent) {
        clear_display(main_page());
        if (sent > 0)
            QMessageBox::information(this, QStringLiteral("All Files Sent"),
                                     QStringLiteral("%1 file(s) sent successfully.").arg(sent));
    });
    connect(_exchange, &FileExchange::receive_waiting, this, [this] {
        MainPage* page = main_page();
        page->file_status_label->setText(
            QStringLiteral("Waiting for upload of %1 file(s)").arg(_recv_batch_total));
        show_bar(page, QStringLiteral("Waiting…"));
    });
    connect(_exchange, &FileExchange::receive_batch_ended, this, [this](int received) {
        clear_display(main_page());
        if (received > 0) {
            _play_notification_sound();
            QMessageBox::information(this, QStringLiteral("All Files Received"),
                                     QStringLiteral("%1 file(s) received in %2")
                                         .arg(received)
                                         .arg(QDir::home().filePath(QStringLiteral("Downloads"))));
        }
    });

    _make_token_queue();

    MainPage* page = main_page();
    connect(page, &MainPage::send_file, this,
            [this](const QString& device) { on_send_file(device); });
    connect(page, &MainPage::files_dropped, this, &MainWindow::_on_files_dropped);
}

void MainWindow::_make_token_queue() {
    _token_queue = new FileTokenQueue(endpoint, this);
    _exchange->set_token_queue(_token_queue);
}

namespace {

// Sending needs what a connection brings: the size limit, the topic and a client to publish
// with. Without them nothing is requested or counted.
bool ready_to_send(MainWindow& w) {
    if (w.MAX_FILE_SIZE && w.TOPIC_TEMPLATE && w.mqtt)
        return true;
    QMessageBox::warning(&w, QStringLiteral("Not Connected"),
                         QStringLiteral("Connect to the service before sending files."));
    return false;
}

// While this device waits for the account's passphrase, nothing goes out on the account's own
// topic (an empty `ack_topic`): the user hears so before choosing files, and the service is not
// asked for a token that it would keep, with the two devices' IDs, until it expires.
bool refused_while_locked(MainWindow& w, const QString& ack_topic) {
    if ((!ack_topic.isEmpty() && ack_topic != w.user_topic()) ||
        w._e2e->mode() != AccountEncryption::Mode::Locked)
        return false;
    QMessageBox::critical(&w, QStringLiteral("Error Sending File"), FileExchange::locked_refusal());
    return true;
}

// The service may change its limit at any time: each send reads it from a fresh fetch of the
// remote configuration, on the configuration's queue, and goes on in `then` once it has
// answered. A fetch that fails, or a configuration without the limit, leaves the one known so
// far. The send goes on only while there is still a connection to send with.
void refresh_size_limit(MainWindow& w, std::function<void()> then) {
    w._call_config([service = w.endpoint] { return fetch_remote_config(service); },
                   [&w, then = std::move(then)](CallResult<std::optional<Json>> fetched) {
                       try {
                           const std::optional<Json>& remote = fetched.get();
                           if (remote && remote->is_object()) {
                               const auto size = remote->find("max_file_size");
                               if (size != remote->end() && size->is_number_integer())
                                   w.MAX_FILE_SIZE = size->get<qint64>();
                           }
                       } catch (const std::exception& e) {
                           qCWarning(lcGui, "send: %s", e.what());
                       }
                       if (ready_to_send(w))
                           then();
                   });
}

void warn_too_large(MainWindow& w, const QString& path) {
    const double mb = static_cast<double>(*w.MAX_FILE_SIZE) / 1024.0 / 1024.0;
    QMessageBox::warning(&w, QStringLiteral("File Too Large"),
                         QStringLiteral("%1 exceeds %2 MB")
                             .arg(QFileInfo(path).fileName(), QString::number(mb, 'f', 2)));
}

qint64 file_size(const QString& path) {
    QFileInfo info(path);
    if (!info.exists())
        throw Error(QStringLiteral("Could not read the size of %1").arg(path));
    return info.size();
}

} // namespace

void MainWindow::on_send_file(const QString& target_device, const QString& ack_topic) {
    if (!ready_to_send(*this) || refused_while_locked(*this, ack_topic))
        return;
    const QStringList chosen = QFileDialog::getOpenFileNames(
        this, QStringLiteral("Select files to send"), QDir::homePath(),
        QStringLiteral("All files (*)"));
    if (chosen.isEmpty())
        return;
    _send_files(chosen, target_device, ack_topic);
}

void MainWindow::_send_files(const QStringList& chosen, const QString& target_device,
                             const QString& ack_topic) {
    if (!ready_to_send(*this))
        return;
    refresh_size_limit(*this, [this, chosen, target_device, ack_topic] {
        _send_checked_files(chosen, target_device, ack_topic);
    });
}

void MainWindow::_send_checked_files(const QStringList& chosen, const QString& target_device,
                                     const QString& ack_topic) {
    QStringList accepted;
    try {
        for (const QString& path : chosen) {
            if (file_size(path) <= *MAX_FILE_SIZE)
                accepted << path;
            else
                warn_too_large(*this, path);
        }
    } catch (const std::exception& e) {
        qCWarning(lcGui, "send: %s", e.what());
        return;
    }
    if (accepted.isEmpty())
        return;
    const QString topic = ack_topic.isEmpty() ? user_topic() : ack_topic;
    const TokenRequest batch =
        _exchange->start_batch(static_cast<int>(accepted.size()), target_device, topic);
    for (const QString& path : accepted)
        _exchange->request_file(batch, path);
}

void MainWindow::_on_files_dropped(const QStringList& paths, const QString& target_device) {
    if (paths.isEmpty() || !ready_to_send(*this) || refused_while_locked(*this, QString()))
        return;
    refresh_size_limit(*this,
                       [this, paths, target_device] { _send_dropped_files(paths, target_device); });
}

void MainWindow::_send_dropped_files(const QStringList& paths, const QString& target_device) {
    MainPage* page = main_page();
    page->file_status_label->setText(QStringLiteral("Sending %1 file(s)").arg(paths.size()));
    show_bar(page, QStringLiteral("Sending… 0%"));
    _last_send_pct = -1;
    const TokenRequest batch =
        _exchange->start_batch(static_cast<int>(paths.size()), target_device, user_topic());
    try {
        for (const QString& path : paths) {
            if (file_size(path) > *MAX_FILE_SIZE) {
                warn_too_large(*this, path);
                _exchange->drop_from_batch();
                continue;
            }
            _exchange->request_file(batch, path);
        }
    } catch (const std::exception& e) {
        qCWarning(lcGui, "send: %s", e.what());
        // The files after this one are not sent.
        _exchange->cut_batch_to_requested(batch.batch);
    }
    // Every file refused: the batch has ended before it began.
    if (_send_batch_total == 0)
        _end_send(QString(), false);
}

void MainWindow::_on_file_ack(const SyncMessage& msg) {
    _exchange->on_ack(msg);
}

void MainWindow::_on_send_progress(int pct) {
    if (pct <= _last_send_pct)
        return;
    _last_send_pct = pct;
    MainPage* page = main_page();
    page->progress_bar->setValue(pct);
    page->progress_bar->setFormat(QStringLiteral("Sending… %1%").arg(pct));
}

void MainWindow::_on_recv_progress(int pct) {
    QProgressBar* bar = main_page()->progress_bar;
    if (pct < 0) {
        // No length: the bar moves without a share, never showing a stale percentage.
        if (bar->maximum() != 0) {
            bar->setRange(0, 0);
            bar->setFormat(QStringLiteral("Receiving…"));
        }
        return;
    }
    if (pct <= _last_recv_pct)
        return;
    _last_recv_pct = pct;
    bar->setRange(0, 100);
    bar->setValue(pct);
    bar->setFormat(QStringLiteral("Receiving… %1%").arg(pct));
}

void MainWindow::_on_send_finished(const QString& file_id) {
    main_page()->progress_bar->setFormat(QStringLiteral("Sending… 100%"));
    _exchange->on_upload_finished(file_id);
}

void MainWindow::_end_send(const QString& file_id, bool sent) {
    _exchange->end_send(file_id, sent);
}

void MainWindow::_end_receive(bool received) {
    _exchange->end_receive(received);
}

void MainWindow::_end_transfers_of_lost_connection() {
    _exchange->end_transfers_of_lost_connection();
}

void MainWindow::_on_file_request(const SyncMessage& msg) {
    _exchange->on_request(msg);
}

void MainWindow::_on_file_ready(const SyncMessage& msg) {
    _exchange->on_ready(msg);
}

void MainWindow::_on_receive_started(const QString&) {
    MainPage* page = main_page();
    page->file_status_label->setText(QStringLiteral("Receiving %1 file(s)").arg(_recv_batch_total));
    show_bar(page, QStringLiteral("Receiving… 0%"));
    _last_recv_pct = -1;
}

void MainWindow::_on_ack_timeout(const QString& file_id) {
    _exchange->on_ack_timeout(file_id);
}

// The bar and status stay for the batch's other files; the file's end clears them when it
// was the last.
void MainWindow::_on_send_error(const QString& message) {
    QMessageBox::critical(this, QStringLiteral("Error Sending File"), message);
}

void MainWindow::_on_receive_error(const QString& message) {
    QMessageBox::critical(this, QStringLiteral("Error Receiving File"), message);
}

void MainWindow::on_file_received(const QString& path) {
    const QString downloads = QDir::home().filePath(QStringLiteral("Downloads"));
    QString failure;
    QDir home = QDir::home();
    if (!QFileInfo(downloads).isDir() && !home.mkdir(QStringLiteral("Downloads")))
        failure = QStringLiteral("Could not create %1").arg(downloads);
    if (failure.isEmpty()) {
        try {
            move_into_folder(path, downloads);
        } catch (const std::exception& e) {
            failure = QString::fromStdString(e.what());
        }
    }
    if (!failure.isEmpty()) {
        QMessageBox::critical(this, QStringLiteral("Error saving file"), failure);
        _end_receive(false);
        return;
    }
    // A download that had to make a folder of its own leaves it empty behind.
    const QString folder = QFileInfo(path).absolutePath();
    if (QDir(folder) != QDir(QFile::decodeName(QByteArray::fromStdString(received_dir()))))
        QDir().rmdir(folder);

    _end_receive(true);
}

} // namespace tandrel
