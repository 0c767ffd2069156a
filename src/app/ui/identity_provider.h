#pragma once

// The identity module's verification service behind the window's identity
// seam: the photo ID check, the face checks, the summary and the upload
// package, with the account's reference read from the server's reply.

#include "app/ui/identity_checks.h"

namespace ovira::ui {

class ServiceIdentityProvider : public IdentityProvider {
 public:
  bool available() const override { return true; }
  std::optional<IdentityJson> usable_reference(const IdentityJson& reply) override;
  std::shared_ptr<IdentityChecks> make_service(
      const IdentityJson& candidate, std::optional<long long> exam_id, IdentityEventSink sink,
      std::optional<IdentityJson> registered_face) override;
};

}  // namespace ovira::ui
