/*
 * Keeps the one pairing session that lets a phone in and decides whether a token or typed code
 * matches it. issue() replaces the session, token_for_manual_code() turns a typed code into the
 * full token, and consume() accepts a token once. Both checks share one count of wrong tries under
 * mutex_, and reaching the limit drops the session for both.
 */
#include "app/mobile/pairing.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "app/logging/log.h"
#include "app/security/identifiers.h"

namespace ovira::mobile {

bool is_token_shape(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool same_secret(std::string_view a, std::string_view b) {
  // Lengths are public (tokens and codes have fixed sizes); the content is
  // compared whole, without stopping at the first difference.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

// Folding case loses information, so a code identifies a token only against the current session: a
// token starting "aB3-x_9zQ" gives "AB3-X_9Z".
std::string manual_code_of(std::string_view token) {
  std::string code(token.substr(0, MANUAL_CODE_LENGTH));
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return code;
}

PairingRegistry::PairingRegistry(double ttl_seconds, WallClock wall_clock)
    : ttl_seconds_(ttl_seconds), wall_clock_(std::move(wall_clock)) {}

double PairingRegistry::now() const {
  if (wall_clock_) return wall_clock_();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

PairingSession PairingRegistry::issue(const std::string& attempt_uuid) {
  PairingSession session;
  session.token = security::generate_pairing_token();
  session.attempt_uuid = attempt_uuid;
  session.expires_at = now() + ttl_seconds_;
  std::lock_guard lock(mutex_);
  current_ = session;
  failed_tries_ = 0;
  return session;
}

// Only a wrong token counts as a failed try; the right one, expired or used, does not. The check
// and the used mark happen under one lock, so two calls with the same token cannot both succeed.
std::string PairingRegistry::consume(std::string_view token, const std::string& client) {
  const double at = now();
  std::lock_guard lock(mutex_);
  if (!current_) return NO_TOKEN_ACTIVE;
  if (!same_secret(token, current_->token)) {
    count_failure_locked();
    return INVALID_TOKEN;
  }
  // The end is exclusive: issued at 1000 with 180 s to live, a token passes at 1179.9 and fails at
  // 1180.
  if (at >= current_->expires_at) return TOKEN_EXPIRED;
  if (current_->used) return TOKEN_USED;
  current_->used = true;
  current_->bound_client = client;
  return {};
}

std::optional<PairingSession> PairingRegistry::peek() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void PairingRegistry::invalidate() {
  std::lock_guard lock(mutex_);
  current_.reset();
}

// Expiry and earlier use are not looked at here; consume() settles them when it gets the token.
std::optional<std::string> PairingRegistry::token_for_manual_code(std::string_view code) {
  std::lock_guard lock(mutex_);
  if (!current_) return std::nullopt;
  if (code.size() != MANUAL_CODE_LENGTH) {
    count_failure_locked();
    return std::nullopt;
  }
  if (!same_secret(manual_code_of(current_->token), manual_code_of(code))) {
    count_failure_locked();
    return std::nullopt;
  }
  return current_->token;
}

// May clear current_, so callers must not touch the session after it returns.
void PairingRegistry::count_failure_locked() {
  if (++failed_tries_ < MAX_FAILED_TRIES) return;
  current_.reset();
  failed_tries_ = 0;
  logging::get_logger("mobile.pairing")
      ->warning("Pairing retired after {} wrong attempts; a new pairing is needed",
                MAX_FAILED_TRIES);
}

}  // namespace ovira::mobile
