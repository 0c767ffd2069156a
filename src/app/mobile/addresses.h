#pragma once

// Where a phone on the local network can reach this computer.

#include <string>
#include <string_view>
#include <vector>

namespace ovira::mobile {

// Keeps usable IPv4 addresses (drops loopback, link-local, multicast,
// unspecified and anything that is not an IPv4 address), removes repeats
// keeping the first, and orders "192.168." first, then "10.", then the rest,
// each group in text order.
std::vector<std::string> order_local_addresses(const std::vector<std::string>& candidates);

// Usable IPv4 addresses of this computer, best first: the network
// interfaces, what the host name resolves to, and the address the system
// would use towards the internet (a UDP socket that sends nothing). Steps
// that fail are skipped.
std::vector<std::string> local_ip_addresses();

// The bare host of a public-host setting: without "https://" or "http://",
// anything from the first '/', or a ":port". Empty for "", "localhost" and
// "127.0.0.1".
std::string bare_public_host(std::string_view setting);

// Hosts for pairing addresses: the public host (when set), then the local
// addresses not already listed.
std::vector<std::string> pairing_hosts(std::string_view public_host_setting,
                                       const std::vector<std::string>& local_addresses);

}  // namespace ovira::mobile
