// The sablewick addon as the desktop application uses it, each case in a node process of its own
// on a simulated machine: a microphone playing a tone, speakers, and system audio that can be
// tapped. A registered callback keeps its process alive for good, so every child ends itself.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { assertCleanExit, foldersOfRelocatedAddon, runAddonScript }
  from '../../../../Platform/Sources/ScenarioTestSupport/AddonProcess.mjs';

const microphone = {
  uid: 'BuiltInMicrophoneDevice', name: 'Built-in Microphone', inputChannels: 1,
  input: { signal: 'sine', frequency: 440, amplitude: 0.25 },
};
const speakers = { uid: 'BuiltInSpeakerDevice', name: 'Built-in Speakers', outputChannels: 2 };

function machine({ devices = [microphone, speakers], defaultInput = microphone.uid,
                   systemAudio = {}, events } = {}) {
  return {
    audioHardware: { devices, defaultInput, defaultOutput: speakers.uid, systemAudio,
                     ...(events ? { events } : {}) },
  };
}
const tapFails = { failures: [{ operation: 'createProcessTap', status: 560947818 }] };

// Child-side helpers: `until(predicate)` resolves once it holds, `peak(buffers)` is the largest
// sample magnitude of 16-bit little-endian PCM.
const helpers = `
const until = (predicate) => new Promise((resolve) => {
  const poll = setInterval(() => { if (predicate()) { clearInterval(poll); resolve(); } }, 10);
});
const peak = (buffers) => {
  let largest = 0;
  for (const buffer of buffers) {
    for (let i = 0; i + 1 < buffer.length; i += 2) {
      largest = Math.max(largest, Math.abs(buffer.readInt16LE(i)));
    }
  }
  return largest;
};
`;

describe('sablewick addon', { concurrency: true }, () => {
  it('delivers both streams as Buffers, the microphone in whole 882-byte frames', async () => {
    const result = await runAddonScript(helpers + `
const microphone = [];
const system = [];
addon.onMicrophoneData((buffer) => microphone.push(buffer));
addon.onSystemAudioData((buffer) => system.push(buffer));
addon.start();
until(() => microphone.length >= 5 && system.length >= 5).then(() => {
  addon.stop();
  report({
    buffers: [...microphone, ...system].every((buffer) => Buffer.isBuffer(buffer)),
    microphone: microphone.map((buffer) => buffer.length),
    system: system.map((buffer) => buffer.length),
    heard: peak(microphone),
  });
  process.exit(0);
});
`, { scenario: machine({ systemAudio: { output: { signal: 'silence' } } }) });
    assertCleanExit(result);
    const [{ buffers, microphone: sizes, system, heard }] = result.reports;
    assert.ok(buffers);
    assert.ok(sizes.every((size) => size > 0 && size % 882 === 0), `${sizes}`);
    assert.ok(system.every((size) => size > 0 && size % 2 === 0), `${system}`);
    assert.ok(heard > 4000, `microphone peak ${heard}`);  // the tone, a quarter of full scale
  });

  it('lists the input devices, and a device plugged in later as a new list', async () => {
    const headset = { uid: 'USBHeadset', name: 'USB "Headset" / Mic', inputChannels: 1 };
    const result = await runAddonScript(helpers + `
const lists = [];
const before = addon.getInputDevices();
addon.onDeviceChange((devices) => lists.push(devices));
addon.start();
until(() => lists.some((devices) => devices.some((device) => device.id === 'USBHeadset')))
  .then(() => {
    addon.stop();
    report({ before, lists });
    process.exit(0);
  });
`, { scenario: machine({ systemAudio: tapFails,
                          events: [{ at: 0.3, addDevice: headset }] }) });
    assertCleanExit(result);
    const [{ before, lists }] = result.reports;
    assert.deepEqual(before, [{ id: microphone.uid, name: microphone.name, isDefault: true }]);
    assert.ok(Array.isArray(lists.at(-1)));
    assert.deepEqual(lists.at(-1), [
      { id: microphone.uid, name: microphone.name, isDefault: true },
      { id: headset.uid, name: headset.name, isDefault: false },
    ]);
  });

  it('a tap that cannot be made is an error event, and the microphone goes on', async () => {
    const result = await runAddonScript(helpers + `
const errors = [];
let microphone = 0;
addon.onError((error) => errors.push({ keys: Object.keys(error), ...error }));
addon.onMicrophoneData(() => ++microphone);
addon.start();
until(() => errors.length >= 1 && microphone >= 3).then(() => {
  addon.stop();
  report(errors);
  process.exit(0);
});
`, { scenario: machine({ systemAudio: tapFails }) });
    assertCleanExit(result);
    assert.deepEqual(result.reports[0], [{
      keys: ['code', 'message'],
      code: 'SYSTEM_AUDIO_FAILED',
      message: 'Failed to create process tap: 560947818',
    }]);
  });

  it('the permission request resolves to 1 or 2 and never rejects', async () => {
    const cases = [[{}, 1], [tapFails, 2]];
    await Promise.all(cases.map(async ([systemAudio, expected]) => {
      const result = await runAddonScript(`
const status = addon.getSystemAudioPermissionStatus();
const pending = addon.requestSystemAudioPermission();
report({ isPromise: pending instanceof Promise, status });
pending.then((granted) => report({ granted }), (error) => report({ rejected: String(error) }));
`, { scenario: machine({ systemAudio }) });
      assertCleanExit(result);  // a settled request holds nothing open
      assert.deepEqual(result.reports, [{ isPromise: true, status: 0 }, { granted: expected }],
                       JSON.stringify(systemAudio));
    }));
  });

  it('a callback that is not a function stops the stream until a function comes', async () => {
    const result = await runAddonScript(helpers + `
const first = [];
const second = [];
addon.onMicrophoneData((buffer) => first.push(buffer.length));
addon.start();
(async () => {
  await until(() => first.length >= 2);
  addon.onMicrophoneData();  // no argument: the callback stays
  const kept = first.length;
  await until(() => first.length >= kept + 2);
  addon.onMicrophoneData(42);
  await new Promise((resolve) => setTimeout(resolve, 100));  // what was queued before has run
  const atSwitch = first.length;
  await new Promise((resolve) => setTimeout(resolve, 400));  // eight microphone buffers
  const afterSwitch = first.length;
  addon.onMicrophoneData((buffer) => second.push(buffer.length));
  await until(() => second.length >= 2);
  addon.stop();
  report({ atSwitch, afterSwitch, second: second.length });
  process.exit(0);
})();
`, { scenario: machine({ systemAudio: tapFails }) });
    assertCleanExit(result);
    const [{ atSwitch, afterSwitch, second }] = result.reports;
    assert.equal(afterSwitch, atSwitch);
    assert.ok(second >= 2);
  });

  it('a device UID reaches the engine cut to 511 bytes, and only a string does', async () => {
    const long = 'u'.repeat(511);
    const quiet = { uid: 'Quiet', name: 'Quiet', inputChannels: 1 };
    const tone = { ...microphone, uid: long };
    const cases = [
      { name: '600 bytes', calls: [long + 'x'.repeat(89)], heard: true },
      { name: 'then a number', calls: [long + 'x'.repeat(89), 42], heard: true },
      { name: '510 bytes, no device', calls: [long.slice(1)], heard: false },  // default input
    ];
    await Promise.all(cases.map(async ({ name, calls, heard }) => {
      const result = await runAddonScript(helpers + `
for (const uid of ${JSON.stringify(calls)}) addon.setInputDevice(uid);
const microphone = [];
addon.onMicrophoneData((buffer) => microphone.push(buffer));
addon.start();
until(() => microphone.length >= 4).then(() => {
  addon.stop();
  report(peak(microphone));
  process.exit(0);
});
`, { scenario: machine({ devices: [quiet, tone, speakers], defaultInput: quiet.uid,
                          systemAudio: tapFails }) });
      assertCleanExit(result);
      assert.equal(result.reports[0] > 4000, heard, `${name}: peak ${result.reports[0]}`);
    }));
  });

  it('a worker has an engine of its own, and its teardown stops its capture', async () => {
    const result = await runAddonScript(helpers + `
const { Worker } = require('node:worker_threads');
const main = [];
addon.onMicrophoneData((buffer) => main.push(buffer.length));
addon.start();
const worker = new Worker(\`
  const { parentPort } = require('node:worker_threads');
  const addon = require(process.env.SABLEWICK_ADDON);
  addon.setInputDevice('Headset');
  addon.onMicrophoneData((buffer) => parentPort.postMessage(buffer.length));
  addon.start();
\`, { eval: true });
let fromWorker = 0;
worker.on('message', () => ++fromWorker);
(async () => {
  await until(() => fromWorker >= 2 && main.length >= 2);
  await worker.terminate();  // capturing still: the environment's teardown ends it
  await until(() => journal('audioQueue').some((e) => e.device === 'Headset' && !e.running));
  const atTeardown = main.length;
  await until(() => main.length >= atTeardown + 2);
  addon.stop();  // this environment's own engine, not the one loaded last
  await until(() => journal('audioQueue').some((e) => e.device !== 'Headset' && !e.running));
  report(journal('audioQueue'));
  process.exit(0);
})();
`, { scenario: machine({ devices: [microphone, { ...microphone, uid: 'Headset' }, speakers],
                          systemAudio: tapFails }) });
    assertCleanExit(result);
    const queues = result.reports[0];
    const worker = queues.filter((entry) => entry.device === 'Headset');
    const main = queues.filter((entry) => entry.device !== 'Headset');
    assert.deepEqual(worker.map((entry) => entry.running), [true, false]);
    // The main environment's capture ran on through the worker's teardown, until its own stop.
    assert.deepEqual(main.map((entry) => entry.running), [true, false]);
  });

  it('loads its library from the folder it was loaded from', async () => {
    const { result, folder, files, mapped } = await foldersOfRelocatedAddon();
    assertCleanExit(result);
    assert.deepEqual(mapped, Array(files).fill(folder));
  });
});
