#pragma once

#include <string>

namespace tandrel::server {

// The key under which a client address is counted. One machine usually holds a whole IPv6 /64,
// so an IPv6 address counts by its first 64 bits ("2001:db8:1:2::/64"); an IPv4-mapped IPv6
// address counts as the IPv4 address, and IPv4 as it is. Text that is no address is kept as
// it is, cut to an address's length.
std::string client_network(const std::string& address);

// A wider key, for what one customer of a provider holds however many addresses it uses: an
// IPv6 address by its /48 ("2001:db8:1::/48"), otherwise as client_network.
std::string wider_network(const std::string& address);

} // namespace tandrel::server
