#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ovira::ai {

// One graph input as declared in an ONNX file; -1 marks a dynamic dimension.
struct OnnxInputInfo {
  std::string name;
  std::vector<std::int64_t> dims;
};

// The declared inputs of an ONNX model (initialisers that older exporters
// list as inputs are left out). Throws std::runtime_error when the file
// cannot be read or is not an ONNX model.
std::vector<OnnxInputInfo> read_onnx_inputs(const std::filesystem::path& model);

// The one seam between the detectors and an inference library. The build
// here runs models through OpenCV's DNN module; an ONNX Runtime backend can
// implement the same interface where that library is installed.
class InferenceSession {
 public:
  virtual ~InferenceSession() = default;
  // The first input's name and declared dimensions.
  virtual const OnnxInputInfo& input() const = 0;
  // Runs the model on one input tensor and returns every output, in the
  // order the backend lists them.
  virtual std::vector<cv::Mat> run(const cv::Mat& input) = 0;
  virtual std::vector<std::string> providers() const = 0;
};

// Opens a model on the processor. Throws on any failure.
std::unique_ptr<InferenceSession> open_inference_session(const std::filesystem::path& model);

// Execution providers of the inference backend ("CPUExecutionProvider"
// always; accelerated ones when the backend was built with them).
std::vector<std::string> available_execution_providers();

}  // namespace ovira::ai
