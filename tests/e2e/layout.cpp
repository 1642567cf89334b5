/*
 * Runs the layout probe as a separate process and keeps the JSON object it prints, then answers
 * lookups of points and rectangles from that object. measure() has to succeed before the lookups
 * are of use, since until then they find an empty object and give null results. Points are stored
 * as two numbers and rectangles as four, and the length checks turn a missing or differently
 * shaped entry into a null value instead of an error.
 */
#include "e2e/layout.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace tandrel::e2e {

namespace {
// toArray() gives an empty array for a missing value, so the size check covers absent entries too.
// [10, 20, 100, 30] becomes x 10, y 20, width 100, height 30.
QRect to_rect(const QJsonValue& v) {
    const QJsonArray a = v.toArray();
    if (a.size() != 4)
        return {};
    return QRect(a[0].toInt(), a[1].toInt(), a[2].toInt(), a[3].toInt());
}
} // namespace

QString Layout::measure(Desktop& desktop, const QString& scratch_dir) {
    QProcessEnvironment env = desktop.env();
    const QString home = QDir(scratch_dir).filePath(QStringLiteral("layout-probe-home"));
    QDir().mkpath(home);
    // A computer with a user of its own runs the probe as that user too (its bus lets in no one
    // else).
    if (desktop.user() != 0 &&
        ::chown(QFile::encodeName(home).constData(), desktop.user(), desktop.user()) != 0)
        return QStringLiteral("cannot hand %1 to the computer's user").arg(home);
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("DISPLAY"));
    const ToolResult r = desktop.run(QStringLiteral(E2E_LAYOUT_PROBE_BIN), {}, env, {}, 60000);
    if (!r.ok())
        return QStringLiteral("the layout probe failed: ") + r.describe();
    const QByteArray json = r.out.trimmed();
    // Only the last line is parsed, so output printed before the JSON is ignored. The trim comes
    // first because the probe ends with a newline, which would leave an empty last line. With no
    // newline left, lastIndexOf gives -1 and mid(0) takes everything.
    const QJsonDocument doc = QJsonDocument::fromJson(json.mid(json.lastIndexOf('\n') + 1));
    if (!doc.isObject())
        return QStringLiteral("the layout probe printed no layout: ") + QString::fromUtf8(r.out);
    data_ = doc.object();
    // Each list holds a page and then the names that at() must find on it, hence the loop from 1.
    // A changed button text is reported here instead of as a click on a null point later.
    const QStringList needed[] = {
        {QStringLiteral("sign_in"), QStringLiteral("e"), QStringLiteral("p"),
         QStringLiteral("Sign In"), QStringLiteral("Sign Up")},
        {QStringLiteral("sign_up"), QStringLiteral("f"), QStringLiteral("l"), QStringLiteral("e"),
         QStringLiteral("p"), QStringLiteral("Request Signup Token")},
        {QStringLiteral("sign_up_verify"), QStringLiteral("t"),
         QStringLiteral("Verify and Complete Signup")},
        {QStringLiteral("main"), QStringLiteral("btn_toggle")},
        {QStringLiteral("wormhole_offered"), QStringLiteral("Wormhole"), QStringLiteral("btn_toggle")},
        {QStringLiteral("wormhole"), QStringLiteral("btn_toggle"), QStringLiteral("share_btn"),
         QStringLiteral("btn_leave")}};
    for (const QStringList& page : needed)
        for (qsizetype i = 1; i < page.size(); ++i)
            if (at(page[0], page[i]).isNull())
                return QStringLiteral("the layout probe did not find %1 on page %2")
                    .arg(page[i], page[0]);
    return {};
}

QPoint Layout::at(const QString& page, const QString& name) const {
    const QJsonArray a = data_.value(page).toObject().value(name).toArray();
    if (a.size() != 2)
        return {};
    return QPoint(a[0].toInt(), a[1].toInt());
}

QRect Layout::area(const QString& page, const QString& name) const {
    return to_rect(data_.value(page).toObject().value(name));
}

// An index outside the list yields an undefined value, which to_rect turns into a null rectangle.
QRect Layout::area(const QString& page, const QString& name, int index) const {
    return to_rect(data_.value(page).toObject().value(name).toArray().at(index));
}

QRect Layout::cell(int index) const {
    return to_rect(data_.value(QStringLiteral("main")).toObject().value(QStringLiteral("cells")).toArray().at(index));
}

QRect Layout::picture(int index) const {
    return to_rect(data_.value(QStringLiteral("main")).toObject().value(QStringLiteral("icons")).toArray().at(index));
}

QSize Layout::window_size() const {
    const QJsonArray a = data_.value(QStringLiteral("window")).toArray();
    return a.size() == 2 ? QSize(a[0].toInt(), a[1].toInt()) : QSize();
}

} // namespace tandrel::e2e
