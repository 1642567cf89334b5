// Connected TLS MQTT clients on the service's broker and the publish -> receive latency among
// them: a bounded load tool of our own on libmosquitto, loopback only. Every client is a
// registered device of one of the accounts in the logins file (the broker takes no other client
// ID), logs in with its account's certificate and MQTT password, and subscribes to its account's
// topic, as tandrel does. For each count, clients are added until that many are connected and
// subscribed; then the first device of the first account publishes probes (QoS 1, as tandrel
// does) and the time to their delivery to the second device of that account is taken. One
// thread drives every connection (poll over all sockets), so the tool adds no thread per client.
//
// Usage: bench_mqtt_load HOST PORT CA_FILE LOGINS_FILE COUNT... [--probes N]
// LOGINS_FILE: one line per device: "username password cert_file key_file topic device_id".
// Prints one line per count: clients=N connect_s=S p50_ms=.. p95_ms=.. max_ms=.. lost=..
#include <mosquitto.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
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
    bool connected = false;
    bool subscribed = false;
    bool failed = false;
};

std::string g_probe;              // the probe now on its way
Clock::time_point g_received{};   // when the receiver got it

void on_connect(mosquitto* m, void* self, int rc) {
    auto* c = static_cast<Client*>(self);
    if (rc != 0) {
        c->failed = true;
        return;
    }
    c->connected = true;
    mosquitto_subscribe(m, nullptr, c->login->topic.c_str(), 1);
}

void on_subscribe(mosquitto*, void* self, int, int, const int*) {
    static_cast<Client*>(self)->subscribed = true;
}

void on_disconnect(mosquitto*, void* self, int) {
    auto* c = static_cast<Client*>(self);
    c->connected = false;
    c->failed = true;
}

void on_message_receiver(mosquitto*, void*, const mosquitto_message* msg) {
    if (g_received == Clock::time_point{} && msg->payloadlen == int(g_probe.size()) &&
        std::memcmp(msg->payload, g_probe.data(), g_probe.size()) == 0)
        g_received = Clock::now();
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
            if (mosquitto_loop_read(c.m, 1) != MOSQ_ERR_SUCCESS)
                c.failed = true;
        if (!c.failed && (fds[i].revents & POLLOUT))
            mosquitto_loop_write(c.m, 1);
        if (!c.failed)
            mosquitto_loop_misc(c.m);
    }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: bench_mqtt_load HOST PORT CA_FILE LOGINS_FILE COUNT... "
                             "[--probes N]\n");
        return 2;
    }
    const std::string host = argv[1];
    const int port = std::atoi(argv[2]);
    const std::string ca = argv[3];
    std::vector<int> counts;
    int probes = 50;
    for (int i = 5; i < argc; ++i) {
        if (std::strcmp(argv[i], "--probes") == 0 && i + 1 < argc)
            probes = std::atoi(argv[++i]);
        else
            counts.push_back(std::atoi(argv[i]));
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
    int added = 0;
    const auto start_client = [&](int i) -> bool {
        Client& c = clients[i];
        c.login = &logins[i];
        c.m = mosquitto_new(c.login->device_id.c_str(), true, &c);
        if (!c.m)
            return false;
        mosquitto_int_option(c.m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        if (mosquitto_tls_set(c.m, ca.c_str(), nullptr, c.login->cert.c_str(), c.login->key.c_str(),
                              nullptr) != MOSQ_ERR_SUCCESS)
            return false;
        mosquitto_username_pw_set(c.m, c.login->username.c_str(), c.login->password.c_str());
        mosquitto_connect_callback_set(c.m, on_connect);
        mosquitto_subscribe_callback_set(c.m, on_subscribe);
        mosquitto_disconnect_callback_set(c.m, on_disconnect);
        if (i == 1)
            mosquitto_message_callback_set(c.m, on_message_receiver);
        // tandrel's keep-alive.
        return mosquitto_connect(c.m, host.c_str(), port, 5) == MOSQ_ERR_SUCCESS;
    };

    int status = 0;
    for (const int count : counts) {
        const auto began = Clock::now();
        for (; added < count; ++added) {
            if (!start_client(added)) {
                std::printf("clients=%d could not start client %d (connect refused)\n", count,
                            added);
                status = 1;
                break;
            }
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
            std::printf("clients=%d ready=%d failed=%d connect_s=%.1f\n", count, ready, failed,
                        connect_s);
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
        const auto at = [&](double q) {
            return latencies.empty() ? 0.0
                                     : latencies[std::min(latencies.size() - 1,
                                                          size_t(q * double(latencies.size())))];
        };
        std::printf("clients=%d ready=%d connect_s=%.1f p50_ms=%.2f p95_ms=%.2f max_ms=%.2f "
                    "lost=%d\n",
                    count, ready, connect_s, at(0.5), at(0.95),
                    latencies.empty() ? 0.0 : latencies.back(), lost);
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
