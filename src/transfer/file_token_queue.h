#pragma once

#include <atomic>
#include <memory>

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include "core/settings.h"

class QThread;

namespace tandrel {

class MQTTClient;

// One file of a send that waits for its token, with what its request needs once the token is
// there.
struct TokenRequest {
    quint64 batch = 0;
    QString file_id;
    QString sender_device;
    QString target_device;
    QString path;
    QString ack_topic;
    // The connection the send was started on. A token that comes back after that connection
    // has gone (a disconnection, a sign-out, the device's removal) is not used.
    QPointer<MQTTClient> client;
};

// Obtains the tokens of files to be sent from the service, one call after another in the order
// asked, on a thread of its own: a batch of a thousand files makes a thousand calls, and the
// window must go on handling events meanwhile. One thread, not a pool: the calls of a batch
// would otherwise all reach the service at once.
//
// Results come back on the queue's own thread, in the order asked. A failed call ends its
// batch: the batch's remaining calls are not made.
//
// Destroying the queue drops every call not yet started and calls off the one under way,
// waiting only for it to notice (about a second); nothing is emitted after that.
class FileTokenQueue : public QObject {
    Q_OBJECT

public:
    explicit FileTokenQueue(ServiceEndpoint endpoint, QObject* parent = nullptr);
    ~FileTokenQueue() override;

    // A number for the next batch, greater than every earlier one.
    quint64 new_batch() { return ++last_batch_; }
    void request(const TokenRequest& request);
    // No further calls, and no further results, for this batch and every earlier one.
    void cancel_through(quint64 batch);
    // Calls asked for that the worker has not passed yet, dropped ones included.
    int outstanding() const { return outstanding_; }

Q_SIGNALS:
    void token_ready(const tandrel::TokenRequest& request, const QString& token);
    void token_failed(const tandrel::TokenRequest& request, const QString& message);

private:
    struct Shared;
    class Worker;

    std::shared_ptr<Shared> shared_;
    QThread* thread_ = nullptr;
    Worker* worker_ = nullptr; // lives on thread_
    quint64 last_batch_ = 0;
    quint64 last_seq_ = 0;
    // By call, what the window gave for it: only the call's own arguments cross to the thread.
    QHash<quint64, TokenRequest> waiting_;
    int outstanding_ = 0;
};

} // namespace tandrel
