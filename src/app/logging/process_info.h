#pragma once

#include <optional>
#include <string>

namespace ovira::logging {

// Resident memory of this process in bytes; nothing where it cannot be read.
std::optional<long long> resident_memory_bytes();

// "123.4" (megabytes = bytes / 1,000,000, one decimal), or "?" when unknown.
std::string resident_memory_mb_text();

// Live threads of this process (at least 1).
int live_thread_count();

// One block per live thread, the main thread first: "--- thread NAME ---"
// then the innermost frames (at most `max_frames`) of its current stack.
// Threads are sampled with a signal, without stopping the process; a thread
// that does not answer within a short time gets an empty block.
std::string thread_stacks(int max_frames = 12);

}  // namespace ovira::logging
