// The credits chart's draw time for 90 days (goal: 16 ms, one frame at 60 Hz), and the page's JavaScript and
// CSS after Brotli (goal: 40 KiB). The fake core answers every history read with 90 day buckets of varied
// figures; each run switches the range (week and month alternate, and the answers alternate between two sets that
// differ in every label and figure, so every switch draws all 90 slots anew) and
// measures the main thread's time (through CDP) from the switch to the first task after the frame that
// shows the new bars: the read through the fake bridge, the drawing, and the browser's style, layout and paint
// of it, less the same span with no switch (the harness's own cost). The wall time is printed alongside. Run `npm run build` first; all traffic stays on
// 127.0.0.1.
import { readdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { brotliCompressSync } from "node:zlib";
import { chromium } from "playwright-core";
import { defaultAnswers, installFakeBackend } from "../e2e/fake-backend.mjs";
import { CHROMIUM, CHROMIUM_ARGS, DIST, VIEWPORT } from "../e2e/harness.mjs";
import { serveStatic } from "../e2e/static-server.mjs";

const RUNS = Number(process.env.BENCH_RUNS ?? 41);
const DAYS = 90;
const DAY_MS = 86_400_000;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

/**
 * 90 day buckets with figures that differ from day to day (a few days with nothing, one large day); `shift`
 * moves them all by that many days, so that two answers differ in every label and figure.
 */
function ninetyDays(shift) {
  const first = Date.UTC(2026, 0, 1) + shift * DAY_MS;
  return Array.from({ length: DAYS }, (_, index) => ({
    start: first + index * DAY_MS,
    ...figures(index + shift),
  }));
}

function figures(day) {
  return {
    earnedUnits: day % 11 === 0 ? 0 : day === 45 ? 250_000 : ((day * 37) % 400) * 25,
    jobs: (day * 37) % 400,
    tokens: ((day * 37) % 400) * 900,
    workingMs: ((day * 13) % 20) * 3_600_000,
    readyMs: ((day * 7) % 4) * 3_600_000,
    heldMs: 0,
    pausedMs: 0,
    stoppedMs: 0,
    errorMs: 0,
    restarts: 0,
  };
}

async function brotliSize() {
  const assets = join(DIST, "assets");
  let total = 0;
  for (const name of await readdir(assets)) {
    if (name.endsWith(".js") || name.endsWith(".css")) total += brotliCompressSync(await readFile(join(assets, name))).length;
  }
  return total;
}

const server = await serveStatic(DIST);
const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
try {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  const answers = {
    ...defaultAnswers(),
    loadPolicy: { ok: { enabled: true } },
    history: { ok: { range: "month", buckets: ninetyDays(0) } },
  };
  await page.addInitScript(installFakeBackend, { answers });
  await page.goto(server.url);
  await page.waitForFunction(() => !document.getElementById("app-state-chip")?.hidden);
  await page.click("#tab-credits");
  await page.waitForFunction((days) => document.querySelector("#chart-rows")?.children.length === days, DAYS);
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
  const taskSeconds = async () =>
    (await cdp.send("Performance.getMetrics")).metrics.find((metric) => metric.name === "TaskDuration").value;

  /** One span: a range switch (or, with null, nothing at all) until the first task after the next frame. */
  const span = (value) =>
    page.evaluate(
      (range) =>
        new Promise((resolve) => {
          const started = performance.now();
          const afterFrame = () =>
            requestAnimationFrame(() => {
              const channel = new MessageChannel();
              channel.port1.onmessage = () => resolve(performance.now() - started);
              channel.port2.postMessage(null);
            });
          if (range === null) return afterFrame();
          // The new drawing replaces every child of the SVG; the span ends after the frame that shows it.
          new MutationObserver((_, observer) => {
            observer.disconnect();
            afterFrame();
          }).observe(document.getElementById("chart-bars"), { childList: true });
          document.querySelector(`input[name="chart-range"][value="${range}"]`).click();
        }),
      value,
    );

  const walls = [];
  const tasks = [];
  const idleWalls = [];
  const idleTasks = [];
  for (let run = 0; run < RUNS; run += 1) {
    // Every switch draws other figures under other labels than the one before it.
    const answer = { ok: { range: "month", buckets: ninetyDays(run % 2 === 0 ? 1 : 0) } };
    await page.evaluate((envelope) => window.__zelmFake.set("history", envelope), answer);
    for (const [value, wallSink, taskSink] of [
      [run % 2 === 0 ? "week" : "month", walls, tasks],
      [null, idleWalls, idleTasks],
    ]) {
      const before = await taskSeconds();
      wallSink.push(await span(value));
      taskSink.push(((await taskSeconds()) - before) * 1000);
    }
  }
  const netTasks = tasks.map((value, i) => value - idleTasks[i]);
  await context.close();
  const size = await brotliSize();
  const draw = median(netTasks);
  console.log(
    `chart of ${DAYS} days, median of ${RUNS} range switches: main-thread time of the read, the drawing and its frame ${draw.toFixed(2)} ms (paired difference against the same frame with no switch, ${median(idleTasks).toFixed(2)} ms; goal <= 16 ms; ratio ${(draw / 16).toFixed(2)})`,
  );
  console.log(
    `    wall time from the switch to the first task after the frame that shows it ${median(walls).toFixed(2)} ms (the wait for the display's next frame included; the same wait with no switch ${median(idleWalls).toFixed(2)} ms)`,
  );
  console.log(`page JS+CSS after Brotli: ${size} bytes (${(size / 1024).toFixed(2)} KiB; goal <= 40 KiB; ratio ${(size / 40960).toFixed(2)})`);
} finally {
  await browser.close();
  await server.close();
}
