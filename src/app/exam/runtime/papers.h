#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovira::api {
class ApiClient;
}

namespace ovira::exam {

// Released question papers: after an exam closes the server may release its
// question paper and answer key as PDF files, which a student downloads into
// the Downloads folder to open in the system's viewer.

struct PaperKind {
  const char* kind;
  const char* label;
};

// The offered kinds, in their fixed order.
inline constexpr PaperKind KINDS[] = {{"question_paper", "Question paper"},
                                      {"answer_key", "Answer key"}};

inline constexpr std::uint64_t MAX_BYTES = 209715200;  // 200 MiB
inline constexpr double PAPER_DOWNLOAD_TIMEOUT_SECONDS = 60.0;
inline constexpr std::size_t MAX_FILE_NAME_CHARS = 120;
inline constexpr const char* TOO_LARGE_TEXT = "The file is too large.";

// "Could not download the {label}. Check your internet connection and try again."
std::string download_failed_text(const std::string& kind);

// (kind, label) of the papers the exam object lists, in the fixed order.
std::vector<std::pair<std::string, std::string>> released_papers(
    const nlohmann::ordered_json& exam);

std::string absolute_url(const std::string& server_address, const std::string& address);
std::string safe_file_name(const std::string& name, const std::string& kind);

// The first writable of ~/Downloads/Ovira and the data folder's papers/,
// else the system's temporary folder.
std::filesystem::path papers_dir();

// Fetches a fresh link, downloads and checks the PDF and saves it; returns
// the saved path. Every failure is an ApiError with a student text.
std::filesystem::path download_paper(api::ApiClient& client, long long exam_id,
                                     const std::string& kind,
                                     std::optional<std::filesystem::path> folder = std::nullopt);

}  // namespace ovira::exam
