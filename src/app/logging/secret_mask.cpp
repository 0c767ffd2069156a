// The one place where log text loses its secrets. A single left-to-right
// pass over the text with a bounded look-ahead per name, so its cost is
// linear in the length of the line and it never recurses: a hostile server's
// error text of any shape cannot exhaust the stack or the time.
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "app/logging/log.h"

namespace ovira::logging {

namespace {

constexpr std::string_view MASK = "***";

bool is_name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '-';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool iequal_at(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// Length of the secret word starting at `at` (0 when none): "password",
// "passwd", "secret", "token", "credential", and "api" or "private" followed
// by an optional "_" or "-" and "key".
std::size_t secret_word_at(std::string_view text, std::size_t at) {
  static constexpr std::array<std::string_view, 5> plain = {"password", "passwd", "secret", "token",
                                                            "credential"};
  for (const auto w : plain) {
    if (iequal_at(text, at, w)) return w.size();
  }
  for (const std::string_view stem : {std::string_view("api"), std::string_view("private")}) {
    if (!iequal_at(text, at, stem)) continue;
    std::size_t k = at + stem.size();
    if (k < text.size() && (text[k] == '_' || text[k] == '-')) ++k;
    if (iequal_at(text, k, "key")) return k + 3 - at;
  }
  return 0;
}

// A name with its case and its separators ("_", "-") dropped: the same
// setting or header whatever its spelling.
std::string folded(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c != '_' && c != '-') out.push_back(lower(c));
  }
  return out;
}

// Settings and headers that hold a secret without saying so in a secret
// word: their values are masked, the name stays readable.
bool is_secret_name(std::string_view name) {
  static constexpr std::array<std::string_view, 16> names = {"localstorekey",
                                                             "storekey",
                                                             "accesskey",
                                                             "signingkey",
                                                             "encryptionkey",
                                                             "passphrase",
                                                             "authorization",
                                                             "proxyauthorization",
                                                             "cookie",
                                                             "setcookie",
                                                             "sig",
                                                             "signature",
                                                             "xamzsignature",
                                                             "admindatabaseurl",
                                                             "migrationdatabaseurl",
                                                             "databaseurl"};
  const std::string f = folded(name);
  for (const auto n : names) {
    if (f == n) return true;
  }
  return false;
}

bool contains_secret_word(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (secret_word_at(name, i)) return true;
  }
  return false;
}

bool is_auth_scheme(std::string_view word) {
  const std::string f = folded(word);
  return f == "bearer" || f == "basic" || f == "digest" || f == "negotiate" || f == "ntlm";
}

// End of an unquoted value: the next blank, comma, semicolon or quote; in
// an address's query (where values are percent-encoded) also "&" and "#".
std::size_t plain_value_end(std::string_view text, std::size_t at, bool in_query = false) {
  while (at < text.size()) {
    const char c = text[at];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ';' || c == '"' ||
        c == '\'' || (in_query && (c == '&' || c == '#')))
      break;
    ++at;
  }
  return at;
}

// End of a quoted value starting at its opening quote: one past the closing
// quote (a backslash escapes the next character), or the end of the text.
std::size_t quoted_value_end(std::string_view text, std::size_t at) {
  const char quote = text[at];
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i + 1;
    }
  }
  return text.size();
}

// After a name ending at `at` (and the closing quote of a quoted name),
// optional blanks, "=" or ":", optional blanks. The position of the value,
// or npos when no separator follows.
std::size_t value_start(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  if (at >= text.size() || (text[at] != '=' && text[at] != ':')) return std::string_view::npos;
  // "://" starts an address, not a value.
  if (text[at] == ':' && at + 2 < text.size() && text[at + 1] == '/' && text[at + 2] == '/')
    return std::string_view::npos;
  ++at;
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

// Appends the masked form of the value starting at `at`; returns its end.
std::size_t mask_value(std::string_view text, std::size_t at, std::string& out, bool in_query) {
  if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
    const std::size_t end = quoted_value_end(text, at);
    out.push_back(text[at]);
    out += MASK;
    out.push_back(text[at]);
    return end;
  }
  std::size_t end = plain_value_end(text, at, in_query);
  // "Bearer abc": the credential is the word after the scheme.
  if (is_auth_scheme(text.substr(at, end - at))) {
    std::size_t next = end;
    while (next < text.size() && is_blank(text[next])) ++next;
    if (next > end && next < text.size()) {
      out.append(text.substr(at, next - at));
      at = next;
      end = plain_value_end(text, at);
    }
  }
  out += MASK;
  return end;
}

// Appends `run` with every secret word in it replaced.
void mask_words(std::string_view run, std::string& out) {
  std::size_t i = 0;
  while (i < run.size()) {
    if (const std::size_t n = secret_word_at(run, i)) {
      out += MASK;
      i += n;
    } else {
      out.push_back(run[i++]);
    }
  }
}

// "scheme://user:password@host": the password goes, the user stays. Called
// at the "//" after a scheme; returns the position up to which text was
// copied.
std::size_t mask_userinfo(std::string_view text, std::size_t at, std::string& out) {
  std::size_t i = at + 2;
  std::size_t colon = std::string_view::npos;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '@') break;
    if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
        std::isspace(static_cast<unsigned char>(c)))
      return at;
    if (c == ':' && colon == std::string_view::npos) colon = i;
    ++i;
  }
  if (i >= text.size() || colon == std::string_view::npos) return at;
  out.append(text.substr(at, colon + 1 - at));
  out += MASK;
  return i;  // the "@" is copied by the caller
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/' && i > 0 && text[i - 1] == ':') {
      const std::size_t next = mask_userinfo(text, i, out);
      if (next != i) {
        i = next;
        continue;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (!is_name_char(c)) {
      out.push_back(c);
      ++i;
      continue;
    }
    // One name: a run of letters, digits, "_" and "-".
    std::size_t end = i;
    while (end < text.size() && is_name_char(text[end])) ++end;
    const std::string_view name = text.substr(i, end - i);
    const char open_quote = i > 0 ? text[i - 1] : '\0';
    const bool quoted_name =
        (open_quote == '"' || open_quote == '\'') && end < text.size() && text[end] == open_quote;
    const bool in_query = i > 0 && (text[i - 1] == '?' || text[i - 1] == '&');
    const bool secret_word = contains_secret_word(name);
    const bool secret_name = !secret_word && is_secret_name(name);

    if (secret_word || secret_name) {
      const std::size_t after_name = quoted_name ? end + 1 : end;
      const std::size_t value = value_start(text, after_name);
      if (value != std::string_view::npos) {
        if (secret_word && !quoted_name) {
          // "token=abc" becomes "***": word and value together.
          std::string ignored;
          out += MASK;
          i = mask_value(text, value, ignored, in_query);
          continue;
        }
        if (secret_word) {
          out += MASK;
        } else {
          out.append(name);
        }
        out.append(text.substr(end, value - end));
        i = mask_value(text, value, out, in_query);
        continue;
      }
      if (secret_word) {
        mask_words(name, out);
        i = end;
        continue;
      }
    }
    out.append(name);
    i = end;
    // A bare "Bearer abc" outside any header name.
    if (is_auth_scheme(name) && i < text.size() && is_blank(text[i])) {
      std::size_t next = i;
      while (next < text.size() && is_blank(text[next])) ++next;
      if (next < text.size() && is_name_char(text[next])) {
        out.append(text.substr(i, next - i));
        out += MASK;
        i = plain_value_end(text, next);
      }
    }
  }
  return out;
}

std::string bounded_log_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Never split a UTF-8 sequence: step back over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += " [";
  out += std::to_string(text.size() - cut);
  out += " more bytes cut]";
  return out;
}

}  // namespace ovira::logging
