#pragma once

#include <memory>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>

#include "core/settings.h"
#include "crypto/secret_key.h"
#include "net/api_error.h"

class QThreadPool;

namespace tandrel {

// Starts uploads and downloads for the GUI thread and turns the workers' callbacks into signals
// tagged with the file ID. The signals are emitted on the transfers' own threads, so a receiver
// on the GUI thread gets them queued, in the order each transfer emitted them.
//
// Destroying the manager never waits for transfers: they go on to their end, but from that
// moment none of them emits anything, so nothing reaches a receiver that is going away.
class FileTransferManager : public QObject {
    Q_OBJECT

public:
    explicit FileTransferManager(QObject* parent = nullptr);
    FileTransferManager(ServiceEndpoint endpoint, QObject* parent = nullptr);
    ~FileTransferManager() override;

    // With a key, the file travels sealed under it (see TransferService::key).
    void send(const QString& file_id, const QString& path, const QString& token,
              const std::optional<SecretKey>& key = std::nullopt);
    void receive(const QString& file_id, const QString& filename, const QString& token,
                 const std::optional<SecretKey>& key = std::nullopt);

    // Transfers started from now on go through this service; those under way keep theirs.
    void set_endpoint(const ServiceEndpoint& endpoint) { endpoint_ = endpoint; }
    // The relay's time limits; by default SEND_TIMEOUT and RECV_TIMEOUT.
    void set_relay_limits(std::optional<TimeLimits> limits) { relay_limits_ = limits; }
    // The waits before each further attempt of a transfer cut short; by default 1 s, 4 s, 16 s.
    void set_resume_waits(std::vector<std::chrono::milliseconds> waits) {
        resume_waits_ = std::move(waits);
    }

Q_SIGNALS:
    void send_progress(const QString& file_id, int percent);
    void send_finished(const QString& file_id);
    void send_error(const QString& file_id, const QString& message);
    void recv_started(const QString& file_id, const QString& filename);
    // -1 when the relay announced no length: the bytes move, but no share can be told.
    void recv_progress(const QString& file_id, int percent);
    void recv_finished(const QString& file_id, const QString& saved_path);
    void recv_error(const QString& file_id, const QString& message);

private:
    class SendTask;
    class RecvTask;
    struct Gate;

    struct TransferService service() const;
    struct TransferService service_with(const std::optional<SecretKey>& key) const;

    QThreadPool* _pool;
    std::shared_ptr<Gate> gate_;
    ServiceEndpoint endpoint_;
    std::optional<TimeLimits> relay_limits_;
    std::optional<std::vector<std::chrono::milliseconds>> resume_waits_;
};

} // namespace tandrel
