#!/usr/bin/python3
"""Runs the networks model-runtime-bench wrote, with the same weights and input, in PyTorch on the
CPU; prints the median time per forward pass and the largest difference from the runtime's output.
With --export-onnx it also writes each network as <work>/<name>/<name>.onnx for ort_reference.mjs.

    torch_reference.py <work directory> [--threads N] [--repeat K] [--only NAME] [--export-onnx]

--repeat 0 only compares (and exports).
"""
import argparse
import math
import os
import statistics
import time

import torch
import torch.nn.functional as F


def read_floats(path, shape):
    with open(path, "rb") as f:
        return torch.frombuffer(bytearray(f.read()), dtype=torch.float32).reshape(shape)


def load(directory):
    params = {}
    with open(os.path.join(directory, "params.txt")) as index:
        for line in index:
            name, *dims = line.split()
            params[name] = read_floats(os.path.join(directory, "params", name + ".bin"), [int(d) for d in dims])
    return params


def instance_norm(x, p, name):
    return F.instance_norm(x, weight=p[name + ".gamma"], bias=p[name + ".beta"], eps=1e-5)


def batch_norm(x, p, name):
    return F.batch_norm(x, p[name + ".mean"], p[name + ".var"], p[name + ".gamma"], p[name + ".beta"],
                        training=False, eps=1e-5)


def reorder_gates(w):
    # The program orders LSTM gate blocks input, forget, output, cell; PyTorch input, forget, cell, output.
    i, f, o, g = w.chunk(4, 0)
    return torch.cat([i, f, g, o], 0)


def segmentation_net(p):
    lstm = torch.nn.LSTM(60, 128, num_layers=4, bidirectional=True)
    with torch.no_grad():
        for layer in range(4):
            for suffix, torch_suffix in (("", ""), ("_back", "_reverse")):
                prefix = "lstm%d" % layer
                getattr(lstm, "weight_ih_l%d%s" % (layer, torch_suffix)).copy_(reorder_gates(p[prefix + ".w_ih" + suffix]))
                getattr(lstm, "weight_hh_l%d%s" % (layer, torch_suffix)).copy_(reorder_gates(p[prefix + ".w_hh" + suffix]))
                getattr(lstm, "bias_ih_l%d%s" % (layer, torch_suffix)).copy_(reorder_gates(p[prefix + ".b" + suffix]))
                getattr(lstm, "bias_hh_l%d%s" % (layer, torch_suffix)).zero_()
    lstm.eval()
    lstm.requires_grad_(False)  # its weights are constants of an exported graph

    def forward(x):
        x = instance_norm(x, p, "wav_norm")
        x = torch.abs(F.conv1d(x, p["conv1.weight"], p["conv1.bias"], stride=10))
        x = F.leaky_relu(instance_norm(F.max_pool1d(x, 3), p, "norm1"), 0.01)
        x = F.leaky_relu(instance_norm(F.max_pool1d(F.conv1d(x, p["conv2.weight"], p["conv2.bias"]), 3), p, "norm2"), 0.01)
        x = F.leaky_relu(instance_norm(F.max_pool1d(F.conv1d(x, p["conv3.weight"], p["conv3.bias"]), 3), p, "norm3"), 0.01)
        x, _ = lstm(x.permute(2, 0, 1))
        x = x.permute(1, 0, 2)
        x = F.leaky_relu(F.linear(x, p["linear1.weight"], p["linear1.bias"]), 0.01)
        x = F.leaky_relu(F.linear(x, p["linear2.weight"], p["linear2.bias"]), 0.01)
        return torch.softmax(F.linear(x, p["classifier.weight"], p["classifier.bias"]), -1)

    return forward


def embedding_net(p):
    def block(x, name, stride, down):
        h = F.relu(batch_norm(F.conv2d(x, p[name + ".conv1.weight"], stride=stride, padding=1), p, name + ".bn1"))
        h = batch_norm(F.conv2d(h, p[name + ".conv2.weight"], padding=1), p, name + ".bn2")
        if down:
            x = batch_norm(F.conv2d(x, p[name + ".down.weight"], stride=stride), p, name + ".bn_down")
        return F.relu(h + x)

    def forward(x):
        x = F.relu(batch_norm(F.conv2d(x, p["stem.weight"], padding=1), p, "stem_bn"))
        for stage, blocks in enumerate((3, 4, 6, 3)):
            for b in range(blocks):
                stride = 2 if stage > 0 and b == 0 else 1
                x = block(x, "layer%d.%d" % (stage + 1, b), stride, stride != 1)
        x = x.reshape(x.shape[0], 2560, -1)
        mean = x.mean(-1, keepdim=True)
        std = torch.sqrt(((x - mean) * (x - mean)).mean(-1) + 1e-5)
        return F.linear(torch.cat([mean.squeeze(-1), std], 1), p["embedding.weight"], p["embedding.bias"])

    return forward


def transformer_net(p):
    def lin(x, name):
        return F.linear(x, p[name + ".weight"], p[name + ".bias"])

    def forward(x):
        h = F.layer_norm(x, (512,), p["norm1.gamma"], p["norm1.beta"], 1e-5)
        heads = lambda v: v.reshape(1, 500, 8, 64).transpose(1, 2)
        q, k, v = heads(lin(h, "q")), heads(lin(h, "k")), heads(lin(h, "v"))
        a = torch.softmax(q @ k.transpose(-1, -2) / 8.0, -1) @ v  # 8 = sqrt(64)
        x = x + lin(a.transpose(1, 2).reshape(1, 500, 512), "out")
        h = F.layer_norm(x, (512,), p["norm2.gamma"], p["norm2.beta"], 1e-5)
        return x + lin(F.gelu(lin(h, "ff1")), "ff2")

    return forward


def detector_net(p):
    def conv(x, name, stride=1, act=True):
        w = p[name + ".weight"]
        x = F.conv2d(x, w, p[name + ".bias"], stride=stride, padding=int(w.shape[-1]) // 2)
        return F.silu(x) if act else x

    def csp(x, name, blocks, shortcut):
        a, b = conv(x, name + ".cv1").chunk(2, 1)
        parts = [a, b]
        for i in range(blocks):
            m = "%s.m%d" % (name, i)
            h = conv(conv(b, m + ".cv1"), m + ".cv2")
            b = b + h if shortcut else h
            parts.append(b)
        return conv(torch.cat(parts, 1), name + ".cv2")

    def sppf(x, name):
        h = conv(x, name + ".cv1")
        y1 = F.max_pool2d(h, 5, 1, 2)
        y2 = F.max_pool2d(y1, 5, 1, 2)
        y3 = F.max_pool2d(y2, 5, 1, 2)
        return conv(torch.cat([h, y1, y2, y3], 1), name + ".cv2")

    up = lambda x: F.interpolate(x, scale_factor=2.0, mode="nearest")

    def forward(x):
        x = conv(conv(x, "b0", 2), "b1", 2)
        x = csp(x, "b2", 1, True)
        p3 = csp(conv(x, "b3", 2), "b4", 1, True)
        p4 = csp(conv(p3, "b5", 2), "b6", 1, True)
        p5 = sppf(csp(conv(p4, "b7", 2), "b8", 1, True), "b9")
        h4 = csp(torch.cat([up(p5), p4], 1), "n0", 1, False)
        n3 = csp(torch.cat([up(h4), p3], 1), "n1", 1, False)
        n4 = csp(torch.cat([conv(n3, "n2", 2), h4], 1), "n3", 1, False)
        n5 = csp(torch.cat([conv(n4, "n4", 2), p5], 1), "n5", 1, False)
        levels = []
        for i, v in enumerate((n3, n4, n5)):
            h = "head%d" % i
            box = conv(conv(conv(v, h + ".box0"), h + ".box1"), h + ".box2", act=False)
            cls = conv(conv(conv(v, h + ".cls0"), h + ".cls1"), h + ".cls2", act=False)
            levels.append(torch.cat([box, cls], 1).reshape(1, 144, -1))
        box, cls = torch.cat(levels, 2).split([64, 80], 1)
        bins = torch.softmax(box.reshape(1, 4, 16, 8400), 2)
        distances = (torch.arange(16, dtype=torch.float32).reshape(1, 16) @ bins).reshape(1, 4, 8400)
        return torch.cat([distances, torch.sigmoid(cls)], 1)

    return forward


def separation_net(p):
    def lin(x, name):
        return F.linear(x, p[name + ".weight"], p[name + ".bias"])

    def normalized(x, name):
        return F.normalize(x, dim=-1, eps=1e-5) * p[name + ".gamma"]

    def block(x, name):
        b, t, _ = x.shape
        h = normalized(x, name + ".norm1")
        heads = lambda v: v.reshape(b, t, 8, 48).transpose(1, 2)
        q, k, v = heads(lin(h, name + ".q")), heads(lin(h, name + ".k")), heads(lin(h, name + ".v"))
        a = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(48.0), -1) @ v
        x = x + lin(a.transpose(1, 2).reshape(b, t, 384), name + ".out")
        h = normalized(x, name + ".norm2")
        return x + lin(F.gelu(lin(h, name + ".ff1")), name + ".ff2")

    def forward(x):
        x = x.reshape(201, 60, 16)
        x = torch.stack([lin(normalized(x[:, i], "band%d.norm" % i), "band%d.in" % i) for i in range(60)], 1)
        x = block(x.transpose(0, 1), "time").transpose(0, 1)
        x = block(x, "band")
        masks = []
        for i in range(60):
            m = "mask%d" % i
            masks.append(lin(torch.tanh(lin(normalized(x[:, i], m + ".norm"), m + ".ff1")), m + ".ff2"))
        return torch.stack(masks, 1).reshape(1, 201, 60, 32)

    return forward


def convolutions_net(p):
    def forward(x):
        for i in range(3):
            x = F.conv2d(x, p["conv%d.weight" % i], p["conv%d.bias" % i], padding=1)
        return x

    return forward


# The fp16 forms run in the references as their fp32 graphs: the weights are the same fp16 values.
NETS = {"segmentation": segmentation_net, "embedding": embedding_net, "transformer": transformer_net,
        "detector": detector_net, "detector16": detector_net, "separation": separation_net, "separation16": separation_net,
        "convs": convolutions_net, "convs16": convolutions_net}
INPUTS = {"segmentation": (32, 1, 160000), "embedding": (32, 1, 80, 200), "transformer": (1, 500, 512),
          "detector": (1, 3, 640, 640), "detector16": (1, 3, 640, 640), "separation": (1, 201, 60, 16),
          "separation16": (1, 201, 60, 16), "convs": (1, 64, 64, 64), "convs16": (1, 64, 64, 64)}


class Traced(torch.nn.Module):
    def __init__(self, forward):
        super().__init__()
        self.run = forward

    def forward(self, x):
        return self.run(x)


def export_onnx(forward, x, path):
    # Opset 17 has LayerNormalization, so the transformer keeps one node per norm as in the program.
    with torch.no_grad():
        torch.onnx.export(Traced(forward), (x,), path, input_names=["input"], output_names=["output"],
                          opset_version=17, do_constant_folding=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("work")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only")
    parser.add_argument("--export-onnx", action="store_true")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    for name, make in NETS.items():
        if args.only and args.only != name:
            continue
        directory = os.path.join(args.work, name)
        forward = make(load(directory))
        x = read_floats(os.path.join(directory, "input.bin"), INPUTS[name])
        ours = read_floats(os.path.join(directory, "output.bin"), [-1])
        with torch.inference_mode():
            y = forward(x)  # warm-up
            times = []
            for _ in range(args.repeat):
                start = time.perf_counter()
                forward(x)
                times.append((time.perf_counter() - start) * 1000)
        difference = float(torch.max(torch.abs(y.reshape(-1) - ours)))
        if args.export_onnx and not os.path.exists(os.path.join(directory, name + ".onnx")):
            export_onnx(forward, x, os.path.join(directory, name + ".onnx"))
        median = "%.2f" % statistics.median(times) if times else "-"
        print("%s torch_ms=%s threads=%d max_abs_difference=%.3g" % (name, median, args.threads, difference), flush=True)


if __name__ == "__main__":
    main()
