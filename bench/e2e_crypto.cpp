// The cost of the end-to-end encryption on this machine, by the client's own code: the key
// derivation (Argon2id at the MODERATE limits), sealing and opening a clipboard text, and sealing
// and opening a file on disk (the upload's SealedUpload and the download's SealedDownload, from
// one file into another) against a plain copy of the same file,
// each the median of its rounds. Usage: bench_e2e_crypto [file MiB, default 1024] [rounds, default
// 3] The file and its copies go into a temporary folder under $TMPDIR (about 3 x the size on disk).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "crypto/sealed_text.h"
#include "crypto/secret_key.h"
#include "transfer/sealed_file.h"

using namespace tandrel;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void plain_copy(const std::string& from, const std::string& to) {
    std::filesystem::remove(to);
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0)
        out.write(buffer.data(), in.gcount());
}

// The sealed bytes an upload of `from` sends, written into `to`.
void seal_file(const std::string& from, const std::string& to, const SecretKey& key) {
    const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    SealedUpload source(fd, std::int64_t(std::filesystem::file_size(from)), key, from);
    source.seek(0);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(1 << 20);
    while (const std::size_t n = source.read(buffer.data(), buffer.size()))
        out.write(buffer.data(), std::streamsize(n));
    ::close(fd);
}

// What a download of the sealed `from` writes, into `to`.
void open_sealed_file(const std::string& from, const std::string& to, const SecretKey& key) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    SealedDownload opener(key);
    std::vector<char> buffer(1 << 17); // a download's body pieces
    while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0) {
        const std::string plain =
            opener.take(std::string_view(buffer.data(), std::size_t(in.gcount())));
        out.write(plain.data(), std::streamsize(plain.size()));
    }
    const std::string last = opener.finish();
    out.write(last.data(), std::streamsize(last.size()));
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

    std::vector<double> kdf;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        const SecretKey key = SecretKey::derive("a passphrase of some length", "bench-user");
        kdf.push_back(seconds_since(start));
    }
    std::printf("key derivation (Argon2id, MODERATE: 3 passes, 256 MiB): median %.3f s of %d\n",
                median(kdf), rounds);

    const SecretKey key = SecretKey::derive("a passphrase of some length", "bench-user");
    for (std::size_t size : {std::size_t(100), std::size_t(1) << 20}) {
        const std::string text(size, 'x');
        const int n = size < 1000 ? 10000 : 50;
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
            const SealedText sealed = seal_text(key, text, "clipboard_sealed\ndev-a");
            if (!open_text(key, sealed, "clipboard_sealed\ndev-a"))
                return 1;
        }
        std::printf("clipboard text of %zu bytes, sealed and opened: %.1f us each\n", size,
                    seconds_since(start) / n * 1e6);
    }

    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path dir =
        std::filesystem::path(tmp ? tmp : "/tmp") / ("bench-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string plain = (dir / "plain.bin").string();
    {
        std::ofstream out(plain, std::ios::binary);
        std::vector<char> block(1 << 20);
        unsigned x = 12345;
        for (long m = 0; m < mib; ++m) {
            for (char& c : block)
                c = char((x = x * 1103515245u + 12345u) >> 24);
            out.write(block.data(), std::streamsize(block.size()));
        }
    }
    std::vector<double> copy, seal, open;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        plain_copy(plain, (dir / "copy.bin").string());
        copy.push_back(seconds_since(start));
        start = Clock::now();
        seal_file(plain, (dir / "sealed").string(), key);
        seal.push_back(seconds_since(start));
        start = Clock::now();
        open_sealed_file((dir / "sealed").string(), (dir / "opened.bin").string(), key);
        open.push_back(seconds_since(start));
    }
    const double m = double(mib);
    std::printf("file of %ld MiB: plain copy %.0f MiB/s, sealed as uploaded %.0f MiB/s, "
                "opened as downloaded %.0f MiB/s (medians of %d)\n",
                mib, m / median(copy), m / median(seal), m / median(open), rounds);
    std::filesystem::remove_all(dir);
    return 0;
}
