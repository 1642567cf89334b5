// One upload or one download through the service's relay by the client's own transfer code
// (http_upload / http_download), timed, with the growth of this process's peak resident memory
// over the transfer. bench/file_transfer runs it next to curl on the same file and relay.
//
//   bench_file_transfer upload   URL FILE  TOKEN CA_FILE USER PASSWORD [KEY]
//   bench_file_transfer download URL NAME  TOKEN CA_FILE USER PASSWORD [KEY]
//     (a download lands in ~/.clipboard_sync/received; USER and PASSWORD: the account's MQTT login;
//     KEY, 64 hex digits: the file travels sealed under it, as an encrypted account's does
//     (sealed_upload / sealed_download), and the download lands in received/.opened-bench)
//
// Prints one line: seconds=S bytes=N rss_before_kib=K hwm_kib=K percent=P path=F (the last
// progress share reported); exits 1 on a failure.

#include "transfer/http_transfer.h"
#include "transfer/sealed_file.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace {

std::int64_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stoll(line.substr(prefix.size()));
    }
    return -1;
}

// From here on VmHWM counts only what this process holds from now on (Linux 4.0 and later).
void reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_file_transfer upload|download URL FILE|NAME TOKEN CA_FILE USER PASSWORD "
                 "[KEY]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 8 && argc != 9)
        return usage();
    std::optional<tandrel::SecretKey> key;
    if (argc == 9 && !(key = tandrel::SecretKey::from_stored_form(argv[8])))
        return usage();
    const std::string mode = argv[1], url = argv[2], file = argv[3], token = argv[4];
    tandrel::RelayOptions options;
    options.ca_bundle = argv[5];
    options.login = tandrel::RelayLogin{argv[6], argv[7]};
    if (mode != "upload" && mode != "download")
        return usage();

    std::optional<std::string> failure;
    std::string saved = mode == "upload" ? file : std::string();
    // A progress call per piece is part of what the client does; keep it as cheap as the window's.
    int last_percent = -1;

    reset_peak();
    const std::int64_t rss_before = status_kib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    try {
        if (mode == "upload" && key) {
            tandrel::sealed_upload(
                url, file, token, [&](int p) { last_percent = p; }, [] {},
                [&](const std::string& m) { failure = m; }, options, *key);
        } else if (mode == "upload") {
            tandrel::http_upload(
                url, file, token, [&](int p) { last_percent = p; }, [] {},
                [&](const std::string& m) { failure = m; }, options);
        } else if (key) {
            tandrel::sealed_download(
                url, file, token, tandrel::received_dir() + "/.opened-bench",
                [&](std::optional<int> p) { last_percent = p.value_or(last_percent); },
                [&](const std::string& path) { saved = path; },
                [&](const std::string& m) { failure = m; }, options, *key);
        } else {
            tandrel::http_download(
                url, file, token,
                [&](std::optional<int> p) { last_percent = p.value_or(last_percent); },
                [&](const std::string& path) { saved = path; },
                [&](const std::string& m) { failure = m; }, options);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::int64_t hwm = status_kib("VmHWM");

    if (failure) {
        std::fprintf(stderr, "bench_file_transfer %s: %s\n", mode.c_str(), failure->c_str());
        return 1;
    }
    struct stat st {};
    const std::int64_t bytes = ::stat(saved.c_str(), &st) == 0 ? st.st_size : -1;
    std::printf("seconds=%.3f bytes=%lld rss_before_kib=%lld hwm_kib=%lld percent=%d path=%s\n",
                seconds, static_cast<long long>(bytes), static_cast<long long>(rss_before),
                static_cast<long long>(hwm), last_percent, saved.c_str());
    return 0;
}
