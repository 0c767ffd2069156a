/*
 * Scans the text once, byte by byte, with a depth counter and two string flags, and stops at the
 * first bracket beyond the limit.
 */
#include "json_depth.h"

namespace ovira::core {

bool json_depth_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With limit 2, "[[[" returns false at the third bracket.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Stray closers never make room for deeper nesting after them.
      --depth;
    }
  }
  return true;
}

}  // namespace ovira::core
