#include "app/mobile/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace ovira::mobile {

namespace {

bool usable_ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  const std::uint32_t v = ntohl(a.s_addr);
  const bool loopback = (v >> 24) == 127;
  const bool link_local = (v >> 16) == 0xA9FE;  // 169.254/16
  const bool multicast = (v >> 28) == 0xE;      // 224/4
  const bool unspecified = v == 0;
  return !loopback && !link_local && !multicast && !unspecified;
}

int group_of(const std::string& ip) {
  if (ip.rfind("192.168.", 0) == 0) return 0;
  if (ip.rfind("10.", 0) == 0) return 1;
  return 2;
}

std::string text_of(const sockaddr* sa) {
  char buf[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return {};
  return buf;
}

void interface_addresses(std::vector<std::string>& out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) out.push_back(text_of(i->ifa_addr));
  }
  freeifaddrs(list);
}

void host_name_addresses(std::vector<std::string>& out) {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return;
  for (const addrinfo* r = res; r; r = r->ai_next) out.push_back(text_of(r->ai_addr));
  freeaddrinfo(res);
}

// Connecting a UDP socket only picks a route; nothing is sent.
void outgoing_address(std::vector<std::string>& out) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    out.push_back(text_of(reinterpret_cast<sockaddr*>(&local)));
  }
  ::close(fd);
}

}  // namespace

std::vector<std::string> order_local_addresses(const std::vector<std::string>& candidates) {
  std::vector<std::string> kept;
  for (const auto& c : candidates) {
    if (usable_ipv4(c) && std::find(kept.begin(), kept.end(), c) == kept.end()) kept.push_back(c);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
    const int ga = group_of(a), gb = group_of(b);
    return ga != gb ? ga < gb : a < b;
  });
  return kept;
}

std::vector<std::string> local_ip_addresses() {
  std::vector<std::string> found;
  interface_addresses(found);
  host_name_addresses(found);
  outgoing_address(found);
  return order_local_addresses(found);
}

std::string bare_public_host(std::string_view setting) {
  std::string s(setting);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::string lower = s;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string_view scheme : {"https://", "http://"}) {
    if (lower.rfind(scheme, 0) == 0) {
      s.erase(0, scheme.size());
      break;
    }
  }
  if (const auto slash = s.find('/'); slash != std::string::npos) s.erase(slash);
  if (const auto colon = s.find(':'); colon != std::string::npos) s.erase(colon);
  std::string host = s;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "127.0.0.1") return {};
  return s;
}

std::vector<std::string> pairing_hosts(std::string_view public_host_setting,
                                       const std::vector<std::string>& local_addresses) {
  std::vector<std::string> hosts;
  if (std::string h = bare_public_host(public_host_setting); !h.empty()) hosts.push_back(h);
  for (const auto& a : local_addresses) {
    if (std::find(hosts.begin(), hosts.end(), a) == hosts.end()) hosts.push_back(a);
  }
  return hosts;
}

}  // namespace ovira::mobile
