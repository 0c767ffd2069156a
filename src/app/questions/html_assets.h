#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovira::questions {

// Images in question HTML become embedded data URIs: Qt's rich-text view
// fetches no web images, and local file links are unreliable across
// systems. Remote images are downloaded once into a cache that outlives
// attempts and restarts.

inline constexpr size_t MIN_IMAGE_BYTES = 32;
inline constexpr double IMAGE_DOWNLOAD_TIMEOUT_SECONDS = 12.0;

// data/html_image_cache under the data folder (created).
std::filesystem::path image_cache_dir();

// The cached file for an http(s) URL, downloading it when needed; nothing
// when the URL is not http(s) or the download fails.
std::optional<std::filesystem::path> cache_remote_image(
    std::string_view url, std::optional<std::filesystem::path> cache_dir = std::nullopt,
    double timeout_seconds = IMAGE_DOWNLOAD_TIMEOUT_SECONDS);

// True when some img element still has a remote source (a download failed).
bool has_unloaded_images(std::string_view html);

// Embeds every image source and rebuilds each img element in a simple form.
std::string materialize_html_images(std::string_view html,
                                    std::optional<std::filesystem::path> cache_dir = std::nullopt);

// "data:<type>;base64,<bytes>" for a local image file; throws
// std::runtime_error with the refusal text for side files, tiny files and
// media-type descriptors.
std::string file_to_data_uri(const std::filesystem::path& path,
                             std::optional<std::string> content_type = std::nullopt);

// The cache key of a URL: 40 hex characters of the SHA-256 of the
// percent-decoded, trimmed URL.
std::string image_cache_key(std::string_view url);

std::string percent_decode(std::string_view text);

}  // namespace ovira::questions
