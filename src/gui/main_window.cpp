// The window's frame: construction in its fixed order, page switching, the tray icon, hiding to
// the tray and quitting.
#include "gui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/config_manager.h"
#include "core/errors.h"
#include "core/service_file.h"
#include "gui/dialog_room.h"
#include "gui/file_icon.h"
#include "gui/forgot_password_page.h"
#include "gui/main_page.h"
#include "gui/sign_in_page.h"
#include "gui/sign_up_page.h"
#include "gui/sound_library.h"
#include "gui/tray_presence.h"
#include "net/api_client.h"
#include "net/mqtt_client.h"
#include "sync/account_encryption.h"
#include "sync/clipboard_access.h"
#include "sync/message_router.h"
#include "transfer/file_transfer_manager.h"

namespace tandrel {

namespace {
const QString WORMHOLE_BUTTON_STYLE = QStringLiteral("QToolButton {"
                                                     " border-radius: 10px;"
                                                     " padding: 6px;"
                                                     " background-color: rgba(85,85,85,180);"
                                                     " }"
                                                     " QToolButton:hover {"
                                                     " background-color: rgba(80,80,80,180);"
                                                     " }"
                                                     " QToolButton::menu-indicator {"
                                                     " image: none; width:0; height:0;"
                                                     " }");
} // namespace

MainWindow::MainWindow(ServiceEndpoint service)
    : QMainWindow(nullptr), endpoint(std::move(service)) {
    setWindowTitle(QStringLiteral("Tandrel (") + APP_VERSION + QLatin1Char(')'));
    resize(480, 640);
    // The account pages' wide margins ask for more height than 640 with common fonts; the
    // window keeps its size and no minimum, and those pages tighten their spacing instead.
    layout()->setSizeConstraint(QLayout::SetNoConstraint);

    _debounce_timer = new QTimer(this);
    _debounce_timer->setSingleShot(true);
    connect(_debounce_timer, &QTimer::timeout, this, &MainWindow::_actually_publish_clip);

    tray = new QSystemTrayIcon(this);
    tray->setIcon(file_icon(QStringLiteral("tandrel.png")));
    auto* tray_menu = new QMenu(this);
    auto* show_action = new QAction(QStringLiteral("Show Tandrel"), this);
    auto* quit_action = new QAction(QStringLiteral("Quit"), this);
    _e2e = std::make_unique<AccountEncryption>();
    _e2e_action = new QAction(QStringLiteral("End-to-End Encryption…"), this);
    tray_menu->addAction(show_action);
    tray_menu->addAction(_e2e_action);
    tray_menu->addSeparator();
    tray_menu->addAction(quit_action);
    tray->setContextMenu(tray_menu);
    _show_tray_sync(false);
    tray->show();
    _tray_presence = std::make_unique<TrayPresence>();
    // Ctrl+Q quits from the window too: on a desktop without a tray it is the only way.
    quit_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    addAction(quit_action);
    connect(show_action, &QAction::triggered, this, &QWidget::show);
    // From the window too (Ctrl+E), for a desktop without a tray.
    _e2e_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    addAction(_e2e_action);
    connect(_e2e_action, &QAction::triggered, this, &MainWindow::on_encryption);
    connect(quit_action, &QAction::triggered, this, &MainWindow::_really_quit);
    connect(tray, &QSystemTrayIcon::activated, this, &MainWindow::_on_tray_activated);
    // Hiding the window or closing a dialog must never end the program; only "Quit" does.
    QApplication::setQuitOnLastWindowClosed(false);
    qApp->installEventFilter(new DialogRoom(this));

    // The calls of one kind keep the order in which the handlers ask for them.
    _service_calls = new CallQueue(QStringLiteral("service calls"), this);
    _config_calls = new CallQueue(QStringLiteral("remote configuration"), this);
    _keyring_calls = new CallQueue(QStringLiteral("local store"), this);
    _api_shared = std::make_shared<APIClient>(endpoint);
    // The window's end calls off the call under way rather than waiting for the service.
    _api_shared->set_abort_flag(_service_calls->abort_flag().get());
    api = _api_shared.get();
    _cfg_shared = std::make_shared<ConfigManager>();
    cfg = _cfg_shared.get();
    // This machine's device ID is read by the start-up restore, together with the user, so that
    // one failure of the credential store cannot leave a session without its device.

    auto* sign_in = new SignInPage;
    auto* sign_up = new SignUpPage;
    auto* forgot = new ForgotPasswordPage;
    auto* main = new MainPage;
    pages = {{QStringLiteral("sign_in"), sign_in},
             {QStringLiteral("sign_up"), sign_up},
             {QStringLiteral("forgot"), forgot},
             {QStringLiteral("main"), main}};
    stack = new QStackedWidget;
    for (const auto& [name, widget] : pages)
        stack->addWidget(widget);
    setCentralWidget(stack);

    connect(sign_in, &SignInPage::sign_in, this, &MainWindow::on_sign_in);
    connect(sign_in, &SignInPage::to_sign_up, this,
            [this] { show_page(QStringLiteral("sign_up")); });
    connect(sign_in, &SignInPage::to_forgot, this, [this] { show_page(QStringLiteral("forgot")); });
    connect(sign_in, &SignInPage::to_change_service, this, &MainWindow::on_change_service);
    sign_in->show_service(service_host(endpoint.base_url));
    connect(sign_up, &SignUpPage::sign_up_request, this, &MainWindow::on_sign_up_request);
    connect(sign_up, &SignUpPage::sign_up_verify, this, &MainWindow::on_sign_up_verify);
    connect(sign_up, &SignUpPage::to_sign_in, this,
            [this] { show_page(QStringLiteral("sign_in")); });
    connect(forgot, &ForgotPasswordPage::request_reset, this, &MainWindow::on_reset_request);
    connect(forgot, &ForgotPasswordPage::to_sign_in, this,
            [this] { show_page(QStringLiteral("sign_in")); });
    connect(main, &MainPage::remove_device, this, &MainWindow::on_remove_device);
    connect(main, &MainPage::rename_device, this, &MainWindow::on_rename_device);
    connect(main, &MainPage::toggle_conn, this, &MainWindow::on_toggle_conn);
    connect(main, &MainPage::encryption_requested, this, &MainWindow::on_encryption);
    connect(main, &MainPage::sign_out, this, &MainWindow::on_sign_out);
    connect(main->btn_leave, &QPushButton::clicked, this, &MainWindow::_leave_wormhole);
    connect(main->share_btn, &QPushButton::clicked, this, &MainWindow::_share_wormhole_id);
    main->net_status_label->setText(clipboard_access_notice());

    // The wormhole entry point: built in place but hidden until the service's configuration
    // offers wormholes.
    _wh_menu = new QMenu(this);
    _wh_create = new QAction(QStringLiteral("Create Wormhole"), this);
    _wh_join = new QAction(QStringLiteral("Join Wormhole"), this);
    _wh_menu->addAction(_wh_create);
    _wh_menu->addAction(_wh_join);
    auto* wh_row = new QHBoxLayout;
    wh_row->addStretch();
    worm_btn = new QToolButton;
    worm_btn->setText(QStringLiteral("Wormhole"));
    worm_btn->setIcon(file_icon(QStringLiteral("wormhole.png")));
    worm_btn->setIconSize(QSize(32, 32));
    worm_btn->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    worm_btn->setAutoRaise(true);
    worm_btn->setStyleSheet(WORMHOLE_BUTTON_STYLE);
    worm_btn->hide();
    wh_row->addWidget(worm_btn);
    wh_row->addStretch();
    connect(_wh_create, &QAction::triggered, this, &MainWindow::_create_wormhole);
    connect(_wh_join, &QAction::triggered, this, &MainWindow::_join_wormhole);
    connect(worm_btn, &QToolButton::clicked, this, &MainWindow::_show_wormhole_menu);
    main->page_layout()->insertLayout(MainPage::BUTTON_ROW_INDEX, wh_row);
    main->wh_members->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(main->wh_members, &QWidget::customContextMenuRequested, this,
            &MainWindow::_on_member_context_menu);

    // The arrival sound's player is built at the first arrival, not here, from a library
    // opened then: Qt Multimedia and its backend bring GStreamer, PulseAudio and some thirty
    // libraries with them, which would cost every start about a third of its time and keep
    // 10 MiB resident in a tray app that may never play a sound.
    _set_up_message_routes();
    _set_up_transfers();

    _wh_timer = new QTimer(this);
    _wh_timer->setInterval(WH_TIMER_INTERVAL);
    connect(_wh_timer, &QTimer::timeout, this, &MainWindow::_refresh_wormhole_members);
    _expiry_timer = new QTimer(this);
    _expiry_timer->setInterval(EXPIRY_TIMER_INTERVAL);
    connect(_expiry_timer, &QTimer::timeout, this, &MainWindow::_update_expiry_label);
    _wormhole_expires_at.reset();

    _restore_session();
}

MainWindow::~MainWindow() {
    // First, so that no transfer notification is queued for a window being torn down.
    delete ft;
    ft = nullptr;
    _exchange->set_transfers(nullptr);
    delete mqtt;
    mqtt = nullptr;
    // The queues go before the client and the store they serve: no result is delivered after
    // this, and a call still running keeps its own hold on both.
    delete _service_calls;
    delete _config_calls;
    delete _keyring_calls;
    _service_calls = _config_calls = _keyring_calls = nullptr;
    api = nullptr;
    cfg = nullptr;
}

QWidget* MainWindow::page(const QString& name) const {
    for (const auto& [page_name, widget] : pages)
        if (page_name == name)
            return widget;
    return nullptr;
}

SignInPage* MainWindow::sign_in_page() const {
    return static_cast<SignInPage*>(page(QStringLiteral("sign_in")));
}
SignUpPage* MainWindow::sign_up_page() const {
    return static_cast<SignUpPage*>(page(QStringLiteral("sign_up")));
}
ForgotPasswordPage* MainWindow::forgot_page() const {
    return static_cast<ForgotPasswordPage*>(page(QStringLiteral("forgot")));
}
MainPage* MainWindow::main_page() const {
    return static_cast<MainPage*>(page(QStringLiteral("main")));
}

void MainWindow::show_page(const QString& name) {
    QWidget* target = page(name);
    if (!target)
        throw Error(QStringLiteral("Page '%1' not found").arg(name));
    stack->setCurrentWidget(target);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    // Hidden with no tray to show it again, the window could be reached by nothing but a
    // second start.
    if (!_tray_presence->shown()) {
        showMinimized();
        return;
    }
    hide();
    tray->showMessage(QStringLiteral("Tandrel"),
                      QStringLiteral("Running in background. Right-click tray to Quit."),
                      QSystemTrayIcon::Information, 3000);
}

void MainWindow::_really_quit() {
    if (mqtt) {
        try {
            mqtt->sig_disconnect();
        } catch (...) {
            // Quitting goes ahead whatever the broker connection does.
        }
    }
    // exit(), not quit(): Qt 6 turns quit() into a close request to every window first, which
    // this window refuses (it hides to the tray), so quit() would not end anything while the
    // window is shown.
    QApplication::exit(0);
}

void MainWindow::_on_tray_activated(QSystemTrayIcon::ActivationReason reason) {
    // StatusNotifier hosts without menus of their own (sway's bar) ask the program for its
    // menu; an X tray has opened it already by then.
    if (reason == QSystemTrayIcon::Context) {
        QMenu* menu = tray->contextMenu();
        if (menu && !menu->isVisible())
            menu->popup(QCursor::pos());
        return;
    }
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick)
        return;
    show();
    raise();
    activateWindow();
}

void MainWindow::_make_notification_player() {
    if (_notif_checked)
        return;
    _notif_checked = true;
    if (const sound_library::Functions* sound = sound_library::functions())
        sound->make_player(this, 0.7f, &_notif_player, &_notif_audio);
}

void MainWindow::_play_notification_sound() {
    _make_notification_player();
    if (!_notif_player)
        return;
    sound_library::functions()->play(_notif_player, sound_path());
}

MainWindow* main_window_app(const ServiceEndpoint& service) {
    auto* window = new MainWindow(service);
    window->show();
    return window;
}

} // namespace tandrel
