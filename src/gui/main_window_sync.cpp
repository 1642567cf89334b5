// Live clipboard sync: connecting, publishing and the receive rules.
#include "gui/main_window.h"

#include <exception>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QClipboard>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "core/config_manager.h"
#include "core/errors.h"
#include "gui/file_icon.h"
#include "gui/logging.h"
#include "gui/main_window_calls.h"
#include "gui/main_page.h"
#include "net/mqtt_client.h"
#include "net/remote_config.h"
#include "sync/account_encryption.h"
#include "sync/clipboard_monitor.h"
#include "sync/message_router.h"
#include "sync/sync_message.h"

namespace tandrel {

namespace {

// A change reported within this time of the one before replaces it; only the last is published.
constexpr int PUBLISH_DEBOUNCE_MS = 200;

// A large text passes through several copies (the clipboard read, the message, the MQTT packet
// on the network thread, the panes' documents). The large buffers go back to the system as they
// are freed (main sets glibc's mapping bound); the many small pieces of a document and of the
// message's parse stay in glibc's arenas. A moment after such a text, once the network thread is
// done with its packet, they go back too.
constexpr qsizetype LARGE_TEXT_BYTES = 256 * 1024;
constexpr int RELEASE_AFTER_MS = 2000;

void release_freed_memory_after(qsizetype text_size) {
#ifdef __GLIBC__
    if (text_size >= LARGE_TEXT_BYTES)
        QTimer::singleShot(RELEASE_AFTER_MS, [] { malloc_trim(0); });
#else
    Q_UNUSED(text_size);
#endif
}

} // namespace

QString MainWindow::user_topic() const {
    return build_user_topic(TOPIC_TEMPLATE.value_or(QString()), user);
}

void MainWindow::on_toggle_conn() {
    // The button stops whatever is trying: a client (connected or reconnecting), a connect step
    // under way, or a retry that waits.
    if (_sync_trying()) {
        on_disconnect();
        return;
    }
    // Nothing is shown from the button; a missing remote configuration has already been
    // reported on standard output. A service that cannot be reached is tried again.
    on_connect([this](const ConnectOutcome& outcome) {
        if (outcome.failure && outcome.unreachable)
            _retry_connect_later();
    });
}

namespace {

// Why no configuration could be had, for the connect step's caller. A service that answers
// with a refusal (4xx) or a configuration without what is needed is not asked again; one that
// cannot be reached, times out or fails on its side (5xx, a page that is not JSON) may be back
// a moment later.
bool worth_retrying(const std::optional<ApiError>& failure) {
    if (!failure)
        return false;
    switch (failure->kind()) {
    case ApiError::Kind::Transport:
    case ApiError::Kind::Timeout:
    case ApiError::Kind::BadAnswer:
        return true;
    case ApiError::Kind::HttpStatus:
        return failure->status() >= 500;
    case ApiError::Kind::NoCredentials:
        return false;
    }
    return false;
}

struct FetchedConfig {
    std::optional<Json> config;
    std::optional<ApiError> failure;
};

FetchedConfig fetch_config(const ServiceEndpoint& endpoint) {
    FetchedConfig fetched;
    fetched.config = fetch_remote_config(endpoint, &fetched.failure);
    return fetched;
}

MainWindow::ConnectOutcome failed(const QString& what, bool unreachable) {
    return {std::make_exception_ptr(Error(what)), unreachable};
}

} // namespace

void MainWindow::on_connect(std::function<void(const ConnectOutcome&)> done) {
    auto finish = [done](const ConnectOutcome& outcome) {
        if (done)
            done(outcome);
    };
    if (mqtt) {
        finish({});
        return;
    }
    // A step already under way answers for this one; the button does nothing new meanwhile.
    if (_connecting) {
        finish({});
        return;
    }
    _connecting = true;
    const quint64 attempt = ++_connect_attempt;
    _show_sync_state();

    // Every step below first checks that this attempt is still the one wanted: a disconnect or
    // a sign-out meanwhile has called it off, and nothing of it may land.
    auto current = [this, attempt] { return _connecting && attempt == _connect_attempt; };
    auto fail = [this, finish](const ConnectOutcome& outcome) {
        _connecting = false;
        _show_sync_state();
        finish(outcome);
    };

    _call_config(
        [service = endpoint] { return fetch_config(service); },
        [this, current, fail, finish](CallResult<FetchedConfig> result) {
            if (!current())
                return;
            FetchedConfig fetched;
            try {
                fetched = std::move(result.get());
            } catch (const std::exception& e) {
                // The store could not give the login the fetch authenticates with.
                fail({std::current_exception(), false});
                return;
            }
            const std::optional<Json>& remote = fetched.config;
            if (!remote || !remote->is_object()) {
                fail(failed(QStringLiteral("No remote configuration"),
                            worth_retrying(fetched.failure)));
                return;
            }
            const auto size = remote->find("max_file_size");
            const auto tmpl = remote->find("topic_template");
            if (size == remote->end() || !size->is_number_integer()) {
                fail(failed(QStringLiteral("The remote configuration has no max_file_size"),
                            false));
                return;
            }
            if (tmpl == remote->end() || !tmpl->is_string()) {
                fail(failed(QStringLiteral("The remote configuration has no topic_template"),
                            false));
                return;
            }
            MAX_FILE_SIZE = size->get<qint64>();
            TOPIC_TEMPLATE = QString::fromStdString(tmpl->get<std::string>());
            _offer_wormholes(wormholes_offered(*remote));

            // The end-to-end key is read with the login, so that the first retained text of
            // the connection already meets the key (or its absence).
            auto stored_key = std::make_shared<std::optional<std::string>>();
            _call_keyring(
                [stored_key](ConfigManager& store) {
                    *stored_key = store.get_e2e_key();
                    return store.get_mqtt_creds();
                },
                [this, current, fail, finish, stored_key](
                    CallResult<std::optional<MqttCreds>> read) {
                    if (!current())
                        return;
                    std::optional<MqttCreds> creds;
                    try {
                        creds = read.get();
                    } catch (const std::exception&) {
                        fail({std::current_exception(), false});
                        return;
                    }
                    _use_stored_key(*stored_key);
                    if (!creds) {
                        _connecting = false;
                        QMessageBox::warning(this, QStringLiteral("Session Expired"),
                                             QStringLiteral("MQTT credentials missing; signing out."));
                        on_sign_out();
                        finish({});
                        return;
                    }
                    if (device_id.isEmpty()) {
                        _connecting = false;
                        _show_sync_state();
                        QMessageBox::critical(this, QStringLiteral("MQTT"),
                                              QStringLiteral("No device ID; register first."));
                        finish({});
                        return;
                    }
                    // The configuration once more, for the broker's address, as the client
                    // itself would fetch it.
                    _call_config(
                        [service = endpoint] { return fetch_config(service); },
                        [this, current, fail, finish, creds = *creds](
                            CallResult<FetchedConfig> second) {
                            if (!current())
                                return;
                            MQTTClient* client = nullptr;
                            try {
                                FetchedConfig fetched = std::move(second.get());
                                if (!fetched.config) {
                                    fail(failed(QStringLiteral("No remote configuration: the "
                                                               "MQTT broker's address is unknown"),
                                                worth_retrying(fetched.failure)));
                                    return;
                                }
                                client = new MQTTClient(
                                    creds, device_id, MQTTClient::broker_from_config(*fetched.config));
                            } catch (const std::exception&) {
                                fail({std::current_exception(), false});
                                return;
                            }
                            _connecting = false;
                            mqtt = client;
                            _connect_retry_ms = 0;

                            // The monitor of an earlier connection goes: two monitors would
                            // report, and so publish, every change twice.
                            if (monitor) {
                                monitor->disconnect(this);
                                monitor->deleteLater();
                            }
                            monitor = new ClipboardMonitor(CLIPBOARD_CHECK_INTERVAL_MS, this);
                            connect(monitor, &ClipboardMonitor::clipboard_changed, this,
                                    &MainWindow::publish_clip);

                            connect(client, &MQTTClient::connected, this,
                                    &MainWindow::_on_mqtt_connected);
                            connect(client, &MQTTClient::disconnected, this,
                                    &MainWindow::_on_mqtt_disconnected);
                            connect(client, &MQTTClient::message_received_on, this,
                                    &MainWindow::_on_topic_message);
                            connect(client, &MQTTClient::connect_failed, this,
                                    &MainWindow::_on_mqtt_connect_failed);

                            const QString topic = user_topic();
                            client->set_presence(presence_topic(topic, device_id),
                                                 presence_message(device_id, true),
                                                 presence_message(device_id, false));
                            client->sig_connect();
                            _show_sync_state();
                            finish({});
                        });
                });
        });
}

void MainWindow::_retry_connect_later() {
    if (user.isEmpty() || device_id.isEmpty())
        return;
    if (!_connect_retry_timer) {
        _connect_retry_timer = new QTimer(this);
        _connect_retry_timer->setSingleShot(true);
        connect(_connect_retry_timer, &QTimer::timeout, this, [this] {
            on_connect([this](const ConnectOutcome& outcome) {
                if (outcome.failure) {
                    if (outcome.unreachable)
                        _retry_connect_later();
                    return;
                }
                if (_watch_after_connect && mqtt && !user.isEmpty()) {
                    _watch_after_connect = false;
                    _start_device_watch();
                }
            });
        });
    }
    // The same waits as the broker connection's own: 1 s, doubling, at most 60 s.
    _connect_retry_ms = _connect_retry_ms == 0 ? 1000 : qMin(_connect_retry_ms * 2, 60000);
    _connect_retry_timer->start(_connect_retry_ms);
    _show_sync_state();
}

bool MainWindow::_sync_trying() const {
    return mqtt || _connecting || (_connect_retry_timer && _connect_retry_timer->isActive());
}

void MainWindow::_show_sync_state() {
    MainPage* page = main_page();
    const bool syncing = mqtt && mqtt->is_connected();
    if (syncing) {
        page->sync_label->setText(QStringLiteral("Syncing: ✅"));
        page->sync_label->setStyleSheet(QStringLiteral("color: green;"));
    } else if (_sync_trying()) {
        page->sync_label->setText(QStringLiteral("Connecting…"));
        page->sync_label->setStyleSheet(QStringLiteral("color: orange;"));
    } else {
        page->sync_label->setText(QStringLiteral("Syncing: ❌"));
        page->sync_label->setStyleSheet(QStringLiteral("color: red;"));
    }
    if (_sync_trying()) {
        page->btn_toggle->setText(QStringLiteral("Disconnect"));
        page->btn_toggle->setIcon(file_icon(QStringLiteral("disconnect.png")));
    } else {
        // Until a first connection has been up and gone, the button keeps the page's first text.
        page->btn_toggle->setText(_sync_was_up ? QStringLiteral("Connect")
                                               : QStringLiteral("Connect MQTT"));
        page->btn_toggle->setIcon(file_icon(QStringLiteral("connect.png")));
    }
    _show_tray_sync(syncing);
}

void MainWindow::on_disconnect() {
    // Whatever was trying stops: a step under way finds itself called off, a waiting retry
    // never fires.
    _connecting = false;
    ++_connect_attempt;
    _watch_after_connect = false;
    if (_connect_retry_timer)
        _connect_retry_timer->stop();
    _connect_retry_ms = 0;
    if (mqtt) {
        // Released first, so that the disconnected it reports at once finds nothing trying.
        MQTTClient* client = mqtt;
        mqtt = nullptr;
        client->sig_disconnect();
        client->deleteLater();
        _end_transfers_of_lost_connection();
    }
    // The released client's own report may never arrive.
    _show_sync_state();
    _online.clear();
    _show_presence();
}

void MainWindow::_show_tray_sync(bool syncing) {
    tray->setToolTip(syncing ? QStringLiteral("Tandrel — syncing")
                             : QStringLiteral("Tandrel — not connected"));
}

void MainWindow::_on_mqtt_connected() {
    // A notification still queued from a client that was just released.
    if (!mqtt)
        return;
    // The session is clean: every new connection starts without subscriptions. The key check
    // first, so that its retained message arrives before the user topic's retained text.
    mqtt->subscribe(key_check_topic(user_topic()));
    mqtt->subscribe(user_topic());
    mqtt->subscribe(presence_filter(user_topic()));
    _subscribe_wormhole_topic();
    _sync_was_up = true;
    _show_sync_state();
    show_clip_text(main_page()->current_clip_text, clipboard_text());
    _show_presence();
}

void MainWindow::_on_mqtt_connect_failed(int rc) {
    // Either answer opens a box, which runs its own event loop in which the user may disconnect
    // and so release the client; both therefore run from the window's queue, not from inside
    // the client's notification.
    // 4 (bad user name or password) and 5 (not authorised): the broker no longer takes this
    // device's login, and would refuse every retry.
    if (rc == 4 || rc == 5) {
        QTimer::singleShot(0, this, &MainWindow::_on_login_refused);
        return;
    }
    // Only "server unavailable" is tried again by the client; after any other refusal nothing is
    // trying any more, and the button must offer a new connection rather than a disconnect.
    if (rc != 3)
        QTimer::singleShot(0, this, [this, client = QPointer<MQTTClient>(mqtt)] {
            if (client && client == mqtt)
                on_disconnect();
        });
    QTimer::singleShot(0, this, [rc] {
        QMessageBox::critical(nullptr, MQTTClient::connect_failed_title(),
                              MQTTClient::connect_failed_text(rc));
    });
}

void MainWindow::_on_mqtt_disconnected() {
    // A client that still exists reconnects by itself: the page says it is trying.
    _show_sync_state();
    // Whatever was heard is stale now; the next connection hears it all again.
    _online.clear();
    _show_presence();
}

void MainWindow::publish_clip(const QString& text) {
    _pending_clip = text;
    _debounce_timer->start(PUBLISH_DEBOUNCE_MS);
}

void MainWindow::_actually_publish_clip() {
    const QString text = _pending_clip.value_or(QString());
    if (text.isEmpty() || !mqtt)
        return;
    const QString payload = _clipboard_payload(text);
    if (payload.isEmpty())
        return;
    mqtt->publish(user_topic(), payload);
    show_clip_text(main_page()->current_clip_text, text);
    release_freed_memory_after(text.size());
}

void MainWindow::_set_up_message_routes() {
    MessageHandlers handlers;
    handlers.presence = [this](const QString& device, const QString& payload) {
        _on_presence(device, payload);
    };
    handlers.holds_text = [](const QString& text) { return text == clipboard_text(); };
    handlers.echo = [this](const SyncMessage& msg) {
        show_clip_text(main_page()->last_msg_text, msg.text_or_empty());
    };
    handlers.unseal = [this](SyncMessage& msg, TopicKind kind) {
        if (msg.is(CLIPBOARD_TYPE) || msg.is(CLIPBOARD_SEALED_TYPE))
            return _open_clipboard_message(msg);
        if (msg.is(FILE_REQUEST_TYPE) && msg.sealed)
            return _open_file_request(msg);
        // An encrypted account's own devices seal their requests: a plain one on the account's
        // topic comes from whoever else can publish there, the broker's operator among them.
        // Wormholes are between accounts, and their requests stay plain.
        if (msg.is(FILE_REQUEST_TYPE) && kind == TopicKind::User &&
            _e2e->mode() != AccountEncryption::Mode::Plain) {
            qCWarning(lcGui, "dropped a file request in the clear on the encrypted account's topic");
            return false;
        }
        return true;
    };
    handlers.clipboard = [this](const SyncMessage& msg) { _on_clipboard_message(msg); };
    handlers.file_ack = [this](const SyncMessage& msg) { _on_file_ack(msg); };
    handlers.file_ready = [this](const SyncMessage& msg) { _on_file_ready(msg); };
    // A request queued by a client that was just released finds no client to answer with.
    handlers.file_request = [this](const SyncMessage& msg) {
        if (mqtt)
            _on_file_request(msg);
    };
    _router = std::make_unique<MessageRouter>(std::move(handlers));
}

void MainWindow::_on_topic_message(const QString& topic, const QString& payload) {
    release_freed_memory_after(payload.size());
    // Beside the user topic, and as much the account's own.
    if (topic == key_check_topic(user_topic())) {
        _on_key_check(payload);
        return;
    }
    _router->route(Addressing{user_topic(), _wormhole_topic, device_id}, topic, payload);
}

void MainWindow::_on_remote_clip(const QString& payload) {
    _on_topic_message(user_topic(), payload);
}

void MainWindow::_on_clipboard_message(const SyncMessage& msg) {
    MainPage* page = main_page();
    const QString text = msg.text_or_empty();
    show_clip_text(page->last_msg_text, text);
    // A write that the system refused, or that another copy overtook, is not this machine's
    // clipboard: the pane keeps showing the real one, and the monitor, which reads the real
    // one, publishes nothing for it.
    if (set_clipboard_text(text))
        show_clip_text(page->current_clip_text, text);
}

} // namespace tandrel
