/*
 * Reduces a client address to a counting key; both public functions share one helper and differ
 * only in how many leading IPv6 bytes they keep.
 */
#include "common/client_network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

namespace tandrel::server {

namespace {

std::string network_of(const std::string& address, std::size_t prefix_bytes) {
    std::array<unsigned char, 16> bytes{};
    // Plain IPv4 does not parse as IPv6, so it leaves here too, unchanged.
    if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1)
        return address.substr(0, INET6_ADDRSTRLEN);
    static constexpr unsigned char V4_MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Must precede the zeroing below, which would merge all mapped IPv4 clients into "::/64".
    if (std::equal(bytes.begin(), bytes.begin() + 12, V4_MAPPED)) {
        char v4[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, bytes.data() + 12, v4, sizeof v4);
        return v4;
    }
    // With 6 bytes kept, 2001:db8:1:2::5 becomes 2001:db8:1::/48.
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(prefix_bytes), bytes.end(), 0);
    char v6[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, bytes.data(), v6, sizeof v6);
    return std::string(v6) + "/" + std::to_string(prefix_bytes * 8);
}

} // namespace

std::string client_network(const std::string& address) { return network_of(address, 8); }

std::string wider_network(const std::string& address) { return network_of(address, 6); }

} // namespace tandrel::server
