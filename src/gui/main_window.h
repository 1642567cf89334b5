#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QHash>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>

#include "core/settings.h"
#include "crypto/secret_key.h"
#include "gui/call_queue.h"
#include "transfer/file_exchange.h"

class QAction;
class QAudioOutput;
class QMediaPlayer;
class QMenu;
class QPoint;
class QStackedWidget;
class QTimer;
class QToolButton;

namespace tandrel {

class AccountEncryption;
class APIClient;
class ClipboardMonitor;
class ConfigManager;
class EncryptionDialog;
class FileTransferManager;
class ForgotPasswordPage;
class MainPage;
class MessageRouter;
class MQTTClient;
class SignInPage;
class SignUpPage;
struct SyncMessage;
class TrayPresence;
struct UserRecord;

// The program's only top-level window and the hub of its behaviour. The body is split by
// concern: main_window.cpp (frame, tray, pages), main_window_sync.cpp (live clipboard sync),
// main_window_session.cpp (account flows and timers), main_window_devices.cpp (device list
// and news), main_window_transfers.cpp (sending and receiving files), main_window_wormhole.cpp
// (wormholes), main_window_calls.cpp (calls off the GUI thread). Handlers are public so the
// tests can drive them the way the signals do.
//
// No handler waits on the service or the keyring: each call goes to a CallQueue of its kind and
// the handler's next steps run on the GUI thread when the answer is there. A result that comes
// back for a session that has ended since is dropped.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(ServiceEndpoint endpoint = {});
    ~MainWindow() override;

    // Makes the named page current; throws tandrel::Error("Page '{name}' not found").
    void show_page(const QString& name);

    SignInPage* sign_in_page() const;
    SignUpPage* sign_up_page() const;
    ForgotPasswordPage* forgot_page() const;
    MainPage* main_page() const;

    // --- live sync (main_window_sync.cpp) ---
    void on_toggle_conn();
    // How a connect step ended. `failure` is null when it started a connection, found one, or
    // handled a problem itself (no device ID, no MQTT credentials); otherwise the window holds
    // no client, and `unreachable` tells a service that could not be reached (worth trying
    // again) from one that answered no.
    struct ConnectOutcome {
        std::exception_ptr failure;
        bool unreachable = false;
    };
    // Starts the connect step; `done` gets its outcome on the GUI thread.
    void on_connect(std::function<void(const ConnectOutcome&)> done = {});
    void on_disconnect();
    // While nothing is connected because the service or the broker could not be reached, the
    // connect step is tried again, waiting 1 s at first and at most 60 s between attempts.
    void _retry_connect_later();
    // The status line and the Connect/Disconnect button, from what is connected or trying.
    void _show_sync_state();
    // A connection exists or is being set up or tried again.
    bool _sync_trying() const;
    void publish_clip(const QString& text);
    void _actually_publish_clip();
    void _on_mqtt_connected();
    void _on_mqtt_disconnected();
    // A message as if it came on the user topic.
    void _on_remote_clip(const QString& payload);
    // Every incoming message with its topic, read once and handed by _router to the handler
    // its topic, type and addressing call for: a topic that other accounts may publish on (an
    // open wormhole's) carries file messages only.
    void _on_topic_message(const QString& topic, const QString& payload);
    // Creates _router with the window's handlers.
    void _set_up_message_routes();
    // Another device's clipboard text: into this machine's clipboard and both panes.
    void _on_clipboard_message(const SyncMessage& msg);
    // The broker refused the connection with this MQTT return code.
    void _on_mqtt_connect_failed(int rc);
    // The user topic from TOPIC_TEMPLATE and user.
    QString user_topic() const;
    // The tray icon's tooltip tells whether the clipboard is being synced.
    void _show_tray_sync(bool syncing);

    // --- account flows and timers (main_window_session.cpp) ---
    void on_sign_in(const QString& email, const QString& password);
    void on_sign_up_request(const QString& first_name, const QString& last_name,
                            const QString& email, const QString& password);
    void on_sign_up_verify(const QString& email, const QString& token);
    void on_reset_request(const QString& email);
    void on_sign_out();
    void _start_auto_refresh();
    void _start_device_watch();
    void _check_device_still_registered();
    void _restore_session(); // the start-up restore, last step of construction
    // The restore once the store has answered.
    void _continue_restore(const QString& stored_device, const std::optional<UserRecord>& stored);
    // Registers this machine with the signed-in account and stores its ID; a failure of either
    // goes to `failed`.
    void _register_device(const QString& mqtt_password, const QString& operating_system,
                          std::function<void(std::exception_ptr)> failed,
                          std::function<void()> registered);
    // The stored sign-in is damaged beyond use (settings or certificate files): the sign-in
    // page, with a box that says why. The device ID stays, so the next sign-in keeps it.
    void _ask_to_sign_in_again(const QString& why);
    // The service or the broker refused this device's login (after a password reset elsewhere,
    // or the removal of this device): the session ends here and the user is asked to sign in
    // again.
    void _on_login_refused();
    // Ends the session on this machine: disconnects and drops the MQTT client, stops both
    // session timers, wipes the local store, forgets the account and device, shows the sign-in
    // page. A failed wipe is reported in a box once the rest is done. With keep_device (the
    // service refused the login: the device is still on the service), this machine's device ID
    // stays in the store, so that the next sign-in takes the same device up again.
    void _end_local_session(bool keep_device = false);
    // This machine's device ID, for the window and its main page.
    void set_device_id(const QString& id);

    // --- device list and news (main_window_devices.cpp) ---
    // `done` runs once the device list has been shown or its failure reported.
    void on_refresh(std::function<void()> done = {});
    void _load_news();
    // The refresh timer's tick: skipped while the refresh before it is still under way.
    void _on_refresh_tick();
    void on_rename_device(const QString& device_id);
    // A device's presence message: the list shows which devices are connected.
    void _on_presence(const QString& device_id, const QString& payload);
    // Draws the device list's entries of devices not known to be connected dimmed, with
    // "(offline)" in their tooltip, while this machine is connected (otherwise nothing is
    // known, and nothing is dimmed).
    void _show_presence();
    void on_remove_device(const QString& device_id);
    // A device just registered is named, so that the list does not show it by its ID: the
    // alias given, else this computer's host name. A failure is only logged; `done` runs
    // either way, once the service has answered.
    void _name_new_device(const QString& device_id, const QString& mqtt_password,
                          const QString& alias, std::function<void()> done);
    // After a sign-in that found this machine's device ID in the store: the service keeps that
    // device, with its name, unless it was removed meanwhile; then a new device takes its
    // place, under the name the old one had. A list that cannot be had keeps the ID. A failed
    // registration goes to `failed`; otherwise `done` runs.
    void _keep_this_device(const QString& mqtt_password,
                           std::function<void(std::exception_ptr)> failed,
                           std::function<void()> done);
    // The name this machine's entry shows in the device list; empty when it shows its ID.
    QString _own_alias() const;

    // --- file transfer (main_window_transfers.cpp) ---
    // Creates ft and wires it and the main page's send requests to the handlers below.
    void _set_up_transfers();
    // Creates _token_queue for the current endpoint and wires its results.
    void _make_token_queue();
    void on_send_file(const QString& target_device, const QString& ack_topic = {});
    // on_send_file after the dialog: the size checks, the batch and one request per file.
    void _send_files(const QStringList& chosen, const QString& target_device,
                     const QString& ack_topic = {});
    void _on_files_dropped(const QStringList& paths, const QString& target_device);
    // The two sends once the size limit has been read afresh.
    void _send_checked_files(const QStringList& chosen, const QString& target_device,
                             const QString& ack_topic);
    void _send_dropped_files(const QStringList& paths, const QString& target_device);
    void _on_file_ack(const SyncMessage& msg);
    void _on_file_ready(const SyncMessage& msg);
    void _on_file_request(const SyncMessage& msg);
    void _on_send_finished(const QString& file_id);
    void _on_send_progress(int pct);
    // -1: a download without a length, shown as a busy bar.
    void _on_recv_progress(int pct);
    void _on_send_error(const QString& message);
    // A file_request that has had no file_ack within _file_ack_timeout_ms: the file ends.
    void _on_ack_timeout(const QString& file_id);
    void _on_receive_error(const QString& message);
    void _on_receive_started(const QString& filename);
    void on_file_received(const QString& path);
    // One file of the send batch has ended: sent, or failed (its box already shown). Once
    // every file of the batch has ended, its bar and status go, and the files sent are told.
    void _end_send(const QString& file_id, bool sent);
    // The same for the receiving batch.
    void _end_receive(bool received);
    // The connection a send batch was started on is gone: its files that wait for a token or
    // an answer end there, and so do the receives still waiting for their upload.
    void _end_transfers_of_lost_connection();

    // --- wormholes (main_window_wormhole.cpp) ---
    void _show_wormhole_menu();
    void _create_wormhole();
    void _join_wormhole();
    void _leave_wormhole();
    void _share_wormhole_id();
    void _refresh_wormhole_members();
    void _update_expiry_label();
    void _on_member_context_menu(const QPoint& pos);
    // The Wormhole button follows the accepted remote configuration's "wormholes" key.
    void _offer_wormholes(bool offered);
    // After every connection: the broker keeps no subscription across connections.
    void _subscribe_wormhole_topic();
    // Sign-out and the removal of this device: the service is told, but a failure is only
    // logged, like the device removal at sign-out.
    void _leave_wormhole_quietly();
    // The local half of a leave: unsubscribe, panel hidden, timers stopped, fields forgotten.
    void _close_wormhole_locally();

    // --- end-to-end encryption (main_window_e2e.cpp) ---
    // "End-to-End Encryption…" from the tray or the main page: the dialog for what this
    // device can do now (turn it on, enter the passphrase, turn it off).
    void on_encryption();
    void _on_passphrase(const QString& passphrase);
    void _turn_encryption_off();
    // A payload on the account's key check topic.
    void _on_key_check(const QString& payload);
    // The key read from the store at the connect step (nothing: none stored).
    void _use_stored_key(const std::optional<std::string>& stored);
    // The main page's encryption line and the wormhole panel's note.
    void _show_e2e_state();
    // A clipboard message as the receive rules are to take it: false when it is dropped (a
    // plain text while the account encrypts, a box that does not open, any text while this
    // device lacks the key); a sealed one is opened in place into a plain clipboard message.
    bool _open_clipboard_message(SyncMessage& msg);
    // A file_request as the receive rules are to take it: a sealed one is opened in place (its
    // name into filename); false when it is dropped (no key, or it does not open).
    bool _open_file_request(SyncMessage& msg);
    // The payload a copy goes out as; empty while nothing may go out.
    QString _clipboard_payload(const QString& text) const;

    // --- calls off the GUI thread (main_window_calls.cpp) ---
    // Whose results a call's next steps still want: a session's (dropped once it has ended) or
    // the window's (a sign-out's own last steps, a sign-in that starts a session).
    enum class CallScope { Session, Window };
    // work(APIClient&) on the service queue.
    template <typename Work, typename Then>
    void _call_service(Work work, Then then, CallScope scope = CallScope::Session);
    // work(ConfigManager&) on the keyring queue: the local store and the credential store.
    template <typename Work, typename Then>
    void _call_keyring(Work work, Then then, CallScope scope = CallScope::Session);
    // work() on the remote configuration's queue.
    template <typename Work, typename Then>
    void _call_config(Work work, Then then, CallScope scope = CallScope::Session);
    // A device or wormhole call: the MQTT password from the store, then work(APIClient&,
    // password) on the service queue; a failure of either reaches then() the same way.
    template <typename Work, typename Then>
    void _call_with_password(Work work, Then then, CallScope scope = CallScope::Session);
    // Calls asked for whose next steps have not run yet, on all three queues.
    int calls_under_way() const;
    // A user-started action by name: true, and marked under way, when it may start; false while
    // the same action is still under way (its button does nothing new meanwhile).
    bool _begin_action(const char* name);
    void _end_action(const char* name);

    // --- the service (main_window_service.cpp) ---
    // The sign-in page's "Change…": a dialog for the address and CA file, checked by fetching
    // the service's news before they are saved to the user's service file and used.
    void on_change_service();
    // Every later service call, fetch and transfer goes to this service.
    void _use_service(const ServiceEndpoint& service);

    // --- frame (main_window.cpp) ---
    void _really_quit();
    void _on_tray_activated(QSystemTrayIcon::ActivationReason reason);
    // Plays the arrival sound; silent where no audio output can play it safely.
    void _play_notification_sound();
    void _make_notification_player();

    // Where the service is; every service call and remote-configuration fetch uses it.
    ServiceEndpoint endpoint;

    QSystemTrayIcon* tray = nullptr;
    // Whether closing may hide the window into the tray.
    std::unique_ptr<TrayPresence> _tray_presence;
    // Used on their queues' threads only, once the window is built; held by the calls too, so
    // that a call still running when the window goes never uses a freed object.
    APIClient* api = nullptr;
    ConfigManager* cfg = nullptr;
    std::shared_ptr<APIClient> _api_shared;
    std::shared_ptr<ConfigManager> _cfg_shared;
    CallQueue* _service_calls = nullptr; // child of the window
    CallQueue* _config_calls = nullptr;
    CallQueue* _keyring_calls = nullptr;
    // Counts sessions: the end of one makes every result still due for it stale.
    quint64 _session = 0;
    QSet<QString> _actions_under_way;
    // Ordered: "sign_in", "sign_up", "forgot", "main".
    std::vector<std::pair<QString, QWidget*>> pages;
    QStackedWidget* stack = nullptr;

    // end-to-end encryption
    std::unique_ptr<AccountEncryption> _e2e;
    QPointer<EncryptionDialog> _e2e_dialog;
    QAction* _e2e_action = nullptr;
    bool _bad_box_logged = false; // a box that does not open is logged once per session

    // live sync
    std::optional<QString> TOPIC_TEMPLATE;
    std::optional<qint64> MAX_FILE_SIZE;
    QTimer* _debounce_timer = nullptr;
    std::optional<QString> _pending_clip;
    MQTTClient* mqtt = nullptr;          // owned while it exists; released with deleteLater
    ClipboardMonitor* monitor = nullptr; // child of the window
    // Hands each incoming message to its handler (see _on_topic_message).
    std::unique_ptr<MessageRouter> _router;
    // A connect step is between its first call and its client; its number, raised by every
    // disconnect, tells its late answers from a newer step's.
    bool _connecting = false;
    bool _sync_was_up = false; // a connection has been up at least once
    quint64 _connect_attempt = 0;
    QTimer* _connect_retry_timer = nullptr; // single shot; runs while a retry waits
    int _connect_retry_ms = 0;
    // The connect step that is being tried again was the restore's, which starts the device
    // watch once it connects.
    bool _watch_after_connect = false;

    // session
    QString email;
    QString user;
    QString device_id; // written through set_device_id, which tells the main page too
    // This machine's name at the end of the last session, for the device that takes its place.
    QString _carried_alias;
    // The account's devices' presence as last heard on this connection, by device ID.
    QHash<QString, bool> _online;
    QTimer* _refresh_timer = nullptr;
    QTimer* _device_timer = nullptr;
    // A "Session Ended" box is open and the sign-out follows it: a refusal of the same
    // login meanwhile (the broker kicks a removed device at once) adds no second box.
    bool _session_ending = false;
    // A timer's call still under way: its next tick is skipped rather than queued.
    bool _refresh_under_way = false;
    bool _refresh_again = false; // a refresh asked for while one was under way
    std::vector<std::function<void()>> _refresh_waiters;
    bool _watch_under_way = false;
    bool _members_under_way = false;

    // file transfer
    using PendingSend = tandrel::PendingSend;
    using PendingRecv = tandrel::PendingRecv;
    FileTransferManager* ft = nullptr; // child of the window
    // The handshake of both sides; child of the window. The fields below that name its state
    // are the exchange's own.
    FileExchange* _exchange = new FileExchange(this);
    // Fetches the files' tokens off the GUI thread, one after another; child of the window.
    FileTokenQueue* _token_queue = nullptr;
    QHash<QString, PendingSend>& _pending_sends = _exchange->pending_sends;
    QHash<QString, PendingRecv>& _pending_recvs = _exchange->pending_recvs;
    int _last_send_pct = -1;
    int _last_recv_pct = -1;
    int& _send_batch_total = _exchange->send_batch_total;
    int& _send_batch_done = _exchange->send_batch_done;
    int& _recv_batch_total = _exchange->recv_batch_total;
    int& _recv_batch_done = _exchange->recv_batch_done;
    int& _send_batch_failed = _exchange->send_batch_failed;
    int& _recv_batch_failed = _exchange->recv_batch_failed;
    quint64& _send_batch_id = _exchange->send_batch_id;
    QHash<QString, quint64>& _send_unfinished = _exchange->send_unfinished;
    QSet<QString>& _uploading = _exchange->uploading;
    int& _file_ack_timeout_ms = _exchange->ack_timeout_ms;
    QMediaPlayer* _notif_player = nullptr; // null until the first sound, or with no audio output
    QAudioOutput* _notif_audio = nullptr;
    bool _notif_checked = false;

    // wormholes (the button shows only while the service's configuration offers them)
    QMenu* _wh_menu = nullptr;
    QAction* _wh_create = nullptr;
    QAction* _wh_join = nullptr;
    QToolButton* worm_btn = nullptr;
    QTimer* _wh_timer = nullptr;
    QTimer* _expiry_timer = nullptr;
    std::optional<QDateTime> _wormhole_expires_at;
    std::optional<QString> _current_wormhole_id;
    std::optional<QString> _wormhole_topic;

Q_SIGNALS:
    // The relay signals: each carries one transfer notification, without its file ID, to its
    // handler (connected in _set_up_transfers).
    void file_received(const QString& saved_path);
    void file_receive_started(const QString& filename);
    void file_send_progress(int pct);
    void file_recv_progress(int pct);
    void file_send_error(const QString& message);
    void file_receive_error(const QString& message);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* page(const QString& name) const;
};

// The service file that was found but refused, said in a box over parent.
void warn_refused_service_file(QWidget* parent, const QString& problem);

// Creates the window, shows it and hands it to the caller, which keeps it for the whole run.
MainWindow* main_window_app(const ServiceEndpoint& service = {});

} // namespace tandrel
