#pragma once

// The object detector's stand-in for benchmarks. No COCO detector exists on
// these machines, so the model is built with python3-onnx: a small
// convolution trunk with YOLOv8's input (1 x 3 x 640 x 640) and output
// layout [1, 84, 8400], so letterboxing and decoding cost what they cost with
// the real model while the forward is cheaper than YOLOv8n's. Its class
// scores stay well below the keep threshold, as on a frame without objects.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ovira::bench {

inline constexpr const char* STANDIN_YOLO_SCRIPT = R"PY(
import sys
import numpy as np
import onnx
from onnx import helper, TensorProto, numpy_helper
rng = np.random.default_rng(1)
def conv(name, cin, cout, k, s, pad):
    w = (rng.standard_normal((cout, cin, k, k)) * 0.1).astype(np.float32)
    b = np.zeros((cout,), dtype=np.float32)
    return [numpy_helper.from_array(w, name + "_w"), numpy_helper.from_array(b, name + "_b")]
inits, nodes = [], []
def add_conv(x, name, cin, cout, k, s, pad, act=True):
    inits.extend(conv(name, cin, cout, k, s, pad))
    nodes.append(helper.make_node("Conv", [x, name + "_w", name + "_b"], [name],
                                  kernel_shape=[k, k], strides=[s, s], pads=[pad] * 4))
    if act:
        nodes.append(helper.make_node("Relu", [name], [name + "_r"]))
        return name + "_r"
    return name
x = add_conv("images", "c1", 3, 16, 3, 2, 1)
x = add_conv(x, "c2", 16, 32, 3, 2, 1)
p3 = add_conv(x, "c3", 32, 64, 3, 2, 1)
p4 = add_conv(p3, "c4", 64, 64, 3, 2, 1)
p5 = add_conv(p4, "c5", 64, 64, 3, 2, 1)
heads = []
for name, feat, n in (("h3", p3, 6400), ("h4", p4, 1600), ("h5", p5, 400)):
    h = add_conv(feat, name, 64, 84, 1, 1, 0, act=False)
    shape = numpy_helper.from_array(np.array([1, 84, n], dtype=np.int64), name + "_shape")
    inits.append(shape)
    nodes.append(helper.make_node("Reshape", [h, name + "_shape"], [name + "_flat"]))
    heads.append(name + "_flat")
nodes.append(helper.make_node("Concat", heads, ["cat"], axis=2))
# Class scores well below the keep threshold, as on a frame without objects.
bias = np.zeros((1, 84, 1), dtype=np.float32); bias[0, 4:] = -6.0
inits.append(numpy_helper.from_array(bias, "bias"))
nodes.append(helper.make_node("Add", ["cat", "bias"], ["logits"]))
nodes.append(helper.make_node("Sigmoid", ["logits"], ["output0"]))
graph = helper.make_graph(nodes, "bench_yolo",
    [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 640, 640])],
    [helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, 84, 8400])], inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
model.ir_version = 7
onnx.save(model, sys.argv[1])
)PY";

// Writes the stand-in to `path` (named "yolov8n.onnx" it is what the object
// adapter picks in a models folder); false when python3-onnx is missing.
inline bool write_standin_yolo(const std::filesystem::path& path) {
  const std::string cmd =
      "/usr/bin/python3 -c '" + std::string(STANDIN_YOLO_SCRIPT) + "' " + path.string();
  return std::system(cmd.c_str()) == 0;
}

// The stand-in in the temporary folder, built once; empty when it cannot be.
inline std::filesystem::path standin_yolo() {
  static const std::filesystem::path path = [] {
    const auto p = std::filesystem::temp_directory_path() / "ovira_bench_yolo.onnx";
    return write_standin_yolo(p) ? p : std::filesystem::path();
  }();
  return path;
}

}  // namespace ovira::bench
