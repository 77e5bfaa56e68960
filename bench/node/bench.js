'use strict';

// The velkor package against heic-decode and heic-convert on one photo:
// whole node processes, each doing one call, the two sides interleaved
// (A B B A ...), medians of every figure. Each process reports the wall time
// of its call; the parent measures the process's wall time; CPU time is the
// process's own (resourceUsage), and so is its peak RSS: the high-water
// mark of its own memory (VmHWM), as ru_maxrss of a child counts what its
// parent held when it was forked (here the two decoded pictures of the
// pixel comparison).
//   node bench.js --photo PHOTO.heic --velkor PACKAGE [--peers NODE_MODULES]
//                 [--pairs N] [--before DIR] [--check]
// --before DIR runs velkor's decode a third time in the same interleaving
// with the libraries in DIR found first (LD_LIBRARY_PATH): an earlier build
// of the photo library beside this one.
// --check exits with 1 unless the decode call takes at most 0.1 of
// heic-decode's wall time and gives its pixels at 45 dB or more.
// Beside the peers it measures the floor of a decode's memory, convert()'s
// memory against it, and the event loop's longest delay while 32 decodes
// run at once. (A whole
// process cannot: node's own start and exit alone take about 0.1 of
// heic-decode's process; its figure is printed.)

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

function parseArguments(argv) {
  const a = { peers: path.join(__dirname, 'node_modules'), pairs: 7, check: false };
  for (let i = 0; i < argv.length; ++i) {
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`missing value after ${argv[i]}`);
      return argv[++i];
    };
    switch (argv[i]) {
      case '--photo': a.photo = path.resolve(next()); break;
      case '--velkor': a.velkor = path.resolve(next()); break;
      case '--peers': a.peers = path.resolve(next()); break;
      case '--pairs': a.pairs = Math.max(1, parseInt(next(), 10)); break;
      case '--before': a.before = path.resolve(next()); break;
      case '--check': a.check = true; break;
      case '--child': a.child = next(); a.module = next(); break;
      default: throw new Error(`unknown argument ${argv[i]}`);
    }
  }
  return a;
}

// ---------------------------------------------------------------- one call in a process

async function child(args) {
  const buffer = fs.readFileSync(args.photo);
  const lib = require(args.module);
  const start = process.hrtime.bigint();
  let width, height, bytes, extra = {};
  switch (args.child) {
    case 'decode': ({ width, height } = await lib({ buffer })); break;
    case 'velkor-decode': ({ width, height } = await lib.decode({ buffer })); break;
    case 'convert': bytes = (await lib({ buffer, format: 'JPEG', quality: 0.92 })).length; break;
    case 'velkor-convert': bytes = (await lib.convert({ buffer, format: 'JPEG', quality: 0.92 })).length; break;
    // The floor of a decode's memory: node with the package loaded, and
    // with libavcodec loaded too (on first use, here by a region of one
    // tile).
    case 'velkor-require': width = height = 0; break;
    case 'velkor-tile': ({ width, height } = await lib.decode({ buffer, region: { x: 0, y: 0, width: 16, height: 16 } })); break;
    case 'png': bytes = (await lib({ buffer, format: 'PNG' })).length; break;
    case 'velkor-png': bytes = (await lib.convert({ buffer, format: 'PNG' })).length; break;
    // 32 decodes at once while a timer measures the event loop: the longest
    // delay of a turn (perf_hooks' monitorEventLoopDelay at 1 ms), each
    // picture dropped once it has come.
    case 'velkor-32': {
      const { monitorEventLoopDelay, performance } = require('perf_hooks');
      const delay = monitorEventLoopDelay({ resolution: 1 });
      const busy = performance.eventLoopUtilization();
      const mainCpu = mainThreadCpuMs();
      delay.enable();
      let pictures = 0;
      await Promise.all(Array.from({ length: 32 }, () => lib.decode({ buffer }).then((p) => {
        pictures += 1;
        ({ width, height } = p);
      })));
      delay.disable();
      if (pictures !== 32) throw new Error(`${pictures} pictures`);
      extra = {
        stallMs: delay.max / 1e6, stallP99Ms: delay.percentile(99) / 1e6,
        loopBusyMs: performance.eventLoopUtilization(busy).active, mainCpuMs: mainThreadCpuMs() - mainCpu,
      };
      break;
    }
    // 16 photos at once: on the shared pool, or each decode on threads of its own.
    case 'velkor-16':
    case 'velkor-16-own': {
      const threads = args.child === 'velkor-16' ? undefined : os.cpus().length;
      const pictures = await Promise.all(Array.from({ length: 16 }, () => lib.decode({ buffer, threads })));
      ({ width, height } = pictures[15]);
      break;
    }
    default: throw new Error(`unknown child ${args.child}`);
  }
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  const usage = process.resourceUsage();
  process.stdout.write(JSON.stringify(Object.assign({
    ms, width, height, bytes,
    cpuMs: (usage.userCPUTime + usage.systemCPUTime) / 1000,
    rssMiB: peakMiB(usage),
  }, extra)));
}

// The CPU time of this process's main thread (Linux; 0 elsewhere).
function mainThreadCpuMs() {
  try {
    const fields = fs.readFileSync(`/proc/self/task/${process.pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) * 1000 / 100; // utime + stime, at USER_HZ 100
  } catch (e) {
    return 0;
  }
}

// This process's peak resident memory: VmHWM on Linux, else ru_maxrss.
function peakMiB(usage) {
  try {
    const m = fs.readFileSync('/proc/self/status', 'utf8').match(/^VmHWM:\s+(\d+) kB/m);
    if (m) return Number(m[1]) / 1024;
  } catch (e) {
    // not Linux
  }
  return usage.maxRSS / 1024;
}

function runChild(args, kind, module, env) {
  const start = process.hrtime.bigint();
  const r = spawnSync(process.execPath, [__filename, '--photo', args.photo, '--child', kind, module],
    { encoding: 'utf8', maxBuffer: 1 << 20, env: env ? Object.assign({}, process.env, env) : process.env });
  const wallMs = Number(process.hrtime.bigint() - start) / 1e6;
  if (r.status !== 0) {
    throw new Error(`${kind} failed: ${r.stderr}`);
  }
  return Object.assign(JSON.parse(r.stdout), { wallMs });
}

// ---------------------------------------------------------------- comparing

const median = (values) => {
  const s = [...values].sort((x, y) => x - y);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// Contestants [kind, module, env?], each run once per round, the order
// turned each round.
function interleaved(args, ...contestants) {
  const samples = contestants.map(() => []);
  for (let i = 0; i < args.pairs; ++i) {
    for (let j = 0; j < contestants.length; ++j) {
      const k = (i % 2 ? contestants.length - 1 - j : j);
      const [kind, module, env] = contestants[k];
      samples[k].push(runChild(args, kind, module, env));
    }
  }
  const figures = (list) => {
    const out = { bytes: list[0].bytes };
    for (const key of ['ms', 'wallMs', 'cpuMs', 'rssMiB', 'stallMs', 'stallP99Ms', 'loopBusyMs', 'mainCpuMs']) {
      if (list[0][key] !== undefined) out[key] = median(list.map((s) => s[key]));
    }
    if (list[0].stallMs !== undefined) out.worstStallMs = Math.max(...list.map((s) => s.stallMs));
    return out;
  };
  return samples.map(figures);
}

function table(title, peer, ours, theirs, names = ['velkor', peer]) {
  const row = (name, key, unit, digits) => {
    const x = ours[key], y = theirs[key];
    return `| ${name} | ${x.toFixed(digits)} ${unit} | ${y.toFixed(digits)} ${unit} | ${(x / y).toFixed(3)} |`;
  };
  const lines = [
    `\n${title}`,
    `| median | ${names[0]} | ${names[1]} | ratio |`,
    '|---|---|---|---|',
    row('the call, wall', 'ms', 'ms', 1),
    row('whole process, wall', 'wallMs', 'ms', 1),
    row('whole process, CPU', 'cpuMs', 'ms', 1),
    row('peak RSS', 'rssMiB', 'MiB', 1),
  ];
  if (ours.bytes !== undefined) {
    lines.push(`| file bytes | ${ours.bytes} | ${theirs.bytes} | ${(ours.bytes / theirs.bytes).toFixed(3)} |`);
  }
  console.log(lines.join('\n'));
}

// PSNR of the R, G and B samples of two RGBA pictures (both opaque here).
function psnr(a, b) {
  if (a.width !== b.width || a.height !== b.height) {
    throw new Error(`sizes ${a.width}x${a.height} and ${b.width}x${b.height}`);
  }
  let sum = 0, n = 0, alpha = 0;
  for (let i = 0; i < a.data.length; i += 4) {
    for (let c = 0; c < 3; ++c) {
      const d = a.data[i + c] - b.data[i + c];
      sum += d * d;
    }
    n += 3;
    alpha += a.data[i + 3] !== b.data[i + 3];
  }
  if (alpha) {
    throw new Error(`${alpha} alpha samples differ`);
  }
  return sum === 0 ? Infinity : 10 * Math.log10((255 * 255) / (sum / n));
}

async function main() {
  const args = parseArguments(process.argv.slice(2));
  if (args.child) {
    return child(args);
  }
  if (!args.photo || !args.velkor) {
    throw new Error('usage: node bench.js --photo PHOTO.heic --velkor PACKAGE [--peers NODE_MODULES] [--pairs N] [--before DIR] [--check]');
  }
  const velkor = require.resolve(args.velkor);
  const heicDecode = require.resolve(path.join(args.peers, 'heic-decode'));
  const heicConvert = require.resolve(path.join(args.peers, 'heic-convert'));
  const versions = (name) => JSON.parse(fs.readFileSync(path.join(args.peers, name, 'package.json'))).version;
  const photoBytes = fs.statSync(args.photo).size;
  console.log(`photo: ${args.photo} (${photoBytes} bytes); ${args.pairs} pairs; node ${process.version}; ` +
    `heic-decode ${versions('heic-decode')}, libheif-js ${versions('libheif-js')}, heic-convert ${versions('heic-convert')}; ` +
    `${os.cpus().length} cores; load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);

  // Pixels first, in this process.
  const buffer = fs.readFileSync(args.photo);
  const ours = await require(velkor).decode({ buffer });
  const theirs = await require(heicDecode)({ buffer });
  const db = psnr(ours, theirs);
  console.log(`${ours.width}x${ours.height}; PSNR of velkor's RGB against heic-decode's: ${db.toFixed(2)} dB`);

  const decodes = [['velkor-decode', velkor], ['decode', heicDecode]];
  if (args.before) {
    decodes.push(['velkor-decode', velkor, { LD_LIBRARY_PATH: args.before }]);
  }
  const [vd, hd, before] = interleaved(args, ...decodes);
  table('decode({ buffer }) to RGBA', 'heic-decode', vd, hd);
  if (before) {
    table(`decode({ buffer }), velkor against velkor with the libraries of ${args.before}`, '', vd, before,
      ['velkor', 'velkor before']);
  }
  const [required, tile] = interleaved(args, ['velkor-require', velkor], ['velkor-tile', velkor]);
  const picture = (ours.width * ours.height * 4) / 1048576;
  console.log(['\nthe floor of a decode\'s peak RSS (medians)',
    `| node with velkor loaded | ${required.rssMiB.toFixed(1)} MiB |`,
    `| the same after a decode of one tile (libavcodec loaded) | ${tile.rssMiB.toFixed(1)} MiB |`,
    `| + the RGBA picture (${ours.width}x${ours.height}x4 bytes) | ${(tile.rssMiB + picture).toFixed(1)} MiB, ` +
      `${((tile.rssMiB + picture) / hd.rssMiB).toFixed(3)} of heic-decode's peak |`,
    `| velkor's decode | ${vd.rssMiB.toFixed(1)} MiB, ${(vd.rssMiB - tile.rssMiB - picture).toFixed(1)} MiB above the floor, ` +
      `${(vd.rssMiB / (tile.rssMiB + picture)).toFixed(3)} of it |`,
  ].join('\n'));

  const [vc, hc, vp, hp] = interleaved(args, ['velkor-convert', velkor], ['convert', heicConvert],
    ['velkor-png', velkor], ['png', heicConvert]);
  table("convert({ buffer, format: 'JPEG', quality: 0.92 })", 'heic-convert', vc, hc);
  table("convert({ buffer, format: 'PNG' })", 'heic-convert', vp, hp);
  console.log(['\nconvert() against the floor without the picture (medians)',
    `| JPEG | ${vc.rssMiB.toFixed(1)} MiB, ${(vc.rssMiB - tile.rssMiB).toFixed(1)} MiB above node with libavcodec ` +
      `(the RGBA picture is ${picture.toFixed(1)} MiB) |`,
    `| PNG | ${vp.rssMiB.toFixed(1)} MiB, ${(vp.rssMiB - tile.rssMiB).toFixed(1)} MiB above |`,
  ].join('\n'));
  const [stall] = interleaved(args, ['velkor-32', velkor]);
  console.log(['\n32 decodes at once (Promise.all), the event loop meanwhile (monitorEventLoopDelay, 1 ms)',
    `| longest delay of a turn, median of the runs | ${stall.stallMs.toFixed(1)} ms |`,
    `| longest delay of a turn, worst run | ${stall.worstStallMs.toFixed(1)} ms |`,
    `| 99th percentile of the delays, median | ${stall.stallP99Ms.toFixed(1)} ms |`,
    `| the event loop busy meanwhile (eventLoopUtilization), median | ${stall.loopBusyMs.toFixed(0)} ms |`,
    `| the main thread's CPU meanwhile, median | ${stall.mainCpuMs.toFixed(0)} ms |`,
    `| the 32 decodes, wall | ${stall.ms.toFixed(0)} ms |`,
  ].join('\n'));
  const [shared, own] = interleaved(args, ['velkor-16', velkor], ['velkor-16-own', velkor]);
  table('16 decodes at once (Promise.all), the same photo', '', shared, own,
    ['velkor, shared pool', `velkor, threads: ${os.cpus().length} each`]);
  console.log(`\nload average at the end: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);

  if (args.check) {
    const failures = [];
    if (db < 45) failures.push(`PSNR ${db.toFixed(2)} dB < 45`);
    if (vd.ms > 0.1 * hd.ms) failures.push(`decode call ${(vd.ms / hd.ms).toFixed(3)} of heic-decode's > 0.1`);
    console.log(failures.length ? `check failed: ${failures.join('; ')}` : 'check passed: same pixels (>= 45 dB), ten times sooner');
    process.exitCode = failures.length ? 1 : 0;
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exitCode = 1;
});
