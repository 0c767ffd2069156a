"""Makes the PP-OCRv4 text-detection model loadable by OpenCV 4.6's DNN module.

OpenCV 4.6 cannot parse `Clip` nodes that take their bounds as inputs (the
opset-11 form). Each such node is rewritten with its bounds as `min`/`max`
attributes, read from the constants that fed it. Nothing else changes.

usage: /usr/bin/python3 convert_ocr_det.py IN.onnx OUT.onnx
"""
import sys

import onnx
from onnx import helper, numpy_helper


def constant_values(graph):
    values = {}
    for node in graph.node:
        if node.op_type == "Constant":
            for attr in node.attribute:
                if attr.name == "value":
                    values[node.output[0]] = numpy_helper.to_array(attr.t)
    for init in graph.initializer:
        values[init.name] = numpy_helper.to_array(init)
    return values


def main(src, dst):
    model = onnx.load(src)
    graph = model.graph
    values = constant_values(graph)
    rewritten = 0
    for index, node in enumerate(list(graph.node)):
        if node.op_type != "Clip" or len(node.input) < 2:
            continue
        attrs = {}
        if len(node.input) > 1 and node.input[1]:
            attrs["min"] = float(values[node.input[1]].reshape(-1)[0])
        if len(node.input) > 2 and node.input[2]:
            attrs["max"] = float(values[node.input[2]].reshape(-1)[0])
        new = helper.make_node("Clip", [node.input[0]], list(node.output), name=node.name, **attrs)
        graph.node.remove(node)
        graph.node.insert(index, new)
        rewritten += 1
    onnx.save(model, dst)
    print(f"convert_ocr_det: {rewritten} Clip nodes rewritten")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
