#pragma once

#include <QStringList>
#include <QWidget>

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QFrame;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace tandrel {

// A clipboard pane lays out every line of its text, a few hundred bytes a line beyond the text
// itself: two panes showing a text of 1 MiB in short lines held some 30 MiB. A pane is a few
// lines high, so a longer text shows its beginning, this many characters, and "…" after it;
// the clipboard and the sync carry the whole text.
inline constexpr qsizetype CLIP_PANE_CHARS = 16 * 1024;
// What a pane shows of a clipboard text, and showing it there.
QString clip_pane_text(const QString& text);
void show_clip_text(QPlainTextEdit* pane, const QString& text);

// The signed-in user's page: the account's devices as icons, the news and status lines, the
// two clipboard panes, the connect and sign-out buttons, the transfer progress and the hidden
// wormhole panel. It builds its widgets once; the window's handlers write them afterwards.
// What the user asks for leaves as signals; the page never calls into the window.
class MainPage : public QWidget {
    Q_OBJECT

public:
    MainPage();

    // This machine's device ID, which the window hands over whenever its own changes; empty
    // while there is none. This machine's entry offers no "Send File" and takes no drops.
    void set_device_id(const QString& device_id);
    QString device_id() const { return device_id_; }

    // Items of the page's vertical layout, by index as built. The window inserts its wormhole
    // row at BUTTON_ROW_INDEX, between the cloud clipboard pane and the button row.
    static constexpr int BUTTON_ROW_INDEX = 9;
    QVBoxLayout* page_layout() const;

    // Entries: text = alias or device ID, data under Qt::UserRole = device ID.
    QListWidget* list = nullptr;
    QLabel* news_label = nullptr;
    QLabel* sync_label = nullptr;
    // Beside the sync line while the account encrypts and this device has no key: the state
    // and the button to the passphrase dialog.
    QLabel* e2e_label = nullptr;
    QPushButton* btn_passphrase = nullptr;
    QLabel* net_status_label = nullptr;
    QPlainTextEdit* current_clip_text = nullptr;
    QPlainTextEdit* last_msg_text = nullptr;
    QPushButton* btn_toggle = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* file_status_label = nullptr;

    // The wormhole panel.
    QFrame* wh_frame = nullptr;
    QVBoxLayout* wh_layout = nullptr;
    QHBoxLayout* share_row = nullptr;
    QPushButton* share_btn = nullptr;
    QLabel* wh_expiry_label = nullptr;
    QListWidget* wh_members = nullptr;
    QPushButton* btn_leave = nullptr;
    // Shown in the panel while the account's own sync is end-to-end encrypted: wormholes are not.
    QLabel* wh_e2e_label = nullptr;

    // The device list's context menu, at a point in the list's viewport.
    void _on_context_menu(const QPoint& pos);

Q_SIGNALS:
    void remove_device(const QString& device_id);
    void rename_device(const QString& device_id);
    void toggle_conn();
    void encryption_requested();
    void sign_out();
    void send_file(const QString& device_id);
    void files_dropped(const QStringList& paths, const QString& device_id);

protected:
    // The device list's drag events (its viewport's, in viewport coordinates) come here in
    // place of the list's own handling, so files can be dropped on a device and icons cannot
    // be moved around.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString device_id_;
};

} // namespace tandrel
