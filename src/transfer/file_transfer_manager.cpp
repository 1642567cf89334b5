/*
 * Runs uploads and downloads on Qt's global thread pool and reports their progress and outcome as
 * Qt signals. Sending or receiving packs copies of the arguments and the current settings into a
 * task on the calling thread; a pool thread later runs it, and its callbacks reach the manager
 * through the shared gate. The settings are read without a lock, so changing them and starting
 * transfers belong on one thread.
 */
#include "transfer/file_transfer_manager.h"

#include <mutex>
#include <utility>

#include <QFile>
#include <QRunnable>
#include <QThreadPool>

#include "transfer/file_transfer.h"

namespace tandrel {

// What the workers' callbacks hold instead of the manager: they emit only while the manager is
// there, and the manager's destructor closes the gate under the same lock, so an emission is
// either complete before destruction begins or never starts.
struct FileTransferManager::Gate {
    std::mutex mutex;
    FileTransferManager* manager = nullptr;

    // The lock is held through the whole emission, so concurrent transfers emit one at a time and
    // a directly connected slot runs under it. Such a slot must not destroy the manager, whose
    // destructor takes this same non-recursive mutex.
    template <typename Emit>
    void emit_if_open(const Emit& emit) {
        std::lock_guard lock(mutex);
        if (manager)
            emit(*manager);
    }
};

namespace {

// File names cross between Qt and the workers in the platform's file name encoding, unlike IDs,
// tokens and messages, which cross as UTF-8.
QString from_native(const std::string& text) { return QFile::decodeName(QByteArray::fromStdString(text)); }
std::string to_native(const QString& text) { return QFile::encodeName(text).toStdString(); }

} // namespace

// Holds its own copies because the caller's arguments may be gone before a pool thread is free.
// The pool deletes the task after run(), QRunnable's default, and the callbacks' shares in the
// gate go with it.
class FileTransferManager::SendTask : public QRunnable {
public:
    SendTask(std::string fid, std::string path, std::string token, UploadProgress progress_cb,
             UploadFinished finish_cb, TransferFailed error_cb, TransferService service)
        : fid(std::move(fid)), path(std::move(path)), token(std::move(token)),
          progress_cb(std::move(progress_cb)), finish_cb(std::move(finish_cb)),
          error_cb(std::move(error_cb)), service(std::move(service)) {}

    void run() override { send_file(fid, path, token, progress_cb, finish_cb, error_cb, service); }

private:
    std::string fid;
    std::string path;
    std::string token;
    UploadProgress progress_cb;
    UploadFinished finish_cb;
    TransferFailed error_cb;
    TransferService service;
};

class FileTransferManager::RecvTask : public QRunnable {
public:
    RecvTask(std::string fid, std::string filename, std::string token, DownloadStarted start_cb,
             DownloadProgress progress_cb, DownloadFinished finish_cb, TransferFailed error_cb,
             TransferService service)
        : fid(std::move(fid)), filename(std::move(filename)), token(std::move(token)),
          start_cb(std::move(start_cb)), progress_cb(std::move(progress_cb)),
          finish_cb(std::move(finish_cb)), error_cb(std::move(error_cb)),
          service(std::move(service)) {}

    void run() override {
        recv_file(fid, filename, token, start_cb, progress_cb, finish_cb, error_cb, service);
    }

private:
    std::string fid;
    std::string filename;
    std::string token;
    DownloadStarted start_cb;
    DownloadProgress progress_cb;
    DownloadFinished finish_cb;
    TransferFailed error_cb;
    TransferService service;
};

FileTransferManager::FileTransferManager(QObject* parent)
    : FileTransferManager(ServiceEndpoint{}, parent) {}

FileTransferManager::FileTransferManager(ServiceEndpoint endpoint, QObject* parent)
    : QObject(parent), _pool(QThreadPool::globalInstance()), gate_(std::make_shared<Gate>()),
      endpoint_(std::move(endpoint)) {
    gate_->manager = this;
}

// Waits for an emission in progress, but not for the transfers. Clearing the pointer here, before
// the members and the QObject base are torn down, means a callback sees either a whole manager or
// null. Tasks still running keep the gate, and so its mutex, alive.
FileTransferManager::~FileTransferManager() {
    std::lock_guard lock(gate_->mutex);
    gate_->manager = nullptr;
}

TransferService FileTransferManager::service() const {
    TransferService s;
    s.endpoint = endpoint_;
    s.relay_limits = relay_limits_;
    // Unset leaves TransferService's own default in place; an empty list counts as set and
    // replaces it.
    if (resume_waits_)
        s.resume_waits = *resume_waits_;
    return s;
}

TransferService FileTransferManager::service_with(const std::optional<SecretKey>& key) const {
    TransferService s = service();
    s.key = key;
    return s;
}

void FileTransferManager::send(const QString& file_id, const QString& path, const QString& token,
                               const std::optional<SecretKey>& key) {
    // A local copy lets the lambdas share ownership of the gate; naming gate_ in them would
    // capture this, which may be destroyed before they run.
    auto gate = gate_;
    auto progress = [gate, file_id](int percent) {
        gate->emit_if_open([&](FileTransferManager& m) { Q_EMIT m.send_progress(file_id, percent); });
    };
    auto finish = [gate, file_id] {
        gate->emit_if_open([&](FileTransferManager& m) { Q_EMIT m.send_finished(file_id); });
    };
    auto error = [gate, file_id](const std::string& message) {
        gate->emit_if_open(
            [&](FileTransferManager& m) { Q_EMIT m.send_error(file_id, QString::fromStdString(message)); });
    };
    _pool->start(new SendTask(file_id.toStdString(), to_native(path), token.toStdString(), progress,
                              finish, error, service_with(key)));
}

void FileTransferManager::receive(const QString& file_id, const QString& filename,
                                  const QString& token, const std::optional<SecretKey>& key) {
    auto gate = gate_;
    // The callback's own argument is ignored: the signal carries the name as the caller gave it,
    // while recv_finished later carries the path actually saved.
    auto start = [gate, file_id, filename](const std::string&) {
        gate->emit_if_open([&](FileTransferManager& m) { Q_EMIT m.recv_started(file_id, filename); });
    };
    // A known share passes through, so 37 stays 37, and an absent one becomes -1, since the
    // signal's int has no empty state.
    auto progress = [gate, file_id](std::optional<int> percent) {
        gate->emit_if_open(
            [&](FileTransferManager& m) { Q_EMIT m.recv_progress(file_id, percent.value_or(-1)); });
    };
    auto finish = [gate, file_id](const std::string& saved) {
        gate->emit_if_open(
            [&](FileTransferManager& m) { Q_EMIT m.recv_finished(file_id, from_native(saved)); });
    };
    auto error = [gate, file_id](const std::string& message) {
        gate->emit_if_open(
            [&](FileTransferManager& m) { Q_EMIT m.recv_error(file_id, QString::fromStdString(message)); });
    };
    // service_with(key) is evaluated here, not on the worker, so later setter calls leave this
    // transfer unchanged even while it is still queued.
    _pool->start(new RecvTask(file_id.toStdString(), to_native(filename), token.toStdString(), start,
                              progress, finish, error, service_with(key)));
}

} // namespace tandrel
