#include "transfer/downloads.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "transfer/http_transfer.h"

namespace tandrel {

namespace {

// Copies src into a destination that this call creates, so the name is claimed atomically even
// across file systems. EEXIST when the name is taken.
int copy_no_replace(const QByteArray& src, const QByteArray& dst) {
    const int in = ::open(src.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    const int out = ::open(dst.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return err;
    }
    char buffer[1 << 16];
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        for (ssize_t done = 0; done < n && !err;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno != EINTR)
                err = errno;
            else if (w > 0)
                done += w;
        }
        if (err)
            break;
    }
    ::close(in);
    if (::close(out) != 0 && !err)
        err = errno;
    if (err) {
        ::unlink(dst.constData());
        return err;
    }
    ::unlink(src.constData());
    return 0;
}

// Moves src to dst only if nothing of that name exists there, in one step: a file that
// appears in Downloads meanwhile is never overwritten. 0, EEXIST or the failure's errno.
int move_no_replace(const QByteArray& src, const QByteArray& dst) {
    if (::renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    const int err = errno;
    if (err == EXDEV)
        return copy_no_replace(src, dst);
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
        return err;
    // A file system without the no-replace rename: a hard link claims the name just as well.
    if (::link(src.constData(), dst.constData()) == 0) {
        ::unlink(src.constData());
        return 0;
    }
    if (errno == EPERM || errno == ENOTSUP || errno == EXDEV)
        return copy_no_replace(src, dst);
    return errno;
}

} // namespace

std::pair<QString, QString> split_name(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return {name, QString()};
    bool only_dots_before = true;
    for (qsizetype i = 0; i < dot; ++i)
        only_dots_before = only_dots_before && name.at(i) == QLatin1Char('.');
    if (only_dots_before)
        return {name, QString()};
    return {name.left(dot), name.mid(dot)};
}

QString numbered_name(const QString& name, int i) {
    if (i == 0)
        return name;
    // Put together piece by piece: arg() would fill a "%1" inside the name itself.
    const auto [base, ext] = split_name(name);
    return base + QStringLiteral(" (") + QString::number(i) + QStringLiteral(")") + ext;
}

QString move_into_folder(const QString& path, const QString& folder) {
    const QString name = QFileInfo(path).fileName();
    for (int i = 0;; ++i) {
        const QString dest = QDir(folder).filePath(numbered_name(name, i));
        const int err = move_no_replace(QFile::encodeName(path), QFile::encodeName(dest));
        if (err == 0)
            return dest;
        if (err != EEXIST && err != ENOTEMPTY && err != EISDIR)
            throw TransferError(QStringLiteral("Could not move %1 to %2: %3")
                                    .arg(path, dest, QString::fromLocal8Bit(std::strerror(err)))
                                    .toStdString());
    }
}

} // namespace tandrel
