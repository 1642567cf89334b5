/*
 * Turns a caught exception into text for the user or a log, replacing the given secrets on the
 * way. sign_in_failure_text() and code_step_failure_text() both rest on describe_for_box(), which
 * prefers the service's own words and otherwise falls back on describe_failure().
 */
#include "gui/failure_description.h"

#include "net/api_error.h"

namespace tandrel {

QString describe_failure(const std::exception& failure, const QStringList& secrets) {
    QString text = QString::fromUtf8(failure.what());
    for (const QString& secret : secrets) {
        // An empty search text matches between all characters, so one empty secret would scatter
        // the marker through the whole text.
        if (!secret.isEmpty())
            text.replace(secret, QStringLiteral("[hidden]"));
    }
    return text;
}

QString describe_for_box(const std::exception& failure, const QStringList& secrets) {
    // The pointer form of the cast gives null for another exception type instead of throwing.
    const auto* refusal = dynamic_cast<const ApiError*>(&failure);
    if (!refusal || refusal->kind() != ApiError::Kind::HttpStatus || refusal->service_text().empty())
        return describe_failure(failure, secrets);
    QString text = QString::fromStdString(refusal->service_text());
    for (const QString& secret : secrets) {
        if (!secret.isEmpty())
            text.replace(secret, QStringLiteral("[hidden]"));
    }
    // The service writes its refusals in lower case, as a part of a sentence.
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

QString sign_in_failure_text(const std::exception& failure, const QStringList& secrets) {
    const auto* refusal = dynamic_cast<const ApiError*>(&failure);
    if (refusal && refusal->kind() == ApiError::Kind::HttpStatus &&
        (refusal->status() == 401 || refusal->status() == 403))
        return QStringLiteral("Either the email is not registered or the password is incorrect.");
    return describe_for_box(failure, secrets);
}

QString code_step_failure_text(const QString& what, const std::exception& failure,
                               const QStringList& secrets) {
    return what + QStringLiteral(":\n") + describe_for_box(failure, secrets);
}

QString one_line(QString text) {
    // The pair goes first, so that a Windows line end becomes one space and not two.
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

} // namespace tandrel
