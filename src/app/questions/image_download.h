#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace ovira::questions {

// Images larger than this are not question figures: a download stops there
// and a local file of that size is not embedded.
inline constexpr std::size_t MAX_IMAGE_BYTES = 32u << 20;

struct DownloadedImage {
  std::string body;
  std::string content_type;
};

// A refusal that another try cannot mend (an HTTP error status, a body too
// large for a question figure): ends a download without further tries.
class ImageHttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One GET with the image headers. Two rounds; in each, the application's
// own TLS trust for the URL and then (https only) the system's trust store
// are tried in turn; the first success wins. Throws the last error.
DownloadedImage download_image(const std::string& url, double timeout_seconds);

}  // namespace ovira::questions
