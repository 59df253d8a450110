// Runs the networks torch_reference.py exported to ONNX, with the same input, in ONNX Runtime on the
// CPU; prints the median time per run and the largest difference from the runtime's output.
// Needs `scripts/setup --bench`, which installs onnxruntime-node into bench/model-runtime/onnxruntime.
//
//   node ort_reference.mjs <work directory> [--threads N] [--repeat K] [--only NAME]
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const ort = createRequire(path.join(here, "onnxruntime", "package.json"))("onnxruntime-node");

const inputs = {
  segmentation: [32, 1, 160000],
  embedding: [32, 1, 80, 200],
  transformer: [1, 500, 512],
  detector: [1, 3, 640, 640],
  detector16: [1, 3, 640, 640],
  separation: [1, 201, 60, 16],
  separation16: [1, 201, 60, 16],
  convs: [1, 64, 64, 64],
  convs16: [1, 64, 64, 64],
};

function floats(file) {
  const bytes = readFileSync(file);
  return new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const args = process.argv.slice(2);
const work = args[0];
let threads = 8;
let repeat = 3;
let only = "";
for (let i = 1; i + 1 < args.length; i += 2) {
  if (args[i] === "--threads") threads = Number(args[i + 1]);
  else if (args[i] === "--repeat") repeat = Number(args[i + 1]);
  else if (args[i] === "--only") only = args[i + 1];
}

for (const [name, shape] of Object.entries(inputs)) {
  if (only && only !== name) continue;
  const directory = path.join(work, name);
  const session = await ort.InferenceSession.create(path.join(directory, `${name}.onnx`), {
    executionProviders: ["cpu"],
    graphOptimizationLevel: "all",
    executionMode: "sequential",
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
  });
  const feeds = { input: new ort.Tensor("float32", floats(path.join(directory, "input.bin")), shape) };
  const ours = floats(path.join(directory, "output.bin"));
  const first = await session.run(feeds);  // warm-up
  const times = [];
  for (let k = 0; k < repeat; ++k) {
    const start = process.hrtime.bigint();
    await session.run(feeds);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  const theirs = first.output.data;
  let difference = 0;
  for (let i = 0; i < theirs.length; ++i) difference = Math.max(difference, Math.abs(theirs[i] - ours[i]));
  if (theirs.length !== ours.length) difference = Infinity;
  console.log(`${name} ort_ms=${median(times).toFixed(2)} threads=${threads} max_abs_difference=${difference.toPrecision(3)}`);
  await session.release();
}
