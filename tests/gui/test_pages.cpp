// The four pages on their own: what their signals carry, the sign-up steps, the main page's
// widgets, its device menu and its drag and drop; and the passphrase dialog's refusals.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QImage>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedLayout>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "core/settings.h"
#include "gui/encryption_dialog.h"
#include "gui/forgot_password_page.h"
#include "gui/main_page.h"
#include "gui/sign_in_page.h"
#include "gui/sign_up_page.h"
#include "support/modal_answerer.h"

using namespace tandrel;
using tandrel::test::ModalAnswerer;

namespace {

// Searches all descendants, not just direct children, so it also finds buttons on a stacked step
// that is not the current one. The text must match in full, including case; with two equal texts
// the first one found wins, and with no match the result is null, which click() turns into a test
// failure.
QPushButton* button(QWidget* page, const QString& text) {
    for (auto* b : page->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// Presses a button the way a user names it. On a visible page the button must be showing too; on a
// page that was not shown, the second half of the condition lets the press through, because no
// widget is visible there. A failed check returns from this helper only: the failure is recorded
// and the calling test runs on.
void click(QWidget* page, const QString& text) {
    QPushButton* b = button(page, text);
    QVERIFY2(b, qPrintable(QStringLiteral("no button ") + text));
    QVERIFY2(b->isVisibleTo(page->window()) || !page->isVisible(), qPrintable(text));
    QTest::mouseClick(b, Qt::LeftButton);
}

// Goes through real key events, so the field's own input limits apply, as in the token test where
// the seventh character is dropped. Text is added at the cursor, not replaced; a field that is to
// start empty must be cleared first.
void type(QLineEdit* field, const QString& text) {
    field->setFocus();
    QTest::keyClicks(field, text);
}

// Builds an entry the way the page expects it: the device ID sits under Qt::UserRole and is what
// the page's signals carry, while the label is for display. Passing the list to the constructor
// appends the item and makes the list its owner, so the returned pointer dies with list->clear().
QListWidgetItem* add_device(QListWidget* list, const QString& label, const QString& id) {
    auto* item = new QListWidgetItem(label, list);
    item->setData(Qt::UserRole, id);
    return item;
}

// The caller owns the result. The drag events hold just a pointer to it, so it has to outlive
// drag_and_drop(); the tests keep it in a unique_ptr for that.
QMimeData* urls_data(const QList<QUrl>& urls) {
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
}

// Delivers a drag enter, move and drop at `pos` of the list's viewport, the way a real drag
// would; returns whether the drop was accepted.
struct DragResult {
    // Kept apart because the answers can differ: files over empty space are accepted on enter and
    // move, yet refused on drop.
    bool enter_accepted;
    bool move_accepted;
    bool drop_accepted;
};

// The position is in viewport coordinates, as centre_of() gives it. The enter has to come first,
// since QApplication hands the move and the drop to the widget that accepted the enter; after a
// refused enter, the other two stay unaccepted.
DragResult drag_and_drop(QListWidget* list, QMimeData* data, QPoint pos) {
    QWidget* viewport = list->viewport();
    QDragEnterEvent enter(pos, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &enter);
    QDragMoveEvent move(pos, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &move);
    QDropEvent drop(QPointF(pos), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton,
                    Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &drop);
    return {enter.isAccepted(), move.isAccepted(), drop.isAccepted()};
}

// visualItemRect() answers in viewport coordinates, which both drag_and_drop() and
// _on_context_menu() work with. The tests size and show the page before asking, so that the
// entries have been laid out.
QPoint centre_of(QListWidget* list, QListWidgetItem* item) {
    return list->visualItemRect(item).center();
}

} // namespace

// Qt Test runs each private slot as a test, apart from those ending in _data, which fill the table
// for the slot of the same name; that slot then runs once per row. Every test builds its own page
// on the stack, so no state passes from one to the next and their order does not matter.
class TestPages : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // --- account pages ---

    void sign_in_carries_exactly_what_was_typed_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::newRow("empty") << QString() << QString();
        // Outer spaces and capitals must arrive untouched: the sign-in page passes on what it
        // holds, unlike the reset page, which trims and lower-cases.
        QTest::newRow("spaces and capitals")
            << QStringLiteral("  Ann@Example.COM ") << QStringLiteral(" p a s s ");
        QTest::newRow("non-ascii") << QStringLiteral("zoë@例え.jp") << QStringLiteral("ünï€");
    }
    void sign_in_carries_exactly_what_was_typed() {
        QFETCH(QString, email);
        QFETCH(QString, password);
        SignInPage page;
        QCOMPARE(page.p->echoMode(), QLineEdit::Password);
        QSignalSpy spy(&page, &SignInPage::sign_in);
        page.e->setText(email); // keyClicks cannot type every character offscreen
        page.p->setText(password);
        click(&page, QStringLiteral("Sign In"));
        // The count matters for the "empty" row too: the page does not check its fields, so an
        // empty form still emits one signal, with two empty strings.
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy[0][0].toString(), email);
        QCOMPARE(spy[0][1].toString(), password);
    }

    void sign_in_navigation_and_return_key() {
        SignInPage page;
        QSignalSpy sign_in(&page, &SignInPage::sign_in);
        QSignalSpy up(&page, &SignInPage::to_sign_up);
        QSignalSpy forgot(&page, &SignInPage::to_forgot);
        type(page.e, QStringLiteral("a@b.c"));
        // Return is pressed in both fields before any button, so a default button or a
        // returnPressed connection that signs in would show up in the count that follows.
        QTest::keyClick(page.e, Qt::Key_Return);
        QTest::keyClick(page.p, Qt::Key_Return);
        QCOMPARE(sign_in.size(), 0); // only the button signs in
        click(&page, QStringLiteral("Sign Up"));
        click(&page, QStringLiteral("Forgot Password"));
        QCOMPARE(up.size(), 1);
        QCOMPARE(forgot.size(), 1);
        QCOMPARE(sign_in.size(), 0);
    }

    void sign_up_request_and_verify_carry_the_request_fields() {
        SignUpPage page;
        // The stack is the page's own layout, not one nested inside it. Index 0 is the request
        // step and index 1 the verify step; the layout test below relies on the same numbering.
        QCOMPARE(page.layout(), page.stack);
        QCOMPARE(page.stack->currentIndex(), 0);
        QCOMPARE(page.p->echoMode(), QLineEdit::Password);
        QSignalSpy request(&page, &SignUpPage::sign_up_request);
        QSignalSpy verify(&page, &SignUpPage::sign_up_verify);
        type(page.f, QStringLiteral(" Ann"));
        type(page.l, QStringLiteral("Lee "));
        type(page.e, QStringLiteral(" Ann@Example.com "));
        type(page.p, QStringLiteral("s3cret pw"));
        click(&page, QStringLiteral("Request Signup Token"));
        QCOMPARE(request.size(), 1);
        // Comparing the whole argument list fixes the order as well as the values: first the two
        // name fields, then e-mail, then password. The outer spaces typed above must still be
        // there.
        QCOMPARE(request[0],
                 (QVariantList{QStringLiteral(" Ann"), QStringLiteral("Lee "),
                               QStringLiteral(" Ann@Example.com "), QStringLiteral("s3cret pw")}));

        page.show_verify();
        QCOMPARE(page.stack->currentIndex(), 1);
        type(page.t, QStringLiteral("ab12CD"));
        click(&page, QStringLiteral("Verify and Complete Signup"));
        // The e-mail changed on the request step after the token was sent: the current text goes.
        page.e->setText(QStringLiteral("other@example.com"));
        // The token is not typed again, so this second press differs from the first in the e-mail
        // alone. It shows that the address is read from the request step's field at the moment of
        // the press, not remembered from the request.
        click(&page, QStringLiteral("Verify and Complete Signup"));
        QCOMPARE(verify.size(), 2);
        QCOMPARE(verify[0],
                 (QVariantList{QStringLiteral(" Ann@Example.com "), QStringLiteral("ab12CD")}));
        QCOMPARE(verify[1][0].toString(), QStringLiteral("other@example.com"));
    }

    void token_field_takes_six_characters_of_any_kind() {
        SignUpPage page;
        page.show_verify();
        QCOMPARE(page.t->alignment(), Qt::AlignCenter);
        // Eight characters are typed and the first six stay: "a1B2c3X7" ends as "a1B2c3", with its
        // capitals kept.
        type(page.t, QStringLiteral("a1B2c3X7"));
        QCOMPARE(page.t->text(), QStringLiteral("a1B2c3"));
        // A full field would refuse further keys, so it is emptied before the second input, whose
        // space, dash and exclamation mark show that the field is not limited to letters and
        // digits.
        page.t->clear();
        type(page.t, QStringLiteral("12 4-!"));
        QCOMPARE(page.t->text(), QStringLiteral("12 4-!"));
    }

    void sign_up_cancel_keeps_fields_and_reset_clears_them() {
        SignUpPage page;
        QSignalSpy back(&page, &SignUpPage::to_sign_in);
        // Covers both steps: the token field belongs to the verify step, the other four to the
        // request step. Cancel must leave all five alone, and reset() must empty all five.
        QList<QLineEdit*> fields{page.f, page.l, page.e, page.p, page.t};
        for (QLineEdit* field : fields)
            field->setText(QStringLiteral("x"));
        page.show_verify();
        click(&page, QStringLiteral("Cancel"));
        QCOMPARE(page.stack->currentIndex(), 0);
        for (QLineEdit* field : fields)
            QCOMPARE(field->text(), QStringLiteral("x"));
        page.show_verify();
        QCOMPARE(page.t->text(), QStringLiteral("x")); // the token typed before is still there

        page.reset();
        QCOMPARE(page.stack->currentIndex(), 0);
        for (QLineEdit* field : fields)
            QVERIFY(field->text().isEmpty());
        click(&page, QStringLiteral("Back to Sign In"));
        // The spy has listened since the start, so a count of one also shows that neither Cancel
        // nor reset() emitted to_sign_in; Cancel goes back to the request step within the page.
        QCOMPARE(back.size(), 1);
    }

    void reset_page_trims_and_lower_cases_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent");
        QTest::newRow("plain") << QStringLiteral("ann@example.com")
                               << QStringLiteral("ann@example.com");
        // The tab at the end goes as well as the spaces, because trimming covers any white space
        // at either end. The next row shows the limit: " A B " becomes "a b", with the inner space
        // kept.
        QTest::newRow("spaces and capitals")
            << QStringLiteral("  Ann@Example.COM\t") << QStringLiteral("ann@example.com");
        QTest::newRow("inner space kept") << QStringLiteral(" A B ") << QStringLiteral("a b");
        QTest::newRow("empty") << QString() << QString();
        // Lower-casing has to follow Unicode, not ASCII alone, or the accented capitals would be
        // sent as typed.
        QTest::newRow("non-ascii") << QStringLiteral("ÅSA@Ö.SE") << QStringLiteral("åsa@ö.se");
    }
    void reset_page_trims_and_lower_cases() {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        ForgotPasswordPage page;
        QSignalSpy spy(&page, &ForgotPasswordPage::request_reset);
        QSignalSpy back(&page, &ForgotPasswordPage::to_sign_in);
        page.e->setText(typed);
        click(&page, QStringLiteral("Request Reset Token"));
        // As on the sign-in page, an empty field does not hold the signal back: the "empty" row
        // expects one emission carrying an empty string.
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy[0][0].toString(), sent);
        QCOMPARE(page.e->text(), typed); // the field itself keeps what was typed
        click(&page, QStringLiteral("Back to Sign In"));
        QCOMPARE(back.size(), 1);
    }

    // A pane shows a long text's beginning only; the cut never splits a character in two.
    void clip_pane_shows_a_long_texts_beginning_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        const QString full(CLIP_PANE_CHARS, QLatin1Char('x'));
        // This one character takes two UTF-16 units in a QString, so its length counts as 2. That
        // is what makes it possible for a cut at a fixed length to fall inside it.
        const QString pair = QStringLiteral("\U0001F600");
        QTest::newRow("short") << QStringLiteral("a\nb") << QStringLiteral("a\nb");
        QTest::newRow("as long as a pane holds") << full << full;
        // The ellipsis comes on top of the limit: one character too many gives CLIP_PANE_CHARS
        // characters plus "…". A text of exactly the limit, as in the row above, gets none.
        QTest::newRow("one character more")
            << full + QLatin1Char('y') << full + QStringLiteral("…");
        // One unit short of the limit, so the pair's first half is the last unit that would fit
        // and its second half the first that would not. The expected text leaves out the whole
        // pair and ends after CLIP_PANE_CHARS - 1 characters, then the ellipsis.
        const QString before_pair = full.left(CLIP_PANE_CHARS - 1);
        QTest::newRow("a pair across the cut")
            << before_pair + pair + QStringLiteral("tail") << before_pair + QStringLiteral("…");
    }
    void clip_pane_shows_a_long_texts_beginning() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        MainPage page;
        show_clip_text(page.current_clip_text, text);
        QCOMPARE(page.current_clip_text->toPlainText(), shown);
    }

    void account_page_layouts_data() {
        QTest::addColumn<int>("which");
        QTest::newRow("sign in") << 0;
        QTest::newRow("sign up request") << 1;
        QTest::newRow("sign up verify") << 2;
        QTest::newRow("forgot") << 3;
    }
    void account_page_layouts() {
        QFETCH(int, which);
        SignInPage sign_in;
        SignUpPage sign_up;
        ForgotPasswordPage forgot;
        // The sign-up page's own layout is the stack, so the column to measure is that of each
        // step's widget; the two other pages carry theirs directly.
        QLayout* layout = which == 0   ? sign_in.layout()
                          : which == 1 ? sign_up.stack->widget(0)->layout()
                          : which == 2 ? sign_up.stack->widget(1)->layout()
                                       : forgot.layout();
        QVERIFY(qobject_cast<QVBoxLayout*>(layout));
        QCOMPARE(layout->contentsMargins(), QMargins(50, 200, 50, 200));
        // Every spacer item is a fixed spacing: 60 on the sign-in page, 20 elsewhere.
        const int spacing = which == 0 ? 60 : 20;
        int spacers = 0;
        // addStretch() also creates a spacer item, but one with a height hint of 0, so a stretch
        // slipped into a page fails the comparison just as a wrong spacing would.
        for (int i = 0; i < layout->count(); ++i) {
            if (QSpacerItem* s = layout->itemAt(i)->spacerItem()) {
                QCOMPARE(s->sizeHint().height(), spacing);
                ++spacers;
            }
        }
        // Without this count a page that had lost its spacings would pass, as the loop would have
        // compared nothing.
        QCOMPARE(spacers, which == 0 ? 2 : 1);
    }

    void sign_in_header_shows_logo_and_title() {
        SignInPage page;
        QLabel* title = nullptr;
        QLabel* logo = nullptr;
        // The header's labels are found by their content: the title by its text, the logo as a
        // label without text, since a label showing a picture has none. page.service is left out
        // because it too can be without text and would be taken for the logo.
        for (auto* label : page.findChildren<QLabel*>()) {
            if (label->text() == QStringLiteral("Tandrel"))
                title = label;
            else if (label->text().isEmpty() && label != page.service)
                logo = label;
        }
        QVERIFY(title);
        QCOMPARE(title->font().family(), QStringLiteral("Arial"));
        QCOMPARE(title->font().pointSize(), 18);
        QVERIFY(title->font().bold());
        QVERIFY(logo);
        QCOMPARE(logo->pixmap().size(), QSize(48, 48)); // the square picture, scaled
    }

    // The pictures and the arrival sound sit beside the program in the build tree (the tests
    // are built into the same folder), the way they do once installed.
    void pictures_and_sound_are_beside_the_program_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("size");
        for (const char* name :
             {"tandrel.png", "connect.png", "disconnect.png", "signout.png", "wormhole.png"})
            QTest::newRow(name) << QString::fromLatin1(name) << QSize(128, 128);
        // Landscape, so the "Current Device" band holds its whole text.
        for (const char* name :
             {"linux.png", "macos.png", "windows.png", "android.png", "iphone.png", "other.png"})
            QTest::newRow(name) << QString::fromLatin1(name) << QSize(224, 128);
    }
    void pictures_and_sound_are_beside_the_program() {
        QFETCH(QString, file);
        QFETCH(QSize, size);
        const QImage picture(icon_path(file));
        // A file that is missing or cannot be decoded gives a null image of size 0 x 0, so this
        // line checks that the picture exists as well as its size.
        QCOMPARE(picture.size(), size);
        QVERIFY(picture.hasAlphaChannel());
        // QFileInfo reports a size of 0 for a missing file, so this covers both a missing and an
        // empty sound.
        QVERIFY(QFileInfo(sound_path()).size() > 0);
        QVERIFY(sound_path().endsWith(QLatin1String("/sounds/notification-sound.mp3")));
    }

    // --- the passphrase dialog ---

    // A refusal under the fields makes the shown dialog grow for it: the fields keep their
    // height and every text shows whole (it used to squeeze them and clip the texts); typing
    // again takes the refusal away, so it never stands beside a passphrase it is not about.
    void passphrase_dialog_refusal_data() {
        // The purpose travels through the table as an int, which Qt Test can store and print
        // without registering the enum as a metatype; the test casts it back when it builds the
        // dialog.
        QTest::addColumn<int>("purpose");
        QTest::addColumn<QString>("why");
        QTest::newRow("turn on, too short")
            << int(EncryptionDialog::Purpose::TurnOn)
            << QStringLiteral("The passphrase must have at least 12 characters.");
        QTest::newRow("enter, not the account's")
            << int(EncryptionDialog::Purpose::Enter)
            << QStringLiteral("This passphrase does not match the one your other devices use.");
    }
    void passphrase_dialog_refusal() {
        QFETCH(int, purpose);
        QFETCH(QString, why);
        EncryptionDialog dialog{EncryptionDialog::Purpose(purpose)};
        dialog.show();
        // The dialog must be on screen before refuse() is called, since the point is how a window
        // already laid out without the refusal makes room for it.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.refuse(why);
        // Returns a bool and asserts nothing, because it is polled: the new layout takes effect
        // through the event loop, so the first calls may still see the old heights.
        const auto all_shown_whole = [&] {
            for (auto* field : dialog.findChildren<QLineEdit*>())
                if (field->height() < field->sizeHint().height())
                    return false;
            for (auto* label : dialog.findChildren<QLabel*>()) {
                // A hidden label takes no room in the layout, so its height says nothing about
                // clipping.
                if (!label->isVisible())
                    continue;
                // The height a wrapped text needs depends on the width it was given: the narrower
                // the label, the more lines. sizeHint() assumes a width of its own choosing, so it
                // fits just the labels that do not wrap.
                const int needed = label->wordWrap() ? label->heightForWidth(label->width())
                                                     : label->sizeHint().height();
                if (label->height() < needed)
                    return false;
            }
            return true;
        };
        QTRY_VERIFY(all_shown_whole());
        QCOMPARE(dialog.problem->text(), why);
        // A single character is enough. It is far from a valid passphrase, so the refusal goes
        // because the text changed, not because the new text passed a check.
        type(dialog.passphrase, QStringLiteral("k"));
        QVERIFY(dialog.problem->isHidden());
    }

    // --- main page ---

    void main_page_at_construction() {
        // Walks the page's column position by position, so adding, moving or removing an item
        // shifts those after it and must be followed here, and in MainPage::BUTTON_ROW_INDEX if it
        // happens above the button row.
        MainPage page;
        auto* layout = page.page_layout();
        QCOMPARE(layout->count(), 14);
        auto widget_at = [&](int i) { return layout->itemAt(i)->widget(); };
        // The placeholder turns a wrong widget type, or a position that holds a layout or spacer,
        // into a readable mismatch instead of a null dereference.
        auto label_text = [&](int i) {
            auto* l = qobject_cast<QLabel*>(widget_at(i));
            return l ? l->text() : QStringLiteral("<not a label>");
        };
        QCOMPARE(label_text(0), QStringLiteral("Devices:"));
        QCOMPARE(widget_at(1), page.list);
        QCOMPARE(widget_at(2), page.news_label);
        auto* sync_row = qobject_cast<QHBoxLayout*>(layout->itemAt(3)->layout());
        QVERIFY(sync_row);
        QCOMPARE(sync_row->itemAt(0)->widget(), page.sync_label);
        QCOMPARE(sync_row->itemAt(2)->widget(), page.e2e_label);
        QCOMPARE(sync_row->itemAt(3)->widget(), page.btn_passphrase);
        // isHidden() reads the widget's own flag. The page is not shown in this test, so
        // isVisible() would be false for every widget and could not tell the hidden ones apart.
        QVERIFY(page.e2e_label->isHidden());
        QVERIFY(page.btn_passphrase->isHidden());
        QCOMPARE(page.btn_passphrase->text(), QStringLiteral("Enter Passphrase…"));
        QCOMPARE(widget_at(4), page.net_status_label);
        QCOMPARE(label_text(5), QStringLiteral("Local Clipboard:"));
        QCOMPARE(widget_at(6), page.current_clip_text);
        QCOMPARE(label_text(7), QStringLiteral("Cloud Clipboard:"));
        QCOMPARE(widget_at(8), page.last_msg_text);
        // Found through the page's constant, not a number. The other 13 positions are accounted
        // for by the checks around it, which leaves position 9 for this row.
        auto* row =
            qobject_cast<QHBoxLayout*>(layout->itemAt(MainPage::BUTTON_ROW_INDEX)->layout());
        QVERIFY(row);
        QCOMPARE(row->itemAt(0)->widget(), page.btn_toggle);
        // Reached by its place in the row and then identified by its text; the local pointer is
        // used again below to compare its look with the toggle button's.
        auto* btn_out = qobject_cast<QPushButton*>(row->itemAt(1)->widget());
        QVERIFY(btn_out);
        QCOMPARE(btn_out->text(), QStringLiteral("Sign Out"));
        QCOMPARE(widget_at(10), page.progress_bar);
        QCOMPARE(widget_at(11), page.file_status_label);
        QVERIFY(layout->itemAt(12)->spacerItem());
        QCOMPARE(widget_at(13), page.wh_frame);

        QCOMPARE(page.list->viewMode(), QListView::IconMode);
        QCOMPARE(page.list->iconSize(), QSize(64, 64));
        QCOMPARE(page.list->gridSize(), QSize(100, 100));
        QVERIFY(page.list->acceptDrops());
        QCOMPARE(page.list->contextMenuPolicy(), Qt::CustomContextMenu);

        // The news label is present from the start with no text, whereas the encryption label and
        // passphrase button above start hidden.
        QVERIFY(!page.news_label->isHidden());
        QVERIFY(page.news_label->text().isEmpty());
        QCOMPARE(page.news_label->styleSheet(), QStringLiteral("color: red;"));
        QCOMPARE(page.sync_label->text(), QStringLiteral("Syncing: ❌"));
        QCOMPARE(page.sync_label->styleSheet(), QStringLiteral("color: red;"));
        QCOMPARE(page.net_status_label->styleSheet(),
                 QStringLiteral("color: orange; font-size: 10pt;"));
        for (QPlainTextEdit* pane : {page.current_clip_text, page.last_msg_text}) {
            QVERIFY(pane->isReadOnly());
            QCOMPARE(pane->maximumHeight(), 80);
            QCOMPARE(pane->font().family(), QStringLiteral("Courier New"));
            QCOMPARE(pane->font().pointSize(), 10);
        }
        QCOMPARE(page.btn_toggle->text(), QStringLiteral("Connect MQTT"));
        QCOMPARE(page.btn_toggle->iconSize(), QSize(24, 24));
        QVERIFY(!page.btn_toggle->icon().isNull());
        QCOMPARE(btn_out->iconSize(), QSize(24, 24));
        // Comparing the two sheets with each other keeps the row uniform; what the shared style
        // contains is checked in main_page_button_styles().
        QCOMPARE(btn_out->styleSheet(), page.btn_toggle->styleSheet());
        QVERIFY(page.progress_bar->isHidden());
        QCOMPARE(page.progress_bar->alignment(), Qt::AlignCenter);
        QCOMPARE(page.file_status_label->alignment(), Qt::AlignCenter);
        QVERIFY(page.file_status_label->text().isEmpty());

        // The whole frame starts hidden. The expiry and encryption labels inside it are also
        // hidden on their own account, so showing the frame does not bring them up; each needs its
        // own show.
        QVERIFY(page.wh_frame->isHidden());
        QCOMPARE(page.wh_frame->layout(), page.wh_layout);
        QCOMPARE(page.wh_layout->itemAt(0)->layout(), page.share_row);
        QCOMPARE(page.share_row->itemAt(1)->widget(), page.share_btn);
        QCOMPARE(page.share_row->itemAt(2)->widget(), page.wh_expiry_label);
        QCOMPARE(page.share_btn->text(), QStringLiteral("Share Wormhole ID"));
        QVERIFY(page.wh_expiry_label->isHidden());
        QCOMPARE(page.wh_expiry_label->alignment(), Qt::AlignCenter);
        QCOMPARE(qobject_cast<QLabel*>(page.wh_layout->itemAt(1)->widget())->text(),
                 QStringLiteral("Members:"));
        QCOMPARE(page.wh_layout->itemAt(2)->widget(), page.wh_members);
        QCOMPARE(page.wh_members->viewMode(), QListView::ListMode);
        QCOMPARE(page.wh_layout->itemAt(3)->widget(), page.btn_leave);
        // This is the alignment stored in the layout item, which keeps the button at its natural
        // width in the middle instead of stretching it across the frame.
        QCOMPARE(page.wh_layout->itemAt(3)->alignment(), Qt::AlignCenter);
        QCOMPARE(page.wh_layout->itemAt(4)->widget(), page.wh_e2e_label);
        QCOMPARE(page.wh_e2e_label->text(), QStringLiteral("Not end-to-end encrypted"));
        QVERIFY(page.wh_e2e_label->isHidden());
        QCOMPARE(page.btn_leave->text(), QStringLiteral("Leave Wormhole"));
        QCOMPARE(page.btn_leave->styleSheet(),
                 QStringLiteral("border-radius:8px; padding:4px 12px;"));
    }

    void main_page_button_styles() {
        MainPage page;
        const QString s1 = page.btn_toggle->styleSheet();
        const QString s2 = page.share_btn->styleSheet();
        // The two styles share corner radius and background but differ in vertical padding, 4px
        // against 6px, and in the grey of the hover state, 80 against 85. Each is searched for
        // single declarations, so others may be added without breaking the test.
        for (const char* declaration :
             {"border-radius: 8px;", "background-color: rgba(185, 185, 185, 128);"}) {
            QVERIFY(s1.contains(QLatin1String(declaration)));
            QVERIFY(s2.contains(QLatin1String(declaration)));
        }
        QVERIFY(s1.contains(QLatin1String("padding: 4px 12px;")));
        QVERIFY(s1.contains(
            QLatin1String("QPushButton:hover { background-color: rgba(80, 80, 80, 128); }")));
        QVERIFY(s2.contains(QLatin1String("padding: 6px 12px;")));
        QVERIFY(s2.contains(
            QLatin1String("QPushButton:hover { background-color: rgba(85, 85, 85, 128); }")));
    }

    void main_page_buttons_emit() {
        MainPage page;
        QSignalSpy toggle(&page, &MainPage::toggle_conn);
        QSignalSpy out(&page, &MainPage::sign_out);
        QTest::mouseClick(page.btn_toggle, Qt::LeftButton);
        click(&page, QStringLiteral("Sign Out"));
        // Both counts are read after both presses, so a button that also set off the other's
        // signal would show as a 2.
        QCOMPARE(toggle.size(), 1);
        QCOMPARE(out.size(), 1);
    }

    // Until the page is told this machine's device ID, every entry offers "Send File". Each
    // choice leaves the page as a signal; none reaches into a window.
    void context_menu_without_a_device_id() {
        MainPage page;
        page.resize(480, 640);
        page.show();
        QListWidgetItem* item =
            add_device(page.list, QStringLiteral("Laptop"), QStringLiteral("dev-1"));
        QSignalSpy send(&page, &MainPage::send_file);
        QSignalSpy remove(&page, &MainPage::remove_device);
        QSignalSpy rename(&page, &MainPage::rename_device);

        // The answers must be queued before the first call, because _on_context_menu() blocks in
        // the menu's event loop until something closes the menu. They are used up in the order
        // given here.
        ModalAnswerer answers;
        answers.expect_menu(QStringLiteral("Send File"));
        answers.expect_menu(QStringLiteral("Get Device ID"));
        answers.expect_message(QMessageBox::Ok);
        answers.expect_menu(QStringLiteral("Remove Device"));
        answers.expect_menu(QStringLiteral("Rename Device"));
        answers.expect_menu(); // closed with no choice
        const QPoint at = centre_of(page.list, item);
        // Five calls use six answers: "Get Device ID" opens a message box after its menu, and that
        // box takes the queued Ok. In seen() the box is therefore entry 2, after the menus at 0
        // and 1.
        for (int i = 0; i < 5; ++i)
            page._on_context_menu(at);
        QVERIFY(answers.wait_done());

        const auto& seen = answers.seen();
        QCOMPARE(seen.size(), 6);
        QCOMPARE(seen[0].entries,
                 (QStringList{QStringLiteral("Get Device ID"), QStringLiteral("Rename Device"),
                              QStringLiteral("Send File"), QStringLiteral("Remove Device")}));
        QCOMPARE(seen[2].kind, ModalAnswerer::Kind::Information);
        QCOMPARE(seen[2].title, QStringLiteral("Device ID"));
        QCOMPARE(seen[2].text, QStringLiteral("dev-1"));
        // One emission for each kind over five menus also shows that "Get Device ID" and the menu
        // closed without a choice send none of these signals.
        QCOMPARE(send.size(), 1);
        QCOMPARE(send[0][0].toString(), QStringLiteral("dev-1"));
        QCOMPARE(remove.size(), 1);
        QCOMPARE(remove[0][0].toString(), QStringLiteral("dev-1"));
        QCOMPARE(rename.size(), 1);
        QCOMPARE(rename[0][0].toString(), QStringLiteral("dev-1"));
    }

    // Told its device ID, the page offers its own entry no "Send File" and takes no drop there;
    // told it is gone, it treats every entry alike again.
    void page_told_its_device_id() {
        MainPage page;
        page.resize(480, 640);
        page.show();
        QListWidgetItem* own = add_device(page.list, QStringLiteral("Here"), QStringLiteral("dev-1"));
        QSignalSpy dropped(&page, &MainPage::files_dropped);
        std::unique_ptr<QMimeData> files(
            urls_data({QUrl::fromLocalFile(QStringLiteral("/tmp/f"))}));
        const QPoint at = centre_of(page.list, own);

        page.set_device_id(QStringLiteral("dev-1"));
        QCOMPARE(page.device_id(), QStringLiteral("dev-1"));
        ModalAnswerer answers;
        // Neither menu gets a choice; they are opened for their entries, which are compared at the
        // end. The first is used up while the page knows its ID, the second after the ID was taken
        // away.
        answers.expect_menu();
        answers.expect_menu();
        page._on_context_menu(at);
        QVERIFY(!drag_and_drop(page.list, files.get(), at).drop_accepted);

        // An empty ID means "not known". The entry still carries "dev-1", which no longer equals
        // the page's ID, so it counts as another device again.
        page.set_device_id(QString());
        page._on_context_menu(at);
        QVERIFY(drag_and_drop(page.list, files.get(), at).drop_accepted);
        QVERIFY(answers.wait_done());
        QCOMPARE(answers.seen()[0].entries,
                 (QStringList{QStringLiteral("Get Device ID"), QStringLiteral("Rename Device"),
                              QStringLiteral("Remove Device")}));
        QVERIFY(answers.seen()[1].entries.contains(QStringLiteral("Send File")));
        // Two drops were made at the same place with the same files; the one emission belongs to
        // the second, made without a device ID.
        QCOMPARE(dropped.size(), 1);
    }

    void context_menu_on_empty_space_opens_nothing() {
        MainPage page;
        page.resize(480, 640);
        page.show();
        add_device(page.list, QStringLiteral("Laptop"), QStringLiteral("dev-1"));
        ModalAnswerer answers;
        const QPoint empty(page.list->viewport()->width() - 5, page.list->viewport()->height() - 5);
        // Confirms the premise: the spot five pixels in from the bottom right corner holds no
        // entry. If a change of page or grid size put one there, the test would fail here and not
        // in a puzzling way further on.
        QVERIFY(!page.list->itemAt(empty));
        page._on_context_menu(empty);
        QCOMPARE(answers.seen().size(), 0);
    }

    // The entry is read before the menu opens: a refresh that rebuilds the list meanwhile
    // changes nothing about what is emitted.
    void context_menu_survives_list_rebuild() {
        MainPage page;
        page.resize(480, 640);
        page.show();
        QListWidgetItem* item =
            add_device(page.list, QStringLiteral("Laptop"), QStringLiteral("dev-1"));
        // The position is worked out before the timer can run, since clear() deletes the item and
        // the pointer must not be used after that.
        const QPoint at = centre_of(page.list, item);
        QSignalSpy remove(&page, &MainPage::remove_device);
        // Runs first inside the menu's own event loop, before the answer comes.
        QTimer::singleShot(0, &page, [&page] {
            page.list->clear();
            add_device(page.list, QStringLiteral("Other"), QStringLiteral("dev-2"));
        });
        ModalAnswerer answers;
        answers.expect_menu(QStringLiteral("Remove Device"));
        page._on_context_menu(at);
        QVERIFY(answers.wait_done());
        // Proves that the rebuild really took place while the menu was open. Had the timer not
        // fired, the check for "dev-1" below would hold without testing anything.
        QCOMPARE(page.list->item(0)->data(Qt::UserRole).toString(), QStringLiteral("dev-2"));
        QCOMPARE(remove.size(), 1);
        QCOMPARE(remove[0][0].toString(), QStringLiteral("dev-1"));
    }

    void drop_of_files_on_a_device_emits_paths_in_order() {
        MainPage page;
        page.resize(480, 640);
        page.show();
        QListWidgetItem* item =
            add_device(page.list, QStringLiteral("Desk"), QStringLiteral("dev-9"));
        QSignalSpy dropped(&page, &MainPage::files_dropped);
        // A web link between two files shows that filtering keeps the order of the rest. The space
        // and the accented letter in the last path must come out as a plain path, not in a URL's
        // percent-encoded form.
        std::unique_ptr<QMimeData> data(
            urls_data({QUrl::fromLocalFile(QStringLiteral("/tmp/b.txt")),
                       QUrl(QStringLiteral("https://example.com/x.png")),
                       QUrl::fromLocalFile(QStringLiteral("/tmp/a dir/ä.bin"))}));
        const DragResult r = drag_and_drop(page.list, data.get(), centre_of(page.list, item));
        QVERIFY(r.enter_accepted);
        QVERIFY(r.move_accepted);
        QVERIFY(r.drop_accepted);
        QCOMPARE(dropped.size(), 1);
        // The web link is left out: only local files can be sent.
        QCOMPARE(dropped[0][0].toStringList(),
                 (QStringList{QStringLiteral("/tmp/b.txt"), QStringLiteral("/tmp/a dir/ä.bin")}));
        QCOMPARE(dropped[0][1].toString(), QStringLiteral("dev-9"));
        QCOMPARE(page.list->count(), 1); // the list itself took nothing
    }

    void drops_that_emit_nothing() {
        MainPage page;
        page.resize(480, 640);
        page.show();
        QListWidgetItem* item =
            add_device(page.list, QStringLiteral("Desk"), QStringLiteral("dev-9"));
        // An entry with an empty ID: files can be dragged over it, but there is no device to name
        // in the signal, so the drop has to be refused.
        QListWidgetItem* no_id = add_device(page.list, QStringLiteral("Odd"), QString());
        QSignalSpy dropped(&page, &MainPage::files_dropped);
        const QPoint empty(page.list->viewport()->width() - 5, page.list->viewport()->height() - 5);
        QVERIFY(!page.list->itemAt(empty));

        // URLs over empty space: acceptable while dragging, ignored on drop.
        std::unique_ptr<QMimeData> files(
            urls_data({QUrl::fromLocalFile(QStringLiteral("/tmp/f"))}));
        DragResult r = drag_and_drop(page.list, files.get(), empty);
        QVERIFY(r.enter_accepted);
        QVERIFY(r.move_accepted);
        QVERIFY(!r.drop_accepted);
        r = drag_and_drop(page.list, files.get(), centre_of(page.list, no_id));
        QVERIFY(!r.drop_accepted);

        // Only web links: nothing to send.
        std::unique_ptr<QMimeData> web(urls_data({QUrl(QStringLiteral("https://example.com/"))}));
        r = drag_and_drop(page.list, web.get(), centre_of(page.list, item));
        QVERIFY(!r.drop_accepted);

        // Plain text, or the list's own icons being dragged: refused from the start.
        std::unique_ptr<QMimeData> text(new QMimeData);
        // The text looks like a path on purpose: what counts is that the data carries URLs, not
        // what a text in it might mean.
        text->setText(QStringLiteral("/tmp/f"));
        r = drag_and_drop(page.list, text.get(), centre_of(page.list, item));
        QVERIFY(!r.enter_accepted);
        QVERIFY(!r.move_accepted);
        QVERIFY(!r.drop_accepted);
        // Asks the list's model for the same data it would supply when the user drags an icon,
        // which is in the item views' own format and holds no URLs. The caller owns the result.
        // Without the refusal, the view's built-in handling could move or overwrite entries.
        std::unique_ptr<QMimeData> own_icons(
            page.list->model()->mimeData({page.list->indexFromItem(no_id)}));
        QVERIFY(own_icons);
        r = drag_and_drop(page.list, own_icons.get(), centre_of(page.list, item));
        QVERIFY(!r.enter_accepted);
        QVERIFY(!r.drop_accepted);

        // Covers all five drops above, as the spy was set up before the first.
        QCOMPARE(dropped.size(), 0);
        QCOMPARE(page.list->count(), 2);
        // The count alone would miss a reordering or a replaced entry, so the first place must
        // still hold the very same item.
        QCOMPARE(page.list->item(0), item);
    }
};

// Supplies main() with the QApplication that widgets need and runs the slots of the class. The
// .moc include after it is required because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(TestPages)
#include "test_pages.moc"
