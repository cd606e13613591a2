// The Setup, Enroll, Chat and Diagnostics screens against a real core: `ravilo-worker-ui --headless` with
// the stand-in worker beside it and a fake engine on the engine's loopback address, driven by the test.
// Runs when ZELM_E2E_BIN names the built ravilo-worker-ui (its bin folder must hold the stand-in worker);
// the fake engine needs 127.0.0.1:11434 to be free.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmod, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { chromium } from "playwright-core";
import { CHROMIUM, CHROMIUM_ARGS, expectShown, expectText, screenshot, VIEWPORT } from "./harness.mjs";

const BIN = process.env.ZELM_E2E_BIN ?? "";
const GIB = 1024 ** 3;
const TOKEN = "zelm_enr_R3alCore-Tok.en_9";
const STEP_MS = 15000;

/** The fake engine: /api/version, /api/tags, and a /api/pull stream whose lines the test writes. */
function startEngine() {
  const state = { modelPresent: false, pulls: [] };
  const waiters = [];
  const server = createServer((request, response) => {
    if (request.method === "GET" && request.url === "/api/version") {
      response.writeHead(200, { "Content-Type": "application/json" }).end('{"version":"0.0.0-fake"}');
    } else if (request.method === "GET" && request.url === "/api/tags") {
      const models = state.modelPresent ? [{ name: "lfm3:latest" }] : [];
      response.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify({ models }));
    } else if (request.method === "POST" && request.url === "/api/pull") {
      request.resume();
      response.writeHead(200, { "Content-Type": "application/x-ndjson" });
      response.flushHeaders();
      state.pulls.push(response);
      for (const waiter of waiters.splice(0)) waiter();
    } else {
      response.writeHead(404).end();
    }
  });
  const current = () => {
    const pull = state.pulls.at(-1);
    if (pull === undefined) throw new Error("no pull in progress");
    return pull;
  };
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(11434, "127.0.0.1", () =>
      resolve({
        state,
        /** Resolves once the core has asked for `count` downloads; fails after the step deadline. */
        pulled: (count) =>
          new Promise((done, fail) => {
            const timer = setTimeout(() => fail(new Error(`the core asked for ${state.pulls.length} downloads, not ${count}`)), STEP_MS);
            const check = () => {
              if (state.pulls.length >= count) {
                clearTimeout(timer);
                done();
              } else {
                waiters.push(check);
              }
            };
            check();
          }),
        progress: (completed, total) => current().write(`${JSON.stringify({ status: "pulling lfm3", completed, total })}\n`),
        finish: () => {
          state.modelPresent = true;
          current().end('{"status":"success"}\n');
        },
        close: () =>
          new Promise((done) => {
            for (const pull of state.pulls) pull.destroy();
            server.close(() => done());
          }),
      }),
    );
  });
}

/** Starts the app headless in a fresh home folder; answers its address and a way to stop it. */
async function startApp(home, pathFolder) {
  const child = spawn(BIN, ["--headless", "--port", "0"], {
    env: { HOME: home, PATH: `${pathFolder}:/usr/bin:/bin`, LANG: "C.UTF-8" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const url = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const line = out.split("\n").find((l) => l.startsWith("http://127.0.0.1:"));
      if (line !== undefined) resolve(line.trim());
    });
    child.once("exit", (code) => reject(new Error(`the app ended (${code}) before printing its address: ${stderr}`)));
  });
  const stop = () =>
    new Promise((done) => {
      if (child.exitCode !== null) return done();
      child.once("exit", () => done());
      child.kill("SIGTERM");
    });
  return { url, stop, stderr: () => stderr };
}

/** Waits for an element's exact text within the slower deadline a real core needs. */
function expectSlowText(page, selector, text) {
  return page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, text], { timeout: STEP_MS });
}

describe("against a real core", { skip: BIN === "" && "set ZELM_E2E_BIN to the built ravilo-worker-ui" }, () => {
  let work;
  let engine;
  let app;
  let browser;
  let page;

  before(async () => {
    work = await mkdtemp(join(tmpdir(), "zelm-real-core-"));
    await mkdir(join(work, "bin"));
    engine = await startEngine();
    app = await startApp(join(work, "home"), join(work, "bin"));
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
    const context = await browser.newContext({ viewport: VIEWPORT, acceptDownloads: true });
    page = await context.newPage();
    await page.goto(app.url);
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await engine?.close();
    if (work !== undefined) await rm(work, { recursive: true, force: true });
  });

  it("setup: engine missing, then found; a download canceled, then one finished", async () => {
    await expectSlowText(page, "#setup-engine", "Not installed");
    await expectText(page, "#setup-state", "Setup required");

    // The engine appears on the PATH the app searches.
    await writeFile(join(work, "bin", "ollama"), "#!/bin/sh\nexit 0\n");
    await chmod(join(work, "bin", "ollama"), 0o755);
    await page.click("#setup-refresh");
    await expectSlowText(page, "#setup-engine", "Installed and running");
    await expectText(page, "#setup-model", "Not downloaded");

    await page.click("#setup-start");
    await engine.pulled(1);
    await expectShown(page, "#setup-cancel", true);
    engine.progress(GIB, 3.25 * GIB);
    await expectSlowText(page, "#setup-progress-text", "1.00 GB of 3.25 GB · 30%");
    await page.click("#setup-cancel");
    // A cancel is not a failure: the core says so in its message, with no error.
    await expectSlowText(page, "#setup-message", "Setup canceled. Choose Set up automatically to start again.");
    await expectText(page, "#setup-state", "Setup required");
    await expectShown(page, "#setup-error", false);
    await expectShown(page, "#setup-start", true);

    await page.click("#setup-start");
    await engine.pulled(2);
    engine.progress(2 * GIB, 3.25 * GIB);
    await expectSlowText(page, "#setup-progress-text", "2.00 GB of 3.25 GB · 61%");
    await screenshot(page, "real-core-setup-progress");
    engine.progress(3.25 * GIB, 3.25 * GIB);
    engine.finish();
    await expectSlowText(page, "#setup-state", "Ready for work");
    await expectText(page, "#setup-model", "Downloaded");
    await expectShown(page, "#setup-continue", true);
  });

  it("enroll: the token reaches the worker once and is nowhere afterwards", async () => {
    await page.click("#setup-continue");
    await page.fill("#enroll-token", TOKEN);
    await page.click("#enroll-submit");
    await expectSlowText(
      page,
      "#enroll-result",
      'The worker is starting. Status shows "Ready for work" when the token is accepted. If it shows Error, open Diagnostics to see why, then paste a fresh token.',
    );
    await page.waitForFunction(() => ["Ready for work", "Assigned", "Loading model", "Working"].includes(document.getElementById("app-state-chip")?.textContent ?? ""), null, { timeout: STEP_MS });
    const dataDir = await page.$eval("#data-dir", (e) => e.textContent);
    // The stand-in worker writes its credentials only when it was given a token.
    const files = await readdir(dataDir);
    assert.ok(files.includes("device-key.json"), files.join(", "));
    const held = await page.evaluate((t) => {
      const values = [...document.querySelectorAll("input, textarea")].map((e) => e.value);
      return [document.documentElement.outerHTML, ...values, JSON.stringify({ ...localStorage })].some((s) => s.includes(t));
    }, TOKEN);
    assert.equal(held, false, "the token is still in the page");
    for (const name of await readdir(join(dataDir, "logs"))) {
      const log = await readFile(join(dataDir, "logs", name), "utf8");
      assert.equal(log.includes(TOKEN), false, `the token is in the launch log ${name}`);
    }
  });

  it("chat: a question and the worker's answer, with the allowance it reports", async () => {
    await page.click("#tab-chat");
    await page.waitForFunction(() => document.getElementById("chat-input")?.disabled === false, null, { timeout: STEP_MS });
    await page.fill("#chat-input", "Hello from the real core test");
    await page.press("#chat-input", "Enter");
    await expectSlowText(page, "#chat-log .chat-assistant .chat-bubble", "You said: Hello from the real core test");
    await expectText(page, "#chat-remaining", "9 of 10 free chats left today");
    await page.click("#chat-new");
    await expectText(page, "#chat-remaining", "9 of 10 free chats left today");
    await expectShown(page, "#chat-empty", true);
  });

  it("diagnostics: the downloaded file holds the real log tail and no token", async () => {
    await page.click("#tab-diagnostics");
    const downloading = page.waitForEvent("download", { timeout: STEP_MS });
    await page.click("#diagnostics-build");
    const download = await downloading;
    const file = await readFile(await download.path(), "utf8");
    const record = JSON.parse(file);
    assert.equal(typeof record.profile.supervisor?.id, "string");
    assert.equal(typeof record.logTail, "string");
    assert.ok(record.logTail.includes("RAVILO_STATUS_PORT="), record.logTail);
    assert.equal(file.includes(TOKEN), false);
    await expectText(page, "#diagnostics-status", "Diagnostics file created. Review the preview before sharing it.");
  });
});

