// Connected TLS MQTT clients on the service's broker and the publish -> receive latency among
// them: a bounded load tool of our own on libmosquitto, loopback only. Every client is a
// registered device of one of the accounts in the logins file (the broker takes no other client
// ID), logs in with its account's certificate and MQTT password, and subscribes to its account's
// topic, as tandrel does. For each count, clients are added until that many are connected and
// subscribed; then the first device of the first account publishes probes (QoS 1, as tandrel
// does) and the time to their delivery to the second device of that account is taken. One
// thread drives every connection (poll over all sockets), so the tool adds no thread per client.
//
// With --flow SECONDS, each count also gets a stream of messages: the first connected device of
// every account publishes retained QoS 1 messages of --size bytes (256) to its account's topic, as
// tandrel publishes a copy, keeping up to --window (1) of them on their way (the next leaves when
// the account's second device got one), and every device of the account receives each one, the
// publisher too (it subscribes to its own topic like every device). Counted are the deliveries
// to all devices per second and the time from publish to delivery at the other devices (the
// publisher's own copy is counted, not timed: tandrel drops it); with --broker-pid, the broker's
// CPU time over the stream. The tool shares the broker's cores, so the rate is the pair's.
//
// Usage: bench_mqtt_load HOST PORT CA_FILE LOGINS_FILE COUNT... [--probes N] [--flow SECONDS]
//        [--window N] [--size BYTES] [--broker-pid PID]
// LOGINS_FILE: one line per device: "username password cert_file key_file topic device_id".
// Prints one line per count: clients=N connect_s=S connect_per_s=R p50_ms=.. p95_ms=.. max_ms=..
// lost=.., and with --flow a line flow_clients=N publishers=P msgs_per_s=.. deliveries_per_s=..
// p50_ms=.. p99_ms=.. lost=.. broker_cpu_pct=..
#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Login {
    std::string username, password, cert, key, topic, device_id;
};

struct Client {
    mosquitto* m = nullptr;
    const Login* login = nullptr;
    int index = 0;
    bool connected = false;
    bool subscribed = false;
    bool failed = false;
    std::string why; // what ended it first, for the report of a count that failed
    int in_flight = 0; // flow messages this client published that its account's second device lacks
};

std::string g_probe;              // the probe now on its way
Clock::time_point g_received{};   // when the receiver got it

// The stream: each payload starts with "flow <publisher index> <send time in ns> ".
constexpr char FLOW_MARK[] = "flow ";
std::vector<Client>* g_clients = nullptr;
std::vector<double> g_flow_latencies; // ms, one per delivery
bool g_flow_on = false;
long long g_flow_delivered = 0;
long long g_flow_in_time = 0; // deliveries within the measured seconds
bool g_flow_timing = false;

// The library's words for RC, with the system's when it is an errno.
std::string error_text(int rc) {
    std::string text = mosquitto_strerror(rc);
    if (rc == MOSQ_ERR_ERRNO)
        text += std::string(" (") + std::strerror(errno) + ")";
    return text;
}

void fail(Client* c, const std::string& why) {
    if (!c->failed)
        c->why = why;
    c->failed = true;
}

void on_connect(mosquitto* m, void* self, int rc) {
    auto* c = static_cast<Client*>(self);
    if (rc != 0) {
        fail(c, "CONNACK " + std::to_string(rc));
        return;
    }
    c->connected = true;
    mosquitto_subscribe(m, nullptr, c->login->topic.c_str(), 1);
}

void on_subscribe(mosquitto*, void* self, int, int, const int*) {
    static_cast<Client*>(self)->subscribed = true;
}

void on_disconnect(mosquitto*, void* self, int rc) {
    auto* c = static_cast<Client*>(self);
    c->connected = false;
    fail(c, "disconnected: " + error_text(rc));
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void on_message(mosquitto*, void* self, const mosquitto_message* msg) {
    const auto* c = static_cast<Client*>(self);
    if (c->index == 1 && g_received == Clock::time_point{} &&
        msg->payloadlen == int(g_probe.size()) &&
        std::memcmp(msg->payload, g_probe.data(), g_probe.size()) == 0) {
        g_received = Clock::now();
        return;
    }
    const size_t mark = sizeof FLOW_MARK - 1;
    if (size_t(msg->payloadlen) <= mark || std::memcmp(msg->payload, FLOW_MARK, mark) != 0)
        return;
    // A retained message of an earlier stream comes with every new subscription: not a delivery.
    if (msg->retain)
        return;
    const std::string text(static_cast<const char*>(msg->payload) + mark,
                           std::min<size_t>(size_t(msg->payloadlen) - mark, 64));
    int publisher = -1;
    long long sent_ns = 0;
    if (std::sscanf(text.c_str(), "%d %lld", &publisher, &sent_ns) != 2 || publisher < 0 ||
        publisher >= int(g_clients->size()))
        return;
    if (!g_flow_on)
        return;
    ++g_flow_delivered;
    if (g_flow_timing)
        ++g_flow_in_time;
    if (publisher == c->index)
        return;
    g_flow_latencies.push_back(
        ms(Clock::now() - Clock::time_point(std::chrono::nanoseconds(sent_ns))));
    // An account's devices are consecutive in the logins: the one after the publisher paces it.
    Client& source = (*g_clients)[size_t(publisher)];
    if (c->index == publisher + 1 && source.in_flight > 0)
        --source.in_flight;
}

// utime + stime of a process, in seconds; -1 when it cannot be read.
double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // Fields 3.. follow the name; utime and stime are the 14th and 15th of the line.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stod(field);
        if (i == 15)
            stime = std::stod(field);
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// One pass over every connection: reads, writes and keep-alive, waiting up to wait_ms.
void service(std::vector<Client>& clients, int wait_ms) {
    std::vector<pollfd> fds;
    std::vector<Client*> owners;
    fds.reserve(clients.size());
    for (Client& c : clients) {
        if (!c.m || c.failed)
            continue;
        const int fd = mosquitto_socket(c.m);
        if (fd < 0)
            continue;
        short events = POLLIN;
        if (mosquitto_want_write(c.m))
            events |= POLLOUT;
        fds.push_back({fd, events, 0});
        owners.push_back(&c);
    }
    ::poll(fds.data(), fds.size(), wait_ms);
    for (size_t i = 0; i < fds.size(); ++i) {
        Client& c = *owners[i];
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
            if (const int rc = mosquitto_loop_read(c.m, 1); rc != MOSQ_ERR_SUCCESS)
                fail(&c, "read: " + error_text(rc));
        if (!c.failed && (fds[i].revents & POLLOUT))
            mosquitto_loop_write(c.m, 1);
        if (!c.failed)
            mosquitto_loop_misc(c.m);
    }
}

double at_quantile(const std::vector<double>& sorted, double q) {
    return sorted.empty() ? 0.0
                          : sorted[std::min(sorted.size() - 1, size_t(q * double(sorted.size())))];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: bench_mqtt_load HOST PORT CA_FILE LOGINS_FILE COUNT... "
                             "[--probes N] [--flow SECONDS] [--window N] [--size BYTES] "
                             "[--broker-pid PID]\n");
        return 2;
    }
    const std::string host = argv[1];
    const int port = std::atoi(argv[2]);
    const std::string ca = argv[3];
    std::vector<int> counts;
    int probes = 50;
    int flow_seconds = 0;
    // One copy at a time, as a device publishes: a deeper window meets the broker's Nagle
    // (mosquitto's set_tcp_nodelay is off) and times the peer's delayed ACK instead.
    int window = 1;
    int size = 256;
    int broker_pid = 0;
    for (int i = 5; i < argc; ++i) {
        const auto option = [&](const char* name, int& value) {
            if (std::strcmp(argv[i], name) != 0 || i + 1 >= argc)
                return false;
            value = std::atoi(argv[++i]);
            return true;
        };
        if (!option("--probes", probes) && !option("--flow", flow_seconds) &&
            !option("--window", window) && !option("--size", size) &&
            !option("--broker-pid", broker_pid))
            counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty() || window < 1 || size < 64) {
        std::fprintf(stderr, "bench_mqtt_load: give at least one COUNT, --window 1 or more and "
                             "--size 64 or more\n");
        return 2;
    }
    std::vector<Login> logins;
    {
        std::ifstream in(argv[4]);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            Login l;
            if (fields >> l.username >> l.password >> l.cert >> l.key >> l.topic >> l.device_id)
                logins.push_back(l);
        }
    }
    const int most = *std::max_element(counts.begin(), counts.end());
    if (int(logins.size()) < most || logins.size() < 2 || logins[0].topic != logins[1].topic) {
        std::fprintf(stderr, "bench_mqtt_load: %zu logins for %d clients (the first two must "
                             "share an account)\n",
                     logins.size(), most);
        return 2;
    }

    mosquitto_lib_init();
    std::vector<Client> clients(most);
    g_clients = &clients;
    int added = 0;
    // MOSQ_ERR_SUCCESS, or what stopped the client from starting.
    const auto start_client = [&](int i) -> int {
        Client& c = clients[i];
        c.login = &logins[i];
        c.index = i;
        c.m = mosquitto_new(c.login->device_id.c_str(), true, &c);
        if (!c.m)
            return MOSQ_ERR_NOMEM;
        mosquitto_int_option(c.m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        if (const int rc = mosquitto_tls_set(c.m, ca.c_str(), nullptr, c.login->cert.c_str(),
                                             c.login->key.c_str(), nullptr);
            rc != MOSQ_ERR_SUCCESS)
            return rc;
        mosquitto_username_pw_set(c.m, c.login->username.c_str(), c.login->password.c_str());
        mosquitto_connect_callback_set(c.m, on_connect);
        mosquitto_subscribe_callback_set(c.m, on_subscribe);
        mosquitto_disconnect_callback_set(c.m, on_disconnect);
        mosquitto_message_callback_set(c.m, on_message);
        // tandrel's keep-alive.
        return mosquitto_connect(c.m, host.c_str(), port, 5);
    };

    int status = 0;
    for (const int count : counts) {
        const auto began = Clock::now();
        const int before = added;
        for (; added < count; ++added) {
            if (const int rc = start_client(added); rc != MOSQ_ERR_SUCCESS) {
                std::printf("clients=%d could not start client %d: %s\n", count, added,
                            error_text(rc).c_str());
                status = 1;
                break;
            }
            // Handshakes advance while further clients start, without a pass over every socket
            // per client, which would make the tool's own cost grow with the square of the count.
            if (added % 16 == 15)
                service(clients, 0);
        }
        // Every client up and subscribed, or a bounded wait that says how many made it.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        int ready = 0, failed = 0;
        while (Clock::now() < deadline) {
            service(clients, 20);
            ready = failed = 0;
            for (int i = 0; i < added; ++i) {
                ready += clients[i].subscribed && clients[i].connected;
                failed += clients[i].failed;
            }
            if (ready + failed >= added)
                break;
        }
        const double connect_s = ms(Clock::now() - began) / 1000.0;
        if (ready < count) {
            std::map<std::string, int> reasons;
            for (int i = 0; i < added; ++i)
                if (clients[i].failed)
                    ++reasons[clients[i].why];
            std::string tally;
            for (const auto& [why, n] : reasons)
                tally += " [" + std::to_string(n) + "x " + why + "]";
            std::printf("clients=%d ready=%d failed=%d connect_s=%.1f%s\n", count, ready, failed,
                        connect_s, tally.c_str());
            status = 1;
            break;
        }
        // Let the connections settle (keep-alives spread out) before the probes.
        for (const auto settle = Clock::now() + std::chrono::seconds(2); Clock::now() < settle;)
            service(clients, 20);
        std::vector<double> latencies;
        int lost = 0;
        for (int p = 0; p < probes; ++p) {
            g_probe = "bench probe " + std::to_string(count) + " " + std::to_string(p);
            g_received = {};
            const auto sent = Clock::now();
            mosquitto_publish(clients[0].m, nullptr, clients[0].login->topic.c_str(),
                              int(g_probe.size()), g_probe.data(), 1, false);
            const auto limit = sent + std::chrono::seconds(5);
            while (g_received == Clock::time_point{} && Clock::now() < limit)
                service(clients, 5);
            if (g_received == Clock::time_point{})
                ++lost;
            else
                latencies.push_back(ms(g_received - sent));
            for (const auto pause = Clock::now() + std::chrono::milliseconds(20);
                 Clock::now() < pause;)
                service(clients, 5);
        }
        std::sort(latencies.begin(), latencies.end());
        std::printf("clients=%d ready=%d connect_s=%.1f connect_per_s=%.0f p50_ms=%.2f "
                    "p95_ms=%.2f max_ms=%.2f lost=%d\n",
                    count, ready, connect_s, double(count - before) / std::max(connect_s, 1e-3),
                    at_quantile(latencies, 0.5), at_quantile(latencies, 0.95),
                    latencies.empty() ? 0.0 : latencies.back(), lost);
        std::fflush(stdout);
        if (flow_seconds <= 0)
            continue;

        // The first device of each account publishes; every device of it receives.
        std::vector<int> publishers;
        std::map<std::string, int> first_of_topic;
        std::map<std::string, int> devices_of_topic;
        for (int i = 0; i < count; ++i) {
            if (first_of_topic.emplace(clients[i].login->topic, i).second && i + 1 < count &&
                clients[i + 1].login->topic == clients[i].login->topic)
                publishers.push_back(i);
            ++devices_of_topic[clients[i].login->topic];
        }
        std::string payload(size_t(size), 'x');
        long long published = 0;
        long long expected = 0; // deliveries the published messages owe, all devices of each account
        g_flow_latencies.clear();
        g_flow_latencies.reserve(1 << 20);
        const double cpu_before = broker_pid > 0 ? cpu_seconds(broker_pid) : -1;
        const auto flow_began = Clock::now();
        const auto flow_end = flow_began + std::chrono::seconds(flow_seconds);
        g_flow_in_time = g_flow_delivered = 0;
        g_flow_on = g_flow_timing = true;
        while (Clock::now() < flow_end) {
            for (const int i : publishers) {
                Client& c = clients[i];
                while (c.connected && c.in_flight < window) {
                    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            Clock::now().time_since_epoch())
                                            .count();
                    const int head = std::snprintf(payload.data(), payload.size(), "%s%d %lld ",
                                                   FLOW_MARK, i, static_cast<long long>(now_ns));
                    payload[size_t(head)] = 'x'; // snprintf's terminator
                    if (mosquitto_publish(c.m, nullptr, c.login->topic.c_str(), size,
                                          payload.data(), 1, true) != MOSQ_ERR_SUCCESS)
                        break;
                    ++c.in_flight;
                    ++published;
                    expected += devices_of_topic[c.login->topic];
                }
            }
            service(clients, 1);
        }
        g_flow_timing = false;
        const double flow_s = ms(Clock::now() - flow_began) / 1000.0;
        const double cpu_after = broker_pid > 0 ? cpu_seconds(broker_pid) : -1;
        // What is still on its way arrives (or is lost) outside the measured time.
        for (const auto drain = Clock::now() + std::chrono::seconds(10);
             Clock::now() < drain && g_flow_delivered < expected;)
            service(clients, 5);
        g_flow_on = false;
        for (const int i : publishers)
            clients[i].in_flight = 0;
        std::sort(g_flow_latencies.begin(), g_flow_latencies.end());
        std::printf("flow_clients=%d publishers=%zu seconds=%.1f msgs_per_s=%.0f "
                    "deliveries_per_s=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f lost=%lld "
                    "broker_cpu_pct=%.0f\n",
                    count, publishers.size(), flow_s, double(published) / flow_s,
                    double(g_flow_in_time) / flow_s, at_quantile(g_flow_latencies, 0.5),
                    at_quantile(g_flow_latencies, 0.99),
                    g_flow_latencies.empty() ? 0.0 : g_flow_latencies.back(),
                    expected - g_flow_delivered,
                    cpu_before >= 0 && cpu_after >= 0 ? 100.0 * (cpu_after - cpu_before) / flow_s
                                                      : -1.0);
        std::fflush(stdout);
    }
    for (Client& c : clients)
        if (c.m) {
            mosquitto_disconnect(c.m);
            mosquitto_destroy(c.m);
        }
    mosquitto_lib_cleanup();
    return status;
}
