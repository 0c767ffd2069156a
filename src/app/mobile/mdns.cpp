/*
 * Registers the phone service with the system's DNS-SD library and derives its names from the
 * computer's host name. The DNSServiceRef in the announcer's state stands for the live
 * registration: announce() drops the old one before asking for another, and withdraw() releases
 * it, also from the destructor. A refused registration comes back as text.
 */
#include "app/mobile/mdns.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "app/core/digest.h"

namespace ovira::mobile {

namespace {

std::string host_name() {
  char name[256] = {};
  // The buffer starts zeroed and its last byte is not offered to gethostname, so a truncated name
  // still ends in a null.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  std::string out = name;
  // Cuts at the first dot, so "Lab-PC.school.lan" ends up as "lab-pc" and mdns_host_name() can add
  // ".local" itself.
  if (const auto dot = out.find('.'); dot != std::string::npos) out.erase(dot);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string error_text(DNSServiceErrorType e) {
  switch (e) {
    case kDNSServiceErr_NameConflict:
      return "the service name is taken";
    case kDNSServiceErr_Unsupported:
      return "not supported";
    case kDNSServiceErr_Unknown:
      return "DNS-SD error " + std::to_string(e) + " (no mDNS responder running?)";
    default:
      return "DNS-SD error " + std::to_string(e);
  }
}

}  // namespace

std::string mdns_instance_name() {
  return std::string(MDNS_NAME_PREFIX) + "-" + core::sha256_hex(host_name()).substr(0, 6);
}

std::string mdns_host_name() {
  const std::string h = host_name();
  return h.empty() ? std::string() : h + ".local";
}

struct MdnsAnnouncer::State {
  DNSServiceRef ref = nullptr;
};

MdnsAnnouncer::MdnsAnnouncer() : state_(std::make_unique<State>()) {}

MdnsAnnouncer::~MdnsAnnouncer() {
  withdraw();
}

std::string MdnsAnnouncer::announce(const std::string& instance, int port,
                                    const std::string& path) {
  withdraw();
  if (port <= 0 || port > 65535) return "no port to announce";
  TXTRecordRef txt;
  TXTRecordCreate(&txt, 0, nullptr);
  TXTRecordSetValue(&txt, "path", static_cast<uint8_t>(path.size()), path.data());
  DNSServiceRef ref = nullptr;
  const DNSServiceErrorType e =
      DNSServiceRegister(&ref, 0, 0, instance.c_str(), MDNS_SERVICE_TYPE, nullptr, nullptr,
                         htons(static_cast<uint16_t>(port)), TXTRecordGetLength(&txt),
                         TXTRecordGetBytesPtr(&txt), nullptr, nullptr);
  // The registration has its own copy of the record by now, so it is freed on success and failure
  // alike.
  TXTRecordDeallocate(&txt);
  if (e != kDNSServiceErr_NoError) {
    if (ref) DNSServiceRefDeallocate(ref);
    return error_text(e);
  }
  state_->ref = ref;
  return {};
}

void MdnsAnnouncer::withdraw() noexcept {
  if (state_ && state_->ref) {
    DNSServiceRefDeallocate(state_->ref);
    state_->ref = nullptr;
  }
}

bool MdnsAnnouncer::announced() const {
  return state_->ref != nullptr;
}

}  // namespace ovira::mobile
