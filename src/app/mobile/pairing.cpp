#include "app/mobile/pairing.h"

#include <cctype>
#include <chrono>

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
  return session;
}

std::string PairingRegistry::consume(std::string_view token, const std::string& client) {
  const double at = now();
  std::lock_guard lock(mutex_);
  if (!current_) return NO_TOKEN_ACTIVE;
  if (token != current_->token) return INVALID_TOKEN;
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

std::optional<std::string> PairingRegistry::token_for_manual_code(std::string_view code) const {
  std::lock_guard lock(mutex_);
  if (!current_ || code.size() != MANUAL_CODE_LENGTH) return std::nullopt;
  if (manual_code_of(current_->token) != manual_code_of(code)) return std::nullopt;
  return current_->token;
}

}  // namespace ovira::mobile
