#pragma once

// Pairing a phone: a single-use token with a short lifetime. The token is the
// only thing that lets a device on the local network in, so it is random,
// opens exactly one WebSocket and stops working when replaced or expired.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ovira::mobile {

// Token failures, in the order they are checked (the 403 texts).
inline constexpr const char* NO_TOKEN_ACTIVE = "No pairing token is active";
inline constexpr const char* INVALID_TOKEN = "Invalid pairing token";
inline constexpr const char* TOKEN_EXPIRED = "Pairing token expired";
inline constexpr const char* TOKEN_USED = "Pairing token already used";

inline constexpr std::size_t MANUAL_CODE_LENGTH = 8;
// Wrong tokens and manual codes a session takes before it is retired (no
// token is then active until the next issue): guessing gets nowhere.
inline constexpr int MAX_FAILED_TRIES = 20;

struct PairingSession {
  std::string token;
  std::string attempt_uuid;  // "pending" while the setup screen runs before the attempt exists
  double expires_at = 0.0;   // wall-clock seconds since the epoch
  bool used = false;
  std::optional<std::string> bound_client;  // the phone's address once used
};

// True for text of the generated shape: 32 characters of A–Z, a–z, 0–9, '-'
// and '_'.
bool is_token_shape(std::string_view text);

// The first MANUAL_CODE_LENGTH characters of a token, upper-cased.
std::string manual_code_of(std::string_view token);

// Equality of two secrets in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

// Holds at most one current session; issuing replaces it. Thread-safe: the
// window thread issues and invalidates, the gateway thread peeks and consumes.
// Tokens and codes are compared in constant time; a session retires after
// MAX_FAILED_TRIES wrong ones.
class PairingRegistry {
 public:
  using WallClock = std::function<double()>;
  // `wall_clock` defaults to the system clock in seconds since the epoch.
  explicit PairingRegistry(double ttl_seconds = 180.0, WallClock wall_clock = {});

  PairingSession issue(const std::string& attempt_uuid);
  // Empty when accepted (the session is marked used and bound to `client`);
  // otherwise one of the failure texts above.
  std::string consume(std::string_view token, const std::string& client);
  std::optional<PairingSession> peek() const;
  void invalidate();
  // The full token whose manual code equals `code` ignoring case, when a
  // session is current; none otherwise.
  // A wrong code counts as a failed try.
  std::optional<std::string> token_for_manual_code(std::string_view code);

 private:
  double now() const;

  double ttl_seconds_;
  WallClock wall_clock_;
  mutable std::mutex mutex_;
  std::optional<PairingSession> current_;
  int failed_tries_ = 0;  // wrong tries against the current session

  // Counts one wrong try; retires the session at the limit. Holds mutex_.
  void count_failure_locked();
};

}  // namespace ovira::mobile
