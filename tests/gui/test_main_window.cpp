// The window's frame in process: construction order, pages, page switching, closing,
// the tray menu and activation, the hidden wormhole row, and the main page inside the window.
#include <memory>

#include <QAction>
#include <QApplication>
#include <QAudioOutput>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "core/errors.h"
#include "gui/sound/audio_playback.h"
#include "gui/forgot_password_page.h"
#include "gui/main_page.h"
#include "gui/main_window.h"
#include "gui/sign_in_page.h"
#include "gui/sign_up_page.h"
#include "support/modal_answerer.h"
#include "support/test_env.h"
#include "window_settle.h"

using namespace tandrel;
using tandrel::test::ModalAnswerer;

// Checks a real MainWindow by driving its public members, its tray menu and synthesised clicks,
// closes and drags. QtTest runs init before each test and cleanup after it, so a test starts from
// its own temporary home and a window that has finished its start-up restore, is not yet shown and
// stands on the sign-in page. Menus and dialogs block the calling code, so tests that open them
// queue their answers in a ModalAnswerer first and compare what it saw afterwards. The window
// works on the GUI thread and off it, so settle has to come before checks that depend on an
// answer.
class TestMainWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home_;
    // Declared after home_, so implicit destruction would also take the window down before the
    // home it was built in.
    std::unique_ptr<MainWindow> window_;

    // Searches the page's descendants at any depth for an exact, case-sensitive text match and
    // returns the first. Callers check for null before clicking.
    QPushButton* button(QWidget* page, const QString& text) {
        for (auto* b : page->findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        return nullptr;
    }

private Q_SLOTS:
    void initTestCase() {
        // A skip raised in initTestCase skips the whole class, so init never builds a window
        // without a Secret Service to read from.
        if (!test::secret_service_available())
            QSKIP("needs the test session's Secret Service (scripts/test)");
    }

    void init() {
        // The home comes before the window and outlives it, so start-up and teardown both run
        // inside the temporary home.
        home_ = std::make_unique<test::TempHome>();
        // Nothing listens here: no test in this file reaches the service.
        ServiceEndpoint nowhere{"https://127.0.0.1:9", ""};
        window_ = std::make_unique<MainWindow>(nowhere);
        // The restore reads the (empty) store off the GUI thread; its answer picks the page.
        QVERIFY(test::settle(*window_));
    }

    void cleanup() {
        // Reverse order of init: the window must be gone before its home is removed.
        window_.reset();
        home_.reset();
    }

    void frame_title_size_and_pages() {
        MainWindow& w = *window_;
        QVERIFY(!w.isVisible()); // the constructor does not show the window
        QCOMPARE(w.windowTitle(), QStringLiteral("Tandrel (v1.0)"));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.size(), QSize(480, 640));
        // Under Qt's default layout constraint a top-level window's minimum grows to what its
        // contents need. Zero means the window can be shrunk below that.
        QCOMPARE(w.minimumSize(), QSize(0, 0));

        QCOMPARE(w.centralWidget(), w.stack);
        // Checked before the loop, as a failed QCOMPARE returns from the test: the indexes 0 to 3
        // below are then in range.
        QCOMPARE(w.pages.size(), size_t(4));
        const QStringList names{QStringLiteral("sign_in"), QStringLiteral("sign_up"),
                                QStringLiteral("forgot"), QStringLiteral("main")};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(w.pages[i].first, names[i]);
            // The name table and the stack must keep the same order. For i = 2, pages[2] is
            // "forgot" and its pointer must be stack widget 2, which is cast to ForgotPasswordPage
            // below.
            QCOMPARE(w.stack->widget(i), w.pages[i].second);
        }
        QCOMPARE(w.stack->count(), 4);
        QVERIFY(qobject_cast<SignInPage*>(w.stack->widget(0)));
        QVERIFY(qobject_cast<SignUpPage*>(w.stack->widget(1)));
        QVERIFY(qobject_cast<ForgotPasswordPage*>(w.stack->widget(2)));
        QVERIFY(qobject_cast<MainPage*>(w.stack->widget(3)));
        // No user stored: the start-up restore leaves the sign-in page.
        QCOMPARE(w.stack->currentIndex(), 0);
        // With Qt's default of true, closing the last visible window could end the program, which
        // has to live on behind its tray icon.
        QVERIFY(!QApplication::quitOnLastWindowClosed());
    }

    void show_page_switches_or_fails_unchanged() {
        MainWindow& w = *window_;
        w.show_page(QStringLiteral("sign_up"));
        QCOMPARE(w.stack->currentWidget(), w.sign_up_page());
        // Leaves the stack on index 3 rather than the start page at 0, so the checks below can
        // tell "unchanged" from "fell back to the first page".
        w.show_page(QStringLiteral("main"));
        QCOMPARE(w.stack->currentWidget(), w.main_page());
        // An unknown name, a known name in the wrong case and an empty name: lookup is exact, and
        // each failure must carry the name as given.
        for (const QString& bad : {QStringLiteral("x"), QStringLiteral("Main"), QString()}) {
            try {
                w.show_page(bad);
                QFAIL("show_page accepted an unknown page");
            } catch (const Error& e) {
                QCOMPARE(e.message(), QStringLiteral("Page '%1' not found").arg(bad));
            }
            QCOMPARE(w.stack->currentWidget(), w.main_page());
        }
    }

    void navigation_buttons_switch_pages() {
        MainWindow& w = *window_;
        w.show();
        const struct {
            QWidget* page;
            const char* button;
            QWidget* to;
        } steps[] = {
            {w.sign_in_page(), "Sign Up", w.sign_up_page()},
            {w.sign_up_page(), "Back to Sign In", w.sign_in_page()},
            {w.sign_in_page(), "Forgot Password", w.forgot_page()},
            {w.forgot_page(), "Back to Sign In", w.sign_in_page()},
        };
        // The steps form a chain: each begins on the page where the one before ended (sign-in,
        // sign-up, sign-in, forgot, sign-in). Reordering them breaks the first check in the loop.
        for (const auto& step : steps) {
            QCOMPARE(w.stack->currentWidget(), step.page);
            QPushButton* b = button(step.page, QLatin1String(step.button));
            QVERIFY(b);
            QTest::mouseClick(b, Qt::LeftButton);
            QCOMPARE(w.stack->currentWidget(), step.to);
        }
    }

    void close_without_a_tray_minimises_and_keeps_running() {
        // Offscreen there is no tray: hidden, the window could not be brought back
        // (test_main_window_tray has the tray).
        MainWindow& w = *window_;
        // Guards the premise of this test: the minimising checked below is the behaviour for a
        // session without a tray.
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
        for (int i = 0; i < 2; ++i) {
            // A close event starts out accepted, so finding it not accepted proves that the
            // window's handler turned it down.
            QCloseEvent event;
            QCoreApplication::sendEvent(&w, &event);
            QVERIFY(!event.isAccepted());
            QVERIFY(!w.isHidden());
            QVERIFY(w.isMinimized());
            // Restored after each pass, so the next minimised check proves a new change and not a
            // leftover state.
            w.showNormal();
        }
        // close() returns false when the close event was ignored. This takes the ordinary route,
        // where the loop above sent the event directly.
        QVERIFY(!w.close()); // the window refuses to close
        QVERIFY(w.isMinimized());
        QTest::qWait(0);
        QCOMPARE(quitting.size(), 0);
    }

    void tray_menu_and_activation() {
        MainWindow& w = *window_;
        QVERIFY(w.tray);
        QVERIFY(!w.tray->icon().isNull());
        QMenu* menu = w.tray->contextMenu();
        QVERIFY(menu);
        const auto actions = menu->actions();
        // Fixes the count before the entries are read by index.
        QCOMPARE(actions.size(), 4);
        QCOMPARE(actions[0]->text(), QStringLiteral("Show Tandrel"));
        QCOMPARE(actions[1]->text(), QStringLiteral("End-to-End Encryption…"));
        QVERIFY(actions[2]->isSeparator());
        QCOMPARE(actions[3]->text(), QStringLiteral("Quit"));

        QVERIFY(w.isHidden());
        actions[0]->trigger();
        QVERIFY(w.isVisible());
        // Hidden again before each activation, so that a visible window can only come from the
        // activation just tried.
        w.hide();
        // A right click (context) opens the menu, for hosts that ask the program for it; it
        // and a middle click bring nothing back.
        w._on_tray_activated(QSystemTrayIcon::Context);
        // The handler has to return while the menu is still open. A menu run with exec() would
        // block here, as no answer is queued to close it.
        QVERIFY(menu->isVisible());
        menu->hide();
        w._on_tray_activated(QSystemTrayIcon::MiddleClick);
        QVERIFY(w.isHidden());
        QVERIFY(!menu->isVisible());
        w._on_tray_activated(QSystemTrayIcon::Trigger);
        QVERIFY(w.isVisible());
        w.hide();
        w._on_tray_activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(w.isVisible());
    }

    void wormhole_row_is_built_hidden_above_the_buttons() {
        MainWindow& w = *window_;
        MainPage* page = w.main_page();
        QVBoxLayout* layout = page->page_layout();
        // The indexes below are positions in this 15-item layout, 0 to 14. An item added to the
        // page above the wormhole row shifts them, and this test has to move with it.
        QCOMPARE(layout->count(), 15);
        QCOMPARE(layout->itemAt(8)->widget(), page->last_msg_text);
        auto* wh_row = qobject_cast<QHBoxLayout*>(layout->itemAt(9)->layout());
        QVERIFY(wh_row);
        QCOMPARE(wh_row->count(), 3);
        QVERIFY(wh_row->itemAt(0)->spacerItem());
        QCOMPARE(wh_row->itemAt(1)->widget(), w.worm_btn);
        QVERIFY(wh_row->itemAt(2)->spacerItem());
        auto* buttons = layout->itemAt(10)->layout();
        QVERIFY(buttons);
        QCOMPARE(buttons->itemAt(0)->widget(), page->btn_toggle);
        QCOMPARE(layout->itemAt(14)->widget(), page->wh_frame);

        // isHidden rather than !isVisible: the window itself is not shown, so every child is
        // invisible and only isHidden tells that the button was hidden on purpose.
        QVERIFY(w.worm_btn->isHidden());
        QCOMPARE(w.worm_btn->text(), QStringLiteral("Wormhole"));
        QCOMPARE(w.worm_btn->iconSize(), QSize(32, 32));
        QCOMPARE(w.worm_btn->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        QVERIFY(w.worm_btn->autoRaise());
        QVERIFY(w.worm_btn->styleSheet().contains(
            QLatin1String("QToolButton::menu-indicator { image: none; width:0; height:0; }")));
        // As a child of the window the menu is deleted with it.
        QCOMPARE(w._wh_menu->parent(), &w);
        QCOMPARE(w._wh_menu->actions(), (QList<QAction*>{w._wh_create, w._wh_join}));
        QCOMPARE(w._wh_create->text(), QStringLiteral("Create Wormhole"));
        QCOMPARE(w._wh_join->text(), QStringLiteral("Join Wormhole"));
        // With this policy the list emits customContextMenuRequested instead of opening a menu
        // itself.
        QCOMPARE(page->wh_members->contextMenuPolicy(), Qt::CustomContextMenu);
        QCOMPARE(w._wh_timer->interval(), WH_TIMER_INTERVAL);
        QCOMPARE(w._expiry_timer->interval(), EXPIRY_TIMER_INTERVAL);
        // The intervals are set at construction while the timers stay idle: nothing ticks before
        // there is a wormhole.
        QVERIFY(!w._wh_timer->isActive());
        QVERIFY(!w._expiry_timer->isActive());
        QVERIFY(!w._wormhole_expires_at);
        QVERIFY(!w._debounce_timer->isActive());
        // Fires once per start, and starting it again while it runs begins the wait anew.
        QVERIFY(w._debounce_timer->isSingleShot());
    }

    void device_menu_of_this_machine_and_of_others() {
        MainWindow& w = *window_;
        // This ID decides which entry is "this machine": it is compared with the item's UserRole
        // data, not with its visible text.
        w.set_device_id(QStringLiteral("dev-this"));
        w.show();
        w.show_page(QStringLiteral("main"));
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QListWidget* list = w.main_page()->list;
        // Giving the list as parent appends the item and hands its ownership to the list.
        auto* own = new QListWidgetItem(QStringLiteral("This one"), list);
        own->setData(Qt::UserRole, QStringLiteral("dev-this"));
        auto* other = new QListWidgetItem(QStringLiteral("Other"), list);
        other->setData(Qt::UserRole, QStringLiteral("dev-other"));
        QSignalSpy removed(w.main_page(), &MainPage::remove_device);

        // Answers are used in the order queued: own menu, other menu, own menu with Remove, the
        // failure message, other menu with Rename, then the cancelled name prompt. The calls below
        // must keep this order.
        ModalAnswerer answers;
        answers.expect_menu();
        answers.expect_menu();
        answers.expect_menu(QStringLiteral("Remove Device"));
        // Nobody is signed in: the removal fails, without asking a service, once the store
        // has answered.
        answers.expect_message();
        answers.expect_menu(QStringLiteral("Rename Device"));
        answers.expect_input_cancel();
        // The handler takes a point in the list, so the window must be exposed and laid out for
        // the item rectangles to mean anything.
        w.main_page()->_on_context_menu(list->visualItemRect(own).center());
        w.main_page()->_on_context_menu(list->visualItemRect(other).center());
        w.main_page()->_on_context_menu(list->visualItemRect(own).center());
        // The removal fails only after the store has answered. Without this wait its message could
        // come up while the next menu is open, out of the queued order.
        QVERIFY(test::settle(w));
        w.main_page()->_on_context_menu(list->visualItemRect(other).center());
        QVERIFY(answers.wait_done());
        const QStringList without_send{QStringLiteral("Get Device ID"),
                                       QStringLiteral("Rename Device"),
                                       QStringLiteral("Remove Device")};
        // "Send File" is missing for this machine and present for the other: 3 entries against 4.
        QCOMPARE(answers.seen()[0].entries, without_send);
        QCOMPARE(answers.seen()[1].entries,
                 (QStringList{QStringLiteral("Get Device ID"), QStringLiteral("Rename Device"),
                              QStringLiteral("Send File"), QStringLiteral("Remove Device")}));
        // Removing this machine's own entry is offered and emitted without a question.
        QCOMPARE(answers.seen()[2].kind, ModalAnswerer::Kind::Menu);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed[0][0].toString(), QStringLiteral("dev-this"));
        // "Rename Device" reaches the window's rename, which asks for the name.
        QCOMPARE(answers.seen().last().kind, ModalAnswerer::Kind::Input);
        QCOMPARE(answers.seen().last().title, QStringLiteral("Rename Device"));
    }

    void drop_on_this_machine_emits_nothing() {
        MainWindow& w = *window_;
        w.set_device_id(QStringLiteral("dev-this"));
        w.show();
        w.show_page(QStringLiteral("main"));
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QListWidget* list = w.main_page()->list;
        auto* own = new QListWidgetItem(QStringLiteral("This one"), list);
        own->setData(Qt::UserRole, QStringLiteral("dev-this"));
        auto* other = new QListWidgetItem(QStringLiteral("Other"), list);
        other->setData(Qt::UserRole, QStringLiteral("dev-other"));
        QSignalSpy dropped(w.main_page(), &MainPage::files_dropped);
        // The drop on the other device reaches the window, which has no connection to send with.
        ModalAnswerer answers;
        // Exactly one message is queued, so a dialog caused by the drop on this machine would
        // upset the count checked at the end.
        answers.expect_message();

        // The drag events hold only a pointer to this data, so it must outlive them.
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/x"))});
        // Plays a whole drag in the order Qt delivers it: enter, move, drop. The events go to the
        // viewport, which is the widget that receives them in a scrolling view. Drop events start
        // out ignored, so the returned pair tells what the handlers accepted.
        auto drop_at = [&](QListWidgetItem* item) {
            const QPoint pos = list->visualItemRect(item).center();
            QDragEnterEvent enter(pos, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(list->viewport(), &enter);
            QDragMoveEvent move(pos, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(list->viewport(), &move);
            QDropEvent drop(QPointF(pos), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(list->viewport(), &drop);
            return std::pair{move.isAccepted(), drop.isAccepted()};
        };
        const auto [own_move, own_drop] = drop_at(own);
        QVERIFY(own_move);  // acceptable while dragging over it...
        QVERIFY(!own_drop); // ...but this machine takes no files
        QCOMPARE(dropped.size(), 0);
        const auto [other_move, other_drop] = drop_at(other);
        QVERIFY(other_move);
        QVERIFY(other_drop);
        QCOMPARE(dropped.size(), 1);
        // The second signal argument is the target's device ID, taken from the item under the drop
        // point.
        QCOMPARE(dropped[0][1].toString(), QStringLiteral("dev-other"));
        QVERIFY(answers.wait_done());
        QCOMPARE(answers.seen().size(), 1);
        QCOMPARE(answers.seen()[0].title, QStringLiteral("Not Connected"));
    }

    // No player exists before the first arrival (a start never loads the media backend); where
    // no audio output can play (the test session has none) none is made then either, and asking
    // for the sound does nothing at all.
    void arrival_sound_is_silent_without_audio() {
        MainWindow& w = *window_;
        QVERIFY(!w._notif_player);
        QVERIFY(!w._notif_audio);
        w._play_notification_sound();
        // The expectation follows the machine: with a usable output both objects must exist after
        // the first call, without one neither may.
        const bool playable = audio_playback_available();
        QCOMPARE(w._notif_player != nullptr, playable);
        QCOMPARE(w._notif_audio != nullptr, playable);
        if (playable)
            QCOMPARE(w._notif_audio->volume(), 0.7f);
        // Repeated calls must also hold when there is no player to use.
        w._play_notification_sound();
        w._play_notification_sound();
    }

    // "Quit" ends the event loop with 0, also while the window is shown (the window refuses
    // to close, so a quit that asks the windows first would be turned down).
    void quit_ends_the_event_loop_with_zero() {
        MainWindow& w = *window_;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Queued before exec() so that it runs once the loop is turning; a trigger before that
        // would have no loop to end. "Quit" is the last entry of the tray menu.
        QTimer::singleShot(0, &w, [&w] { w.tray->contextMenu()->actions().last()->trigger(); });
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(w.isVisible()); // nothing was closed on the way out
    }
};

// Creates the QApplication the widgets need and runs the slots. The moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
