#!/usr/bin/python3
"""Runs the Conformer-style encoder tdt-window-bench wrote, with the same weights and the same mel
input, in PyTorch on the CPU; prints the median time per forward pass and the largest difference
from the runtime's output.

    torch_encoder.py <work directory> [--threads N] [--repeat K]
"""
import argparse
import os
import statistics
import time

import torch
import torch.nn.functional as F

MEL_BANDS, CHANNELS, MODEL, HEADS, BLOCKS, KERNEL = 128, 256, 512, 8, 12, 9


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


def encoder(p):
    def lin(x, name):
        return F.linear(x, p[name + ".weight"], p[name + ".bias"])

    def norm(x, name):
        return F.layer_norm(x, (MODEL,), p[name + ".gamma"], p[name + ".beta"], 1e-5)

    def conv(x, name, stride, padding, groups, dims):
        op = F.conv2d if dims == 2 else F.conv1d
        return op(x, p[name + ".weight"], p[name + ".bias"], stride=stride, padding=padding, groups=groups)

    def feed_forward(x, name):
        return x + 0.5 * lin(F.silu(lin(norm(x, name + ".norm"), name + ".up")), name + ".down")

    def attention(x, name):
        h = norm(x, name + ".norm")
        frames = x.shape[1]
        heads = lambda part: lin(h, name + part).reshape(1, frames, HEADS, MODEL // HEADS).transpose(1, 2)
        a = F.scaled_dot_product_attention(heads(".q"), heads(".k"), heads(".v")) if hasattr(F, "scaled_dot_product_attention") \
            else torch.softmax(heads(".q") @ heads(".k").transpose(-1, -2) / (MODEL // HEADS) ** 0.5, -1) @ heads(".v")
        return x + lin(a.transpose(1, 2).reshape(1, frames, MODEL), name + ".out")

    def convolution(x, name):
        h = norm(x, name + ".norm").transpose(1, 2)
        h = F.glu(conv(h, name + ".pw1", 1, 0, 1, 1), dim=1)
        h = conv(h, name + ".dw", 1, KERNEL // 2, MODEL, 1)
        h = F.batch_norm(h, p[name + ".bn.mean"], p[name + ".bn.var"], p[name + ".bn.gamma"], p[name + ".bn.beta"],
                         training=False, eps=1e-5)
        h = conv(F.silu(h), name + ".pw2", 1, 0, 1, 1)
        return x + h.transpose(1, 2)

    def forward(mel):
        x = mel.transpose(1, 2).unsqueeze(1)  # [1, 1, frames, 128]
        x = F.relu(conv(x, "sub.conv1", 2, 1, 1, 2))
        for stage in ("sub.conv2", "sub.conv3"):
            x = conv(x, stage + ".dw", 2, 1, CHANNELS, 2)
            x = F.relu(conv(x, stage + ".pw", 1, 0, 1, 2))
        x = x.permute(0, 2, 1, 3).reshape(1, x.shape[2], CHANNELS * MEL_BANDS // 8)
        x = lin(x, "sub.out")
        for b in range(BLOCKS):
            block = "block%d" % b
            x = feed_forward(x, block + ".ff1")
            x = attention(x, block + ".att")
            x = convolution(x, block + ".conv")
            x = feed_forward(x, block + ".ff2")
            x = norm(x, block + ".out_norm")
        return lin(x, "out").transpose(1, 2)

    return forward


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("work")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    forward = encoder(load(args.work))
    mel = read_floats(os.path.join(args.work, "mel.bin"), (1, MEL_BANDS, -1))
    ours = read_floats(os.path.join(args.work, "encoder.bin"), [-1])
    with torch.inference_mode():
        y = forward(mel)  # warm-up
        times = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            forward(mel)
            times.append((time.perf_counter() - start) * 1000)
    difference = float(torch.max(torch.abs(y.reshape(-1) - ours)))
    scale = float(torch.max(torch.abs(ours)))
    print("encoder torch_ms=%.2f threads=%d max_abs_difference=%.3g of max %.3g" %
          (statistics.median(times), args.threads, difference, scale), flush=True)


if __name__ == "__main__":
    main()
