// Against a real core — ZELM_E2E_URL, a running `ravilo-worker-ui --headless` on a fresh data folder, or
// ZELM_E2E_BIN, the built app, started here headless in a fresh home folder — with the stand-in worker beside
// it: the owner's whole round of Limits, Start, Pause, Resume, Stop, credits and Revoke.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  expectShown,
  expectText,
  REAL,
  screenshot,
  startHarness,
  startHeadlessApp,
  waitForBoot,
  waitUntil,
} from "./harness.mjs";

const BIN = process.env.ZELM_E2E_BIN ?? "";

const RUNNING = ["STARTING", "IDLE", "RESERVED", "LOADING", "EXECUTING"];

function expectChipIn(page, states) {
  return waitUntil(
    page,
    ([wanted]) => wanted.includes(document.getElementById("app-state-chip")?.dataset.state),
    [states],
    () => `chip is ${document.getElementById("app-state-chip")?.dataset.state}`,
  );
}

const skip = !REAL && BIN === "" && "set ZELM_E2E_URL (a running headless app) or ZELM_E2E_BIN (the built app)";

describe("a real core with the stand-in worker", { skip }, () => {
  let harness;
  let app;
  let home;
  before(async () => {
    if (REAL) {
      harness = await startHarness();
      return;
    }
    home = await mkdtemp(join(tmpdir(), "zelm-ui-home-"));
    // This computer is enrolled (the device key an enrollment leaves): the panel offers Start only then.
    const data = join(home, "Library", "Application Support", "ZELM");
    await mkdir(data, { recursive: true, mode: 0o700 });
    await writeFile(join(data, "device-key.json"), "{}\n", { mode: 0o600 });
    app = await startHeadlessApp(BIN, home);
    harness = await startHarness({ realUrl: app.url });
  });
  after(async () => {
    await harness?.close();
    await app?.stop();
    if (home !== undefined) await rm(home, { recursive: true, force: true });
  });

  it("saves limits, starts, pauses, resumes, stops, shows credits and revokes", async () => {
    const { page, errors } = await harness.open();
    await waitForBoot(page);
    const folder = await page.textContent("#data-dir");
    assert.match(folder, /\/ZELM$/);
    assert.equal(await page.getAttribute("#tab-setup", "aria-selected"), "true", "a fresh folder has no limits");

    await page.click("#tab-limits");
    await page.check("#policy-enabled");
    await page.selectOption("#policy-backend", "canned");
    await page.click("#policy-save");
    await expectText(page, "#policy-save-note", "Saved. The worker now follows these limits.");
    await expectText(page, "#notice", "Limits saved. The worker restarted with the new limits.");
    await expectChipIn(page, RUNNING);

    await page.click("#tab-status");
    await expectChipIn(page, ["IDLE", "RESERVED", "LOADING", "EXECUTING"]);
    await screenshot(page, "status-running");
    // A timed pause: the core keeps its end and the page names it in local time.
    await page.selectOption("#status-pause-for", "1h");
    await page.click("#status-pause");
    await waitUntil(page, () => /^Paused until \d\d:\d\d/.test(document.getElementById("app-state-chip")?.textContent ?? ""), null, () =>
      document.getElementById("app-state-chip")?.textContent,
    );
    await expectText(page, "#status-state", await page.textContent("#app-state-chip"));
    await page.click("#status-resume");
    await expectText(page, "#notice", "Resumed. The worker is running again.");
    await expectChipIn(page, RUNNING);
    await page.selectOption("#status-pause-for", "resume");
    await page.click("#status-pause");
    await expectText(page, "#notice", "Paused. The worker stopped and will wait until you resume.");
    await expectText(page, "#status-state", "Paused");
    await expectText(page, "#status-hint", "Paused until you press Resume.");
    await page.click("#status-resume");
    await expectText(page, "#notice", "Resumed. The worker is running again.");
    await expectChipIn(page, RUNNING);
    await page.click("#status-stop");
    await expectText(page, "#notice", "Contribution stopped. This computer is no longer accepting work.");
    await expectText(page, "#status-state", "Stopped");

    await page.click("#status-start");
    await expectText(page, "#notice", "The worker is starting.");
    await expectChipIn(page, ["IDLE", "RESERVED", "LOADING", "EXECUTING"]);
    await page.click("#tab-credits");
    await waitUntil(page, () => /^\d[\d,]*$/.test(document.getElementById("credits-balance")?.textContent ?? ""), null);
    await expectShown(page, "#credits-list", true);
    // The core lists every hour of the day, the present one last, whatever was recorded in it.
    await waitUntil(page, () => document.querySelectorAll("#chart-rows tr").length === 24, null);
    await expectShown(page, "#chart", true);
    await screenshot(page, "credits-running");

    await page.click("#tab-status");
    await waitUntil(
      page,
      () => /^Model storage [\d,]+\.\d of [\d.]+ GiB$/.test(document.getElementById("budget-storage")?.textContent ?? ""),
      null,
      () => `${document.getElementById("budget-storage")?.textContent} / ${document.getElementById("budget-error")?.textContent}`,
    );
    assert.match(await page.textContent("#budget-gpu"), /^GPU memory(: not measured on this computer| [\d,]+\.\d of [\d,]+\.\d GiB)$/);
    await page.click("#status-revoke");
    await page.click("#revoke-confirm");
    await expectText(page, "#notice", "Revoked. This computer was removed from the ZELM network. Downloaded models are still on this PC.");
    await expectChipIn(page, ["DOWN"]);
    // The last balance seen stays on the credits screen, with the time it was seen.
    const balance = await page.textContent("#credits-balance");
    await page.click("#tab-credits");
    await waitUntil(page, () => /^as of \d\d:\d\d$/.test(document.getElementById("credits-as-of")?.textContent ?? ""), null);
    assert.equal(await page.textContent("#credits-balance"), balance);
    assert.deepEqual(errors, []);
  });

  it("moves an address this browser kept into the core once; the core keeps it from then on", { skip: REAL && "needs its own data folder" }, async () => {
    const { page } = await harness.open();
    await waitForBoot(page);
    await page.evaluate(() => localStorage.setItem("ravilo.worker.controlPlaneUrl", " https://cp.example.org/ "));
    await page.reload();
    await waitForBoot(page);
    assert.equal(await page.evaluate(() => localStorage.getItem("ravilo.worker.controlPlaneUrl")), null);
    const stored = JSON.parse(await readFile(join(home, "Library/Application Support/ZELM/control-plane.json"), "utf8"));
    assert.equal(stored.url, "https://cp.example.org");
    await page.click("#tab-enroll");
    assert.equal(await page.inputValue("#control-plane-url"), "https://cp.example.org");
    // A later value in the browser does not replace the core's own address.
    await page.evaluate(() => localStorage.setItem("ravilo.worker.controlPlaneUrl", "https://other.example.org"));
    await page.reload();
    await waitForBoot(page);
    await page.click("#tab-enroll");
    assert.equal(await page.inputValue("#control-plane-url"), "https://cp.example.org");
  });
});
