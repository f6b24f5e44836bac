#!/usr/bin/python3
"""Writes the tiny stand-in models the canceller's plumbing tests load.

They have the graph interface of the real echo-canceller models (three float inputs bound by
position, outputs looked up by name) but trivial bodies, so that the tests can predict every
output sample. Run with Debian's python3-onnx: /usr/bin/python3 make_test_models.py
"""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
STATE = [1, 2, 128, 2]


def io(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def save(name, nodes, inputs, outputs, initializers=()):
    graph = helper.make_graph(nodes, name, inputs, outputs, list(initializers))
    model = helper.make_model(graph, producer_name="quelto-tests",
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(HERE, name + ".onnx"))


def mask_inputs():
    return [io("input_3", [1, 1, 257]), io("input_5", STATE), io("input_4", [1, 1, 257])]


def frame_inputs():
    return [io("input_6", [1, 1, 512]), io("input_8", STATE), io("input_7", [1, 1, 512])]


quarter = numpy_helper.from_array(np.full([1, 1, 257], 0.25, dtype=np.float32), "quarter")

# Mask model whose mask is 0.25 for every bin; the state passes through.
save("const_mask",
     [helper.make_node("Identity", ["quarter"], ["Identity"]),
      helper.make_node("Identity", ["input_5"], ["Identity_1"])],
     mask_inputs(), [io("Identity", [1, 1, 257]), io("Identity_1", STATE)], [quarter])

# The same mask model without its state output.
save("mask_without_state",
     [helper.make_node("Identity", ["quarter"], ["Identity"])],
     mask_inputs(), [io("Identity", [1, 1, 257])], [quarter])

# Frame model that returns the masked frame unchanged; the state passes through.
save("identity_frame",
     [helper.make_node("Identity", ["input_6"], ["Identity"]),
      helper.make_node("Identity", ["input_8"], ["Identity_1"])],
     frame_inputs(), [io("Identity", [1, 1, 512]), io("Identity_1", STATE)])

# Frame model with memory: the state counts runs (every element grows by one per run) and the
# output is the masked frame plus the mean of the incoming state, so output depends on history.
one = numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one")
save("counting_frame",
     [helper.make_node("ReduceMean", ["input_8"], ["state_mean"], keepdims=0),
      helper.make_node("Add", ["input_6", "state_mean"], ["Identity"]),
      helper.make_node("Add", ["input_8", "one"], ["Identity_1"])],
     frame_inputs(), [io("Identity", [1, 1, 512]), io("Identity_1", STATE)], [one])
