/*
 * Lays out the signed-in page and turns what the user does on it into signals. The constructor
 * builds the widgets in a fixed vertical order, which insertion by index relies on, and hides the
 * parts that depend on later state. The device list is used in two ways: through its context menu,
 * and by dropping files on an entry, which reach the page's drag handlers through an event filter
 * on the list's viewport. Both read the device ID stored with the entry and compare it with
 * device_id_.
 */
#include "gui/main_page.h"

#include <QAction>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "core/settings.h"
#include "gui/file_icon.h"

namespace tandrel {

namespace {

// S1: the connect and sign-out buttons.
const QString BUTTON_STYLE = QStringLiteral("QPushButton {"
                                            " border-radius: 8px;"
                                            " padding: 4px 12px;"
                                            " background-color: rgba(185, 185, 185, 128);"
                                            " }"
                                            " QPushButton:hover {"
                                            " background-color: rgba(80, 80, 80, 128);"
                                            " }");
// S2: the wormhole share button; a little taller, and a slightly lighter hover.
const QString SHARE_BUTTON_STYLE = QStringLiteral("QPushButton {"
                                                  " border-radius: 8px;"
                                                  " padding: 6px 12px;"
                                                  " background-color: rgba(185, 185, 185, 128);"
                                                  " }"
                                                  " QPushButton:hover {"
                                                  " background-color: rgba(85, 85, 85, 128);"
                                                  " }");

// The pane has no parent yet; adding it to the page's layout makes it a child of the page, which
// then deletes it.
QPlainTextEdit* make_clip_pane() {
    auto* pane = new QPlainTextEdit;
    pane->setReadOnly(true);
    pane->setMaximumHeight(80);
    pane->setFont(QFont(QStringLiteral("Courier New"), 10));
    return pane;
}

QPushButton* make_icon_button(const QString& text, const QString& icon_file, const QString& style) {
    auto* button = new QPushButton(file_icon(icon_file), text);
    button->setIconSize(QSize(24, 24));
    button->setStyleSheet(style);
    return button;
}

} // namespace

// Cuts at 16384 UTF-16 units: a text of exactly that size comes back whole, one of 16385 as its
// first 16384 and the ellipsis. If the last unit kept would be the first half of a surrogate pair,
// the cut moves back to 16383, since half a pair is not a valid character.
QString clip_pane_text(const QString& text) {
    if (text.size() <= CLIP_PANE_CHARS)
        return text;
    qsizetype cut = CLIP_PANE_CHARS;
    // Not between the two halves of a character outside the Basic Multilingual Plane.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QStringLiteral("…");
}

void show_clip_text(QPlainTextEdit* pane, const QString& text) {
    pane->setPlainText(clip_pane_text(text));
}

MainPage::MainPage() {
    auto* layout = new QVBoxLayout(this);

    layout->addWidget(new QLabel(QStringLiteral("Devices:")));
    list = new QListWidget;
    list->setViewMode(QListView::IconMode);
    list->setIconSize(QSize(64, 64));
    list->setGridSize(QSize(100, 100));
    list->setAcceptDrops(true);
    // The viewport must accept drops itself, or the drag events would not be sent to it and the
    // filter below would see none.
    list->viewport()->setAcceptDrops(true);
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    // Drag events reach the viewport; the filter hands them to this page before the list sees
    // them, which also keeps the icons from being rearranged by dragging.
    list->viewport()->installEventFilter(this);
    // For a list the signal's point is in viewport coordinates, which itemAt() and the placing of
    // the menu both expect.
    connect(list, &QListWidget::customContextMenuRequested, this, &MainPage::_on_context_menu);
    layout->addWidget(list);

    news_label = new QLabel(QString());
    news_label->setStyleSheet(QStringLiteral("color: red;"));
    // A long news line is broken into lines rather than cut at the window's edge.
    news_label->setWordWrap(true);
    layout->addWidget(news_label);
    sync_label = new QLabel(QStringLiteral("Syncing: ❌"));
    sync_label->setStyleSheet(QStringLiteral("color: red;"));
    // The sync line shares its row with the encryption's state, so the rows keep their places.
    auto* sync_row = new QHBoxLayout;
    sync_row->addWidget(sync_label);
    sync_row->addStretch();
    e2e_label = new QLabel(QString());
    e2e_label->hide();
    sync_row->addWidget(e2e_label);
    btn_passphrase = new QPushButton(QStringLiteral("Enter Passphrase…"));
    btn_passphrase->hide();
    sync_row->addWidget(btn_passphrase);
    connect(btn_passphrase, &QPushButton::clicked, this, &MainPage::encryption_requested);
    layout->addLayout(sync_row);
    net_status_label = new QLabel(QString());
    net_status_label->setStyleSheet(QStringLiteral("color: orange; font-size: 10pt;"));
    layout->addWidget(net_status_label);

    layout->addWidget(new QLabel(QStringLiteral("Local Clipboard:")));
    current_clip_text = make_clip_pane();
    layout->addWidget(current_clip_text);
    layout->addWidget(new QLabel(QStringLiteral("Cloud Clipboard:")));
    last_msg_text = make_clip_pane();
    layout->addWidget(last_msg_text);

    // This row is item 9 of the layout, counted from 0: label, list, news, sync row, network
    // status, then two labels each followed by a pane. Adding or removing an item above shifts it,
    // and BUTTON_ROW_INDEX has to change along with it.
    auto* row = new QHBoxLayout;
    btn_toggle = make_icon_button(QStringLiteral("Connect MQTT"), QStringLiteral("connect.png"),
                                  BUTTON_STYLE);
    auto* btn_out =
        make_icon_button(QStringLiteral("Sign Out"), QStringLiteral("signout.png"), BUTTON_STYLE);
    row->addWidget(btn_toggle);
    row->addWidget(btn_out);
    layout->addLayout(row);
    connect(btn_toggle, &QPushButton::clicked, this, &MainPage::toggle_conn);
    connect(btn_out, &QPushButton::clicked, this, &MainPage::sign_out);

    progress_bar = new QProgressBar;
    progress_bar->setAlignment(Qt::AlignCenter);
    // A hidden widget takes no room but keeps its place in the layout, so showing it later shifts
    // no index.
    progress_bar->hide();
    layout->addWidget(progress_bar);
    file_status_label = new QLabel(QString());
    file_status_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(file_status_label);
    layout->addStretch();

    wh_frame = new QFrame;
    wh_layout = new QVBoxLayout(wh_frame);
    share_row = new QHBoxLayout;
    share_row->addStretch();
    share_btn = new QPushButton(QStringLiteral("Share Wormhole ID"));
    share_btn->setStyleSheet(SHARE_BUTTON_STYLE);
    share_row->addWidget(share_btn);
    wh_expiry_label = new QLabel(QString());
    wh_expiry_label->setAlignment(Qt::AlignCenter);
    // The label sits beside the share button between two stretches, so whichever of the pair is
    // shown appears centred.
    wh_expiry_label->hide();
    share_row->addWidget(wh_expiry_label);
    share_row->addStretch();
    wh_layout->addLayout(share_row);
    wh_layout->addWidget(new QLabel(QStringLiteral("Members:")));
    wh_members = new QListWidget;
    wh_layout->addWidget(wh_members);
    btn_leave = make_icon_button(QStringLiteral("Leave Wormhole"), QStringLiteral("signout.png"),
                                 QStringLiteral("border-radius:8px; padding:4px 12px;"));
    wh_layout->addWidget(btn_leave, 0, Qt::AlignCenter);
    wh_e2e_label = new QLabel(QStringLiteral("Not end-to-end encrypted"));
    wh_e2e_label->setAlignment(Qt::AlignCenter);
    wh_e2e_label->setStyleSheet(QStringLiteral("color: orange;"));
    wh_e2e_label->hide();
    wh_layout->addWidget(wh_e2e_label);
    wh_frame->hide();
    layout->addWidget(wh_frame);
}

QVBoxLayout* MainPage::page_layout() const {
    // The cast is unchecked. It holds because the constructor gives the page a QVBoxLayout, so a
    // change of layout type there has to be made here too.
    return static_cast<QVBoxLayout*>(layout());
}

void MainPage::set_device_id(const QString& device_id) { device_id_ = device_id; }

void MainPage::_on_context_menu(const QPoint& pos) {
    QListWidgetItem* item = list->itemAt(pos);
    if (!item)
        return;
    // A refresh may rebuild the list while the menu is open: take the ID now, never the entry
    // later.
    const QString id = item->data(Qt::UserRole).toString();
    // While this machine has no ID, no entry counts as its own and each one offers "Send File".
    // The empty test keeps an entry without an ID from matching.
    const bool is_own = !device_id_.isEmpty() && id == device_id_;

    QMenu menu(this);
    QAction* get_id = menu.addAction(QStringLiteral("Get Device ID"));
    QAction* rename = menu.addAction(QStringLiteral("Rename Device"));
    QAction* send = is_own ? nullptr : menu.addAction(QStringLiteral("Send File"));
    QAction* remove = menu.addAction(QStringLiteral("Remove Device"));

    // exec() runs its own event loop, so other handlers can work until the user picks something.
    // It returns null when the menu is dismissed.
    QAction* chosen = menu.exec(list->viewport()->mapToGlobal(pos));
    if (!chosen)
        return;
    if (chosen == get_id) {
        // Selectable, so the ID can be copied from the box.
        QMessageBox box(QMessageBox::Information, QStringLiteral("Device ID"), id, QMessageBox::Ok,
                        this);
        box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        box.exec();
    } else if (send && chosen == send) {
        Q_EMIT send_file(id);
    } else if (chosen == rename) {
        Q_EMIT rename_device(id);
    } else if (chosen == remove) {
        Q_EMIT remove_device(id);
    }
}

// Returning true ends the event here, so the list does not handle it; whether the drag is accepted
// is recorded on the event by the handler. Positions stay in viewport coordinates, which is why
// dropEvent() can pass them to itemAt() unmapped.
bool MainPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list->viewport()) {
        switch (event->type()) {
        case QEvent::DragEnter:
            dragEnterEvent(static_cast<QDragEnterEvent*>(event));
            return true;
        case QEvent::DragMove:
            dragMoveEvent(static_cast<QDragMoveEvent*>(event));
            return true;
        case QEvent::Drop:
            dropEvent(static_cast<QDropEvent*>(event));
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// URLs of any sort pass here, so a web link gets this far and is turned down only at the drop. If
// the enter event is ignored, no move or drop follows.
void MainPage::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void MainPage::dragMoveEvent(QDragMoveEvent* event) {
    // Acceptable anywhere over the list; the drop decides whether a device is hit.
    if (event->mimeData()->hasUrls())
        event->accept();
    else
        event->ignore();
}

// All refusals come before the signal: no URLs, no local path, no entry under the pointer, an
// entry without an ID, or this machine's own entry.
void MainPage::dropEvent(QDropEvent* event) {
    const QMimeData* data = event->mimeData();
    if (!data->hasUrls()) {
        event->ignore();
        return;
    }
    // Only local files can be sent; anything else (a web link, say) is left out rather than
    // handed on as an empty path.
    QStringList paths;
    for (const QUrl& url : data->urls()) {
        const QString path = url.toLocalFile();
        if (!path.isEmpty())
            paths << path;
    }
    QListWidgetItem* item = list->itemAt(event->position().toPoint());
    if (!item || paths.isEmpty()) {
        event->ignore();
        return;
    }
    const QString id = item->data(Qt::UserRole).toString();
    // This machine's own entry takes no files, as its menu offers no "Send File".
    if (id.isEmpty() || id == device_id_) {
        event->ignore();
        return;
    }
    // paths and id are this function's own copies and item is not read again, so a handler may
    // rebuild the list during the signal.
    Q_EMIT files_dropped(paths, id);
    event->acceptProposedAction();
}

} // namespace tandrel
