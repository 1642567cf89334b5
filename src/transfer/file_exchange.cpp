/*
 * Runs the message exchange around a file transfer, counting files into batches in both
 * directions. A send asks the queue for a token, publishes a request, starts the upload when the
 * other device acknowledges, and announces the file once it is uploaded. A receive acknowledges a
 * request, then waits in pending_recvs until the sender's ready message starts the download.
 * send_unfinished maps each file still under way to its batch, and taking a file out of it is what
 * counts that file, once, as sent or failed.
 */
#include "transfer/file_exchange.h"

#include <algorithm>
#include <exception>

#include <QFileInfo>
#include <QStringList>
#include <QTimer>

#include "core/errors.h"
#include "net/mqtt_client.h"
#include "sync/account_encryption.h"
#include "sync/sync_message.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/transfer_log.h"

namespace tandrel {

FileExchange::FileExchange(QObject* parent) : QObject(parent) {}

// start_batch and request_file use queue_ without a check, so a queue must be set before either is
// called.
void FileExchange::set_token_queue(FileTokenQueue* queue) {
    queue_ = queue;
    if (!queue)
        return;
    connect(queue, &FileTokenQueue::token_ready, this,
            [this](const TokenRequest& r, const QString& token) { on_token(r, token); });
    connect(queue, &FileTokenQueue::token_failed, this,
            [this](const TokenRequest& r, const QString& message) { on_token_failed(r, message); });
}

QString FileExchange::locked_refusal() {
    return QStringLiteral("This account's sync is end-to-end encrypted: enter the passphrase "
                          "first.");
}

// Returns the template that request_file fills in for each file. The counters start afresh, while
// files of an earlier batch stay in send_unfinished under their old number.
TokenRequest FileExchange::start_batch(int total, const QString& target, const QString& ack_topic) {
    send_batch_total = total;
    send_batch_done = 0;
    TokenRequest batch;
    batch.batch = queue_->new_batch();
    batch.sender_device = device();
    batch.target_device = target;
    batch.ack_topic = ack_topic;
    batch.client = client();
    // The lambda holds copies of the queue and the number, so it cancels this batch whatever
    // queue_ and send_batch_id are by then.
    if (MQTTClient* c = client())
        connect(c, &QObject::destroyed, queue_,
                [queue = queue_, id = batch.batch] { queue->cancel_through(id); });
    send_batch_id = batch.batch;
    send_batch_failed = 0;
    return batch;
}

void FileExchange::request_file(TokenRequest batch, const QString& path) {
    batch.file_id = new_file_id();
    batch.path = path;
    send_unfinished.insert(batch.file_id, batch.batch);
    queue_->request(batch);
}

// Lowers the total when fewer files were requested than announced: after start_batch(5) and three
// requests it becomes 3, so the batch does not wait for two files that never come. Files that have
// already ended are not counted.
void FileExchange::cut_batch_to_requested(quint64 batch) {
    send_batch_total =
        static_cast<int>(std::count(send_unfinished.cbegin(), send_unfinished.cend(), batch));
}

// The first test matters when there is no client at all: two null pointers would otherwise compare
// as the same connection.
bool FileExchange::session_current(const TokenRequest& r) const {
    return r.client && r.client.data() == client();
}

// Fails the batch's files that have no pending_sends entry; those with one are left to their ack,
// timeout or upload. The ids are collected first because end_send erases from the map being
// walked.
void FileExchange::end_tokenless(quint64 batch) {
    QStringList ended;
    for (auto it = send_unfinished.constBegin(); it != send_unfinished.constEnd(); ++it)
        if (it.value() == batch && !pending_sends.contains(it.key()))
            ended << it.key();
    for (const QString& id : ended)
        end_send(id, false);
}

void FileExchange::on_token(const TokenRequest& r, const QString& token) {
    if (!session_current(r)) {
        queue_->cancel_through(r.batch);
        qCDebug(lcTransfer, "send: a token for a connection that has ended is dropped");
        end_tokenless(r.batch);
        return;
    }
    // Only the account's own topic is sealed: a wormhole's members are other accounts.
    const AccountEncryption* e2e = session_.encryption ? session_.encryption() : nullptr;
    const bool own_topic = r.ack_topic == user_topic();
    const AccountEncryption::Mode mode = e2e ? e2e->mode() : AccountEncryption::Mode::Plain;
    // The key is stored with the pending send, so the upload uses the one its request was sealed
    // with even if the account's mode changes before the ack.
    const std::optional<SecretKey> key =
        own_topic && mode == AccountEncryption::Mode::Sealed ? e2e->key() : std::nullopt;
    pending_sends.insert(r.file_id,
                         PendingSend{r.path, r.ack_topic, r.target_device, token, key});
    try {
        // Thrown into the handler below. Without this the key would be empty and the request would
        // go out unsealed, file name included.
        if (own_topic && mode == AccountEncryption::Mode::Locked)
            throw Error(locked_refusal());
        const QFileInfo file(r.path);
        client()->publish(
            r.ack_topic,
            key ? sealed_file_request_message(
                      device(), r.target_device, r.file_id,
                      e2e->seal_file_facts(device(), r.file_id, file.fileName(), file.size()),
                      r.ack_topic, token)
                : file_request_message(device(), r.target_device, r.file_id, file.fileName(),
                                       r.ack_topic, token),
            false);
        // The timer is not stopped by an ack; on_ack_timeout works out whether it still matters.
        QTimer::singleShot(ack_timeout_ms, this, [this, id = r.file_id] { on_ack_timeout(id); });
    } catch (const std::exception& e) {
        // The files before this one stay requested; the rest of the batch is not sent.
        queue_->cancel_through(r.batch);
        qCWarning(lcTransfer, "send: %s", e.what());
        // Removed so that end_tokenless counts this file too. If the third of five fails here,
        // files three to five end as failed, and the batch ends once the first two do.
        pending_sends.remove(r.file_id);
        Q_EMIT send_failed(QFileInfo(r.path).fileName(), QString::fromUtf8(e.what()));
        end_tokenless(r.batch);
    }
}

void FileExchange::on_token_failed(const TokenRequest& r, const QString& message) {
    // The queue has called off the rest of the batch; the files before this one stay
    // requested, and this one and the rest end here.
    if (session_current(r)) {
        qCWarning(lcTransfer, "send: %s", qUtf8Printable(message));
        Q_EMIT send_failed(QFileInfo(r.path).fileName(), message);
    } else {
        qCDebug(lcTransfer, "send: a token call for a connection that has ended failed");
    }
    end_tokenless(r.batch);
}

void FileExchange::on_ack(const SyncMessage& msg) {
    const auto it = pending_sends.constFind(msg.file_id.value_or(QString()));
    if (it == pending_sends.constEnd())
        return;
    Q_EMIT upload_starting(it.key());
    // Marks the file as past its ack, which keeps the timeout and a lost connection from ending
    // it.
    uploading.insert(it.key());
    if (transfers_)
        transfers_->send(it.key(), it->path, it->token.value_or(QString()), it->key);
}

// An upload that finishes before the timer fires has left uploading but still has its
// pending_sends entry; the send_unfinished test keeps it from being reported as unanswered.
void FileExchange::on_ack_timeout(const QString& file_id) {
    const auto it = pending_sends.constFind(file_id);
    if (it == pending_sends.constEnd() || uploading.contains(file_id) ||
        !send_unfinished.contains(file_id))
        return;
    const QString name = QFileInfo(it->path).fileName();
    // Forgotten before the failure is told: an answer that comes meanwhile starts nothing.
    pending_sends.erase(it);
    Q_EMIT send_failed(name, QStringLiteral("the other device did not answer."));
    end_send(file_id, false);
}

void FileExchange::on_upload_finished(const QString& file_id) {
    const auto it = pending_sends.constFind(file_id);
    if (it != pending_sends.constEnd()) {
        if (MQTTClient* c = client())
            c->publish(it->ack_topic,
                       file_ready_message(device(), it->target_device, file_id, it->token), false);
        else
            Q_EMIT ready_unannounced(it->path);
    }
    end_send(file_id, true);
}

// An empty id ends no file and only checks whether the batch is complete.
void FileExchange::end_send(const QString& file_id, bool sent) {
    if (!file_id.isEmpty()) {
        const auto it = send_unfinished.constFind(file_id);
        if (it == send_unfinished.constEnd())
            return;
        const quint64 batch = it.value();
        send_unfinished.erase(it);
        uploading.remove(file_id);
        // A file of a batch that a newer one has replaced ends unseen.
        if (batch != send_batch_id)
            return;
        sent ? ++send_batch_done : ++send_batch_failed;
    }
    if (send_batch_done + send_batch_failed < send_batch_total)
        return;
    // The counters are cleared before the signal, so a slot that starts a new batch at once does
    // not have its counts wiped.
    const int done = send_batch_done;
    send_batch_total = 0;
    send_batch_done = 0;
    send_batch_failed = 0;
    Q_EMIT send_batch_ended(done);
}

void FileExchange::on_request(const SyncMessage& msg) {
    MQTTClient* c = client();
    if (!c)
        return;
    const QString fid = msg.file_id.value_or(QString());
    c->publish(msg.answer_topic(user_topic()),
               file_ack_message(device(), msg.from.value_or(QString()), fid), false);
    ++recv_batch_total;
    // A sealed request was opened with the account's key, which opens its file too.
    const AccountEncryption* e2e = session_.encryption ? session_.encryption() : nullptr;
    pending_recvs.insert(fid, PendingRecv{msg.filename.value_or(QString()), msg.token,
                                          msg.sealed && e2e ? e2e->key() : std::nullopt});
    Q_EMIT receive_waiting(fid);
}

// The entry is erased before the download starts, so a repeated ready message starts nothing. The
// file stays counted as open until end_receive.
void FileExchange::on_ready(const SyncMessage& msg) {
    const QString fid = msg.file_id.value_or(QString());
    const auto it = pending_recvs.find(fid);
    if (it == pending_recvs.end())
        return;
    const PendingRecv pending = *it;
    pending_recvs.erase(it);
    if (transfers_)
        transfers_->receive(fid, pending.filename, pending.token.value_or(QString()), pending.key);
}

// A receive batch has no announced size: it grows with each request and ends when all have ended.
// A second request during the first download makes the total 2; if one then fails, the signal
// carries 1.
void FileExchange::end_receive(bool received) {
    received ? ++recv_batch_done : ++recv_batch_failed;
    if (recv_batch_done + recv_batch_failed < recv_batch_total)
        return;
    const int done = recv_batch_done;
    recv_batch_total = 0;
    recv_batch_done = 0;
    recv_batch_failed = 0;
    Q_EMIT receive_batch_ended(done);
}

// Uploads already running are left to finish. Sends without an ack fail, as do receives not yet
// started; downloads under way still end through end_receive.
void FileExchange::end_transfers_of_lost_connection() {
    QStringList ended;
    for (auto it = send_unfinished.constBegin(); it != send_unfinished.constEnd(); ++it)
        if (!uploading.contains(it.key()))
            ended << it.key();
    for (const QString& id : ended) {
        pending_sends.remove(id);
        end_send(id, false);
    }
    // No file_ready can reach a receive still waiting for its upload.
    const qsizetype waiting = pending_recvs.size();
    pending_recvs.clear();
    for (qsizetype i = 0; i < waiting; ++i)
        end_receive(false);
}

} // namespace tandrel
