// The page's benchmarks, each reported as a ratio against its goal and, where one exists, against a reference
// measured in the same run:
//   (a) the page's JavaScript and CSS after Brotli (goal: 40 KiB together);
//   (b) navigation to the first frame that shows the data folder, against the same page made static (same
//       markup and style sheet, the folder written in, no script) (goal: 1.3x the static page);
//   (c) main-thread time of one status poll and repaint (goal: 1 ms median): the time of trigger + poll + two
//       frames, minus the same trigger and harness doing nothing, measured right after it (the harness's own cost);
//       for scale, the browser's repaint of the same changed texts without any poll is measured alongside, and
//       so is the floor under any repaint here: one character changed in a tiny blank page.
// Run `npm run build` first. Chromium is Debian's, through playwright-core; all traffic stays on 127.0.0.1.
import { cp, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { brotliCompressSync } from "node:zlib";
import { chromium } from "playwright-core";
import { defaultAnswers, installFakeBackend } from "../e2e/fake-backend.mjs";
import { CHROMIUM, CHROMIUM_ARGS, DIST, VIEWPORT } from "../e2e/harness.mjs";
import { serveStatic } from "../e2e/static-server.mjs";
import { openPollPage } from "./poll-page.mjs";

const RUNS = Number(process.env.BENCH_RUNS ?? 21);
const POLLS = Number(process.env.BENCH_POLLS ?? 60);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const fixed = (value, digits = 2) => value.toFixed(digits);

async function brotliSizes() {
  const assets = join(DIST, "assets");
  const files = (await readdir(assets)).filter((name) => name.endsWith(".js") || name.endsWith(".css"));
  let raw = 0;
  let compressed = 0;
  for (const name of files) {
    const body = await readFile(join(assets, name));
    raw += body.length;
    compressed += brotliCompressSync(body).length;
  }
  return { files, raw, compressed };
}

/**
 * The reference: the same built page as a static document — the same markup and style sheet, the data
 * folder already written in, and no script — so the ratio is what the script and the core's answers add.
 */
async function referencePage(root) {
  const html = await readFile(join(root, "index.html"), "utf8");
  const scriptTag = /<script type="module"[^>]*><\/script>\s*/;
  if (!scriptTag.test(html)) throw new Error("index.html has no module script to remove");
  const folder = '<code id="data-dir" class="path">/home/owner/.local/share/zelm-worker</code>';
  const reference = html.replace(scriptTag, "").replace(/<code id="data-dir" class="path">[^<]*<\/code>/, folder);
  if (!reference.includes(folder)) throw new Error("index.html has no data-folder line");
  await writeFile(join(root, "reference.html"), reference);
}

/**
 * Milliseconds from navigation start to the end of the main thread's work on the first frame whose data-folder
 * line shows a path. A frame's animation callbacks run before its style, layout and paint, so the time is taken
 * in the first task after that frame (a message posted from its callback), not in the callback itself: taken
 * there, the frame's own rendering would be left out, and the static page, whose first frame is the one with
 * the folder, would be spared the cost of laying out and painting the document while the page is not.
 */
function markFirstFrameWithFolder() {
  const afterThisFrame = () => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      window.__firstFolderFrame = performance.now();
    };
    channel.port2.postMessage(null);
  };
  const check = () => {
    const line = document.getElementById("data-dir");
    if (line !== null && line.textContent !== "" && line.textContent !== "Loading…") {
      afterThisFrame();
      return;
    }
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
}

async function firstPaint(browser, baseUrl) {
  const times = { page: [], reference: [] };
  for (let run = 0; run < RUNS; run += 1) {
    for (const [name, path] of [
      ["page", ""],
      ["reference", "reference.html"],
    ]) {
      const context = await browser.newContext({ viewport: VIEWPORT });
      const page = await context.newPage();
      await page.addInitScript(installFakeBackend, { answers: defaultAnswers() });
      await page.addInitScript(markFirstFrameWithFolder);
      await page.goto(baseUrl + path);
      await page.waitForFunction(() => window.__firstFolderFrame !== undefined, null, { timeout: 10_000 });
      times[name].push(await page.evaluate(() => window.__firstFolderFrame));
      await context.close();
    }
  }
  // Each run loads both pages back to back; the median of the runs' ratios is steadier on a busy machine.
  const ratios = times.page.map((value, i) => value / times.reference[i]);
  return { page: median(times.page), reference: median(times.reference), ratio: median(ratios) };
}

/** Main-thread seconds the page's renderer has spent in tasks so far, read through CDP. */
async function taskClock(context, page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
  return async () =>
    (await cdp.send("Performance.getMetrics")).metrics.find((metric) => metric.name === "TaskDuration").value;
}

/**
 * The floor under any repaint on this machine: a tiny blank page (one line of text in the page's body font,
 * nothing else) whose one character changes, with the same two frames and the mouse over the page as on the
 * Status screen. Answers its trigger, "change" or "idle", resolving after the two frames.
 */
async function openFloorPage(browser, baseUrl) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  await page.goto(`${baseUrl}floor.html`);
  await page.mouse.move(VIEWPORT.width / 2, 150);
  const trigger = (change) =>
    page.evaluate(
      (changeIt) =>
        new Promise((resolve) => {
          if (changeIt) {
            const text = document.getElementById("figure").firstChild;
            text.data = text.data === "1" ? "2" : "1";
          }
          requestAnimationFrame(() => requestAnimationFrame(resolve));
        }),
      change,
    );
  return { context, page, trigger };
}

async function pollAndRepaint(browser, baseUrl) {
  const { context, page, trigger } = await openPollPage(browser, baseUrl, POLLS * 4);
  const taskSeconds = await taskClock(context, page);
  const floorPage = await openFloorPage(browser, baseUrl);
  const floorSeconds = await taskClock(floorPage.context, floorPage.page);

  const poll = () => trigger("poll");
  const repaint = () => trigger("repaint");
  const idle = () => trigger("idle");
  const polls = [];
  const repaints = [];
  const idles = [];
  const floorChanges = [];
  const floorIdles = [];
  const statusReads = () => page.evaluate(() => window.__zelmFake.calls("panelStatus").length);
  const readsBefore = await statusReads();
  for (let i = 0; i < POLLS; i += 1) {
    for (const [clock, action, sink] of [
      [taskSeconds, poll, polls],
      [taskSeconds, repaint, repaints],
      [taskSeconds, idle, idles],
      [floorSeconds, () => floorPage.trigger(true), floorChanges],
      [floorSeconds, () => floorPage.trigger(false), floorIdles],
    ]) {
      const start = await clock();
      await action();
      sink.push((await clock()) - start);
    }
  }
  // The page's own 2 s timer keeps reading meanwhile; a read that lands in a measured window is an outlier the
  // medians absorb. How many there were is reported.
  const timerReads = (await statusReads()) - readsBefore - POLLS;
  await context.close();
  await floorPage.context.close();
  const net = polls.map((value, i) => value - idles[i]);
  const repaintNet = repaints.map((value, i) => value - idles[i]);
  const floorNet = floorChanges.map((value, i) => value - floorIdles[i]);
  return {
    poll: median(polls) * 1000,
    idle: median(idles) * 1000,
    net: median(net) * 1000,
    repaint: median(repaintNet) * 1000,
    floor: median(floorNet) * 1000,
    timerReads,
  };
}

/** The blank page of the floor measurement: the page's own body font, one line holding one character. */
async function floorPage(root) {
  const html = await readFile(join(root, "index.html"), "utf8");
  const sheet = /<link rel="stylesheet"[^>]*>/.exec(html);
  if (sheet === null) throw new Error("index.html has no style sheet link");
  await writeFile(
    join(root, "floor.html"),
    `<!doctype html><html lang="en"><head><meta charset="UTF-8"><title>floor</title>${sheet[0]}</head><body><p id="figure">1</p></body></html>`,
  );
}

const root = await mkdtemp(join(tmpdir(), "zelm-ui-bench-"));
await cp(DIST, root, { recursive: true });
await referencePage(root);
await floorPage(root);
const server = await serveStatic(root);
const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
try {
  const sizes = await brotliSizes();
  console.log(
    `(a) JS+CSS after Brotli: ${sizes.compressed} bytes (${fixed(sizes.compressed / 1024)} KiB; ${sizes.raw} bytes raw, ${sizes.files.join(", ")}); ratio to the 40 KiB goal: ${fixed(sizes.compressed / (40 * 1024))}`,
  );
  const paint = await firstPaint(browser, server.url);
  console.log(
    `(b) first frame with the data folder, median of ${RUNS}: page ${fixed(paint.page)} ms, the same page static ${fixed(paint.reference)} ms; median of the runs' ratios ${fixed(paint.ratio)} (goal <= 1.30)`,
  );
  const main = await pollAndRepaint(browser, server.url);
  console.log(
    `(c) main-thread time, median of ${POLLS}: trigger + status poll + repaint ${fixed(main.poll, 3)} ms; the same trigger doing nothing ${fixed(main.idle, 3)} ms; the poll's own time (paired difference) ${fixed(main.net, 3)} ms; ratio to the 1 ms goal: ${fixed(main.net / 1)}`,
  );
  console.log(
    `    for scale: the browser repainting the same four changed texts with no poll at all ${fixed(main.repaint, 3)} ms (paired difference); the page's own share ${fixed(main.net - main.repaint, 3)} ms`,
  );
  console.log(
    `    the floor: one character changed in a tiny blank page with the same style sheet, two frames, minus the same frames unchanged ${fixed(main.floor, 3)} ms (paired difference); the poll's ratio to it ${fixed(main.net / main.floor)}`,
  );
  console.log(`    status reads by the page's own 2 s timer during the ${POLLS} polls: ${main.timerReads}`);
} finally {
  await browser.close();
  await server.close();
  await rm(root, { recursive: true, force: true });
}
