#pragma once

#include "http/http_server.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// What an operator's tools look at: GET /healthz on the service's listener (for a load
// balancer's health check), and the metrics in the Prometheus text format, which
// --metrics-listen serves on a listener of their own.
namespace tandrel::server {

class Database;

// Whether the broker answers now.
using BrokerCheck = std::function<bool()>;

// GET /healthz: 200 when the database and the broker answer, 503 naming what does not.
// `broker` may be empty until the broker runs (then it counts as not answering).
void install_health_route(http::Server& server, Database& db, const BrokerCheck& broker);

// The service's metrics: what the HTTPS layer reports as it serves, and values read when the
// metrics are asked for.
class ServiceMetrics : public http::Observer {
public:
    // A value read at each scrape; `counter`: it only grows (else a gauge).
    void add_value(std::string name, std::string help, bool counter, std::function<double()> read);

    void request_done(const std::string& route, int status,
                      std::chrono::steady_clock::duration took) override;
    void connection_opened() override;
    void connection_closed() override;

    // Everything in the Prometheus text format (version 0.0.4).
    std::string render();

    // Upper bounds of the latency buckets, in seconds.
    static constexpr std::array<double, 12> BUCKETS = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                       0.5,   1,    2.5,   5,    10,  30};

private:
    struct Latency {
        std::array<std::uint64_t, BUCKETS.size()> buckets{}; // each counts its own range only
        std::uint64_t count = 0;
        double sum = 0;
    };
    struct Value {
        std::string name;
        std::string help;
        bool counter = false;
        std::function<double()> read;
    };

    std::mutex mutex_;
    std::map<std::pair<std::string, int>, std::uint64_t> requests_; // (route, status)
    std::map<std::string, Latency> latency_;                        // by route
    std::uint64_t sign_ins_ok_ = 0;
    std::uint64_t sign_ins_refused_ = 0;
    std::int64_t connections_ = 0;
    std::vector<Value> values_;
};

// GET /metrics, answered from `metrics`; for a server of its own.
void install_metrics_route(http::Server& server, ServiceMetrics& metrics);

} // namespace tandrel::server
