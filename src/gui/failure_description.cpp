/*
 * Turns failures into text fit to show or log: one function masks secrets, the other flattens line
 * breaks.
 */
#include "gui/failure_description.h"

namespace tandrel {

QString describe_failure(const std::exception& failure, const QStringList& secrets) {
    QString text = QString::fromUtf8(failure.what());
    for (const QString& secret : secrets) {
        // An empty search string matches between all characters and would scatter the marker
        // everywhere.
        if (!secret.isEmpty())
            text.replace(secret, QStringLiteral("[hidden]"));
    }
    return text;
}

QString one_line(QString text) {
    // The pair goes first, so "a\r\nb" gets one space, not two.
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

} // namespace tandrel
