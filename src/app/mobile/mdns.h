#pragma once

// The phone camera service announced on the local network (DNS-SD over
// multicast DNS), so a phone can find the computer by name. Announcing is a
// convenience: every failure is reported and pairing works without it.

#include <memory>
#include <string>

namespace ovira::mobile {

inline constexpr const char* MDNS_SERVICE_TYPE = "_https._tcp";
inline constexpr const char* MDNS_NAME_PREFIX = "QuorvaneOvira";

// "QuorvaneOvira-" and six hexadecimal digits derived from this computer's
// host name: stable for one computer, different for the computers of one
// exam hall sharing a network.
std::string mdns_instance_name();

// This computer's multicast DNS host name ("<host>.local", lower case), the
// name the announcement's address record carries; empty when unknown.
std::string mdns_host_name();

class MdnsAnnouncer {
 public:
  MdnsAnnouncer();
  ~MdnsAnnouncer();  // withdraws
  MdnsAnnouncer(const MdnsAnnouncer&) = delete;
  MdnsAnnouncer& operator=(const MdnsAnnouncer&) = delete;

  // Withdraws any earlier announcement, then announces `instance` on `port`
  // with the text property path=`path`. Empty when announced; otherwise the
  // reason it could not be.
  std::string announce(const std::string& instance, int port, const std::string& path);
  void withdraw() noexcept;
  bool announced() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ovira::mobile
