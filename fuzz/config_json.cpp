// ~/.clipboard_sync/config.json as a start finds it after a crash, a full disk or a hand edit:
// ConfigManager reads the real file (HOME points at a folder of the fuzzer's own) and either
// gives the certificate paths or fails with a tandrel::Error that the start-up reports. Any
// other exception would end the program.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <QDir>
#include <QFile>

#include "core/config_manager.h"
#include "core/settings.h"

namespace {

std::string home;

void remove_home() {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/tandrel-fuzz-config.XXXXXX";
    if (!::mkdtemp(pattern))
        std::abort();
    home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    std::atexit(remove_home);
    QDir().mkpath(tandrel::config_dir());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        QFile file(tandrel::config_file());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) !=
                static_cast<qint64>(size))
            std::abort();
    }
    try {
        tandrel::ConfigManager config;
        const tandrel::Json paths = config.get_ssl_paths();
        if (!paths.is_object())
            std::abort();
        if (!paths.empty()) {
            for (const char* key : {"ca_path", "cert_path", "key_path"})
                if (!paths.contains(key) || !paths[key].is_string())
                    std::abort();
        }
    } catch (const tandrel::Error&) {
    }
    return 0;
}
