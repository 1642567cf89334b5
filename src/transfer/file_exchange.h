#pragma once

#include <functional>
#include <optional>

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include "core/settings.h"
#include "crypto/secret_key.h"
#include "transfer/file_token_queue.h"

namespace tandrel {

class AccountEncryption;
class FileTransferManager;
class MQTTClient;
struct SyncMessage;

// A file this device has asked to send: what its file_ready needs once the upload is done.
struct PendingSend {
    QString path;
    QString ack_topic; // where the request went, and where file_ready goes
    QString target_device;
    std::optional<QString> token;
    std::optional<SecretKey> key; // the request went out sealed: so does the file
};

// A file announced to this device whose file_ready has not come yet.
struct PendingRecv {
    QString filename;
    std::optional<QString> token;
    std::optional<SecretKey> key; // the request came sealed: so does the file
};

// The handshake of sending files between devices, both sides of it: a token for each file from
// the service (through the token queue), file_request, file_ack, the upload, file_ready and
// the download, with each side's batch counted. The messages go out through the window's
// current broker client; the bytes through the FileTransferManager.
//
// It shows nothing: what a user should see is signalled, and a failure's signal comes before
// its file counts as ended, so that the box of a failure is up before the batch's end is told.
class FileExchange : public QObject {
    Q_OBJECT

public:
    explicit FileExchange(QObject* parent = nullptr);

    // What the exchange reads of the session, at every step: the connection may be gone, or
    // another one, by the time an answer comes.
    struct Session {
        std::function<MQTTClient*()> client; // null while there is none
        std::function<QString()> device;
        // Where a request without an acknowledgement topic is answered.
        std::function<QString()> user_topic;
        // The account's end-to-end encryption; null: plain. Requests on the user topic go out
        // sealed while it seals (and are refused while it is locked), their files with them.
        std::function<const AccountEncryption*()> encryption = {};
    };
    void set_session(Session session) { session_ = std::move(session); }
    // Why a send on the account's own topic is refused while this device waits for the
    // account's passphrase.
    static QString locked_refusal();
    // Where the bytes go.
    void set_transfers(FileTransferManager* transfers) { transfers_ = transfers; }
    // The queue that obtains the tokens; a new service brings a new queue.
    void set_token_queue(FileTokenQueue* queue);

    // --- sending ---
    // A new batch of `total` files for `target`, tied to the current client: the moment that
    // connection goes, the batch is called off as a whole, so that no token is fetched for a
    // session that has ended. Replaces the counts of a batch still under way.
    TokenRequest start_batch(int total, const QString& target, const QString& ack_topic);
    // One file of the batch: a new file ID and its token asked for; the request goes out once
    // the token is there.
    void request_file(TokenRequest batch, const QString& path);
    // A file counted in the batch's total but not sent after all (refused before its request).
    void drop_from_batch() { --send_batch_total; }
    // The batch is what was requested of it so far: the files after that are not sent.
    void cut_batch_to_requested(quint64 batch);
    void on_ack(const SyncMessage& msg);
    // A request that has had no file_ack in time: the file ends.
    void on_ack_timeout(const QString& file_id);
    // The relay has accepted the upload: file_ready goes out, and the file counts as sent.
    void on_upload_finished(const QString& file_id);
    // One file of the send batch has ended: sent, or failed. An empty ID ends no file, only
    // checks whether the batch is over.
    void end_send(const QString& file_id, bool sent);

    // --- receiving ---
    void on_request(const SyncMessage& msg);
    void on_ready(const SyncMessage& msg);
    void end_receive(bool received);

    // The connection is gone: files that wait for a token or an answer end, and so do the
    // receives still waiting for their upload. Uploads under way go on over HTTP.
    void end_transfers_of_lost_connection();

    // The state of both sides, which the window shows and names as its own.
    QHash<QString, PendingSend> pending_sends;
    QHash<QString, PendingRecv> pending_recvs;
    int send_batch_total = 0;
    int send_batch_done = 0;
    int send_batch_failed = 0; // ended without being sent
    int recv_batch_total = 0;
    int recv_batch_done = 0;
    int recv_batch_failed = 0;
    quint64 send_batch_id = 0; // the token queue's number of the current send batch
    // The send batch's files that have not ended yet, with the batch each belongs to.
    QHash<QString, quint64> send_unfinished;
    QSet<QString> uploading; // acknowledged files whose upload has started
    int ack_timeout_ms = FILE_ACK_TIMEOUT_MS;

Q_SIGNALS:
    // A file of the send batch could not go: the file's name and why.
    void send_failed(const QString& filename, const QString& message);
    // An acknowledged file's upload starts now.
    void upload_starting(const QString& file_id);
    // An upload is done, but no client is left to tell the receiver.
    void ready_unannounced(const QString& path);
    // Every file of the send batch has ended; `sent` of them were sent.
    void send_batch_ended(int sent);
    // A request was answered: the receive waits for its upload.
    void receive_waiting(const QString& file_id);
    // Every announced file has ended; `received` of them arrived.
    void receive_batch_ended(int received);

private:
    MQTTClient* client() const { return session_.client ? session_.client() : nullptr; }
    QString device() const { return session_.device ? session_.device() : QString(); }
    QString user_topic() const { return session_.user_topic ? session_.user_topic() : QString(); }
    // A send belongs to the connection it was started on: after a disconnection, a sign-out
    // or the device's removal its token is not used, even when a new connection exists by then.
    bool session_current(const TokenRequest& r) const;
    void on_token(const TokenRequest& r, const QString& token);
    void on_token_failed(const TokenRequest& r, const QString& message);
    // A batch whose token calls stop: its files still without a token end with it.
    void end_tokenless(quint64 batch);

    FileTransferManager* transfers_ = nullptr;
    FileTokenQueue* queue_ = nullptr;
    Session session_;
};

} // namespace tandrel
