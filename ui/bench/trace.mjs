// Where one status poll's main-thread time goes: a Chromium trace of many polls (and, for comparison, of the
// same four texts changed with no poll, and of the trigger doing nothing), summed per event on the renderer's
// main thread and divided by the number of triggers. Times are thread (CPU) milliseconds per trigger.
// Run `npm run build` first; `node bench/trace.mjs`. All traffic stays on 127.0.0.1.
import { cp, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { CHROMIUM, CHROMIUM_ARGS, DIST } from "../e2e/harness.mjs";
import { serveStatic } from "../e2e/static-server.mjs";
import { openPollPage } from "./poll-page.mjs";

const TRIGGERS = Number(process.env.BENCH_POLLS ?? 40);
const CATEGORIES = [
  "devtools.timeline",
  "disabled-by-default-devtools.timeline",
  "blink",
  "cc",
  "v8",
  "disabled-by-default-v8.gc",
  "toplevel",
];
// The events whose own time is reported; nested ones (Layout inside a script's forced layout) are counted where
// they happen, so the rows overlap and do not add up to the task total.
const SHOWN = [
  "RunTask",
  "ThreadControllerImpl::RunTask",
  "FunctionCall",
  "EvaluateScript",
  "v8.callFunction",
  "TimerFire",
  "FireAnimationFrame",
  "EventDispatch",
  "BeginMainThreadFrame",
  "ProxyMain::BeginMainFrame",
  "UpdateLayoutTree",
  "Document::UpdateStyleAndLayoutTree",
  "Layout",
  "PrePaint",
  "Paint",
  "PaintImage",
  "Layerize",
  "UpdateLayer",
  "Commit",
  "LayerTreeHost::UpdateLayers",
  "MajorGC",
  "MinorGC",
  "V8.GC_SCAVENGER",
  "V8.GCScavenger",
  "V8.GC_MC_INCREMENTAL",
  "HitTest",
  "ParseHTML",
  "IntersectionObserverController::computeIntersections",
  "ScheduleStyleRecalculation",
  "InvalidateLayout",
];

async function traceOf(cdp, run) {
  const chunks = [];
  cdp.on("Tracing.dataCollected", ({ value }) => chunks.push(...value));
  const done = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.start", { traceConfig: { includedCategories: CATEGORIES }, transferMode: "ReportEvents" });
  await run();
  await cdp.send("Tracing.end");
  await done;
  cdp.removeAllListeners("Tracing.dataCollected");
  return chunks;
}

function mainThreadSummary(events) {
  const main = events.find((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain");
  if (main === undefined) throw new Error("the trace has no renderer main thread");
  const own = events.filter((e) => e.pid === main.pid && e.tid === main.tid);
  const sums = new Map();
  const layouts = [];
  const begins = new Map();
  const add = (name, ms) => sums.set(name, (sums.get(name) ?? 0) + ms);
  for (const e of own) {
    if (e.ph === "X" && typeof e.tdur === "number") add(e.name, e.tdur / 1000);
    if (e.ph === "X" && e.name === "Layout") layouts.push({ ms: (e.tdur ?? 0) / 1000, begin: e.args?.beginData, end: e.args?.endData });
    else if (e.ph === "B") begins.set(e.name, [...(begins.get(e.name) ?? []), e]);
    else if (e.ph === "E") {
      const open = begins.get(e.name)?.pop();
      if (open !== undefined && typeof open.tts === "number" && typeof e.tts === "number") add(e.name, (e.tts - open.tts) / 1000);
      if (e.name === "Layout" && open !== undefined) layouts.push({ begin: open.args?.beginData, end: e.args?.endData });
    }
  }
  return { sums, layouts };
}

const root = await mkdtemp(join(tmpdir(), "zelm-ui-trace-"));
await cp(DIST, root, { recursive: true });
const server = await serveStatic(root);
const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
try {
  const { context, page, trigger } = await openPollPage(browser, server.url, TRIGGERS * 4);
  const cdp = await context.newCDPSession(page);
  const table = {};
  const layoutSamples = {};
  for (const kind of ["poll", "repaint", "idle"]) {
    const events = await traceOf(cdp, async () => {
      for (let i = 0; i < TRIGGERS; i += 1) await trigger(kind);
    });
    const { sums, layouts } = mainThreadSummary(events);
    table[kind] = sums;
    layoutSamples[kind] = layouts.slice(0, 3);
  }
  await context.close();
  const names = [...new Set([...SHOWN, ...Object.values(table).flatMap((sums) => [...sums.keys()])])]
    .filter((name) => Object.values(table).some((sums) => (sums.get(name) ?? 0) / TRIGGERS >= 0.005))
    .sort((a, b) => (table.poll.get(b) ?? 0) - (table.poll.get(a) ?? 0));
  console.log(`thread ms per trigger, ${TRIGGERS} triggers each:`);
  console.log(`${"event".padEnd(56)}${"poll".padStart(9)}${"repaint".padStart(9)}${"idle".padStart(9)}`);
  for (const name of names) {
    const cells = ["poll", "repaint", "idle"].map((kind) => ((table[kind].get(name) ?? 0) / TRIGGERS).toFixed(3).padStart(9));
    console.log(`${name.slice(0, 55).padEnd(56)}${cells.join("")}`);
  }
  for (const [kind, layouts] of Object.entries(layoutSamples)) {
    for (const layout of layouts) console.log(`layout (${kind}): ${JSON.stringify(layout)}`);
  }
} finally {
  await browser.close();
  await server.close();
  await rm(root, { recursive: true, force: true });
}
