#include "transfer/file_token_queue.h"

#include <exception>
#include <limits>
#include <optional>

#include <QThread>

#include "net/api_client.h"

namespace tandrel {

// What the GUI thread and the worker both read: the endpoint, fixed at construction, and how
// far calls have been called off.
struct FileTokenQueue::Shared {
    explicit Shared(ServiceEndpoint e) : endpoint(std::move(e)) {}

    bool cancelled(quint64 batch) const { return batch <= cancelled_through.load(); }
    void cancel_through(quint64 batch) {
        quint64 seen = cancelled_through.load();
        while (seen < batch && !cancelled_through.compare_exchange_weak(seen, batch)) {
        }
    }

    const ServiceEndpoint endpoint;
    std::atomic<quint64> cancelled_through{0};
    // Set when the queue goes: the call under way is called off rather than waited for.
    std::atomic<bool> closing{false};
};

// Lives on the queue's thread; the service client is made there on first use and used only
// there, and keeps its connection from call to call.
class FileTokenQueue::Worker : public QObject {
public:
    using QObject::QObject;
    std::unique_ptr<APIClient> api;
    // The calls run in order, so a batch whose call failed has no earlier call left; its later
    // ones are skipped. Earlier batches are not called off with it: their last results may
    // still be on their way to the window.
    quint64 failed_batch = 0;
};

namespace {

enum class Outcome { Token, Failure, Skipped };

} // namespace

FileTokenQueue::FileTokenQueue(ServiceEndpoint endpoint, QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>(std::move(endpoint))),
      thread_(new QThread(this)), worker_(new Worker) {
    thread_->setObjectName(QStringLiteral("file tokens"));
    worker_->moveToThread(thread_);
    thread_->start();
}

FileTokenQueue::~FileTokenQueue() {
    shared_->cancel_through(std::numeric_limits<quint64>::max());
    // An unresponsive service would otherwise hold the window's end for the call's time limits.
    shared_->closing = true;
    thread_->quit();
    thread_->wait();
    // The thread has ended: nothing else touches the worker or its client any more.
    delete worker_;
}

void FileTokenQueue::request(const TokenRequest& request) {
    const quint64 seq = ++last_seq_;
    waiting_.insert(seq, request);
    ++outstanding_;
    const std::shared_ptr<Shared> shared = shared_;
    Worker* worker = worker_;
    const quint64 batch = request.batch;
    const QString file_id = request.file_id;
    const QString sender = request.sender_device;
    const QString target = request.target_device;
    QMetaObject::invokeMethod(
        worker,
        [this, worker, shared, seq, batch, file_id, sender, target] {
            Outcome outcome = Outcome::Skipped;
            QString text;
            if (!shared->cancelled(batch) && batch != worker->failed_batch) {
                try {
                    if (!worker->api) {
                        worker->api = std::make_unique<APIClient>(shared->endpoint);
                        worker->api->set_abort_flag(&shared->closing);
                    }
                    text = worker->api->create_file_transfer(file_id, sender, target);
                    outcome = Outcome::Token;
                } catch (const std::exception& e) {
                    text = QString::fromUtf8(e.what());
                    outcome = Outcome::Failure;
                }
                if (outcome == Outcome::Failure)
                    worker->failed_batch = batch;
            }
            // The queue outlives this thread's work (its destructor waits), and with it as the
            // context a result still queued when it goes is dropped with it.
            QMetaObject::invokeMethod(
                this,
                [this, seq, outcome, text] {
                    const auto it = waiting_.constFind(seq);
                    if (it == waiting_.constEnd())
                        return;
                    const TokenRequest request = *it;
                    waiting_.erase(it);
                    --outstanding_;
                    if (outcome == Outcome::Skipped || shared_->cancelled(request.batch))
                        return;
                    if (outcome == Outcome::Token)
                        Q_EMIT token_ready(request, text);
                    else
                        Q_EMIT token_failed(request, text);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void FileTokenQueue::cancel_through(quint64 batch) {
    shared_->cancel_through(batch);
}

} // namespace tandrel
