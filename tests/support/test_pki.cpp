/*
 * Builds a certificate authority in a temporary folder by running openssl, then signs a server
 * certificate and, on request, client certificates with it. The constructor chains its steps with
 * &&, so the first failure skips the rest and leaves ok_ false. make_client reuses ca.crt, ca.key
 * and client.ext from that chain, so it needs a constructor that succeeded.
 */
#include "support/test_pki.h"

#include <QFile>
#include <QProcess>

namespace tandrel::test {

bool TestPki::run_openssl(const QStringList& args) {
    QProcess p;
    // The argument lists use bare file names, which resolve only because the process runs inside
    // dir_.
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral("openssl"), args);
    // Also false when openssl cannot be started; neither that nor the timeout prints the warning
    // below.
    if (!p.waitForFinished(30000))
        return false;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("openssl %s failed: %s", qPrintable(args.join(' ')),
                 p.readAllStandardError().constData());
        return false;
    }
    return true;
}

static bool write_text(const QString& path, const QByteArray& text) {
    QFile f(path);
    // A short write counts as a failure too.
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

TestPki::TestPki() {
    if (!dir_.isValid())
        return;
    ok_ = run_openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-keyout",
                       "ca.key", "-out", "ca.crt", "-subj", "/CN=Tandrel Test CA", "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"}) &&
          run_openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
                       "server.csr", "-subj", "/CN=localhost"}) &&
          write_text(dir_.filePath("server.ext"),
                     "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                     "basicConstraints=CA:FALSE\n"
                     "keyUsage=digitalSignature,keyEncipherment\n"
                     "extendedKeyUsage=serverAuth\n") &&
          run_openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                       "-set_serial", "1", "-days", "30", "-out", "server.crt", "-extfile",
                       "server.ext"}) &&
          write_text(dir_.filePath("client.ext"), "basicConstraints=CA:FALSE\n"
                                                  "keyUsage=digitalSignature,keyEncipherment\n"
                                                  "extendedKeyUsage=clientAuth\n");
    // The server certificate took serial 1, so the pre-increment in make_client gives the first
    // client serial 2 and files named client2.
    serial_ = 1;
}

TestPki::Client TestPki::make_client(const QString& common_name) {
    const QString base = QStringLiteral("client%1").arg(++serial_);
    Client c{dir_.filePath(base + ".crt"), dir_.filePath(base + ".key")};
    const bool made =
        run_openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key", "-out",
                     base + ".csr", "-subj", "/CN=" + common_name}) &&
        run_openssl({"x509", "-req", "-in", base + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                     "-set_serial", QString::number(serial_), "-days", "30", "-out", base + ".crt",
                     "-extfile", "client.ext"});
    // Empty paths tell the caller that a step failed.
    if (!made)
        return {};
    return c;
}

} // namespace tandrel::test
