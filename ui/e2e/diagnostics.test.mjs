// The Diagnostics screen in the browser: in the app's window the core saves the file into the downloads folder
// and the page says where (and opens the folder); in a browser tab the browser downloads it. The record (the
// operating system, the idle source, the last 48 hours), the preview, copying and the fallback when the
// clipboard is blocked.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, before, describe, it } from "node:test";
import { defaultAnswers, limitsStatus } from "./fake-backend.mjs";
import { serveFakeHttpCore } from "./fake-http-core.mjs";
import {
  DIST,
  expectCalls,
  expectShown,
  expectText,
  fakeOnly,
  screenshot,
  seriousAccessibilityFindings,
  SIZES,
  startHarness,
  useHarness,
  waitForBoot,
  waitUntil,
} from "./harness.mjs";

const CONTROL = { id: "sidecar-3", state: "RUNNING", restarts: 2, attempts: 3, pid: 777, lastError: "exit 1", logPath: "/data/logs/sidecar-3.log" };
const STATUS = { state: "EXECUTING", jobId: "job-1", model: "lfm3", jobsCompleted: 3, tokensProduced: 1200, uptimeMs: 60000, restarts: 2, lastError: null };
const POLICY = { enabled: true, backend: "ollama", ollamaModel: "lfm3", clientSecret: "hush", vramBudgetMiB: 4096 };
const LOG = [
  "worker 1.4 starting",
  "GET /status Authorization: bearer  tok_abc.DEF-123",
  "-----BEGIN EC PRIVATE KEY-----",
  "MHcCAQEEIB6v",
  "-----END EC PRIVATE KEY-----",
  "session eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJ3b3JrZXIifQ.c2lnbmF0dXJl ok",
  "",
].join("\n");

const SYSTEM = { appVersion: "0.1.0", os: "Debian GNU/Linux 12 (bookworm)", kernel: "Linux 6.1.0-18-amd64 x86_64" };
const BUCKET = { start: 1741176000000, earnedUnits: 50, jobs: 2, tokens: 300, workingMs: 600000, readyMs: 3000000, heldMs: 0 };
const HISTORY = { range: "48h", buckets: [BUCKET, { ...BUCKET, start: BUCKET.start + 3600000, earnedUnits: 25, jobs: 1 }] };
const NAME = /^zelm-diagnostics-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.json$/;

const harness = useHarness();

const ANSWERS = {
  loadPolicy: { ok: POLICY },
  coreStatus: { ok: CONTROL },
  sidecarStatus: { ok: STATUS },
  readLogTail: { ok: LOG },
  systemInfo: { ok: SYSTEM },
  limitsStatus: { ok: limitsStatus({ enrolled: true, idle: { source: "gnome", ms: 4000 } }) },
  history: { ok: HISTORY },
};

/** The file the core was asked to save: its name and text. */
async function savedFile(page, fake, count = 1) {
  await expectCalls(page, "saveDiagnostics", count);
  return (await fake.calls("saveDiagnostics")).at(-1).args;
}

async function openDiagnostics(answers = {}, options = {}) {
  const opened = await harness.open({
    ...options,
    answers: { ...ANSWERS, ...answers },
  });
  await waitForBoot(opened.page);
  await opened.page.click("#tab-diagnostics");
  return opened;
}

describe("diagnostics", fakeOnly, () => {
  it("in the window: the core saves the redacted file, the page says where and opens the folder", async () => {
    const { page, fake, errors } = await openDiagnostics();
    const before = Date.now();
    await page.click("#diagnostics-build");
    const { name, text: file } = await savedFile(page, fake);
    assert.match(name, NAME);
    await expectText(page, "#diagnostics-status", `Saved to ~/Downloads/${name}. Review the preview before sharing it.`);
    await expectText(page, "#notice", "Diagnostics file created.");
    assert.equal(await page.$eval("#diagnostics-preview", (e) => e.value), file);
    assert.equal(await page.$eval("#diagnostics-build", (b) => [b.disabled, b.textContent].join()), "false,Create diagnostics file");

    const record = JSON.parse(file);
    assert.deepEqual(Object.keys(record), ["profile", "logTail", "policy", "history"]);
    assert.deepEqual(Object.keys(record.profile), ["app", "version", "generatedAt", "dataDir", "platform", "idleSource", "status", "supervisor"]);
    assert.equal(name, `zelm-diagnostics-${record.profile.generatedAt.replace(/[:.]/g, "-")}.json`);
    assert.ok(Date.parse(record.profile.generatedAt) >= before - 1000);
    assert.equal(record.profile.version, "0.1.0");
    assert.equal(record.profile.dataDir, "/home/owner/.local/share/zelm-worker");
    assert.equal(record.profile.platform, "Debian GNU/Linux 12 (bookworm); Linux 6.1.0-18-amd64 x86_64");
    assert.notEqual(record.profile.platform, await page.evaluate(() => navigator.userAgent));
    assert.equal(record.profile.idleSource, "gnome");
    assert.deepEqual(record.history, HISTORY);
    assert.deepEqual((await fake.calls("history")).map((c) => c.args), [{ range: "48h" }]);
    assert.deepEqual(record.profile.status, { state: "EXECUTING", jobId: "job-1", model: "lfm3", jobsCompleted: 3, tokensProduced: 1200, uptimeMs: 60000, restarts: 2 });
    assert.deepEqual(record.profile.supervisor, { id: "sidecar-3", state: "RUNNING", restarts: 2, attempts: 3, pid: 777 });
    assert.equal(
      record.logTail,
      "worker 1.4 starting\nGET /status Authorization: bearer [redacted]\n[redacted private key]\nsession [redacted] ok\n",
    );
    assert.deepEqual(record.policy, { ...POLICY, clientSecret: "[redacted]" });
    assert.equal(file, JSON.stringify(record, null, 2));
    assert.deepEqual((await fake.calls("readLogTail")).map((c) => c.args), [{ path: "/data/logs/sidecar-3.log", maxBytes: 65536 }]);

    await expectShown(page, "#diagnostics-open", true);
    await screenshot(page, "diagnostics-saved-dark");
    await page.click("#diagnostics-open");
    await expectCalls(page, "openDownloadsFolder", 1);
    assert.deepEqual(errors, []);
  });

  it("in the window: a file the core cannot save is reported; the preview already shows the new text", async () => {
    const { page, fake } = await openDiagnostics({
      saveDiagnostics: { error: { code: "DOWNLOAD_SAVE", message: "cannot write /home/owner/Downloads: No space left on device" } },
      openDownloadsFolder: { error: { code: "NOT_IN_WINDOW", message: "Folders open only in the app's window." } },
    });
    await page.click("#diagnostics-build");
    await expectText(page, "#diagnostics-status", "Could not create diagnostics: cannot write /home/owner/Downloads: No space left on device");
    await expectText(page, "#notice", "Could not create the diagnostics file.");
    await expectShown(page, "#diagnostics-open", false);
    const first = await page.$eval("#diagnostics-preview", (e) => e.value);
    assert.ok(first.includes('"logTail"'));
    assert.equal(await page.$eval("#diagnostics-build", (b) => b.disabled), false);
    // Saved at the next try; a folder that cannot be opened is said too.
    await fake.set("saveDiagnostics", { ok: { path: "/home/owner/Downloads/x.json", shown: "~/Downloads/x.json" } });
    await page.click("#diagnostics-build");
    await expectText(page, "#diagnostics-status", "Saved to ~/Downloads/x.json. Review the preview before sharing it.");
    await page.click("#diagnostics-open");
    await expectText(page, "#diagnostics-status", "Could not open the folder: Folders open only in the app's window.");
  });

  it("a log that cannot be read becomes a note; the build goes on", async () => {
    const { page, fake } = await openDiagnostics({ readLogTail: { error: { code: "LOG_READ", message: "cannot read the worker log: gone" } } });
    await page.click("#diagnostics-build");
    const record = JSON.parse((await savedFile(page, fake)).text);
    assert.equal(record.logTail, "(the latest worker log could not be read: cannot read the worker log: gone)");
  });

  it("copies the preview to the clipboard", async () => {
    const { page, context } = await openDiagnostics();
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: harness.baseUrl });
    await page.click("#diagnostics-copy");
    await expectText(page, "#diagnostics-status", "Create a diagnostics file first.");
    await page.click("#diagnostics-build");
    await waitUntil(page, () => document.getElementById("diagnostics-status")?.textContent?.startsWith("Saved to ") === true);
    await page.click("#diagnostics-copy");
    await expectText(page, "#diagnostics-status", "Copied to the clipboard.");
    const preview = await page.$eval("#diagnostics-preview", (e) => e.value);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), preview);
  });

  it("when the clipboard is blocked, selects the whole preview and says how to copy", async () => {
    const { page } = await openDiagnostics();
    await page.evaluate(() => {
      Object.defineProperty(navigator, "clipboard", {
        configurable: true,
        value: { writeText: () => Promise.reject(new DOMException("blocked", "NotAllowedError")) },
      });
    });
    await page.click("#diagnostics-build");
    await waitUntil(page, () => document.getElementById("diagnostics-status")?.textContent?.startsWith("Saved to ") === true);
    await page.click("#diagnostics-copy");
    await expectText(page, "#diagnostics-status", "Copying is blocked here. The text is selected — press Ctrl+C.");
    const [start, end, length, focused] = await page.$eval("#diagnostics-preview", (e) => [
      e.selectionStart,
      e.selectionEnd,
      e.value.length,
      document.activeElement === e,
    ]);
    assert.deepEqual([start, end, focused], [0, length, true]);
    assert.ok(length > 0);
  });

  it("while collecting, the button says so", async () => {
    const { page, fake } = await openDiagnostics();
    await fake.hold("readLogTail");
    await page.click("#diagnostics-build");
    await expectText(page, "#diagnostics-build", "Collecting…");
    await expectText(page, "#diagnostics-status", "Collecting the latest log lines…");
    assert.equal(await page.$eval("#diagnostics-build", (b) => b.disabled), true);
    await fake.release("readLogTail");
    await expectText(page, "#diagnostics-build", "Create diagnostics file");
    await waitUntil(page, () => document.getElementById("diagnostics-preview")?.value !== "");
  });

  for (const colorScheme of ["dark", "light"]) {
    for (const [width, viewport] of SIZES) {
      it(`${colorScheme} at ${width}: a saved file, screenshot and no serious accessibility finding`, async () => {
        const { page } = await openDiagnostics({}, { colorScheme, viewport });
        await page.click("#diagnostics-build");
        await waitUntil(page, () => document.getElementById("diagnostics-status")?.textContent?.startsWith("Saved to ") === true);
        await screenshot(page, `diagnostics-saved-${colorScheme}-${width}`, { fullPage: true });
        assert.deepEqual(await seriousAccessibilityFindings(page), []);
      });
    }
  }
});

describe("diagnostics in a browser tab", fakeOnly, () => {
  let server;
  let tab;
  before(async () => {
    server = await serveFakeHttpCore(DIST, { ...defaultAnswers(), ...ANSWERS });
    tab = await startHarness({ realUrl: server.url });
  });
  after(async () => {
    await tab?.close();
    await server?.close();
  });

  it("the browser downloads the file; no folder to open, nothing asked of the core's downloads", async () => {
    const { page } = await tab.open();
    await waitForBoot(page);
    await page.click("#tab-diagnostics");
    const downloading = page.waitForEvent("download");
    await page.click("#diagnostics-build");
    const download = await downloading;
    const name = download.suggestedFilename();
    assert.match(name, NAME);
    const file = await readFile(await download.path(), "utf8");
    await expectText(page, "#diagnostics-status", `Downloaded ${name}. Review the preview before sharing it.`);
    assert.equal(await page.$eval("#diagnostics-preview", (e) => e.value), file);
    assert.equal(JSON.parse(file).profile.platform, "Debian GNU/Linux 12 (bookworm); Linux 6.1.0-18-amd64 x86_64");
    await expectShown(page, "#diagnostics-open", false);
    assert.deepEqual(
      server.calls.filter((c) => c.command === "saveDiagnostics" || c.command === "openDownloadsFolder"),
      [],
    );
  });

  it("a failure while offering the download is reported", async () => {
    const { page } = await tab.open();
    await waitForBoot(page);
    await page.click("#tab-diagnostics");
    await page.evaluate(() => {
      URL.createObjectURL = () => {
        throw new Error("downloads are blocked");
      };
    });
    await page.click("#diagnostics-build");
    await expectText(page, "#diagnostics-status", "Could not create diagnostics: downloads are blocked");
    await expectText(page, "#notice", "Could not create the diagnostics file.");
    assert.notEqual(await page.$eval("#diagnostics-preview", (e) => e.value), "");
  });
});
