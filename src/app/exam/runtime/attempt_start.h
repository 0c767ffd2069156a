#pragma once

// Starting an attempt, or continuing one that is already running. The server
// is always asked first: it decides whether this is a fresh attempt, a
// numbered retake, or the continuation of an attempt that may have been
// started on another computer. A continuation merges this computer's crash
// state with what the server has, with fixed tie-breaks.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/exam/models.h"
#include "app/exam/records.h"
#include "app/exam/runtime/recovery.h"
#include "app/exam/runtime/runtime_session.h"
#include "app/exam/timer.h"

namespace ovira::database {
class LocalStore;
}
namespace ovira::api {
class ApiClient;
}

namespace ovira::exam {

// How much more time than the server's count a continuing computer may keep.
inline constexpr std::int64_t SERVER_TIME_TOLERANCE_MS = 30000;

// The 409 text when the server gave none.
inline constexpr std::string_view ALREADY_SUBMITTED_TEXT =
    "This exam can be given only once and was already submitted. Ask your invigilator to reopen "
    "if needed.";

struct StartOptions {
  // Wall and monotonic readings of the timers and of the session.
  TimerClock clock = TimerClock::system();
  // Seed of the question and option shuffle; a random one when unset.
  std::optional<std::uint64_t> shuffle_seed;
};

// The timer of a continued attempt built from the server's clock alone (the
// reply's "elapsed_ms", "remaining_ms", "start_wall_utc",
// "last_heartbeat_wall_utc", "reopened"). Extra time the server granted is
// kept. Throws std::invalid_argument for a time that cannot be read.
ExamTimer timer_from_server(const ExamInfo& exam, const nlohmann::ordered_json& reply,
                            const TimerClock& clock);

// Brings this computer's timer in line with the server: adds extra time the
// server granted while this computer was away, then caps the time left at
// the server's "remaining_ms" + SERVER_TIME_TOLERANCE_MS.
void align_local_timer(ExamTimer& timer, const ExamInfo& exam, const nlohmann::ordered_json& reply);

// Registers the attempt with the server and returns the persisted session.
// `questions` is the paper in its own order. Raises api::StudentFacingError
// for a 409 (the server's text, else ALREADY_SUBMITTED_TEXT), api::ApiError
// for any other server or network failure, std::invalid_argument when the
// exam's duration is not positive. Nothing is written locally before the
// server has answered.
std::unique_ptr<RuntimeSession> start_or_recover(
    database::LocalStore& store, const ExamInfo& exam, long long candidate_id,
    const std::vector<LoadedQuestion>& questions,
    const std::optional<std::string>& proctoring_session_uuid, api::ApiClient& client,
    const StartOptions& options = {});

}  // namespace ovira::exam
