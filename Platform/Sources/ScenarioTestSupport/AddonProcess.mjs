// Runs JavaScript that uses an addon in a fresh node process on a simulated machine, for tests
// that need a process of their own: a scenario read once at start-up, an exit status, workers.
//
// The child is CommonJS, evaluated with `node -e`; it finds the addon as `addon`, reports with
// `report(value)`, one JSON line on standard output per call, and reads what its simulated machine
// journaled so far with `journal(event)`. The addon's path comes from SABLEWICK_ADDON, which CTest
// sets.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const addonPath = process.env.SABLEWICK_ADDON;

const prelude = `
const addon = require(process.env.SABLEWICK_ADDON);
const report = (value) => process.stdout.write(JSON.stringify(value) + '\\n');
// The journal's entries of one event, oldest first.
const journal = (event) => {
  const fs = require('node:fs');
  const file = JSON.parse(fs.readFileSync(process.env.SABLEWICK_SCENARIO, 'utf8')).journal;
  const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  return text.split('\\n').filter((line) => line !== '').map((line) => JSON.parse(line))
    .filter((entry) => entry.event === event);
};
// The files the process has mapped, by path.
const mappedFiles = () => [...new Set(require('node:fs').readFileSync('/proc/self/maps', 'utf8')
  .split('\\n').map((line) => line.split(/ +/)[5]).filter((file) => file && file[0] === '/'))];
`;

// Runs `source` with `scenario` (an object, written as the SABLEWICK_SCENARIO file) and the addon
// at `addon`, and resolves to {status, signal, stderr, reports}; a child still running after
// `timeoutMs` is killed.
export async function runAddonScript(source, options = {}) {
  const { scenario, addon = addonPath, timeoutMs = 60000 } = options;
  const directory = mkdtempSync(path.join(tmpdir(), 'sablewick-addon-'));
  try {
    const env = { ...process.env, SABLEWICK_SCENARIO: '', SABLEWICK_ADDON: addon };
    if (scenario !== undefined) {
      env.SABLEWICK_SCENARIO = path.join(directory, 'scenario.json');
      const journal = path.join(directory, 'journal.jsonl');
      writeFileSync(env.SABLEWICK_SCENARIO, JSON.stringify({ journal, ...scenario }));
    }
    const child = spawn(process.execPath, ['-e', prelude + source], { env, timeout: timeoutMs });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const [status, signal] = await new Promise((resolve) => {
      child.on('close', (code, killedBy) => resolve([code, killedBy]));
    });
    const lines = stdout.split('\n').filter((line) => line !== '');
    const reports = lines.map((line) => JSON.parse(line));
    return { status, signal, stderr, reports };
  } finally {
    rmSync(directory, { recursive: true, force: true });
  }
}

// The child ended by itself with status 0.
export function assertCleanExit(result) {
  assert.equal(result.signal, null, result.stderr);
  assert.equal(result.status, 0, result.stderr);
}

// Loads a copy of the addon, put in a new folder with the shared libraries beside it as an
// application bundles them, and resolves to the folders from which the process mapped each of
// those files: every one should be `folder`, the copy's.
export async function foldersOfRelocatedAddon() {
  const from = path.dirname(addonPath);
  const folder = mkdtempSync(path.join(tmpdir(), 'sablewick-relocated-'));
  try {
    const files = readdirSync(from).filter((file) => /\.so(\.|$)/.test(file));
    files.push(path.basename(addonPath));
    for (const name of files) copyFileSync(path.join(from, name), path.join(folder, name));
    const result = await runAddonScript('report(mappedFiles());',
                                        { addon: path.join(folder, path.basename(addonPath)) });
    const mapped = (result.reports[0] ?? []).filter((file) => files.includes(path.basename(file)));
    return { result, folder, files: files.length, mapped: mapped.map(path.dirname) };
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}
