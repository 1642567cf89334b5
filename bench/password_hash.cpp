// The cost of one account password check: tandrel-server's own Argon2id hash and verification
// (server/common/secrets), timed on one thread and on 1..N threads at once. bench/sign_ins puts it
// next to the sign-ins per second that the running service answers.
//
// Usage: bench_password_hash [--rounds N] [--threads N]
// Prints "verify_ms=<median on one thread> per_second_<k>=<checks per second with k threads>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/secrets.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 10;
    int threads = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--threads") == 0)
            threads = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: bench_password_hash [--rounds N] [--threads N]\n");
            return 2;
        }
    }
    tandrel::server::init_crypto();
    const std::string hash = tandrel::server::hash_password("bench password");
    std::vector<double> single;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (!tandrel::server::verify_password(hash, "bench password")) {
            std::fprintf(stderr, "bench_password_hash: the right password was refused\n");
            return 1;
        }
        single.push_back(ms_since(start));
    }
    std::sort(single.begin(), single.end());
    // "$argon2id$v=19$m=...,t=...,p=...": the algorithm and its cost, without salt and hash.
    size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; ++field)
        end = hash.find('$', end + 1);
    std::printf("cost=%s\n", hash.substr(0, end).c_str());
    std::printf("verify_ms=%.1f min_ms=%.1f max_ms=%.1f\n", single[single.size() / 2],
                single.front(), single.back());
    for (int k = 1; k <= threads; ++k) {
        const auto start = Clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < k; ++t)
            workers.emplace_back([&] {
                for (int i = 0; i < rounds; ++i)
                    tandrel::server::verify_password(hash, "bench password");
            });
        for (auto& w : workers)
            w.join();
        std::printf("per_second_%d=%.2f\n", k, double(k * rounds) / (ms_since(start) / 1000.0));
    }
    return 0;
}
