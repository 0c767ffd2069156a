#pragma once

// The one-time identity check of an account after sign-in (photo ID and face,
// when the server asks for it). The window reaches it only through this
// interface; the identity module provides the real check. Until it is
// installed the check reports itself unavailable and the window goes on to
// the exam list, leaving the account's state on the server as it is.

#include <functional>
#include <memory>

#include "app/api/api_client.h"

namespace ovira::ui {

class LoginIdentityCheck {
 public:
  virtual ~LoginIdentityCheck() = default;

  // Whether this computer can run the check at all.
  virtual bool available() const = 0;
  // Starts the check for the signed-in candidate; `done(true)` when the
  // student completed it, `done(false)` when they cancelled (the window then
  // signs them out). Called on the GUI thread.
  virtual void start(const api::Json& candidate, std::function<void(bool completed)> done) = 0;
  // Stops a running check (sign-out, forced sign-out).
  virtual void stop() = 0;
};

// The check as it stands without the identity module: unavailable.
class UnavailableLoginIdentityCheck : public LoginIdentityCheck {
 public:
  bool available() const override { return false; }
  void start(const api::Json&, std::function<void(bool)> done) override { done(true); }
  void stop() override {}
};

}  // namespace ovira::ui
