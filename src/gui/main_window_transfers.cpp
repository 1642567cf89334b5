// Sending and receiving files: the handshake over MQTT, the batch counts and the progress shown.
#include "gui/main_window.h"

#include <algorithm>
#include <exception>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>

#include "core/errors.h"
#include "gui/file_token_queue.h"
#include "gui/logging.h"
#include "gui/main_page.h"
#include "gui/main_window_calls.h"
#include "net/mqtt_client.h"
#include "net/remote_config.h"
#include "sync/account_encryption.h"
#include "sync/sync_message.h"
#include "transfer/downloads.h"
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

// The rest of a file's steps once its token has come, or the end of its batch.
void request_ready(MainWindow& w, const TokenRequest& r, const QString& token);
void request_failed(MainWindow& w, const TokenRequest& r, const QString& message);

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
                _on_send_error(message);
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

    _make_token_queue();

    MainPage* page = main_page();
    connect(page, &MainPage::send_file, this,
            [this](const QString& device) { on_send_file(device); });
    connect(page, &MainPage::files_dropped, this, &MainWindow::_on_files_dropped);
}

void MainWindow::_make_token_queue() {
    _token_queue = new FileTokenQueue(endpoint, this);
    connect(
        _token_queue, &FileTokenQueue::token_ready, this,
        [this](const TokenRequest& r, const QString& token) { request_ready(*this, r, token); });
    connect(_token_queue, &FileTokenQueue::token_failed, this,
            [this](const TokenRequest& r, const QString& message) {
                request_failed(*this, r, message);
            });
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

// A new batch, tied to the connection it is started on: the moment that connection goes, the
// batch is called off as a whole, so that no token is fetched for a session that has ended.
TokenRequest start_batch(MainWindow& w, const QString& target, const QString& ack_topic) {
    FileTokenQueue* queue = w._token_queue;
    TokenRequest batch;
    batch.batch = queue->new_batch();
    batch.sender_device = w.device_id;
    batch.target_device = target;
    batch.ack_topic = ack_topic;
    batch.client = w.mqtt;
    QObject::connect(w.mqtt, &QObject::destroyed, queue,
                     [queue, id = batch.batch] { queue->cancel_through(id); });
    w._send_batch_id = batch.batch;
    w._send_batch_failed = 0;
    return batch;
}

// The first steps shared by both ways of sending: a new file ID, and its token asked for off
// the GUI thread. The rest follows in request_ready.
void request_file(MainWindow& w, TokenRequest batch, const QString& path) {
    batch.file_id = new_file_id();
    batch.path = path;
    w._send_unfinished.insert(batch.file_id, batch.batch);
    w._token_queue->request(batch);
}

// A send belongs to the connection it was started on: after a disconnection, a sign-out or the
// device's removal its token is not used, even when a new connection exists by then.
bool session_current(const MainWindow& w, const TokenRequest& r) {
    return r.client && r.client.data() == w.mqtt;
}

// A batch whose token calls stop: its files still without a token end with it.
void end_tokenless(MainWindow& w, quint64 batch) {
    QStringList ended;
    for (auto it = w._send_unfinished.constBegin(); it != w._send_unfinished.constEnd(); ++it)
        if (it.value() == batch && !w._pending_sends.contains(it.key()))
            ended << it.key();
    for (const QString& id : ended)
        w._end_send(id, false);
}

void request_ready(MainWindow& w, const TokenRequest& r, const QString& token) {
    if (!session_current(w, r)) {
        w._token_queue->cancel_through(r.batch);
        qCDebug(lcGui, "send: a token for a connection that has ended is dropped");
        end_tokenless(w, r.batch);
        return;
    }
    // Only the account's own topic is sealed: a wormhole's members are other accounts.
    const bool own_topic = r.ack_topic == w.user_topic();
    const AccountEncryption::Mode mode = w._e2e->mode();
    const std::optional<SecretKey> key =
        own_topic && mode == AccountEncryption::Mode::Sealed ? w._e2e->key() : std::nullopt;
    w._pending_sends.insert(
        r.file_id, MainWindow::PendingSend{r.path, r.ack_topic, r.target_device, token, key});
    try {
        if (own_topic && mode == AccountEncryption::Mode::Locked)
            throw Error(QStringLiteral("This account's sync is end-to-end encrypted: enter the "
                                       "passphrase first."));
        const QFileInfo file(r.path);
        w.mqtt->publish(r.ack_topic,
                        key ? sealed_file_request_message(
                                  w.device_id, r.target_device, r.file_id,
                                  w._e2e->seal_file_facts(w.device_id, r.file_id, file.fileName(),
                                                          file.size()),
                                  r.ack_topic, token)
                            : file_request_message(w.device_id, r.target_device, r.file_id,
                                                   file.fileName(), r.ack_topic, token),
                        false);
        QTimer::singleShot(w._file_ack_timeout_ms, &w,
                           [&w, id = r.file_id] { w._on_ack_timeout(id); });
    } catch (const std::exception& e) {
        // The files before this one stay requested; the rest of the batch is not sent.
        w._token_queue->cancel_through(r.batch);
        qCWarning(lcGui, "send: %s", e.what());
        w._pending_sends.remove(r.file_id);
        QMessageBox::critical(&w, QStringLiteral("Error Sending File"),
                              QStringLiteral("%1: %2").arg(QFileInfo(r.path).fileName(),
                                                           QString::fromUtf8(e.what())));
        end_tokenless(w, r.batch);
    }
}

void request_failed(MainWindow& w, const TokenRequest& r, const QString& message) {
    // The queue has called off the rest of the batch; the files before this one stay
    // requested, and this one and the rest end here.
    if (session_current(w, r)) {
        qCWarning(lcGui, "send: %s", qUtf8Printable(message));
        QMessageBox::critical(&w, QStringLiteral("Error Sending File"),
                              QStringLiteral("%1: %2").arg(QFileInfo(r.path).fileName(), message));
    } else {
        qCDebug(lcGui, "send: a token call for a connection that has ended failed");
    }
    end_tokenless(w, r.batch);
}

} // namespace

void MainWindow::on_send_file(const QString& target_device, const QString& ack_topic) {
    if (!ready_to_send(*this))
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
    _send_batch_total = static_cast<int>(accepted.size());
    _send_batch_done = 0;
    const QString topic = ack_topic.isEmpty() ? user_topic() : ack_topic;
    const TokenRequest batch = start_batch(*this, target_device, topic);
    for (const QString& path : accepted)
        request_file(*this, batch, path);
}

void MainWindow::_on_files_dropped(const QStringList& paths, const QString& target_device) {
    if (paths.isEmpty() || !ready_to_send(*this))
        return;
    refresh_size_limit(*this,
                       [this, paths, target_device] { _send_dropped_files(paths, target_device); });
}

void MainWindow::_send_dropped_files(const QStringList& paths, const QString& target_device) {
    MainPage* page = main_page();
    page->file_status_label->setText(QStringLiteral("Sending %1 file(s)").arg(paths.size()));
    show_bar(page, QStringLiteral("Sending… 0%"));
    _last_send_pct = -1;
    _send_batch_total = static_cast<int>(paths.size());
    _send_batch_done = 0;
    const TokenRequest batch = start_batch(*this, target_device, user_topic());
    try {
        for (const QString& path : paths) {
            if (file_size(path) > *MAX_FILE_SIZE) {
                warn_too_large(*this, path);
                --_send_batch_total;
                continue;
            }
            request_file(*this, batch, path);
        }
    } catch (const std::exception& e) {
        qCWarning(lcGui, "send: %s", e.what());
        // The files after this one are not sent: the batch is what was requested so far.
        _send_batch_total = static_cast<int>(std::count(_send_unfinished.cbegin(),
                                                        _send_unfinished.cend(), batch.batch));
    }
    // Every file refused: the batch has ended before it began.
    if (_send_batch_total == 0)
        _end_send(QString(), false);
}

void MainWindow::_on_file_ack(const SyncMessage& msg) {
    auto it = _pending_sends.constFind(msg.file_id.value_or(QString()));
    if (it == _pending_sends.constEnd())
        return;
    _last_send_pct = -1;
    MainPage* page = main_page();
    page->file_status_label->setText(QStringLiteral("Sending %1 file(s)").arg(_send_batch_total));
    show_bar(page, QStringLiteral("Sending… 0%"));
    _uploading.insert(it.key());
    ft->send(it.key(), it->path, it->token.value_or(QString()), it->key);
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
    MainPage* page = main_page();
    page->progress_bar->setFormat(QStringLiteral("Sending… 100%"));
    auto it = _pending_sends.constFind(file_id);
    if (it != _pending_sends.constEnd()) {
        if (mqtt) {
            mqtt->publish(it->ack_topic,
                          file_ready_message(device_id, it->target_device, file_id, it->token),
                          false);
        } else {
            QMessageBox::warning(this, QStringLiteral("Error Sending File"),
                                 QStringLiteral("%1 was uploaded, but there is no connection to "
                                                "tell the receiving device that it is ready.")
                                     .arg(QFileInfo(it->path).fileName()));
        }
    }
    _end_send(file_id, true);
}

void MainWindow::_end_send(const QString& file_id, bool sent) {
    // An empty ID: no file, only the check whether the batch is over.
    if (!file_id.isEmpty()) {
        const auto it = _send_unfinished.constFind(file_id);
        if (it == _send_unfinished.constEnd())
            return;
        const quint64 batch = it.value();
        _send_unfinished.erase(it);
        _uploading.remove(file_id);
        // A file of a batch that a newer one has replaced ends unseen.
        if (batch != _send_batch_id)
            return;
        sent ? ++_send_batch_done : ++_send_batch_failed;
    }
    if (_send_batch_done + _send_batch_failed < _send_batch_total)
        return;
    const int done = _send_batch_done;
    _send_batch_total = 0;
    _send_batch_done = 0;
    _send_batch_failed = 0;
    clear_display(main_page());
    if (done > 0)
        QMessageBox::information(this, QStringLiteral("All Files Sent"),
                                 QStringLiteral("%1 file(s) sent successfully.").arg(done));
}

void MainWindow::_end_receive(bool received) {
    received ? ++_recv_batch_done : ++_recv_batch_failed;
    if (_recv_batch_done + _recv_batch_failed < _recv_batch_total)
        return;
    const int done = _recv_batch_done;
    _recv_batch_total = 0;
    _recv_batch_done = 0;
    _recv_batch_failed = 0;
    clear_display(main_page());
    if (done > 0) {
        _play_notification_sound();
        QMessageBox::information(this, QStringLiteral("All Files Received"),
                                 QStringLiteral("%1 file(s) received in %2")
                                     .arg(done)
                                     .arg(QDir::home().filePath(QStringLiteral("Downloads"))));
    }
}

void MainWindow::_end_transfers_of_lost_connection() {
    // Uploads under way go on over HTTP and end by themselves; the rest needed the connection.
    QStringList ended;
    for (auto it = _send_unfinished.constBegin(); it != _send_unfinished.constEnd(); ++it)
        if (!_uploading.contains(it.key()))
            ended << it.key();
    for (const QString& id : ended) {
        _pending_sends.remove(id);
        _end_send(id, false);
    }
    // No file_ready can reach a receive still waiting for its upload.
    const qsizetype waiting = _pending_recvs.size();
    _pending_recvs.clear();
    for (qsizetype i = 0; i < waiting; ++i)
        _end_receive(false);
}

void MainWindow::_on_file_request(const SyncMessage& msg) {
    if (!mqtt)
        return;
    const QString fid = msg.file_id.value_or(QString());
    mqtt->publish(msg.answer_topic(user_topic()),
                  file_ack_message(device_id, msg.from.value_or(QString()), fid), false);
    ++_recv_batch_total;
    _pending_recvs.insert(fid, PendingRecv{msg.filename.value_or(QString()), msg.token,
                                           msg.sealed ? _e2e->key() : std::nullopt});
    MainPage* page = main_page();
    page->file_status_label->setText(
        QStringLiteral("Waiting for upload of %1 file(s)").arg(_recv_batch_total));
    show_bar(page, QStringLiteral("Waiting…"));
}

void MainWindow::_on_file_ready(const SyncMessage& msg) {
    const QString fid = msg.file_id.value_or(QString());
    auto it = _pending_recvs.find(fid);
    if (it == _pending_recvs.end())
        return;
    const PendingRecv pending = *it;
    _pending_recvs.erase(it);
    ft->receive(fid, pending.filename, pending.token.value_or(QString()), pending.key);
}

void MainWindow::_on_receive_started(const QString&) {
    MainPage* page = main_page();
    page->file_status_label->setText(QStringLiteral("Receiving %1 file(s)").arg(_recv_batch_total));
    show_bar(page, QStringLiteral("Receiving… 0%"));
    _last_recv_pct = -1;
}

void MainWindow::_on_ack_timeout(const QString& file_id) {
    const auto it = _pending_sends.constFind(file_id);
    if (it == _pending_sends.constEnd() || _uploading.contains(file_id) ||
        !_send_unfinished.contains(file_id))
        return;
    const QString name = QFileInfo(it->path).fileName();
    // Forgotten before the box: an answer that comes while it is open starts nothing.
    _pending_sends.erase(it);
    QMessageBox::critical(this, QStringLiteral("Error Sending File"),
                          QStringLiteral("%1: the other device did not answer.").arg(name));
    _end_send(file_id, false);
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
