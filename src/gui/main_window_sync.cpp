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
#include <QPushButton>
#include <QTimer>

#include "core/config_manager.h"
#include "core/errors.h"
#include "gui/file_icon.h"
#include "gui/main_page.h"
#include "net/mqtt_client.h"
#include "net/remote_config.h"
#include "sync/clipboard_monitor.h"
#include "sync/sync_message.h"

namespace tandrel {

namespace {

// A change reported within this time of the one before replaces it; only the last is published.
constexpr int PUBLISH_DEBOUNCE_MS = 200;

// A large text passes through several copies (the clipboard read, the message, the MQTT packet
// on the network thread, the text views). glibc keeps the pages they freed in its arenas: a few
// texts of 1 MiB left an idle client holding some 30 MiB more than before. A moment after such
// a text, once the network thread is done with its packet, they go back to the system.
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
    // The test is whether a client exists, not whether it is connected: a press while the
    // client is reconnecting stops it.
    if (mqtt) {
        on_disconnect();
        return;
    }
    try {
        on_connect();
    } catch (const std::exception&) {
        // Nothing is shown from the button; a missing remote configuration has already been
        // reported on standard output, and the window stays without a client.
    }
}

void MainWindow::on_connect() {
    if (mqtt)
        return;

    const std::optional<Json> remote = fetch_remote_config(endpoint);
    if (!remote || !remote->is_object())
        throw Error(QStringLiteral("No remote configuration"));
    const auto size = remote->find("max_file_size");
    const auto tmpl = remote->find("topic_template");
    if (size == remote->end() || !size->is_number_integer())
        throw Error(QStringLiteral("The remote configuration has no max_file_size"));
    if (tmpl == remote->end() || !tmpl->is_string())
        throw Error(QStringLiteral("The remote configuration has no topic_template"));
    MAX_FILE_SIZE = size->get<qint64>();
    TOPIC_TEMPLATE = QString::fromStdString(tmpl->get<std::string>());
    _offer_wormholes(wormholes_offered(*remote));

    const std::optional<MqttCreds> creds = cfg->get_mqtt_creds();
    if (!creds) {
        QMessageBox::warning(this, QStringLiteral("Session Expired"),
                             QStringLiteral("MQTT credentials missing; signing out."));
        on_sign_out();
        return;
    }
    if (device_id.isEmpty()) {
        QMessageBox::critical(this, QStringLiteral("MQTT"),
                              QStringLiteral("No device ID; register first."));
        return;
    }

    // Fetches the remote configuration once more for the broker's address; a failure leaves
    // the window without a client.
    auto* client = new MQTTClient(*creds, device_id, endpoint);
    mqtt = client;

    // The monitor of an earlier connection goes: two monitors would report, and so publish,
    // every change twice.
    if (monitor) {
        monitor->disconnect(this);
        monitor->deleteLater();
    }
    monitor = new ClipboardMonitor(CLIPBOARD_CHECK_INTERVAL_MS, this);
    connect(monitor, &ClipboardMonitor::clipboard_changed, this, &MainWindow::publish_clip);

    connect(client, &MQTTClient::connected, this, &MainWindow::_on_mqtt_connected);
    connect(client, &MQTTClient::disconnected, this, &MainWindow::_on_mqtt_disconnected);
    connect(client, &MQTTClient::message_received_on, this, &MainWindow::_on_topic_message);
    connect(client, &MQTTClient::connect_failed, this, &MainWindow::_on_mqtt_connect_failed);

    const QString topic = user_topic();
    client->set_presence(presence_topic(topic, device_id), presence_message(device_id, true),
                         presence_message(device_id, false));
    client->sig_connect();
}

void MainWindow::on_disconnect() {
    if (!mqtt)
        return;
    // The labels follow in _on_mqtt_disconnected, which an established connection reports.
    mqtt->sig_disconnect();
    mqtt->deleteLater();
    mqtt = nullptr;
    _end_transfers_of_lost_connection();
    // The released client's own report may never arrive.
    _show_sync_state(false);
    _online.clear();
    _show_presence();
}

void MainWindow::_show_sync_state(bool syncing) {
    tray->setToolTip(syncing ? QStringLiteral("Tandrel — syncing")
                             : QStringLiteral("Tandrel — not connected"));
}

void MainWindow::_on_mqtt_connected() {
    // A notification still queued from a client that was just released.
    if (!mqtt)
        return;
    // The session is clean: every new connection starts without subscriptions.
    mqtt->subscribe(user_topic());
    mqtt->subscribe(presence_filter(user_topic()));
    _subscribe_wormhole_topic();
    MainPage* page = main_page();
    page->sync_label->setText(QStringLiteral("Syncing: ✅"));
    page->sync_label->setStyleSheet(QStringLiteral("color: green;"));
    page->btn_toggle->setText(QStringLiteral("Disconnect"));
    page->btn_toggle->setIcon(file_icon(QStringLiteral("disconnect.png")));
    page->current_clip_text->setPlainText(clipboard_text());
    _show_sync_state(true);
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
    QTimer::singleShot(0, this, [rc] {
        QMessageBox::critical(nullptr, MQTTClient::connect_failed_title(),
                              MQTTClient::connect_failed_text(rc));
    });
}

void MainWindow::_on_mqtt_disconnected() {
    MainPage* page = main_page();
    page->sync_label->setText(QStringLiteral("Syncing: ❌"));
    page->sync_label->setStyleSheet(QStringLiteral("color: red;"));
    page->btn_toggle->setText(QStringLiteral("Connect"));
    page->btn_toggle->setIcon(file_icon(QStringLiteral("connect.png")));
    _show_sync_state(false);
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
    mqtt->publish(user_topic(), clipboard_message(device_id, text));
    main_page()->current_clip_text->setPlainText(text);
    release_freed_memory_after(text.size());
}

void MainWindow::_on_remote_clip(const QString& payload) {
    // Not JSON, not an object, or a known key holding something other than a text.
    const std::optional<SyncMessage> msg = read_sync_message(payload);
    if (!msg)
        return;
    release_freed_memory_after(payload.size());

    MainPage* page = main_page();

    // The file handshake is not clipboard text: the cloud pane keeps the account's last text.
    const bool file_message =
        msg->is(FILE_REQUEST_TYPE) || msg->is(FILE_ACK_TYPE) || msg->is(FILE_READY_TYPE);

    // Own or already held. A message without text never matches the clipboard.
    if (msg->from == device_id || (msg->text && *msg->text == clipboard_text())) {
        if (!file_message)
            page->last_msg_text->setPlainText(msg->text_or_empty());
        return;
    }

    if (msg->is(CLIPBOARD_TYPE)) {
        const QString text = msg->text_or_empty();
        QGuiApplication::clipboard()->setText(text);
        page->current_clip_text->setPlainText(text);
        page->last_msg_text->setPlainText(text);
        return;
    }

    // File messages act only when addressed to this device; a request may be for every device.
    const bool to_me = msg->to == device_id;
    if (msg->is(FILE_ACK_TYPE) && to_me) {
        if (msg->has_required_keys())
            _on_file_ack(*msg);
        return;
    }
    if (msg->is(FILE_READY_TYPE) && to_me) {
        if (msg->has_required_keys())
            _on_file_ready(*msg);
        return;
    }
    if (msg->is(FILE_REQUEST_TYPE) && (!msg->to || to_me)) {
        // A request queued by a client that was just released finds no client to answer with.
        if (mqtt && msg->has_required_keys())
            _on_file_request(*msg);
        return;
    }
}

} // namespace tandrel
