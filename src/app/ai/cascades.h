#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cv {
class CascadeClassifier;
}

namespace ovira::ai {

inline constexpr const char* CASCADE_NAME = "haarcascade_frontalface_default.xml";
inline constexpr const char* ALT_CASCADE_NAME = "haarcascade_frontalface_alt2.xml";
inline constexpr const char* EYE_CASCADE_NAME = "haarcascade_eye_tree_eyeglasses.xml";
// Faces turned to one side (the cascade finds faces looking to the right of
// the picture; a mirrored picture gives the other side).
inline constexpr const char* PROFILE_CASCADE_NAME = "haarcascade_profileface.xml";

// Folders searched for a cascade file, in order: the packaged data folder of
// the AI code, the same under the bundle folder, OpenCV's data as installed
// under the bundle folder, then the Haar folder of the system's OpenCV.
std::vector<std::filesystem::path> cascade_search_dirs();

// The first file of that name larger than 1000 bytes (smaller ones are
// placeholders), or none.
std::optional<std::filesystem::path> cascade_path(const std::string& name);

// A loaded classifier, or null when no file is found or it loads empty.
// Each call returns a new classifier: they are not shared between threads.
std::shared_ptr<cv::CascadeClassifier> load_cascade(const std::string& name);

// Tests only: replaces the search folders (none restores the normal list).
void set_cascade_search_dirs_for_tests(std::optional<std::vector<std::filesystem::path>> dirs);

}  // namespace ovira::ai
