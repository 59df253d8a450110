#!/usr/bin/python3
"""Runs the networks model-runtime-bench wrote, with the same weights and input, in PyTorch on the
CPU; prints the median time per forward pass and the largest difference from the runtime's output.
With --export-onnx it also writes each network as <work>/<name>/<name>.onnx for ort_reference.mjs.

    torch_reference.py <work directory> [--threads N] [--repeat K] [--only NAME] [--export-onnx]
"""
import argparse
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


NETS = {"segmentation": segmentation_net, "embedding": embedding_net, "transformer": transformer_net}
INPUTS = {"segmentation": (32, 1, 160000), "embedding": (32, 1, 80, 200), "transformer": (1, 500, 512)}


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
        if args.export_onnx:
            export_onnx(forward, x, os.path.join(directory, name + ".onnx"))
        print("%s torch_ms=%.2f threads=%d max_abs_difference=%.3g" % (name, statistics.median(times), args.threads, difference),
              flush=True)


if __name__ == "__main__":
    main()
