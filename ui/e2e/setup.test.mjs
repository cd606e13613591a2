// The Setup screen in the browser: from "engine missing" to ready with progress, cancel, and a progress
// read that fails and is retried.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { setupStatus } from "./fake-backend.mjs";
import {
  expectCalls,
  expectShown,
  expectText,
  fakeOnly,
  screenshot,
  seriousAccessibilityFindings,
  useHarness,
  waitForBoot,
  waitUntil,
} from "./harness.mjs";

const GIB = 1024 ** 3;
const setup = (extra = {}) => ({ ok: setupStatus({ message: "Ollama is not installed. Install it, then use Check again.", ...extra }) });
const MISSING = setup();
const STARTING = setup({ running: true, phase: "checking", message: "Checking for Ollama…" });
const engine = { ollamaInstalled: true, ollamaRunning: true, ollamaPath: "/usr/local/bin/ollama" };
const pulling = (done) =>
  setup({ running: true, phase: "pulling", message: "Downloading LFM3…", downloadedBytes: done, totalBytes: 3.25 * GIB, ...engine });
const READY = setup({
  phase: "ready",
  message: "Ollama and LFM3 are ready.",
  downloadedBytes: 3.25 * GIB,
  totalBytes: 3.25 * GIB,
  modelInstalled: true,
  ready: true,
  ...engine,
});
const CANCELED = setup({
  phase: "error",
  message: "Setup was canceled.",
  error: "Setup was canceled.",
  downloadedBytes: GIB,
  totalBytes: 3.25 * GIB,
  ...engine,
});

const harness = useHarness();

function visibleButtons(page) {
  return page.$$eval(".panel#panel-setup .actions button", (buttons) =>
    buttons.filter((b) => b.checkVisibility()).map((b) => `${b.id}${b.disabled ? " (disabled)" : ""}`),
  );
}

describe("setup", fakeOnly, () => {
  it("goes from engine missing to ready with progress", async () => {
    const { page, fake, errors } = await harness.open({ answers: { checkWorkerSetup: MISSING, workerSetupStatus: READY } });
    await waitForBoot(page);
    await expectText(page, "#setup-state", "Setup required");
    await expectText(page, "#setup-engine", "Not installed");
    await expectText(page, "#setup-model", "Waiting for Ollama");
    await expectText(page, "#setup-message", "Ollama is not installed. Install it, then use Check again.");
    assert.deepEqual(await visibleButtons(page), ["setup-start", "setup-refresh"]);

    await fake.queue("workerSetupStatus", [STARTING, pulling(0), pulling(GIB)]);
    await page.click("#setup-start");
    await expectText(page, "#setup-progress-text", "Starting…");
    assert.equal(await page.$eval("#setup-progress", (bar) => bar.hasAttribute("value")), false, "an indeterminate bar");
    assert.deepEqual(await visibleButtons(page), ["setup-cancel", "setup-refresh (disabled)"]);
    await expectText(page, "#setup-state", "Setting up…");
    await expectText(page, "#setup-progress-text", "0 MB of 3.25 GB · 0%");
    await expectText(page, "#setup-progress-text", "1.00 GB of 3.25 GB · 30%");
    assert.deepEqual(await page.$eval("#setup-progress", (bar) => [bar.value, bar.max]), [GIB, 3.25 * GIB]);
    await expectText(page, "#setup-engine", "Installed and running");
    await expectText(page, "#setup-path", "/usr/local/bin/ollama");
    await screenshot(page, "setup-progress-dark");

    await expectText(page, "#setup-state", "Ready for work");
    await expectText(page, "#notice", "Setup complete. Continue to enrollment to join the ZELM network.");
    await expectText(page, "#setup-model", "Downloaded");
    assert.deepEqual(await visibleButtons(page), ["setup-refresh", "setup-continue"]);
    // No reads once setup no longer runs: the count stays where it is while the page goes on.
    const reads = (await fake.calls("workerSetupStatus")).length;
    await fake.set("checkWorkerSetup", READY);
    await page.click("#setup-refresh");
    await expectCalls(page, "checkWorkerSetup", 2);
    assert.equal((await fake.calls("workerSetupStatus")).length, reads);

    await page.click("#setup-continue");
    await waitUntil(page, () => document.getElementById("tab-enroll")?.getAttribute("aria-selected") === "true");
    await expectShown(page, "#panel-enroll", true);
    assert.deepEqual(errors, []);
  });

  it("cancel redraws at once and leaves a way forward", async () => {
    const { page, fake } = await harness.open({ answers: { checkWorkerSetup: MISSING, workerSetupStatus: pulling(GIB) } });
    await waitForBoot(page);
    await page.click("#setup-start");
    await expectText(page, "#setup-progress-text", "1.00 GB of 3.25 GB · 30%");
    await fake.set("workerSetupStatus", CANCELED);
    await page.click("#setup-cancel");
    await expectCalls(page, "cancelWorkerSetup", 1);
    await expectText(page, "#setup-state", "Setup failed");
    await expectText(page, "#setup-error", "Setup was canceled.");
    assert.deepEqual(await visibleButtons(page), ["setup-start", "setup-refresh"]);
  });

  it("a failed progress read is retried and Check again stays usable", async () => {
    const { page, fake } = await harness.open({ answers: { checkWorkerSetup: MISSING, workerSetupStatus: pulling(GIB) } });
    await waitForBoot(page);
    await fake.queue("workerSetupStatus", [pulling(0), { error: "bridge went away" }]);
    await page.click("#setup-start");
    await expectText(page, "#setup-error", "Could not read setup progress: bridge went away Trying again in a moment.");
    assert.deepEqual(await visibleButtons(page), ["setup-cancel", "setup-refresh"]);
    await expectText(page, "#setup-progress-text", "1.00 GB of 3.25 GB · 30%");
    await expectShown(page, "#setup-error", false);
    assert.deepEqual(await visibleButtons(page), ["setup-cancel", "setup-refresh (disabled)"]);
  });

  it("shows the refusal of a second start and a failed check", async () => {
    const { page, fake } = await harness.open({
      answers: {
        checkWorkerSetup: { error: "detection failed" },
        startWorkerSetup: { error: { code: "SETUP_START", message: "Setup is already running." } },
      },
    });
    await waitForBoot(page);
    await expectText(page, "#setup-error", "Could not check this computer: detection failed");
    assert.equal(await page.$eval("#setup-refresh", (b) => b.disabled), false);
    await fake.set("checkWorkerSetup", MISSING);
    await page.click("#setup-start");
    await expectText(page, "#setup-error", "Setup is already running.");
    assert.equal(await page.$eval("#setup-start", (b) => b.disabled), false);
  });

  for (const colorScheme of ["dark", "light"]) {
    it(`a download in progress, ${colorScheme}: screenshot and no serious accessibility finding`, async () => {
      const { page } = await harness.open({ colorScheme, answers: { checkWorkerSetup: pulling(1.7 * GIB), workerSetupStatus: pulling(1.7 * GIB) } });
      await waitForBoot(page);
      await expectText(page, "#setup-progress-text", "1.70 GB of 3.25 GB · 52%");
      await screenshot(page, `setup-download-${colorScheme}`);
      assert.deepEqual(await seriousAccessibilityFindings(page), []);
    });
  }
});
