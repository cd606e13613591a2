// The Setup screen in the browser: the engine missing (the command to install it), then found and the model
// downloaded with speed and time left; a cancel that reads as neutral; a failure with its reason once and
// its log; a progress read that fails and is retried.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { limitsStatus, setupStatus } from "./fake-backend.mjs";
import {
  expectCalls,
  expectShown,
  expectText,
  fakeOnly,
  screenshot,
  seriousAccessibilityFindings,
  SIZES,
  useHarness,
  waitForBoot,
  waitUntil,
} from "./harness.mjs";

const GB = 1e9;
const INSTALL = "curl -fsSL https://ollama.com/install.sh | sh";
const MISSING = { ok: setupStatus() };
const engine = { ollamaInstalled: true, ollamaRunning: true, ollamaPath: "/usr/local/bin/ollama", code: null, installCommand: null };
const STOPPED = {
  ok: setupStatus({
    ...engine,
    ollamaRunning: false,
    message: "Ollama is installed but not running. Finish setup to start it and get the LFM3 model.",
  }),
};
const STARTING = { ok: setupStatus({ ...engine, ollamaRunning: false, running: true, phase: "starting", message: "Starting the local Ollama server…" }) };
const pulling = (done, speed = {}) => ({
  ok: setupStatus({ ...engine, running: true, phase: "pulling", message: "Downloading the model…", downloadedBytes: done, totalBytes: 3.25 * GB, ...speed }),
});
const READY = {
  ok: setupStatus({
    ...engine,
    phase: "ready",
    message: "Setup complete. Ollama and the LFM3 model are ready.",
    downloadedBytes: 3.25 * GB,
    totalBytes: 3.25 * GB,
    modelInstalled: true,
    ready: true,
  }),
};
const CANCELED = {
  ok: setupStatus({ ...engine, phase: "canceled", message: "Setup canceled. Choose Set up automatically to start again." }),
};
const FAILED = {
  ok: setupStatus({
    ...engine,
    phase: "error",
    code: "DOWNLOAD",
    message: "Setup did not finish. Choose Set up automatically to try again.",
    error: "Ollama could not download the model: no space left on device",
    downloadedBytes: GB,
    totalBytes: 3.25 * GB,
    logPath: "/home/owner/.local/share/zelm-worker/logs/setup-1741179729000.log",
  }),
};
const FOOTER =
  "On Linux, when Ollama is missing, install it once with the command this screen shows, then choose Check again. ZELM starts it and downloads the model itself.";

const harness = useHarness();

function visibleButtons(page) {
  return page.$$eval("#panel-setup button", (buttons) =>
    buttons.filter((b) => b.checkVisibility()).map((b) => `${b.id}${b.disabled ? " (disabled)" : ""}`),
  );
}

/** Every piece of text the panel shows, one per element that holds text of its own. */
function shownTexts(page) {
  return page.$$eval("#panel-setup *", (elements) =>
    elements
      .filter((e) => e.checkVisibility() && [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== ""))
      .map((e) => e.textContent.trim()),
  );
}

describe("setup", fakeOnly, () => {
  it("engine missing: the install command to copy and Check again, no automatic setup; the footer names Linux", async () => {
    const { page, context, fake, errors } = await harness.open({ answers: { checkWorkerSetup: MISSING } });
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await waitForBoot(page);
    await expectText(page, "#setup-state", "Setup required");
    await expectText(page, "#setup-message", "Ollama is not installed. Install it with the command below, then choose Check again.");
    await expectText(page, "#setup-install-command", INSTALL);
    await expectText(page, "#setup-engine", "Not installed");
    assert.deepEqual(await visibleButtons(page), ["setup-install-copy", "setup-refresh"]);
    assert.equal(await page.$eval("#panel-setup > .hint:last-child", (e) => e.textContent), FOOTER);
    await page.click("#setup-install-copy");
    await expectText(page, "#setup-install-status", "Copied to the clipboard.");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), INSTALL);

    // The owner installs it and checks again: the instruction goes, automatic setup is offered.
    await fake.set("checkWorkerSetup", STOPPED);
    await page.click("#setup-refresh");
    await expectText(page, "#setup-engine", "Installed, not running");
    await expectShown(page, "#setup-install", false);
    assert.deepEqual(await visibleButtons(page), ["setup-start", "setup-refresh"]);
    assert.deepEqual(errors, []);
  });

  it("installed but stopped: started, the model downloaded with speed and time left, then all set", async () => {
    // A computer not enrolled yet: the way on to enrollment is offered once setup is done.
    const { page, fake, errors } = await harness.open({
      answers: { checkWorkerSetup: STOPPED, workerSetupStatus: READY, limitsStatus: { ok: limitsStatus({ enrolled: false }) } },
    });
    await waitForBoot(page);
    await expectText(page, "#setup-state", "Setup required");
    await fake.queue("workerSetupStatus", [
      STARTING,
      pulling(0),
      pulling(2e6, { bytesPerSecond: 12e6, secondsLeft: 240 }),
      pulling(GB, { bytesPerSecond: 12e6, secondsLeft: 188 }),
    ]);
    await page.click("#setup-start");
    await expectText(page, "#setup-message", "Starting the local Ollama server…");
    assert.equal(await page.$eval("#setup-progress", (bar) => bar.hasAttribute("value")), false, "an indeterminate bar");
    assert.deepEqual(await visibleButtons(page), ["setup-cancel", "setup-refresh (disabled)"]);
    await expectText(page, "#setup-state", "Setting up…");
    await expectText(page, "#setup-progress-text", "0 MB of 3.25 GB");
    await expectText(page, "#setup-progress-text", "2 MB of 3.25 GB · 12 MB/s · about 4 min left");
    await expectText(page, "#setup-progress-text", "1.00 GB of 3.25 GB · 12 MB/s · about 4 min left");
    assert.deepEqual(await page.$eval("#setup-progress", (bar) => [bar.value, bar.max]), [GB, 3.25 * GB]);
    await expectText(page, "#setup-message", "Downloading the model…");
    await expectText(page, "#setup-engine", "Installed and running");

    await expectText(page, "#setup-state", "All set");
    await expectText(page, "#notice", "Setup complete. Continue to enrollment to join the ZELM network.");
    await expectText(page, "#setup-model", "Downloaded");
    await expectShown(page, "#setup-progress", false);
    await expectText(page, "#setup-progress-text", "");
    assert.deepEqual(await visibleButtons(page), ["setup-refresh", "setup-continue"]);
    // No reads once setup no longer runs.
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

  it("a cancel reads as neutral: no failure, the bar gone, its words once", async () => {
    const { page, fake } = await harness.open({ answers: { checkWorkerSetup: STOPPED, workerSetupStatus: pulling(GB) } });
    await waitForBoot(page);
    await page.click("#setup-start");
    await expectText(page, "#setup-progress-text", "1.00 GB of 3.25 GB");
    await fake.set("workerSetupStatus", CANCELED);
    await page.click("#setup-cancel");
    await expectCalls(page, "cancelWorkerSetup", 1);
    await expectText(page, "#setup-message", "Setup canceled. Choose Set up automatically to start again.");
    await expectText(page, "#setup-state", "Setup required");
    await expectShown(page, "#setup-error", false);
    await expectShown(page, "#setup-progress", false);
    const texts = await shownTexts(page);
    assert.equal(new Set(texts).size, texts.length, `a text shown twice: ${JSON.stringify(texts)}`);
    assert.deepEqual(await visibleButtons(page), ["setup-start", "setup-refresh"]);
  });

  it("a failure says what to do and why, once each, with its log; a later check that succeeds clears it", async () => {
    const { page, fake } = await harness.open({ answers: { checkWorkerSetup: STOPPED, workerSetupStatus: FAILED } });
    await waitForBoot(page);
    await page.click("#setup-start");
    await expectText(page, "#setup-state", "Setup failed");
    await expectText(page, "#setup-message", "Setup did not finish. Choose Set up automatically to try again.");
    await expectText(page, "#setup-error", "Ollama could not download the model: no space left on device");
    await expectText(page, "#setup-log", "Details are in the setup log: /home/owner/.local/share/zelm-worker/logs/setup-1741179729000.log");
    await expectShown(page, "#setup-progress", false);
    const texts = await shownTexts(page);
    assert.equal(new Set(texts).size, texts.length, `a text shown twice: ${JSON.stringify(texts)}`);

    await fake.set("checkWorkerSetup", READY);
    await page.click("#setup-refresh");
    await expectText(page, "#setup-state", "All set");
    await expectShown(page, "#setup-error", false);
    await expectShown(page, "#setup-log", false);
    await expectText(page, "#setup-message", "Setup complete. Ollama and the LFM3 model are ready.");
  });

  it("a failed progress read is retried and Check again stays usable", async () => {
    const { page, fake } = await harness.open({ answers: { checkWorkerSetup: STOPPED, workerSetupStatus: pulling(GB) } });
    await waitForBoot(page);
    await fake.queue("workerSetupStatus", [pulling(0), { error: "bridge went away" }]);
    await page.click("#setup-start");
    await expectText(page, "#setup-error", "Could not read setup progress: bridge went away Trying again in a moment.");
    assert.deepEqual(await visibleButtons(page), ["setup-cancel", "setup-refresh"]);
    await expectText(page, "#setup-progress-text", "1.00 GB of 3.25 GB");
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
    await fake.set("checkWorkerSetup", STOPPED);
    await page.click("#setup-refresh");
    await expectShown(page, "#setup-error", false);
    await page.click("#setup-start");
    await expectText(page, "#setup-error", "Setup is already running.");
    assert.equal(await page.$eval("#setup-start", (b) => b.disabled), false);
  });

  it("an enrolled computer that loads ready gets no completion notice and no way on to enrollment", async () => {
    const { page } = await harness.open({
      answers: { checkWorkerSetup: READY, limitsStatus: { ok: limitsStatus({ enrolled: true, enrolledSince: Date.UTC(2025, 2, 5) }) } },
    });
    await waitForBoot(page);
    await page.click("#tab-setup");
    await expectText(page, "#setup-state", "All set");
    await expectShown(page, "#setup-continue", false);
    await expectShown(page, "#notice", false);
  });

  for (const colorScheme of ["dark", "light"]) {
    for (const [width, viewport] of SIZES) {
      it(`${colorScheme} at ${width}: the install instruction and a download, screenshots, no serious accessibility finding`, async () => {
        const { page, fake } = await harness.open({ colorScheme, viewport, answers: { checkWorkerSetup: MISSING } });
        await waitForBoot(page);
        await expectText(page, "#setup-install-command", INSTALL);
        await screenshot(page, `setup-install-${colorScheme}-${width}`, { fullPage: true });
        assert.deepEqual(await seriousAccessibilityFindings(page), []);
        const download = pulling(1.7 * GB, { bytesPerSecond: 11.4e6, secondsLeft: 136 });
        await fake.set("checkWorkerSetup", download);
        await fake.set("workerSetupStatus", download);
        await page.click("#setup-refresh");
        await expectText(page, "#setup-progress-text", "1.70 GB of 3.25 GB · 11 MB/s · about 3 min left");
        await screenshot(page, `setup-download-${colorScheme}-${width}`, { fullPage: true });
        assert.deepEqual(await seriousAccessibilityFindings(page), []);
      });
    }
  }
});
