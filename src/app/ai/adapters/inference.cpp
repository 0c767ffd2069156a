/*
 * Reads the input declarations straight from an ONNX file's bytes and runs the model through
 * OpenCV's DNN module. Reader steps through one protobuf message at a time, and each nested
 * message becomes a new Reader over part of the same buffer. read_onnx_inputs uses it to collect
 * names and dimensions. OpenCvDnnSession calls that first, then loads the network, so input() can
 * answer from the file's own declaration. Errors in either step leave as exceptions, and no
 * half-built session is returned.
 */
#include "app/ai/adapters/inference.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <opencv2/dnn.hpp>
#include <set>
#include <stdexcept>

namespace ovira::ai {

namespace {

// A minimal reader of the protobuf wire format: enough to walk ModelProto ->
// GraphProto -> ValueInfoProto -> TypeProto.Tensor -> TensorShapeProto.
struct Reader {
  // Both pointers are borrowed: a Reader and the payloads cut from it are valid only while the
  // file's byte vector lives.
  const std::uint8_t* p;
  const std::uint8_t* end;

  bool done() const { return p >= end; }
  std::uint64_t varint() {
    std::uint64_t v = 0;
    // Seven bits per byte, lowest group first, with the top bit set while more follow: 0xAC 0x02
    // gives 44 + (2 << 7) = 300. Ten bytes without an end are rejected.
    for (int shift = 0; shift < 64; shift += 7) {
      if (p >= end) throw std::runtime_error("truncated ONNX file");
      const std::uint8_t b = *p++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    throw std::runtime_error("bad varint in ONNX file");
  }
  // Next field: number, wire type; for length-delimited fields the payload.
  bool next(int& field, int& wire, Reader& payload, std::uint64_t& value) {
    // False means a clean end of the message; damaged data throws instead. Only wire type 0 sets
    // value and only type 2 sets payload, so callers must check wire before using either, or they
    // may read what an earlier field left.
    if (done()) return false;
    const std::uint64_t key = varint();
    // A key of 0x3A (58) splits into field 7 and wire type 2.
    field = static_cast<int>(key >> 3);
    wire = static_cast<int>(key & 7);
    switch (wire) {
      case 0:
        value = varint();
        break;
      case 1:
        skip(8);
        break;
      case 5:
        skip(4);
        break;
      case 2: {
        const std::uint64_t len = varint();
        // The length is compared with the bytes left before any pointer moves, so a huge value
        // cannot carry p past the end.
        if (len > static_cast<std::uint64_t>(end - p))
          throw std::runtime_error("truncated ONNX file");
        payload = Reader{p, p + len};
        p += len;
        break;
      }
      default:
        throw std::runtime_error("unsupported protobuf wire type in ONNX file");
    }
    return true;
  }
  void skip(std::size_t n) {
    if (n > static_cast<std::size_t>(end - p)) throw std::runtime_error("truncated ONNX file");
    p += n;
  }
};

std::vector<std::int64_t> read_shape(Reader shape) {
  std::vector<std::int64_t> dims;
  int f, w;
  Reader sub{nullptr, nullptr};
  std::uint64_t v = 0;
  while (shape.next(f, w, sub, v)) {
    if (f != 1 || w != 2) continue;  // TensorShapeProto.dim
    // A dimension with a symbolic name or no value keeps -1 and still takes its place, so the rank
    // stays right: a named batch size before 3, 128, 128 gives {-1, 3, 128, 128}.
    std::int64_t dim = -1;
    int f2, w2;
    Reader sub2{nullptr, nullptr};
    std::uint64_t v2 = 0;
    while (sub.next(f2, w2, sub2, v2)) {
      if (f2 == 1 && w2 == 0) dim = static_cast<std::int64_t>(v2);  // dim_value
    }
    dims.push_back(dim);
  }
  return dims;
}

OnnxInputInfo read_value_info(Reader vi) {
  OnnxInputInfo info;
  int f, w;
  Reader sub{nullptr, nullptr};
  std::uint64_t v = 0;
  while (vi.next(f, w, sub, v)) {
    if (f == 1 && w == 2) {
      info.name.assign(reinterpret_cast<const char*>(sub.p), sub.end - sub.p);
    } else if (f == 2 && w == 2) {  // TypeProto
      int f2, w2;
      Reader tensor{nullptr, nullptr};
      std::uint64_t v2 = 0;
      while (sub.next(f2, w2, tensor, v2)) {
        if (f2 != 1 || w2 != 2) continue;  // tensor_type
        int f3, w3;
        Reader shape{nullptr, nullptr};
        std::uint64_t v3 = 0;
        while (tensor.next(f3, w3, shape, v3)) {
          if (f3 == 2 && w3 == 2) info.dims = read_shape(shape);
        }
      }
    }
  }
  return info;
}

// Field 8 is the name in TensorProto. The weights are stepped over without being copied; a tensor
// without a name gives an empty string.
std::string read_name_field(Reader msg) {
  int f, w;
  Reader sub{nullptr, nullptr};
  std::uint64_t v = 0;
  while (msg.next(f, w, sub, v)) {
    if (f == 8 && w == 2) return std::string(reinterpret_cast<const char*>(sub.p), sub.end - sub.p);
  }
  return {};
}

class OpenCvDnnSession : public InferenceSession {
 public:
  explicit OpenCvDnnSession(const std::filesystem::path& model) {
    const auto inputs = read_onnx_inputs(model);
    if (inputs.empty()) throw std::runtime_error("model declares no input");
    input_ = inputs.front();
    net_ = cv::dnn::readNetFromONNX(model.string());
    if (net_.empty()) throw std::runtime_error("OpenCV DNN could not read the model");
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    // Fetched once, this list also fixes the order of the matrices that run returns.
    outputs_ = net_.getUnconnectedOutLayersNames();
  }
  const OnnxInputInfo& input() const override { return input_; }
  std::vector<cv::Mat> run(const cv::Mat& input) override {
    net_.setInput(input);
    std::vector<cv::Mat> outs;
    net_.forward(outs, outputs_);
    return outs;
  }
  std::vector<std::string> providers() const override { return {"CPUExecutionProvider"}; }

 private:
  OnnxInputInfo input_;
  cv::dnn::Net net_;
  std::vector<std::string> outputs_;
};

}  // namespace

std::vector<OnnxInputInfo> read_onnx_inputs(const std::filesystem::path& model) {
  std::ifstream in(model, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + model.filename().string());
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  Reader top{bytes.data(), bytes.data() + bytes.size()};
  int f, w;
  Reader sub{nullptr, nullptr};
  std::uint64_t v = 0;
  std::vector<OnnxInputInfo> inputs;
  bool saw_graph = false;
  while (top.next(f, w, sub, v)) {
    if (f != 7 || w != 2) continue;  // ModelProto.graph
    saw_graph = true;
    // Names and inputs are gathered first and compared after the loop, because protobuf fields may
    // come in any order.
    std::set<std::string> initialisers;
    std::vector<OnnxInputInfo> declared;
    int f2, w2;
    Reader item{nullptr, nullptr};
    std::uint64_t v2 = 0;
    while (sub.next(f2, w2, item, v2)) {
      if (f2 == 11 && w2 == 2) declared.push_back(read_value_info(item));  // input
      if (f2 == 5 && w2 == 2) initialisers.insert(read_name_field(item));  // initializer
    }
    for (auto& d : declared) {
      if (!initialisers.count(d.name)) inputs.push_back(std::move(d));
    }
  }
  // An empty file ends up here too, while a graph that declares no inputs returns an empty list
  // and is left to the caller to judge.
  if (!saw_graph) throw std::runtime_error("not an ONNX model: " + model.filename().string());
  return inputs;
}

std::unique_ptr<InferenceSession> open_inference_session(const std::filesystem::path& model) {
  return std::make_unique<OpenCvDnnSession>(model);
}

std::vector<std::string> available_execution_providers() {
  std::vector<std::string> providers{"CPUExecutionProvider"};
  for (const auto& [backend, target] : cv::dnn::getAvailableBackends()) {
    (void)target;
    // Backends other than these two leave the name empty and are not listed.
    std::string name;
    if (backend == cv::dnn::DNN_BACKEND_CUDA) name = "CUDAExecutionProvider";
    if (backend == cv::dnn::DNN_BACKEND_INFERENCE_ENGINE) name = "OpenVINOExecutionProvider";
    // One entry per provider, whatever number of targets it offers.
    if (!name.empty() && std::find(providers.begin(), providers.end(), name) == providers.end()) {
      providers.push_back(name);
    }
  }
  return providers;
}

}  // namespace ovira::ai
