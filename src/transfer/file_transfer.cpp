#include "transfer/file_transfer.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config_manager.h"
#include "net/remote_config.h"
#include "transfer/sealed_file.h"
#include "transfer/transfer_log.h"

namespace tandrel {
namespace {

std::atomic<int> running_threads{0};

// Configuration fetches of the transfers that run at this moment, taking turns. A batch of a
// thousand files starts a thousand transfers at once (the window handles their answers in one
// go); each fetch opens a TLS connection of its own, and that many handshakes at one moment
// starve one another past the connect limit. In turns, the handshakes stay quick, and the
// uploads and downloads that follow each fetch start spread out instead of all at once.
// A mutex and a condition variable rather than std::counting_semaphore: libstdc++'s semaphore
// wakes every waiter at each release, and a thousand waiters woken a thousand times starve
// the very fetches they wait for.
class FetchTurns {
public:
    explicit FetchTurns(int turns) : free_(turns) {}
    void acquire() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return free_ > 0; });
        --free_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++free_;
        }
        freed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    int free_;
};

// Never destroyed: quitting does not wait for transfers, and a condition variable destroyed
// at exit would wait for every transfer still waiting for its turn.
FetchTurns& fetch_turns = *new FetchTurns(8);

Json fetch_config(const TransferService& service) {
    fetch_turns.acquire();
    std::optional<Json> config;
    try {
        config = fetch_remote_config(service.endpoint);
    } catch (...) {
        fetch_turns.release();
        throw;
    }
    fetch_turns.release();
    if (!config)
        throw TransferError("Could not fetch the transfer settings from the service");
    return *config;
}

const Json& member(const Json& config, const char* key) {
    auto it = config.find(key);
    if (it == config.end() || it->is_null())
        throw TransferError(std::string("The service's configuration lacks ") + key);
    return *it;
}

std::int64_t integer_member(const Json& config, const char* key) {
    const Json& value = member(config, key);
    if (!value.is_number_integer())
        throw TransferError(std::string("The service's configuration gives no whole number for ") +
                            key);
    return value.get<std::int64_t>();
}

RelayOptions relay_options(const TransferService& service) {
    RelayOptions options;
    options.ca_bundle = service.endpoint.ca_bundle;
    options.limits = service.relay_limits;
    options.resume_waits = service.resume_waits;
    // The relay hands the file only to the devices of its transfer: the account's login goes
    // with each request, as it does to the service.
    if (const std::optional<MqttCreds> creds = ConfigManager().get_mqtt_creds())
        options.login = RelayLogin{creds->username.toStdString(), creds->password.toStdString()};
    return options;
}

// Runs `body` on a detached thread of its own; `failed` hears when no thread can be made.
template <typename Body>
void start_detached(Body body, const TransferFailed& failed) {
    ++running_threads;
    try {
        std::thread([body = std::move(body)]() mutable {
            body();
            --running_threads;
        }).detach();
    } catch (const std::system_error& e) {
        --running_threads;
        failed(std::string("Could not start the transfer: ") + e.what());
    }
}

// Reports any failure through the error callback; a failing error callback has nobody left
// to tell, and must not end the program.
template <typename Step>
void guarded(const Step& step, const TransferFailed& error_cb) {
    try {
        try {
            step();
        } catch (const std::exception& e) {
            error_cb(e.what());
        } catch (...) {
            error_cb("The transfer failed");
        }
    } catch (...) {
        qCWarning(lcTransfer, "A transfer's error could not be reported");
    }
}

} // namespace

std::string relay_url(const Json& config, const std::string& word, const std::string& fid) {
    const Json& host = member(config, "file_transfer_host");
    if (!host.is_string())
        throw TransferError("The service's configuration gives no text for file_transfer_host");
    const std::int64_t port = integer_member(config, "file_transfer_port");
    if (port == 0)
        return host.get<std::string>() + word + fid;
    return "http://" + host.get<std::string>() + ":" + std::to_string(port) + word + fid;
}

int running_transfer_threads() { return running_threads.load(); }

int end_process_without_waiting(int code) {
    if (running_threads.load() == 0)
        return code;
    std::fflush(nullptr);
    std::_Exit(code);
}

void send_file(std::string fid, std::string path, std::string token, UploadProgress progress_cb,
               UploadFinished finish_cb, TransferFailed error_cb, TransferService service) {
    auto body = [=] {
        guarded(
            [&] {
                if (!token_is_sendable(token))
                    throw TransferError(
                        "Refused the transfer's token: it is not printable ASCII without spaces");
                const Json config = fetch_config(service);
                const std::int64_t max_size = integer_member(config, "max_file_size");
                const std::string url = relay_url(config, "/upload/", fid);
                struct stat st {};
                if (::stat(path.c_str(), &st) != 0)
                    throw TransferError("Could not read the size of " + path + ": " +
                                        std::strerror(errno));
                if (static_cast<std::int64_t>(st.st_size) > max_size) {
                    error_cb("File too large: " + path);
                    return;
                }
                if (!service.key) {
                    http_upload(url, path, token, progress_cb, finish_cb, error_cb,
                                relay_options(service));
                    return;
                }
                sealed_upload(url, path, token, progress_cb, finish_cb, error_cb,
                              relay_options(service), *service.key);
            },
            error_cb);
    };
    start_detached(std::move(body), error_cb);
}

void recv_file(std::string fid, std::string filename, std::string token, DownloadStarted start_cb,
               DownloadProgress progress_cb, DownloadFinished finish_cb, TransferFailed error_cb,
               TransferService service) {
    auto body = [=] {
        guarded(
            [&] {
                start_cb(filename);
                // The token comes from another device's message: checked before any request.
                if (!token_is_sendable(token))
                    throw TransferError(
                        "Refused the transfer's token: it is not printable ASCII without spaces");
                const Json config = fetch_config(service);
                const std::string url = relay_url(config, "/download/", fid);
                if (!service.key) {
                    http_download(url, filename, token, progress_cb, finish_cb, error_cb,
                                  relay_options(service));
                    return;
                }
                // Into a folder of its own in the received folder: the window moves the file
                // on from there, once its final piece has verified.
                sealed_download(url, filename, token, received_dir() + "/.opened-" + fid,
                                progress_cb, finish_cb, error_cb, relay_options(service),
                                *service.key);
            },
            error_cb);
    };
    start_detached(std::move(body), [&](const std::string& message) {
        start_cb(filename);
        error_cb(message);
    });
}

} // namespace tandrel
