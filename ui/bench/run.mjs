// The page's benchmarks, each reported as a ratio against its goal and, where one exists, against a reference
// measured in the same run:
//   (a) the page's JavaScript and CSS after Brotli (goal: 40 KiB together; fonts are separate);
//   (b) navigation to the first frame that shows the data folder, against the same page made static (same
//       markup, style sheet and fonts, the folder written in, no script) (goal: 1.3x the static page);
//   (c) main-thread time of one status poll and repaint (goal: 1 ms median): the time of trigger + poll + two
//       frames, minus the same trigger and harness doing nothing, measured right after it (the harness's own cost);
//       for scale, the browser's repaint of the same changed texts without any poll is measured alongside.
// Run `npm run build` first. Chromium is Debian's, through playwright-core; all traffic stays on 127.0.0.1.
import { cp, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { brotliCompressSync } from "node:zlib";
import { chromium } from "playwright-core";
import { defaultAnswers, installFakeBackend } from "../e2e/fake-backend.mjs";
import { CHROMIUM, CHROMIUM_ARGS, DIST, VIEWPORT } from "../e2e/harness.mjs";
import { serveStatic } from "../e2e/static-server.mjs";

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
 * The reference: the same built page as a static document — the same markup, style sheet and fonts, the data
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

async function pollAndRepaint(browser, baseUrl) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  const answers = { ...defaultAnswers(), loadPolicy: { ok: { enabled: true } } };
  // A typical poll: the worker is busy, so the job, counters and uptime change; the wallet's ten events stay.
  const recent = Array.from({ length: 10 }, (_, k) => ({
    id: `e${k}`,
    kind: k % 3 === 0 ? "uptime_bonus" : "job_reward",
    amountUnits: k + 1,
    modelKey: "lfm3",
    createdAt: new Date(Date.UTC(2025, 2, 1 + k, 10)).toISOString(),
  }));
  const statuses = Array.from({ length: POLLS * 4 }, (_, i) => ({
    ok: {
      state: "EXECUTING",
      jobId: `job-${i}`,
      model: "lfm3",
      jobsCompleted: 1000 + i,
      tokensProduced: 123456 + i * 77,
      uptimeMs: 60_000 * (i + 1),
      restarts: 0,
      wallet: {
        currency: "ZELM",
        spendable: false,
        beta: true,
        balanceUnits: 1500 + i,
        todayEarnedUnits: i,
        lifetimeEarnedUnits: 1500 + i,
        recent,
      },
    },
  }));
  await page.addInitScript(installFakeBackend, { answers, queued: { sidecarStatus: statuses } });
  await page.goto(baseUrl);
  await page.waitForFunction(() => document.getElementById("status-jobs")?.textContent !== "0");
  await page.click("#tab-status");
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
  const taskSeconds = async () =>
    (await cdp.send("Performance.getMetrics")).metrics.find((metric) => metric.name === "TaskDuration").value;

  // One poll: the same trigger as the page coming into view, then two frames so the repaint is done. The
  // harness's own cost (the observer that sees the repaint, the event, the frames, the evaluation) is paid the
  // same way by the idle trigger below, so the paired difference is the page's work alone.
  const trigger = (eventName) =>
    page.evaluate(
      (name) =>
        new Promise((resolve) => {
          const jobs = document.getElementById("status-jobs");
          const before = jobs.textContent;
          const observer = new MutationObserver(() => {
            if (jobs.textContent === before) return;
            observer.disconnect();
            requestAnimationFrame(() => requestAnimationFrame(resolve));
          });
          observer.observe(jobs, { childList: true, characterData: true, subtree: true });
          if (name === "zelm-bench-repaint") {
            // The browser's share alone: the four texts a poll changes, changed directly to new values.
            window.__benchRepaints = (window.__benchRepaints ?? 0) + 1;
            for (const id of ["status-job", "status-uptime", "status-jobs", "status-tokens"]) {
              document.getElementById(id).firstChild.data = `${window.__benchRepaints} ${id}`;
            }
            return;
          }
          document.dispatchEvent(new Event(name));
          if (name === "visibilitychange") return;
          // Nothing listens to the idle event, so nothing changes: the frames end the measurement.
          observer.disconnect();
          requestAnimationFrame(() => requestAnimationFrame(resolve));
        }),
      eventName,
    );
  const poll = () => trigger("visibilitychange");
  const repaint = () => trigger("zelm-bench-repaint");
  const idle = () => trigger("zelm-bench-nothing");
  const polls = [];
  const repaints = [];
  const idles = [];
  for (let i = 0; i < POLLS; i += 1) {
    for (const [action, sink] of [
      [poll, polls],
      [repaint, repaints],
      [idle, idles],
    ]) {
      const start = await taskSeconds();
      await action();
      sink.push((await taskSeconds()) - start);
    }
  }
  await context.close();
  const net = polls.map((value, i) => value - idles[i]);
  const repaintNet = repaints.map((value, i) => value - idles[i]);
  return {
    poll: median(polls) * 1000,
    idle: median(idles) * 1000,
    net: median(net) * 1000,
    repaint: median(repaintNet) * 1000,
  };
}

const root = await mkdtemp(join(tmpdir(), "zelm-ui-bench-"));
await cp(DIST, root, { recursive: true });
await referencePage(root);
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
} finally {
  await browser.close();
  await server.close();
  await rm(root, { recursive: true, force: true });
}
