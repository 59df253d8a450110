// The meeting speaker addon as the desktop application uses it, in real node processes. Without
// a trusted accessibility machine every Zoom poll yields one snapshot that says so, which gives a
// steady stream of snapshots four times a second.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, it, test } from 'node:test';

import { addonPath, assertCleanExit, foldersOfRelocatedAddon, runAddonScript }
  from '../../../../Platform/Sources/ScenarioTestSupport/AddonProcess.mjs';

const zoomOptions = {
  recordingSessionId: 'session/1',
  readerInstanceId: 'reader-1',
  enabledTargets: [{
    adapter: 'zoom', sourceBundleId: 'us.zoom.xos', engineBundleId: 'us.zoom.xos',
    acceptedEngineVersions: ['6.4.0'],
  }],
};

// Child-side helper: resolves with the next `count` snapshots of a run started with `options`.
const collect = `
const options = ${JSON.stringify(zoomOptions)};
function startCollecting(count, onSnapshot) {
  return new Promise((resolve) => {
    const snapshots = [];
    addon.start(options, (snapshot) => {
      snapshots.push(snapshot);
      if (onSnapshot) onSnapshot(snapshot);
      if (snapshots.length === count) resolve(snapshots);
    });
  });
}
`;

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One run's snapshots: numbered from 1 on, in order (a busy moment may drop some), one meeting.
function assertOneRun(snapshots) {
  const sequences = snapshots.map((s) => s.sequence);
  assert.equal(sequences[0], 1, `${sequences}`);
  assert.ok(sequences.every((s, i) => i === 0 || s > sequences[i - 1]), `${sequences}`);
  assert.ok(snapshots.every((s) => s.meetingInstanceId === snapshots[0].meetingInstanceId));
}

test('refused start arguments throw and leave the running reader as it was', async () => {
  const addon = createRequire(import.meta.url)(addonPath);
  assert.equal(addon.stop(), undefined);  // before any start
  const snapshots = [];
  addon.start(zoomOptions, (snapshot) => snapshots.push(snapshot));
  while (snapshots.length < 1) await wait(20);

  const cyclic = {};
  cyclic.self = cyclic;
  const callback = () => assert.fail('a refused start reached its callback');
  const cases = [
    [[], 'start requires options and a callback'],
    [[zoomOptions], 'start requires options and a callback'],
    [[zoomOptions, callback, 3], 'start requires options and a callback'],
    [[zoomOptions, 'callback'], 'start second argument must be a callback'],
    [[undefined, callback], 'start options must be JSON serializable'],
    [[() => {}, callback], 'start options must be JSON serializable'],
    [[Symbol('options'), callback], 'start options must be JSON serializable'],
    // JSON.stringify's own TypeError reaches the caller.
    [[cyclic, callback], /circular structure/],
  ];
  for (const [args, message] of cases) {
    assert.throws(() => addon.start(...args), { name: 'TypeError', message }, String(message));
  }

  const before = snapshots.length;
  while (snapshots.length < before + 2) await wait(20);
  addon.stop();
  assertOneRun(snapshots);
});

// Each of the rest runs in a process of its own, all at once.
describe('in a process of its own', { concurrency: true }, () => {
  it('options the reader refuses start nothing and report nothing', async () => {
    const refused = [
      {},
      '',
      { ...zoomOptions, enabledTargets: [{ ...zoomOptions.enabledTargets[0], adapter: 'webex' }] },
    ];
    await Promise.all(refused.map(async (options) => {
      const result = await runAddonScript(`
report(addon.start(${JSON.stringify(options)}, (snapshot) => report(snapshot)) ?? null);
setTimeout(() => addon.stop(), 600);  // more than two polls of a started reader
`);
      assertCleanExit(result);
      assert.deepEqual(result.reports, [null], JSON.stringify(options));
    }));
  });

  it('loads its library from the folder it was loaded from', async () => {
    const { result, folder, files, mapped } = await foldersOfRelocatedAddon();
    assertCleanExit(result);
    assert.deepEqual(mapped, Array(files).fill(folder));
  });

  it('a snapshot arrives as an object stamped by the addon clock', async () => {
    const result = await runAddonScript(collect + `
  const first = addon.sampleMonotonicClockMs();
  const second = addon.sampleMonotonicClockMs();
  startCollecting(1).then(([snapshot]) => {
    addon.stop();
    report({ first, second, snapshot, after: addon.sampleMonotonicClockMs() });
  });
  `);
    assertCleanExit(result);  // stop() alone lets the process end
    const [{ first, second, snapshot, after }] = result.reports;
    assert.ok(first > 0 && second >= first);
    assert.ok(snapshot.observedAtMonotonicMs >= second && snapshot.observedAtMonotonicMs <= after);
    assert.equal(snapshot.protocolVersion, 2);
    assert.equal(snapshot.recordingSessionId, 'session/1');
    assert.equal(snapshot.blindReason, 'accessibilityDenied');
    assert.deepEqual(snapshot.participants, []);
  });

  it('a meeting on the simulated desktop arrives as its roster', async () => {
    const scenario = {
      desktop: {
        applications: [{ bundleIdentifier: 'com.google.Chrome', pid: 100, parentPid: 1,
                         bundlePath: '/Applications/Chrome.app' }],
        bundles: [{ path: '/Applications/Chrome.app',
                    info: { CFBundleShortVersionString: '130.0.6723.117' } }],
      },
      accessibility: { trusted: true, applications: [{ pid: 100, windows: [
        { role: 'AXWindow', title: 'Meet - abc-defg-hij', children: [
          { domClassList: ['dkjMxf', 'kssMZb'],
            children: [{ role: 'AXStaticText', value: 'Ada Lovelace' }] },
          { domClassList: ['dkjMxf'],
            children: [{ role: 'AXStaticText', value: 'Grace Hopper' }] }] }] }] },
    };
    const meet = {
      recordingSessionId: 's', readerInstanceId: 'r',
      enabledTargets: [{ adapter: 'meetChromium', sourceBundleId: 'com.google.Chrome',
                         engineBundleId: 'com.google.Chrome',
                         acceptedEngineVersions: ['130.0.6723.117'] }],
    };
    const result = await runAddonScript(`
addon.start(${JSON.stringify(meet)}, (snapshot) => {
  addon.stop();
  report(snapshot);
});
`, { scenario });
    assertCleanExit(result);
    const [snapshot] = result.reports;
    assert.equal(snapshot.blindReason, undefined);
    assert.deepEqual(snapshot.participants.map(({ displayName, active }) => [displayName, active]),
                     [['Ada Lovelace', true], ['Grace Hopper', false]]);
  });

  it('a second start is a fresh run and the first callback gets nothing newer', async () => {
    const result = await runAddonScript(collect + `
  const first = [];
  addon.start(options, (snapshot) => first.push(snapshot));
  const poll = setInterval(() => {
    if (first.length < 2) return;
    clearInterval(poll);
    const restartedAt = addon.sampleMonotonicClockMs();
    startCollecting(2).then((second) => {
      addon.stop();
      report({ first, second, restartedAt });
    });
  }, 10);
  `);
    assertCleanExit(result);
    const [{ first, second, restartedAt }] = result.reports;
    assert.ok(first.every((s) => s.observedAtMonotonicMs < restartedAt));
    assertOneRun(second);
    assert.notEqual(second[0].meetingInstanceId, first[0].meetingInstanceId);
  });

  it('a JavaScript thread busy for a second gets one queued snapshot, then the gap', async () => {
    const result = await runAddonScript(collect + `
  let blockedUntil = 0;
  startCollecting(4, (snapshot) => {
    if (blockedUntil !== 0) return;
    const end = Date.now() + 1000;
    while (Date.now() < end) {}
    blockedUntil = addon.sampleMonotonicClockMs();
  }).then((snapshots) => {
    addon.stop();
    report({ snapshots, blockedUntil });
  });
  `);
    assertCleanExit(result);
    const [{ snapshots, blockedUntil }] = result.reports;
    const sequences = snapshots.map((s) => s.sequence);
    const afterBlock = snapshots.slice(1);
    // Only one of the snapshots made while the thread was blocked was kept for it.
    assert.equal(afterBlock.filter((s) => s.observedAtMonotonicMs < blockedUntil).length, 1,
                 JSON.stringify(sequences));
    assert.ok(sequences[2] - sequences[1] > 1, `no gap in ${sequences}`);
    assert.ok(sequences.every((s, i) => i === 0 || s > sequences[i - 1]));
  });

  it('a worker has a reader of its own, and its end leaves the main one running', async () => {
    const result = await runAddonScript(collect + `
  const { Worker } = require('node:worker_threads');
  const main = [];
  addon.start(options, (snapshot) => main.push(snapshot));
  const worker = new Worker(\`
    const { parentPort } = require('node:worker_threads');
    const addon = require(process.env.SABLEWICK_ADDON);
    addon.start(\${JSON.stringify(options)}, (snapshot) => parentPort.postMessage(snapshot));
  \`, { eval: true });
  const fromWorker = [];
  worker.on('message', async (snapshot) => {
    fromWorker.push(snapshot);
    if (fromWorker.length !== 2) return;
    await worker.terminate();  // its reader is still running: the teardown ends it
    const atTermination = main.length;
    while (main.length < atTermination + 2) await new Promise((r) => setTimeout(r, 20));
    addon.stop();
    report({ main, fromWorker });
  });
  `);
    assertCleanExit(result);
    const [{ main, fromWorker }] = result.reports;
    assertOneRun(fromWorker);
    assertOneRun(main);
    assert.notEqual(fromWorker[0].meetingInstanceId, main[0].meetingInstanceId);
  });
});
