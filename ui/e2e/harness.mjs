// Browser tests' harness: Debian's Chromium through playwright-core, the built page on a loopback server,
// and the scriptable fake core injected as the window's message bridge. With ZELM_E2E_URL set (the URL a
// running `ravilo-worker-ui --headless` printed) pages talk to that real core instead, and tests that need
// the fake's scripted answers are skipped.
import { spawn } from "node:child_process";
import { mkdir, readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";
import { defaultAnswers, installFakeBackend } from "./fake-backend.mjs";
import { serveStatic } from "./static-server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const UI_ROOT = join(here, "..");
export const DIST = join(UI_ROOT, "dist");
export const RESULTS = join(UI_ROOT, "test-results");
export const CHROMIUM = process.env.ZELM_CHROMIUM ?? "/usr/bin/chromium";
export const REAL_URL = process.env.ZELM_E2E_URL;
/** True when the pages talk to a real core, not the fake. */
export const REAL = REAL_URL !== undefined && REAL_URL !== "";
export const VIEWPORT = { width: 960, height: 680 };
// A deadline, not a delay: a real core and worker change state on their own clock (status reads every 2 s).
const WAIT_MS = 15000;

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** The option that skips a suite which needs the fake core's scripted answers when pages talk to a real core. */
export const fakeOnly = { skip: REAL && "needs the fake core's scripted answers" };

/**
 * One harness for the calling test file: started before its tests and closed after them. Answers a handle
 * whose `open` is the harness's.
 */
export function useHarness() {
  let harness;
  before(async () => {
    harness = await startHarness();
  });
  after(async () => {
    await harness?.close();
  });
  return { open: (options) => harness.open(options) };
}

/**
 * Launches Chromium (playwright gives every launch a fresh profile folder) and the page server; with
 * `realUrl` (or ZELM_E2E_URL) the pages come from that running core instead, and no fake is injected.
 */
export async function startHarness(options = {}) {
  const realUrl = options.realUrl ?? (REAL ? REAL_URL : undefined);
  const real = realUrl !== undefined;
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  const server = real ? undefined : await serveStatic(DIST);
  const baseUrl = real ? realUrl : server.url;

  /**
   * Opens the page in a fresh context. Options: answers (overrides of the fake's answers), queued, held,
   * colorScheme ("dark" | "light"), viewport, locale and timezoneId (the browser's own otherwise), html (a function
   * rewriting index.html before the page sees it).
   */
  async function open(options = {}) {
    // A real core sends a content security policy; the accessibility check injects axe-core as a script.
    const context = await browser.newContext({
      viewport: options.viewport ?? VIEWPORT,
      colorScheme: options.colorScheme ?? "dark",
      ...(options.locale === undefined ? {} : { locale: options.locale }),
      ...(options.timezoneId === undefined ? {} : { timezoneId: options.timezoneId }),
      bypassCSP: real,
    });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));
    if (!real) {
      const answers = { ...defaultAnswers(), ...(options.answers ?? {}) };
      await page.addInitScript(installFakeBackend, { answers, queued: options.queued, held: options.held });
    }
    if (options.html !== undefined) {
      const original = await readFile(join(DIST, "index.html"), "utf8");
      await page.route(
        (url) => url.pathname === "/" || url.pathname === "/index.html",
        (route) => route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: options.html(original) }),
      );
    }
    await page.goto(baseUrl);
    return { page, context, errors, fake: fakeControl(page) };
  }

  async function close() {
    await browser.close();
    await server?.close();
  }

  return { browser, baseUrl, open, close };
}

/**
 * Starts `<bin> --headless --port 0` (the built app, with the stand-in worker in the same folder) with `home`
 * as its home folder; answers the address it printed and `stop`, which sends SIGTERM and, past the deadline,
 * SIGKILL.
 */
export async function startHeadlessApp(bin, home, extraEnv = {}) {
  const child = spawn(bin, ["--headless", "--port", "0"], {
    env: { HOME: home, PATH: "/usr/bin:/bin", LANG: "C.UTF-8", ...extraEnv },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address within ${WAIT_MS} ms: ${stderr}`)), WAIT_MS);
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const line = out.split("\n").find((l) => l.startsWith("http://127.0.0.1:"));
      if (line === undefined) return;
      clearTimeout(timer);
      resolve(line.trim());
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the app ended (${code}) before printing its address: ${stderr}`));
    });
  }).catch((error) => {
    child.kill("SIGKILL");
    throw error;
  });
  const stop = () =>
    new Promise((done) => {
      if (child.exitCode !== null || child.signalCode !== null) return done();
      const timer = setTimeout(() => child.kill("SIGKILL"), WAIT_MS);
      child.once("exit", () => {
        clearTimeout(timer);
        done();
      });
      child.kill("SIGTERM");
    });
  return { url, stop, stderr: () => stderr };
}

/** Node-side handle on the page's fake core. */
function fakeControl(page) {
  return {
    set: (command, envelope) => page.evaluate(([c, e]) => window.__zelmFake.set(c, e), [command, envelope]),
    queue: (command, envelopes) => page.evaluate(([c, e]) => window.__zelmFake.queue(c, e), [command, envelopes]),
    calls: (command) => page.evaluate((c) => window.__zelmFake.calls(c ?? undefined), command ?? null),
    clearCalls: () => page.evaluate(() => window.__zelmFake.clearCalls()),
    hold: (command) => page.evaluate((c) => window.__zelmFake.hold(c), command),
    release: (command) => page.evaluate((c) => window.__zelmFake.release(c), command),
    pending: (command) => page.evaluate((c) => window.__zelmFake.pending(c), command),
  };
}

/** Waits until `predicate(arg)` holds in the page; on the deadline fails with `describe(arg)`'s answer. */
export async function waitUntil(page, predicate, arg, describe) {
  try {
    await page.waitForFunction(predicate, arg, { timeout: WAIT_MS, polling: "raf" });
  } catch (error) {
    const actual = describe === undefined ? "" : await page.evaluate(describe, arg).catch(() => "(page gone)");
    throw new Error(`condition not met within ${WAIT_MS} ms: ${predicate.toString()} ${JSON.stringify(arg)}; ${actual}`, {
      cause: error,
    });
  }
}

function textOf([selector]) {
  const element = document.querySelector(selector);
  return element === null ? `${selector} is missing` : `${selector} shows ${JSON.stringify(element.textContent)}`;
}

/** Waits until the element's whole text is exactly `text`. */
export function expectText(page, selector, text) {
  return waitUntil(page, ([s, t]) => document.querySelector(s)?.textContent === t, [selector, text], textOf);
}

/** Waits until the element is shown (not hidden by attribute or layout) or not shown. */
export function expectShown(page, selector, shown) {
  return waitUntil(
    page,
    ([s, want]) => {
      const element = document.querySelector(s);
      if (element === null) return false;
      const visible = element.checkVisibility();
      return visible === want;
    },
    [selector, shown],
    ([s]) => {
      const element = document.querySelector(s);
      return element === null ? `${s} is missing` : `${s} visible: ${element.checkVisibility()}`;
    },
  );
}

/** Waits until the fake has seen `count` calls of a command. */
export function expectCalls(page, command, count) {
  return waitUntil(
    page,
    ([c, n]) => window.__zelmFake.calls(c).length === n,
    [command, count],
    ([c]) => `${c} called ${window.__zelmFake.calls(c).length} times`,
  );
}

/** Waits for the boot to finish its first status read: the data folder shown and the chip drawn. */
export async function waitForBoot(page) {
  await waitUntil(
    page,
    () => {
      const chip = document.getElementById("app-state-chip");
      return document.getElementById("data-dir")?.textContent !== "Loading…" && chip !== null && !chip.hidden;
    },
    null,
    () => document.getElementById("boot-error")?.textContent ?? "",
  );
}

/** Makes the page read the status now, as it does when it comes back into view. */
export function readStatusNow(page) {
  return page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
}

/** The two window sizes screenshots are taken at: the window's own, and a narrow one. */
export const SIZES = [
  ["960", VIEWPORT],
  ["420", { width: 420, height: 800 }],
];

/** Saves a screenshot under ui/test-results/; `options.fullPage` takes the whole page, not only the window. */
export async function screenshot(page, name, options = {}) {
  await mkdir(RESULTS, { recursive: true });
  const path = join(RESULTS, `${REAL ? "real-" : ""}${name}.png`);
  await page.screenshot({ path, fullPage: options.fullPage === true });
  return path;
}

const axeSource = readFile(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

/** Runs axe-core on the page as it is shown now; answers the serious and critical findings. */
export async function seriousAccessibilityFindings(page) {
  await page.addScriptTag({ content: await axeSource });
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => n.target.join(" ")),
    }));
  });
  return violations.filter((v) => v.impact === "serious" || v.impact === "critical");
}
