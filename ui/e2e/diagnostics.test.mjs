// The Diagnostics screen in the browser: the downloaded file and its name, the preview, copying and
// the fallback when the clipboard is blocked.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { describe, it } from "node:test";
import {
  expectCalls,
  expectText,
  fakeOnly,
  screenshot,
  seriousAccessibilityFindings,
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

const harness = useHarness();

async function openDiagnostics(answers = {}, options = {}) {
  const opened = await harness.open({
    ...options,
    answers: { loadPolicy: { ok: POLICY }, coreStatus: { ok: CONTROL }, sidecarStatus: { ok: STATUS }, readLogTail: { ok: LOG }, ...answers },
  });
  await waitForBoot(opened.page);
  await opened.page.click("#tab-diagnostics");
  return opened;
}

describe("diagnostics", fakeOnly, () => {
  it("downloads the redacted file, shows the same text in the preview", async () => {
    const { page, fake, errors } = await openDiagnostics();
    const before = Date.now();
    const downloading = page.waitForEvent("download");
    await page.click("#diagnostics-build");
    const download = await downloading;
    const name = download.suggestedFilename();
    assert.match(name, /^zelm-worker-diagnostics-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.json$/);
    const file = await readFile(await download.path(), "utf8");
    await expectText(page, "#diagnostics-status", "Diagnostics file created. Review the preview before sharing it.");
    await expectText(page, "#notice", "Diagnostics file created.");
    assert.equal(await page.$eval("#diagnostics-preview", (e) => e.value), file);
    assert.equal(await page.$eval("#diagnostics-build", (b) => [b.disabled, b.textContent].join()), "false,Create diagnostics file");

    const record = JSON.parse(file);
    assert.deepEqual(Object.keys(record), ["profile", "logTail", "policy"]);
    assert.deepEqual(Object.keys(record.profile), ["app", "version", "generatedAt", "dataDir", "platform", "status", "supervisor"]);
    assert.equal(name, `zelm-worker-diagnostics-${record.profile.generatedAt.replace(/[:.]/g, "-")}.json`);
    assert.ok(Date.parse(record.profile.generatedAt) >= before - 1000);
    assert.equal(record.profile.dataDir, "/home/owner/.local/share/zelm-worker");
    assert.equal(record.profile.platform, await page.evaluate(() => navigator.userAgent));
    assert.deepEqual(record.profile.status, { state: "EXECUTING", jobId: "job-1", model: "lfm3", jobsCompleted: 3, tokensProduced: 1200, uptimeMs: 60000, restarts: 2 });
    assert.deepEqual(record.profile.supervisor, { id: "sidecar-3", state: "RUNNING", restarts: 2, attempts: 3, pid: 777 });
    assert.equal(
      record.logTail,
      "worker 1.4 starting\nGET /status Authorization: bearer [redacted]\n[redacted private key]\nsession [redacted] ok\n",
    );
    assert.deepEqual(record.policy, { ...POLICY, clientSecret: "[redacted]" });
    assert.equal(file, JSON.stringify(record, null, 2));
    assert.deepEqual((await fake.calls("readLogTail")).map((c) => c.args), [{ path: "/data/logs/sidecar-3.log", maxBytes: 65536 }]);
    await screenshot(page, "diagnostics-download-dark");
    assert.deepEqual(errors, []);
  });

  it("a log that cannot be read becomes a note; the build goes on", async () => {
    const { page } = await openDiagnostics({ readLogTail: { error: { code: "LOG_READ", message: "cannot read the worker log: gone" } } });
    const downloading = page.waitForEvent("download");
    await page.click("#diagnostics-build");
    const record = JSON.parse(await readFile(await (await downloading).path(), "utf8"));
    assert.equal(record.logTail, "(the latest worker log could not be read: cannot read the worker log: gone)");
  });

  it("copies the preview to the clipboard", async () => {
    const { page, context } = await openDiagnostics();
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: harness.baseUrl });
    await page.click("#diagnostics-copy");
    await expectText(page, "#diagnostics-status", "Create a diagnostics file first.");
    await page.click("#diagnostics-build");
    await expectText(page, "#diagnostics-status", "Diagnostics file created. Review the preview before sharing it.");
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
    await expectText(page, "#diagnostics-status", "Diagnostics file created. Review the preview before sharing it.");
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

  it("a failure while offering the download is reported; the preview already shows the new text", async () => {
    const { page, fake } = await openDiagnostics();
    await page.click("#diagnostics-build");
    await expectText(page, "#diagnostics-status", "Diagnostics file created. Review the preview before sharing it.");
    const first = await page.$eval("#diagnostics-preview", (e) => e.value);
    await page.evaluate(() => {
      URL.createObjectURL = () => {
        throw new Error("downloads are blocked");
      };
    });
    await fake.set("readLogTail", { ok: "another line\n" });
    await page.click("#diagnostics-build");
    await expectText(page, "#diagnostics-status", "Could not create diagnostics: downloads are blocked");
    await expectText(page, "#notice", "Could not create the diagnostics file.");
    await expectCalls(page, "readLogTail", 2);
    assert.notEqual(await page.$eval("#diagnostics-preview", (e) => e.value), first);
    assert.equal(await page.$eval("#diagnostics-build", (b) => b.disabled), false);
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
    it(`${colorScheme}: screenshot of a preview and no serious accessibility finding`, async () => {
      const { page } = await openDiagnostics({}, { colorScheme });
      await page.click("#diagnostics-build");
      await expectText(page, "#diagnostics-status", "Diagnostics file created. Review the preview before sharing it.");
      await screenshot(page, `diagnostics-preview-${colorScheme}`);
      assert.deepEqual(await seriousAccessibilityFindings(page), []);
    });
  }
});
