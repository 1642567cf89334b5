// Wormholes: short-lived channels shared with other accounts' devices. Creating, joining,
// leaving, the member list and its refresh, the time left, sharing the ID and sending a file to
// a member.
#include "gui/main_window.h"

#include <cmath>
#include <exception>
#include <tuple>
#include <utility>

#include <QAction>
#include <QClipboard>
#include <QDate>
#include <QDialog>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QHash>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QListWidgetItem>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/config_manager.h"
#include "core/errors.h"
#include "gui/failure_description.h"
#include "gui/logging.h"
#include "gui/main_page.h"
#include "gui/main_window_calls.h"
#include "net/api_client.h"
#include "net/mqtt_client.h"
#include "sync/clipboard_monitor.h"

namespace tandrel {

namespace {

constexpr int WORMHOLE_TTL_MINUTES = 15;

// What a create or join answer must give before anything is opened here. Reading it whole
// first means an answer that lacks something opens nothing, instead of half a wormhole.
struct OpenedWormhole {
    QString id;
    QString topic;
    QDateTime expires_at;
    QStringList members; // device IDs, in the order received
    QHash<QString, QString> aliases; // by device ID: the names the service gave, if any
};

Error bad_answer(const std::string& path, const std::string& problem) {
    return Error("The service's answer from " + path + " " + problem);
}

QString required_text(const Json& answer, const std::string& path, const char* name) {
    const auto it = answer.find(name);
    if (it == answer.end() || it->is_null())
        throw bad_answer(path, std::string("has no `") + name + "`");
    if (!it->is_string() || it->get<std::string>().empty())
        throw bad_answer(path, std::string("has an unusable `") + name + "`");
    return QString::fromStdString(it->get<std::string>());
}

// The forms a service writes: a date, "T" (or a space), a time with or without a fraction of a
// second, and "Z", a numeric offset or nothing (UTC then).
std::optional<QDateTime> read_expiry(const QString& text) {
    static const QRegularExpression form(
        QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?)"
                       R"((?:([Zz])|([+-])(\d{2})(?::?(\d{2}))?)?$)"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // Milliseconds from the first three digits of the fraction; finer parts do not matter here.
    const int ms =
        m.captured(7).isEmpty() ? 0 : m.captured(7).left(3).leftJustified(3, u'0').toInt();
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), ms);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    int offset_s = 0;
    if (!m.captured(9).isEmpty()) {
        const int hours = m.captured(10).toInt();
        const int minutes = m.captured(11).isEmpty() ? 0 : m.captured(11).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        offset_s = (hours * 3600 + minutes * 60) * (m.captured(9) == QLatin1String("-") ? -1 : 1);
    }
    return QDateTime(date, time, Qt::OffsetFromUTC, offset_s).toUTC();
}

template <typename Members>
QStringList member_ids(const Members& members, const std::string& path) {
    QStringList ids;
    for (const Json& member : members) {
        if (!member.is_object())
            throw bad_answer(path, "has a member that is not an object");
        ids << required_text(member, path, "device_id");
    }
    return ids;
}

// The names the service gives with members: only this account's own devices have one.
template <typename Members>
QHash<QString, QString> member_aliases(const Members& members) {
    QHash<QString, QString> aliases;
    for (const Json& member : members) {
        const auto id = member.find("device_id");
        const auto alias = member.find("alias");
        if (id != member.end() && id->is_string() && alias != member.end() &&
            alias->is_string() && !alias->get<std::string>().empty())
            aliases.insert(QString::fromStdString(id->get<std::string>()),
                           QString::fromStdString(alias->get<std::string>()));
    }
    return aliases;
}

// id: the ID the user typed (join), or nothing to take it from the answer (create).
OpenedWormhole read_opened(const Json& answer, const std::string& path,
                           const std::optional<QString>& id, bool members_required) {
    OpenedWormhole opened;
    opened.id = id ? *id : required_text(answer, path, "wormhole_id");
    opened.topic = required_text(answer, path, "topic");
    const QString expiry = required_text(answer, path, "expires_at");
    const std::optional<QDateTime> expires_at = read_expiry(expiry);
    if (!expires_at)
        throw bad_answer(path, "has an `expires_at` that is not a date and time: " +
                                   expiry.toStdString());
    opened.expires_at = *expires_at;
    const auto members = answer.find("members");
    if (members == answer.end() || members->is_null()) {
        if (members_required)
            throw bad_answer(path, "has no `members`");
        return opened;
    }
    if (!members->is_array())
        throw bad_answer(path, "has `members` that is not a list");
    opened.members = member_ids(*members, path);
    opened.aliases = member_aliases(*members);
    return opened;
}

// The ID a create answer carries, when it carries one at all: the wormhole the service opened.
std::optional<QString> answered_id(const Json& answer) {
    const auto it = answer.find("wormhole_id");
    if (it == answer.end() || !it->is_string() || it->get<std::string>().empty())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// A member's entry: the alias the service gave, else the ID's first part (a UUID's first eight
// characters tell the members of one wormhole apart); the whole ID rides along for sending.
void fill_members(MainWindow& w, const QStringList& ids, const QHash<QString, QString>& aliases) {
    QListWidget* list = w.main_page()->wh_members;
    list->clear();
    for (const QString& id : ids) {
        const QString name = aliases.value(id, id.left(8));
        auto* item = new QListWidgetItem(id == w.device_id && !id.isEmpty()
                                             ? name + QStringLiteral(" (this device)")
                                             : name);
        item->setData(Qt::UserRole, id);
        item->setToolTip(id);
        list->addItem(item);
    }
}

// A wormhole the service opened but this machine could not take up is given back at once, so
// the service does not hold this device in it until it expires. Also the leave of sign-out and
// of this device's removal, which is only logged when it fails.
void give_back(MainWindow& w, const QString& id) {
    w._call_with_password(
        [user = w.user, id, device = w.device_id](APIClient& api, const QString& password) {
            api.leave_wormhole(user, password, id, device);
        },
        [](CallResult<Done> left) {
            try {
                left.get();
            } catch (const std::exception& e) {
                // Not the ID: whoever holds it can join.
                qCWarning(lcGui, "a wormhole stays open on the service until it expires: %s",
                          qUtf8Printable(one_line(describe_failure(e))));
            }
        },
        MainWindow::CallScope::Window);
}

// The time left shown and kept up to date; a wormhole already expired is closed by the check.
void start_expiry_display(MainWindow& w) {
    const std::optional<QString> id = w._current_wormhole_id;
    w._update_expiry_label();
    if (!w._wormhole_expires_at || w._current_wormhole_id != id)
        return;
    w._expiry_timer->start();
    w.main_page()->wh_expiry_label->show();
}

} // namespace

void MainWindow::_offer_wormholes(bool offered) {
    worm_btn->setVisible(offered);
}

void MainWindow::_show_wormhole_menu() {
    _wh_menu->popup(worm_btn->mapToGlobal(worm_btn->rect().bottomLeft()));
}

void MainWindow::_create_wormhole() {
    if (!_begin_action("create_wormhole"))
        return;
    // Only one wormhole is held: the service is told of the old one before the new one opens.
    if (_current_wormhole_id)
        _leave_wormhole();

    _call_with_password(
        [user = user, device = device_id](APIClient& api, const QString& password) {
            return api.create_wormhole(user, password, device, WORMHOLE_TTL_MINUTES);
        },
        [this](CallResult<Json> answer) {
            _end_action("create_wormhole");
            const std::string path = "/wormhole/create";
            std::optional<QString> opened_id;
            OpenedWormhole opened;
            try {
                const Json& got = answer.get();
                opened_id = answered_id(got);
                opened = read_opened(got, path, std::nullopt, false);
            } catch (const std::exception& e) {
                if (opened_id)
                    give_back(*this, *opened_id);
                QMessageBox::critical(this, QStringLiteral("Error"), describe_for_box(e));
                return;
            }

            MainPage* page = main_page();
            _wormhole_expires_at = opened.expires_at;
            _current_wormhole_id = opened.id;
            if (mqtt)
                mqtt->subscribe(opened.topic);
            _wormhole_topic = opened.topic;
            fill_members(*this, opened.members, opened.aliases);
            page->wh_frame->show();
            _wh_timer->start();
            // Last, once the ID and topic are held: an expiry time already past closes this
            // wormhole, with its own ID, rather than leaving a wormhole that never expires here.
            start_expiry_display(*this);
        });
}

void MainWindow::_join_wormhole() {
    if (!_begin_action("join_wormhole"))
        return;
    bool ok = false;
    const QString typed = QInputDialog::getText(this, QStringLiteral("Join Wormhole"),
                                                QStringLiteral("Enter Wormhole ID:"),
                                                QLineEdit::Normal, QString(), &ok);
    if (!ok || typed.trimmed().isEmpty()) {
        _end_action("join_wormhole");
        return;
    }
    const QString id = typed.trimmed().toUpper();

    if (_current_wormhole_id)
        _leave_wormhole();

    _call_with_password(
        [user = user, id, device = device_id](APIClient& api, const QString& password) {
            return api.join_wormhole(user, password, id, device);
        },
        [this, id](CallResult<Json> answer) {
            _end_action("join_wormhole");
            const std::string path = "/wormhole/join";
            bool joined = false;
            OpenedWormhole opened;
            try {
                const Json& got = answer.get();
                joined = true;
                opened = read_opened(got, path, id, true);
            } catch (const std::exception& e) {
                if (joined)
                    give_back(*this, id);
                QMessageBox::critical(this, QStringLiteral("Error Joining Wormhole"),
                                      describe_for_box(e));
                return;
            }

            if (mqtt)
                mqtt->subscribe(opened.topic);
            _wormhole_topic = opened.topic;
            _current_wormhole_id = opened.id;
            main_page()->wh_frame->show();
            fill_members(*this, opened.members, opened.aliases);
            _wormhole_expires_at = opened.expires_at;
            start_expiry_display(*this);
        });
}

void MainWindow::_leave_wormhole() {
    // With nothing open there is nobody to tell; the local part still tidies the panel.
    if (!_current_wormhole_id) {
        _close_wormhole_locally();
        return;
    }
    // Closed at once, before the service answers: the timers would otherwise keep asking
    // about, and expiring, a wormhole that is being left, and a create or join that follows
    // queues its call behind this one.
    _call_with_password(
        [user = user, id = *_current_wormhole_id, device = device_id](APIClient& api,
                                                                       const QString& password) {
            api.leave_wormhole(user, password, id, device);
        },
        [this](CallResult<Done> left) {
            try {
                left.get();
            } catch (const std::exception& e) {
                QMessageBox::warning(this, QStringLiteral("Wormhole"),
                                     QStringLiteral("Failed to leave: ") + describe_for_box(e));
            }
        });
    _close_wormhole_locally();
}

void MainWindow::_leave_wormhole_quietly() {
    if (!_current_wormhole_id)
        return;
    give_back(*this, *_current_wormhole_id);
    _close_wormhole_locally();
}

void MainWindow::_close_wormhole_locally() {
    if (_wormhole_topic && mqtt)
        mqtt->unsubscribe(*_wormhole_topic);
    MainPage* page = main_page();
    page->wh_frame->hide();
    _wh_timer->stop();
    _expiry_timer->stop();
    page->wh_expiry_label->hide();
    _wormhole_expires_at.reset();
    _current_wormhole_id.reset();
    _wormhole_topic.reset();
}

void MainWindow::_subscribe_wormhole_topic() {
    if (mqtt && _wormhole_topic)
        mqtt->subscribe(*_wormhole_topic);
}

void MainWindow::_refresh_wormhole_members() {
    if (!_current_wormhole_id || !mqtt)
        return;
    // A tick while the last list is still on its way asks nothing more.
    if (_members_under_way)
        return;
    _members_under_way = true;
    const QString id = *_current_wormhole_id;
    _call_with_password(
        [user = user, id](APIClient& api, const QString& password) {
            const QList<Json> members = api.get_wormhole_members(user, password, id);
            return std::make_pair(member_ids(members, "/wormhole/members"),
                                  member_aliases(members));
        },
        [this, id](CallResult<std::pair<QStringList, QHash<QString, QString>>> answer) {
            _members_under_way = false;
            QStringList ids;
            QHash<QString, QString> aliases;
            try {
                std::tie(ids, aliases) = answer.get();
            } catch (const std::exception& e) {
                qCDebug(lcGui, "wormhole members: %s; the list stays as it was",
                        qUtf8Printable(one_line(describe_failure(e))));
                return;
            }
            // The list of a wormhole left meanwhile is not shown for the next one.
            if (_current_wormhole_id != id)
                return;
            fill_members(*this, ids, aliases);
        });
}

void MainWindow::_update_expiry_label() {
    if (!_wormhole_expires_at)
        return;
    const double seconds_left =
        static_cast<double>(QDateTime::currentDateTimeUtc().msecsTo(*_wormhole_expires_at)) /
        1000.0;
    if (seconds_left <= 0) {
        _expiry_timer->stop();
        const std::optional<QString> expired = _current_wormhole_id;
        QMessageBox::information(this, QStringLiteral("Wormhole expired"),
                                 QStringLiteral("This wormhole has expired and you have been "
                                                "disconnected."));
        // Behind the box the session may have ended, and taken the wormhole with it.
        if (_current_wormhole_id == expired)
            _leave_wormhole();
        return;
    }
    const auto whole_minutes = static_cast<qint64>(std::floor(seconds_left / 60.0));
    const qint64 hours = whole_minutes / 60;
    const qint64 minutes = whole_minutes % 60;
    main_page()->wh_expiry_label->setText(
        hours > 0 ? QStringLiteral("Expires in %1h %2m").arg(hours).arg(minutes)
                  : QStringLiteral("Expires in %1m").arg(minutes));
}

void MainWindow::_share_wormhole_id() {
    if (!_current_wormhole_id)
        return;
    // A copy: the wormhole may expire, and be forgotten, while the dialog is open.
    const QString id = *_current_wormhole_id;

    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Share Wormhole ID"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(id);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont font = label->font();
    font.setPointSize(12);
    label->setFont(font);
    layout->addWidget(label);
    auto* copy = new QPushButton(QStringLiteral("Copy"));
    layout->addWidget(copy, 0, Qt::AlignHCenter);
    connect(copy, &QPushButton::clicked, &dialog, [id] { set_clipboard_text(id); });
    dialog.exec();
}

void MainWindow::_on_member_context_menu(const QPoint& pos) {
    QListWidget* list = main_page()->wh_members;
    const QListWidgetItem* item = list->itemAt(pos);
    if (!item)
        return;
    // Read now: the refresh may rebuild the list, and delete this entry, while the menu is open.
    const QString member = item->data(Qt::UserRole).toString();
    if (member.isEmpty() || member == device_id)
        return;

    QMenu menu(this);
    QAction* send = menu.addAction(QStringLiteral("Send File"));
    if (menu.exec(list->viewport()->mapToGlobal(pos)) != send)
        return;
    // The wormhole may have expired behind the menu; without its topic the request would go
    // out on the user topic, where a member of another account never hears it.
    if (_wormhole_topic)
        on_send_file(member, *_wormhole_topic);
}

} // namespace tandrel
