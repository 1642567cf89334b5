/*
 * Answers an operator's two questions over HTTP: whether the database and the broker respond now,
 * and what the service has counted so far. The HTTPS layer reports finished requests and opened or
 * closed connections to ServiceMetrics, which tallies them under one mutex. A scrape writes those
 * tallies as text, then appends values read through the registered callbacks. The route handlers
 * keep references, so the database, broker check and metrics must stay alive as long as requests
 * can arrive.
 */
#include "app/operations.h"

#include "common/log.h"
#include "http/http_api.h"
#include "db/database.h"

#include <charconv>
#include <cmath>
#include <exception>

namespace tandrel::server {

namespace {

using nlohmann::json;

// Route paths are the server's own; escaped anyway, as the format asks of label values.
std::string label(const std::string& value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        // A raw line break would end the sample's line early, so it becomes a backslash and an n.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string number(double v) {
    // Handled first because to_chars would write "inf".
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    // The shortest form that reads back as the same number: 0.005, not 0.0050000000000000001.
    char text[64];
    // to_chars ignores the locale, so the decimal mark stays a point, and it adds no terminating
    // zero, hence the string built up to `end`.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
    return ec == std::errc() ? std::string(text, end) : std::string("NaN");
}

// Goes once before a metric's samples. `help` is written unescaped, so it must hold no line break.
void header(std::string& out, const std::string& name, const std::string& help, const char* type) {
    out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

} // namespace

// `broker` is captured by reference because run_server installs the route while it is still empty
// and assigns it later; a copy would report "failing" forever. Nothing locks it, so the assignment
// must precede the first request.
void install_health_route(http::Server& server, Database& db, const BrokerCheck& broker) {
    // Blocking: the database may take its time to answer, and the broker up to its request
    // timeout; the I/O threads must not wait for either.
    server.add(http::simple_route(
        "GET", "/healthz", MAX_BODY_BYTES, true,
        [&db, &broker](const http::Request&, const std::string&) {
            bool database_ok = true;
            try {
                // A failed ping arrives as an exception; catching it here lets the broker still be
                // checked, so one answer can name both.
                db.ping();
            } catch (const std::exception& e) {
                log_warn(std::string("health check: the database does not answer: ") + e.what());
                database_ok = false;
            }
            // Calling an empty std::function throws, so emptiness is tested first.
            const bool broker_ok = broker && broker();
            json body = {{"database", database_ok ? "ok" : "failing"},
                         {"broker", broker_ok ? "ok" : "failing"}};
            if (database_ok && broker_ok)
                return json_answer(200, body);
            body["error"] = !database_ok && !broker_ok ? "the database and the broker do not answer"
                            : !database_ok             ? "the database does not answer"
                                                       : "the broker does not answer";
            return json_answer(503, body);
        }));
}

void ServiceMetrics::add_value(std::string name, std::string help, bool counter,
                               std::function<double()> read) {
    std::lock_guard lock(mutex_);
    // Names aren't checked for duplicates: adding one twice would print its header and sample
    // twice.
    values_.push_back({std::move(name), std::move(help), counter, std::move(read)});
}

void ServiceMetrics::request_done(const std::string& route, int status,
                                  std::chrono::steady_clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    std::lock_guard lock(mutex_);
    ++requests_[{route, status}];
    // Requests with an empty route are counted by status but get no latency.
    if (!route.empty()) {
        Latency& l = latency_[route];
        std::size_t i = 0;
        // Bounds are inclusive: 0.03 s passes 0.005, 0.01 and 0.025 and stops at index 3 (0.05),
        // as would exactly 0.05 s.
        while (i < BUCKETS.size() && seconds > BUCKETS[i])
            ++i;
        // A 45 s request exceeds the last bound, 30, so it shows only in `count` and `sum`.
        if (i < BUCKETS.size())
            ++l.buckets[i];
        ++l.count;
        l.sum += seconds;
    }
    // Any status but 200 counts as refused, a 503 included.
    if (route == "/sign_in")
        ++(status == 200 ? sign_ins_ok_ : sign_ins_refused_);
}

void ServiceMetrics::connection_opened() {
    std::lock_guard lock(mutex_);
    ++connections_;
}

void ServiceMetrics::connection_closed() {
    std::lock_guard lock(mutex_);
    // Signed, so an unmatched close would show -1 instead of wrapping round.
    --connections_;
}

std::string ServiceMetrics::render() {
    std::vector<Value> values;
    std::string out;
    {
        std::lock_guard lock(mutex_);
        // Copied so the callbacks can run after the lock is released.
        values = values_;
        header(out, "tandrel_http_requests_total", "HTTPS requests answered, by route and status.",
               "counter");
        for (const auto& [key, count] : requests_)
            out += "tandrel_http_requests_total{route=\"" +
                   label(key.first.empty() ? "none" : key.first) + "\",status=\"" +
                   std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
        header(out, "tandrel_http_request_duration_seconds",
               "Time from a request's header to the end of its answer, by route.", "histogram");
        for (const auto& [route, l] : latency_) {
            const std::string r = "route=\"" + label(route) + "\"";
            std::uint64_t below = 0;
            for (std::size_t i = 0; i < BUCKETS.size(); ++i) {
                // The format wants cumulative buckets. Requests of 0.003, 0.03 and 45 s print 1 up
                // to 0.025, 2 from 0.05 to 30, and 3 at +Inf, which comes from `count`.
                below += l.buckets[i];
                out += "tandrel_http_request_duration_seconds_bucket{" + r + ",le=\"" +
                       number(BUCKETS[i]) + "\"} " + std::to_string(below) + "\n";
            }
            out += "tandrel_http_request_duration_seconds_bucket{" + r + ",le=\"+Inf\"} " +
                   std::to_string(l.count) + "\n";
            out += "tandrel_http_request_duration_seconds_sum{" + r + "} " + number(l.sum) + "\n";
            out += "tandrel_http_request_duration_seconds_count{" + r + "} " +
                   std::to_string(l.count) + "\n";
        }
        header(out, "tandrel_http_connections", "HTTPS connections held now.", "gauge");
        out += "tandrel_http_connections " + std::to_string(connections_) + "\n";
        header(out, "tandrel_sign_ins_total", "Sign-ins answered, by result.", "counter");
        out += "tandrel_sign_ins_total{result=\"ok\"} " + std::to_string(sign_ins_ok_) + "\n";
        out += "tandrel_sign_ins_total{result=\"refused\"} " + std::to_string(sign_ins_refused_) +
               "\n";
    }
    // Outside the lock: these read the database, and requests keep being counted meanwhile.
    for (const auto& v : values) {
        double value = 0;
        try {
            value = v.read();
        } catch (const std::exception& e) {
            // One failing value is left out of this scrape; the others still go out.
            log_warn("metrics: " + v.name + ": " + e.what());
            continue;
        }
        if (std::isnan(value))
            continue; // nothing to report now
        // Written only after a successful read, so no header stands without its sample.
        header(out, v.name, v.help, v.counter ? "counter" : "gauge");
        out += v.name + " " + number(value) + "\n";
    }
    return out;
}

void install_metrics_route(http::Server& server, ServiceMetrics& metrics) {
    // Blocking like the health route, since rendering runs callbacks that query the database.
    server.add(http::simple_route(
        "GET", "/metrics", MAX_BODY_BYTES, true,
        [&metrics](const http::Request&, const std::string&) {
            return http::Answer{
                200, "text/plain; version=0.0.4; charset=utf-8", metrics.render(), {}};
        }));
}

} // namespace tandrel::server
