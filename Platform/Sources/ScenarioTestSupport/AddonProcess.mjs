// Runs JavaScript that uses an addon in a fresh node process on a simulated machine, for tests
// that need a process of their own: a scenario read once at start-up, an exit status, workers.
//
// The child is CommonJS, evaluated with `node -e`; it finds the addon as `addon` and reports with
// `report(value)`, one JSON line on standard output per call. The addon's path comes from
// SABLEWICK_ADDON, which CTest sets.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const addonPath = process.env.SABLEWICK_ADDON;

const prelude = `
const addon = require(process.env.SABLEWICK_ADDON);
const report = (value) => process.stdout.write(JSON.stringify(value) + '\\n');
`;

// Runs `source` with `scenario` (an object, written as the SABLEWICK_SCENARIO file) and resolves
// to {status, signal, stderr, reports}; a child still running after `timeoutMs` is killed.
export async function runAddonScript(source, { scenario, timeoutMs = 20000 } = {}) {
  const directory = mkdtempSync(path.join(tmpdir(), 'sablewick-addon-'));
  try {
    const env = { ...process.env, SABLEWICK_SCENARIO: '' };
    if (scenario !== undefined) {
      env.SABLEWICK_SCENARIO = path.join(directory, 'scenario.json');
      writeFileSync(env.SABLEWICK_SCENARIO, JSON.stringify(scenario));
    }
    const child = spawn(process.execPath, ['-e', prelude + source], { env, timeout: timeoutMs });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const [status, signal] = await new Promise((resolve) => {
      child.on('close', (code, killedBy) => resolve([code, killedBy]));
    });
    const reports = stdout.split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
    return { status, signal, stderr, reports };
  } finally {
    rmSync(directory, { recursive: true, force: true });
  }
}
