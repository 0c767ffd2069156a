"""Makes the PP-OCRv4 text-recognition model loadable by OpenCV 4.6's DNN module.

OpenCV 4.6 refuses dynamic shapes in this graph. The conversion
1. fixes the input to 1 x 3 x 48 x 320 (lines are resized keeping their
   aspect ratio and padded to 320 pixels wide),
2. folds every subgraph that only computes shapes (Shape, Cast, Slice,
   Concat, ... on values known once the input size is fixed) into constants,
3. expands one-dimensional weights of element-wise Mul/Add (the LayerNorm
   scales and shifts) to the full shape of the tensor they apply to.

usage: /usr/bin/python3 convert_ocr_rec.py IN.onnx OUT.onnx
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference

INPUT_SHAPE = [1, 3, 48, 320]


def attrs_of(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def fold(node, inputs, shapes):
    """Value of a node's first output from known inputs, or None."""
    op, a = node.op_type, attrs_of(node)
    if op == "Constant":
        return numpy_helper.to_array(a["value"])
    if op == "Shape":
        shape = shapes.get(node.input[0])
        if shape is None or any(d <= 0 for d in shape):
            return None
        return np.array(shape, dtype=np.int64)
    if any(i is None for i in inputs):
        return None
    if op == "Cast":
        return inputs[0].astype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[a["to"]])
    if op == "Slice":
        x = inputs[0]
        starts, ends = a.get("starts"), a.get("ends")
        axes = a.get("axes")
        if starts is None:
            starts, ends = list(inputs[1]), list(inputs[2])
            axes = list(inputs[3]) if len(inputs) > 3 else None
        axes = axes if axes is not None else list(range(len(starts)))
        index = [slice(None)] * x.ndim
        for ax, s, e in zip(axes, starts, ends):
            index[ax] = slice(int(s), int(min(e, x.shape[ax])))
        return x[tuple(index)]
    if op == "Concat":
        return np.concatenate([np.atleast_1d(i) for i in inputs], axis=a.get("axis", 0))
    if op == "Squeeze":
        axes = a.get("axes", list(inputs[1]) if len(inputs) > 1 else None)
        return np.squeeze(inputs[0], axis=tuple(axes) if axes is not None else None)
    if op == "Unsqueeze":
        axes = a.get("axes", list(inputs[1]) if len(inputs) > 1 else [])
        out = inputs[0]
        for ax in sorted(axes):
            out = np.expand_dims(out, ax)
        return out
    if op == "Gather":
        return np.take(inputs[0], inputs[1], axis=a.get("axis", 0))
    binary = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": np.divide}
    if op in binary:
        out = binary[op](inputs[0], inputs[1])
        if op == "Div" and np.issubdtype(inputs[0].dtype, np.integer):
            out = np.floor_divide(inputs[0], inputs[1])
        return out.astype(inputs[0].dtype)
    return None


def static_shapes(model):
    inferred = shape_inference.infer_shapes(model)
    shapes = {}
    for vi in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
        if not vi.type.tensor_type.HasField("shape"):
            continue  # rank unknown
        dims = [d.dim_value if d.HasField("dim_value") else -1 for d in vi.type.tensor_type.shape.dim]
        shapes[vi.name] = dims
    return shapes


def main(src, dst):
    model = onnx.load(src)
    graph = model.graph
    for i, d in enumerate(graph.input[0].type.tensor_type.shape.dim):
        d.Clear()
        d.dim_value = INPUT_SHAPE[i]
    for out in graph.output:
        for d in out.type.tensor_type.shape.dim:
            if not d.HasField("dim_value"):
                d.Clear()

    values = {init.name: numpy_helper.to_array(init) for init in graph.initializer}
    folded_total = 0
    for _ in range(10):  # each round can reveal more static shapes
        shapes = static_shapes(model)
        keep, folded = [], 0
        for node in graph.node:
            if node.op_type == "Constant" or len(node.output) != 1:
                if node.op_type == "Constant":
                    values[node.output[0]] = fold(node, [], shapes)
                keep.append(node)
                continue
            value = fold(node, [values.get(i) for i in node.input], shapes)
            if value is None or node.op_type not in (
                    "Shape", "Cast", "Slice", "Concat", "Squeeze", "Unsqueeze", "Gather",
                    "Add", "Sub", "Mul", "Div"):
                keep.append(node)
                continue
            values[node.output[0]] = value
            graph.initializer.append(numpy_helper.from_array(np.asarray(value), node.output[0]))
            folded += 1
        del graph.node[:]
        graph.node.extend(keep)
        folded_total += folded
        if folded == 0:
            break

    # Expand one-dimensional weights of element-wise Mul/Add to full shape.
    shapes = static_shapes(model)
    consts = {init.name: numpy_helper.to_array(init) for init in graph.initializer}
    for node in graph.node:
        if node.op_type == "Constant":
            consts[node.output[0]] = fold(node, [], shapes)
    expanded = 0
    for node in graph.node:
        if node.op_type not in ("Mul", "Add") or len(node.input) != 2:
            continue
        for k in (0, 1):
            name, other = node.input[k], node.input[1 - k]
            if name not in consts or consts[name] is None:
                continue
            weight = np.asarray(consts[name])
            target = shapes.get(other)
            if weight.ndim != 1 or weight.size <= 1 or not target or len(target) != 3 or min(target) <= 0:
                continue
            if target[-1] != weight.size:
                continue
            full = np.broadcast_to(weight, target).astype(weight.dtype).copy()
            new_name = name + "_full_" + node.output[0]
            graph.initializer.append(numpy_helper.from_array(full, new_name))
            node.input[k] = new_name
            expanded += 1
    # Drop initialisers nothing uses any more.
    used = {i for n in graph.node for i in n.input}
    kept = [i for i in graph.initializer if i.name in used]
    del graph.initializer[:]
    graph.initializer.extend(kept)
    onnx.save(model, dst)
    print(f"convert_ocr_rec: {folded_total} nodes folded, {expanded} weights expanded")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
