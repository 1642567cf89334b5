#pragma once

#include <QJsonObject>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>

#include "e2e/desktop.h"

// Where the widgets of tandrel's 480 x 640 window lie, measured by the layout probe (a small
// program that builds the window from the program's own classes offscreen and prints the
// centres of the fields and buttons). Scenarios click there with xdotool.
namespace tandrel::e2e {

class Layout {
public:
    // Runs the probe in the computer's environment (its bus and keyring, a home of its own,
    // offscreen). Empty, or what went wrong.
    QString measure(Desktop& desktop, const QString& scratch_dir);

    // The centre of a field or button of a page: page "sign_in", "sign_up", "sign_up_verify",
    // "main", "wormhole_offered" (the main page with the Wormhole button shown, as once
    // connected to a service that offers wormholes) or "wormhole" (that and an open wormhole's
    // panel); name a field's name ("e", "p", "t", "btn_toggle", "share_btn") or a button's text
    // ("Sign In", "Wormhole"). A null point when unknown.
    QPoint at(const QString& page, const QString& name) const;
    // A rectangle of a page ("wormhole": "wh_members", the member list's viewport), or entry
    // `index` of a page's list of them ("wormhole": "rows", the member list's rows). A null
    // rectangle when unknown.
    QRect area(const QString& page, const QString& name) const;
    QRect area(const QString& page, const QString& name, int index) const;
    // The device list's cells (entry i of the list), and the pictures within them.
    QRect cell(int index) const;
    QRect picture(int index) const;
    QSize window_size() const;

private:
    QJsonObject data_;
};

} // namespace tandrel::e2e
