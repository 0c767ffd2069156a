#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace ovira::server {

// Prepared statements kept for reuse on one connection, by their SQL text:
// a request runs the same few dozen statements every time, and preparing
// one costs more than most of them take to run (a parse on SQLite, a
// prepare and a close round trip to a MariaDB server). `Close` frees a
// statement the cache does not keep.
template <class Handle, class Close>
class StmtCache {
 public:
  StmtCache() = default;
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  ~StmtCache() { clear(); }
  void clear() {
    for (auto& [sql, list] : idle_)
      for (Handle s : list) Close{}(s);
    idle_.clear();
    count_ = 0;
  }
  // An idle statement prepared from `sql`, or null.
  Handle take(const std::string& sql) {
    auto it = idle_.find(sql);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    Handle s = it->second.back();
    it->second.pop_back();
    --count_;
    return s;
  }
  // Keeps `s` for the next use of `sql` (a statement nested in another of
  // the same text adds a second one); beyond the limit it is closed.
  void give_back(const std::string& sql, Handle s) {
    if (count_ >= MAX_IDLE) {
      Close{}(s);
      return;
    }
    idle_[sql].push_back(s);
    ++count_;
  }

 private:
  static constexpr std::size_t MAX_IDLE = 256;
  std::unordered_map<std::string, std::vector<Handle>> idle_;
  std::size_t count_ = 0;
};

}  // namespace ovira::server
