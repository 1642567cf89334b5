// Prints where the widgets of tandrel's window lie, in window coordinates, as JSON: the window
// is built by the program's own classes at its own size, each page is shown in turn and the
// centres of its fields and buttons are read. The end-to-end scenarios click at these points
// with xdotool. Runs offscreen, with a HOME and session bus of its own.
#include <cstdio>
#include <exception>

#include <QApplication>
#include <QDeadlineTimer>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QStackedLayout>
#include <QToolButton>

#include "core/settings.h"
#include "gui/main_page.h"
#include "gui/main_window.h"
#include "gui/sign_in_page.h"
#include "gui/sign_up_page.h"

using namespace tandrel;

namespace {

QJsonArray centre(QWidget* window, QWidget* w) {
    const QPoint c = w->mapTo(window, w->rect().center());
    return QJsonArray{c.x(), c.y()};
}

QJsonArray rect_json(const QRect& r) { return QJsonArray{r.x(), r.y(), r.width(), r.height()}; }

// The visible push buttons of a page, by their text.
void add_buttons(QJsonObject& out, QWidget* window, QWidget* page) {
    for (QPushButton* b : page->findChildren<QPushButton*>())
        if (b->isVisible() && !b->text().isEmpty())
            out.insert(b->text(), centre(window, b));
}

void settle() {
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    try {
        MainWindow window;
        window.show();
        // The restore's answer from the store picks the first page; the probe turns pages after.
        for (QDeadlineTimer until(30000); window.calls_under_way() > 0 && !until.hasExpired();)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        settle();
        QJsonObject out;
        out.insert(QStringLiteral("window"), QJsonArray{window.width(), window.height()});

        window.show_page(QStringLiteral("sign_in"));
        settle();
        SignInPage* sign_in = window.sign_in_page();
        QJsonObject si{{QStringLiteral("e"), centre(&window, sign_in->e)},
                       {QStringLiteral("p"), centre(&window, sign_in->p)}};
        add_buttons(si, &window, sign_in);
        out.insert(QStringLiteral("sign_in"), si);

        window.show_page(QStringLiteral("sign_up"));
        SignUpPage* sign_up = window.sign_up_page();
        sign_up->reset();
        settle();
        QJsonObject su{{QStringLiteral("f"), centre(&window, sign_up->f)},
                       {QStringLiteral("l"), centre(&window, sign_up->l)},
                       {QStringLiteral("e"), centre(&window, sign_up->e)},
                       {QStringLiteral("p"), centre(&window, sign_up->p)}};
        add_buttons(su, &window, sign_up);
        out.insert(QStringLiteral("sign_up"), su);
        sign_up->show_verify();
        settle();
        QJsonObject sv{{QStringLiteral("t"), centre(&window, sign_up->t)}};
        add_buttons(sv, &window, sign_up);
        out.insert(QStringLiteral("sign_up_verify"), sv);
        sign_up->reset();

        window.show_page(QStringLiteral("main"));
        MainPage* main = window.main_page();
        // As signed in to a service without news: the news line is hidden.
        main->news_label->hide();
        const QPixmap picture(icon_path(QStringLiteral("linux.png")));
        for (int i = 0; i < 8; ++i) {
            auto* item = new QListWidgetItem(QIcon(picture), QStringLiteral("device-%1").arg(i));
            main->list->addItem(item);
        }
        settle();
        QJsonObject mp{{QStringLiteral("btn_toggle"), centre(&window, main->btn_toggle)},
                       {QStringLiteral("list"),
                        rect_json(QRect(main->list->mapTo(&window, QPoint(0, 0)),
                                        main->list->size()))}};
        add_buttons(mp, &window, main);
        QJsonArray cells;
        QJsonArray icons;
        for (int i = 0; i < main->list->count(); ++i) {
            QListWidgetItem* item = main->list->item(i);
            const QRect r = main->list->visualItemRect(item);
            const QPoint origin = main->list->viewport()->mapTo(&window, r.topLeft());
            cells.append(rect_json(QRect(origin, r.size())));
            // The picture sits centred at the top of the cell, at its own shape scaled into the
            // icon size (the device pictures are landscape).
            const QSize icon = QIcon(picture).actualSize(main->list->iconSize());
            icons.append(rect_json(QRect(origin.x() + (r.width() - icon.width()) / 2,
                                         origin.y() + 2, icon.width(), icon.height())));
        }
        mp.insert(QStringLiteral("cells"), cells);
        mp.insert(QStringLiteral("icons"), icons);
        out.insert(QStringLiteral("main"), mp);

        // As connected to a service that offers wormholes: the Wormhole button shows.
        window._offer_wormholes(true);
        settle();
        QJsonObject offered;
        offered.insert(QStringLiteral("Wormhole"), centre(&window, window.worm_btn));
        offered.insert(QStringLiteral("btn_toggle"), centre(&window, main->btn_toggle));
        out.insert(QStringLiteral("wormhole_offered"), offered);

        // As with an open wormhole of two members: the panel with its time left and list is up.
        // It takes room from the page, so the main page's points move; they are measured again.
        main->wh_frame->show();
        main->wh_expiry_label->setText(QStringLiteral("Expires in 14m"));
        main->wh_expiry_label->show();
        main->wh_members->addItem(QStringLiteral("device-a (this device)"));
        main->wh_members->addItem(QStringLiteral("device-b"));
        main->wh_members->addItem(QStringLiteral("device-c")); // where a third member would be
        settle();
        const auto area = [&](QWidget* w) {
            return rect_json(QRect(w->mapTo(&window, QPoint(0, 0)), w->size()));
        };
        QJsonObject wh;
        wh.insert(QStringLiteral("Wormhole"), centre(&window, window.worm_btn));
        wh.insert(QStringLiteral("btn_toggle"), centre(&window, main->btn_toggle));
        wh.insert(QStringLiteral("share_btn"), centre(&window, main->share_btn));
        wh.insert(QStringLiteral("btn_leave"), centre(&window, main->btn_leave));
        wh.insert(QStringLiteral("wh_members"), area(main->wh_members->viewport()));
        QJsonArray rows;
        for (int i = 0; i < main->wh_members->count(); ++i) {
            const QRect r = main->wh_members->visualItemRect(main->wh_members->item(i));
            rows.append(rect_json(
                QRect(main->wh_members->viewport()->mapTo(&window, r.topLeft()), r.size())));
        }
        wh.insert(QStringLiteral("rows"), rows);
        out.insert(QStringLiteral("wormhole"), wh);
        main->wh_members->clear();
        main->wh_frame->hide();
        window._offer_wormholes(false);
        main->list->clear();

        std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
        std::fputs("\n", stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "layout probe: %s\n", e.what());
        return 1;
    }
}
