// Redaction speed: adversarial inputs must scale linearly (10x input within 12x time) and
// 1 MiB of ordinary log text must be redacted in under 50 ms. Prints every figure; exits 1
// when a goal is missed.
import { readFile, writeFile, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { performance } from "node:perf_hooks";
import { transformWithEsbuild } from "vite";

const here = dirname(fileURLToPath(import.meta.url));
const source = join(here, "..", "src", "redact.ts");
const work = await mkdtemp(join(tmpdir(), "redact-bench-"));
const compiled = await transformWithEsbuild(await readFile(source, "utf8"), source, { format: "esm", target: "es2022" });
const modulePath = join(work, "redact.mjs");
await writeFile(modulePath, compiled.code);
const { redactText } = await import(pathToFileURL(modulePath).href);
await rm(work, { recursive: true, force: true });

/** Wall time in milliseconds of one call, collected first with --expose-gc so that garbage of earlier
 *  calls is not charged to this one. */
function timeOnce(fn) {
  globalThis.gc?.();
  const start = performance.now();
  fn();
  return performance.now() - start;
}

/** Shortest wall time of `runs` calls (after two warm-up calls): the least disturbed figure on a machine
 *  shared with other work. */
function minMs(fn, runs) {
  fn();
  fn();
  let best = Infinity;
  for (let i = 0; i < runs; i++) best = Math.min(best, timeOnce(fn));
  return best;
}

/** Shortest times of two calls measured in alternation, so that both see the same load on the machine. */
function pairedMinMs(small, large, runs) {
  small();
  large();
  let bestSmall = Infinity;
  let bestLarge = Infinity;
  for (let i = 0; i < runs; i++) {
    bestSmall = Math.min(bestSmall, timeOnce(small));
    bestLarge = Math.min(bestLarge, timeOnce(large));
  }
  return [bestSmall, bestLarge];
}

// The goal is judged with 1x = 16 KiB, where both sizes stay in a core's caches and the ratio
// shows the algorithm; 64 KiB (the log tail the record holds) is printed too, next to a native
// linear reference (toUpperCase of the same text) that shows how much the memory hierarchy adds.
const SCALES = [16 * 1024, 64 * 1024];
const adversarial = [
  ["runs of \"Bearer \"", "Bearer "],
  ["runs of \"Bearer\" and spaces", "Bearer      !"],
  ["runs of \"-----BEGIN \"", "-----BEGIN "],
  ["runs of \"-----BEGIN RSA\"", "-----BEGIN RSAAAAAAAAAAAAAAAAA"],
  ["runs of \"eyJ\"", "eyJ"],
  ["runs of \"eyJ\" and hyphens", "eyJa-"],
  ["runs of \".\"", "."],
  ["unfinished tokens", "eyJabcdefg.hij."],
  ["runs of \"://\"", "://a@b"],
  ["runs of key=", "token=="],
  ["unterminated quoted value", "\"password\": \"abc\\\\"],
  ["runs of key={ and key=[", "secret={token=["],
];

let failed = false;
for (const base of SCALES) {
  const judged = base === SCALES[0];
  console.log(`redaction, adversarial inputs: ${base / 1024} KiB vs ${(10 * base) / 1024} KiB${judged ? " (goal: ratio <= 12)" : " (for information)"}`);
  for (const [name, unit] of adversarial) {
    const small = unit.repeat(Math.ceil(base / unit.length));
    const large = unit.repeat(Math.ceil((10 * base) / unit.length));
    const [t1, t10] = pairedMinMs(() => redactText(small), () => redactText(large), 31);
    const ratio = t10 / t1;
    const [r1, r10] = pairedMinMs(() => small.toUpperCase(), () => large.toUpperCase(), 31);
    const refRatio = r10 / r1;
    const ok = ratio <= 12;
    if (judged) failed ||= !ok;
    console.log(
      `  ${name.padEnd(30)} 1x ${t1.toFixed(3)} ms  10x ${t10.toFixed(3)} ms  ratio ${ratio.toFixed(2)} ${ok ? "ok" : judged ? "FAIL (> 12)" : "over 12"}  reference ratio ${refRatio.toFixed(2)}`,
    );
  }
}

// Ordinary launch-log text: timestamps, worker lines, the odd credential.
const lines = [
  "2026-12-12T21:04:05.123Z INFO worker: status port 41237 announced",
  "2026-12-12T21:04:06.001Z INFO job 7f3c2a1e assigned model=lfm3 tokens=512",
  "2026-12-12T21:04:07.450Z DEBUG ollama: POST http://127.0.0.1:11434/api/generate 200 in 812 ms",
  "2026-12-12T21:04:08.002Z WARN heartbeat late by 1200 ms, retrying (attempt 2 of 5)",
  "2026-12-12T21:04:09.777Z INFO wallet: +0.0025 credits for job 7f3c2a1e, balance 12.5040",
  "2026-12-12T21:04:10.100Z DEBUG request headers: Authorization: Bearer abcDEF123.xyz_-",
  "2026-12-12T21:04:11.000Z INFO job 7f3c2a1e completed, 2231 tokens produced in 3.2 s",
];
let ordinary = "";
for (let i = 0; ordinary.length < 1024 * 1024; i++) ordinary += `${lines[i % lines.length]}\n`;
ordinary = ordinary.slice(0, 1024 * 1024);
const tLog = minMs(() => redactText(ordinary), 21);
const tRef = minMs(() => ordinary.replace(/Bearer/g, "Bearer"), 21);
const logOk = tLog < 50;
failed ||= !logOk;
console.log(`redaction, 1 MiB of ordinary log text: ${tLog.toFixed(2)} ms ${logOk ? "ok" : "FAIL (>= 50 ms)"}`);
console.log(`  reference (one literal regex replace over the same text): ${tRef.toFixed(2)} ms, ratio ${(tLog / tRef).toFixed(2)}`);
process.exit(failed ? 1 : 0);
