// The Enroll screen in the browser: the launch with the one-time token, which then appears nowhere in
// the page, its storage or the diagnostics file; the address checks; every way an attempt can stop.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { limitsStatus } from "./fake-backend.mjs";
import {
  expectCalls,
  expectShown,
  expectText,
  fakeOnly,
  readStatusNow,
  screenshot,
  seriousAccessibilityFindings,
  SIZES,
  useHarness,
  waitForBoot,
  waitUntil,
} from "./harness.mjs";

const TOKEN = "zelm_enr_Q7vX2-kLmN.9pRsT_4uW";
const SECRET_PART = "Q7vX2-kLmN.9pRsT_4uW";
const READY = {
  ok: {
    running: false,
    phase: "ready",
    message: "Ollama and LFM3 are ready.",
    downloadedBytes: null,
    totalBytes: null,
    error: null,
    ollamaInstalled: true,
    ollamaRunning: true,
    modelInstalled: true,
    ready: true,
    ollamaPath: "/usr/local/bin/ollama",
  },
};
const NOT_READY = {
  ok: { ...READY.ok, phase: "required", message: "Ollama is ready, but the LFM3 model is missing. Finish setup to download it.", modelInstalled: false, ready: false },
};
const CONTROL = { ok: { id: "sidecar-1", state: "RUNNING", restarts: 0, attempts: 1, pid: 4242, lastError: null, logPath: "/data/logs/sidecar-1.log" } };
// What a careless worker might print into its launch log.
const LOG = `[launch] env ENROLL_TOKEN=${TOKEN}\nregistering with token ${TOKEN}\n{"enrollToken":"${TOKEN}"}\nregistered\n`;

const harness = useHarness();

async function openEnroll(answers, options = {}) {
  const opened = await harness.open({ ...options, answers: { checkWorkerSetup: READY, ...answers } });
  await waitForBoot(opened.page);
  await opened.page.click("#tab-enroll");
  return opened;
}

async function submit(page, token, address) {
  await page.fill("#enroll-token", token);
  if (address !== undefined) await page.fill("#control-plane-url", address);
  await page.click("#enroll-submit");
}

/** Everything the page holds that could carry the token: markup, field values, storage, notices. */
async function pageHolds(page, text) {
  return page.evaluate((t) => {
    const values = [...document.querySelectorAll("input, textarea")].map((e) => e.value);
    const stored = Object.keys(localStorage).map((k) => `${k}=${localStorage.getItem(k)}`);
    return [document.documentElement.outerHTML, document.body.innerText, ...values, ...stored].some((s) => s.includes(t));
  }, text);
}

describe("enroll", fakeOnly, () => {
  it("launches with the token once, then the token is nowhere: page, storage, diagnostics file", async () => {
    const { page, fake, errors } = await openEnroll({ coreStatus: CONTROL, readLogTail: { ok: LOG } });
    assert.equal(await page.$eval("#enroll-token", (e) => e.placeholder), "zelm_enr_…");
    assert.equal(await page.$eval("#control-plane-url", (e) => e.value), "https://control.zelm.network");
    await submit(page, `  ${TOKEN}  `, "https://control.example.org/");
    await expectText(
      page,
      "#enroll-result",
      'The worker is starting. Status shows "Ready for work" when the token is accepted. If it shows Error, open Diagnostics to see why, then paste a fresh token.',
    );
    await expectText(page, "#notice", "Enrollment started.");
    const saved = await fake.calls("savePolicy");
    assert.equal(saved.length, 1);
    assert.equal(saved[0].args.policy.enabled, true);
    const spawns = await fake.calls("spawnSidecar");
    assert.equal(spawns.length, 1);
    assert.equal(spawns[0].args.env.ENROLL_TOKEN, TOKEN);
    // The core makes the worker's environment: the launch carries the token alone, the address went to the core.
    assert.deepEqual(spawns[0].args.env, { ENROLL_TOKEN: TOKEN });
    assert.deepEqual(await fake.calls("saveControlPlaneUrl"), [{ command: "saveControlPlaneUrl", args: { url: "https://control.example.org/" } }]);
    assert.equal(await page.$eval("#control-plane-url", (e) => e.value), "https://control.example.org");
    assert.equal(await page.evaluate(() => localStorage.getItem("ravilo.worker.controlPlaneUrl")), null);
    assert.equal(await page.$eval("#enroll-token", (e) => e.value), "");
    assert.equal(await page.$eval("#enroll-submit", (e) => [e.disabled, e.textContent].join()), "false,Enroll this computer");
    await screenshot(page, "enroll-started-dark");
    assert.equal(await pageHolds(page, SECRET_PART), false, "the token is still in the page");

    await page.click("#tab-diagnostics");
    await page.click("#diagnostics-build");
    await expectCalls(page, "saveDiagnostics", 1);
    const file = (await fake.calls("saveDiagnostics"))[0].args.text;
    assert.ok(file.includes('"logTail": "[launch] env ENROLL_TOKEN=[redacted]\\nregistering with token [redacted]'), file);
    assert.equal(file.includes(SECRET_PART), false, "the token is in the diagnostics file");
    assert.equal(await pageHolds(page, SECRET_PART), false, "the token is in the preview");
    assert.deepEqual(errors, []);
  });

  it("refuses a plain http address that is not on this computer, keeping the token in its field", async () => {
    const { page, fake } = await openEnroll({});
    for (const [address, text] of [
      [
        "http://control.example.org",
        "Use a secure https:// address for your ZELM server so the token is sent encrypted, for example https://control.zelm.network.",
      ],
      ["control.example.org", "Enter the full address of your ZELM server, for example https://control.zelm.network."],
      ["ftp://control.example.org", "Enter the full address of your ZELM server, for example https://control.zelm.network."],
    ]) {
      await submit(page, TOKEN, address);
      await expectText(page, "#enroll-result", text);
      assert.equal(await page.$eval("#enroll-token", (e) => e.value), TOKEN);
      assert.equal(await page.evaluate(() => document.activeElement?.id), "control-plane-url");
    }
    assert.equal((await fake.calls("savePolicy")).length, 0);
    assert.equal((await fake.calls("spawnSidecar")).length, 0);
  });

  it("an address this browser kept is moved into the core once, then checked too; loopback http is allowed", async () => {
    const { page, fake } = await harness.open({ answers: { checkWorkerSetup: READY } });
    await page.evaluate(() => localStorage.setItem("ravilo.worker.controlPlaneUrl", "http://old.example.org/"));
    await page.reload();
    await waitForBoot(page);
    await page.click("#tab-enroll");
    assert.equal(await page.$eval("#control-plane-url", (e) => e.value), "http://old.example.org");
    assert.equal(await page.evaluate(() => localStorage.getItem("ravilo.worker.controlPlaneUrl")), null);
    assert.deepEqual((await fake.calls("saveControlPlaneUrl")).map((call) => call.args.url), ["http://old.example.org/"]);
    await submit(page, TOKEN);
    await expectText(
      page,
      "#enroll-result",
      "Use a secure https:// address for your ZELM server so the token is sent encrypted, for example https://control.zelm.network.",
    );
    await submit(page, TOKEN, "http://127.0.0.1:8787");
    await expectCalls(page, "spawnSidecar", 1);
    assert.equal(await page.$eval("#control-plane-url", (e) => e.value), "http://127.0.0.1:8787");
  });

  it("asks for the token first and calls nothing", async () => {
    const { page, fake } = await openEnroll({});
    await fake.clearCalls();
    await submit(page, "    ");
    await expectText(page, "#enroll-result", "Paste the enrollment token from the ZELM download page first.");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "enroll-token");
    assert.deepEqual((await fake.calls()).filter((c) => c.command !== "panelStatus"), []);
  });

  const stops = [
    [
      "setup not finished: the Setup tab opens",
      { checkWorkerSetup: NOT_READY },
      "Finish the Setup tab first so Ollama and the LFM3 model are ready, then use a fresh token.",
      null,
    ],
    [
      "contribution turned off",
      { loadPolicy: { ok: { enabled: false, backend: "ollama" } } },
      "Contribution is turned off in Limits. Turn it on there, then enroll with a fresh token.",
      null,
    ],
    [
      "the admission gate refuses",
      {
        loadPolicy: { ok: { enabled: true, backend: "ollama" } },
        spawnSidecar: { error: { code: "OUTSIDE_ACTIVE_HOURS", message: "outside hours" } },
      },
      "The worker did not start, so the token was not used. Fix the message above, then paste a fresh token.",
      "The worker was not started because the current time is outside your active hours. Start it when the window opens.",
    ],
    [
      "the launch fails, and its text never shows the token",
      {
        loadPolicy: { ok: { enabled: true, backend: "ollama" } },
        spawnSidecar: { error: { code: "SPAWN_FAILED", message: `cannot start sidecar: bad env ENROLL_TOKEN=${TOKEN}` } },
      },
      "Enrollment failed: cannot start sidecar: bad env ENROLL_TOKEN=[redacted]",
      "Enrollment failed. Read the message on the Enroll screen.",
    ],
    [
      "saved limits that could not be read are never replaced",
      { loadPolicy: { error: { code: "POLICY_INVALID", message: "policy.json: unexpected end of input" } } },
      "Enrollment failed: Your saved limits could not be read, so they were not replaced. Check them on the Limits tab and save them there first.",
      "Enrollment failed. Read the message on the Enroll screen.",
    ],
  ];
  for (const [name, answers, result, notice] of stops) {
    it(`stops when ${name}; the token field is emptied`, async () => {
      const { page, fake } = await openEnroll(answers);
      await submit(page, TOKEN);
      await expectText(page, "#enroll-result", result);
      if (notice !== null) await expectText(page, "#notice", notice);
      assert.equal(await page.$eval("#enroll-token", (e) => e.value), "");
      assert.equal(await pageHolds(page, SECRET_PART), false);
      if (name.startsWith("setup")) {
        await waitUntil(page, () => document.getElementById("tab-setup")?.getAttribute("aria-selected") === "true");
      }
      if (name.startsWith("saved limits")) assert.equal((await fake.calls("savePolicy")).length, 0);
    });
  }

  it("says whether this computer is enrolled and since when; the note on enrolling again only when it is", async () => {
    const { page, fake } = await openEnroll({ limitsStatus: { ok: limitsStatus({ enrolled: false }) } });
    await expectText(page, "#enroll-state", "This computer is not enrolled yet.");
    await expectShown(page, "#enroll-existing", false);
    const since = Date.UTC(2025, 2, 5, 13, 2);
    await fake.set("limitsStatus", { ok: limitsStatus({ enrolled: true, enrolledSince: since }) });
    await readStatusNow(page);
    const shown = await page.evaluate((ms) => {
      const date = new Intl.DateTimeFormat("en-US", { month: "short", day: "numeric", year: "numeric" }).format(ms);
      const time = new Intl.DateTimeFormat("en-US", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" }).format(ms);
      return `${date}, ${time}`;
    }, since);
    await expectText(page, "#enroll-state", `This computer has been enrolled since ${shown}.`);
    await expectText(
      page,
      "#enroll-existing",
      "Enrolling again links it as a new device; the previous device entry stays until you choose Revoke in the app.",
    );
  });

  it("after a revoke, Revoke is gone and Start contributing leads to Enroll instead of starting a worker", async () => {
    const enrolled = { ok: limitsStatus({ intent: "contributing", enrolled: true, enrolledSince: Date.UTC(2025, 2, 5) }) };
    const { page, fake } = await openEnroll({
      loadPolicy: { ok: { enabled: true, backend: "ollama" } },
      sidecarStatus: { ok: { state: "IDLE", jobsCompleted: 0, tokensProduced: 0, uptimeMs: 1000, restarts: 0 } },
      limitsStatus: enrolled,
      revokeWorker: { ok: null },
    });
    await page.click("#tab-status");
    await expectShown(page, "#status-revoke", true);
    await page.click("#status-revoke");
    // The worker confirms the revocation: its device key is gone and it stops.
    await fake.set("limitsStatus", { ok: limitsStatus({ enrolled: false }) });
    await fake.set("sidecarStatus", { ok: { state: "DOWN", jobsCompleted: 0, tokensProduced: 0, uptimeMs: 0, restarts: 0 } });
    await page.click("#revoke-confirm");
    await expectCalls(page, "revokeWorker", 1);
    await expectShown(page, "#status-revoke", false);
    await expectText(page, "#status-enrollment", "This computer is not enrolled yet.");
    await screenshot(page, "status-revoked-dark");
    await page.click("#status-start");
    await waitUntil(page, () => document.getElementById("tab-enroll")?.getAttribute("aria-selected") === "true");
    await expectText(page, "#notice", "Enroll this computer first: paste a one-time token on the Enroll tab.");
    assert.equal((await fake.calls("spawnSidecar")).length, 0);
  });

  it("an address the core refuses is said at once in the page's words; the token stays for another try", async () => {
    const refusal = { code: "CONTROL_PLANE_INVALID", message: "The control-plane address must not contain a user name or password." };
    const { page, fake } = await openEnroll({ saveControlPlaneUrl: { error: refusal } });
    await submit(page, TOKEN, "https://owner:secret@control.example.org");
    await expectText(page, "#enroll-result", "Enter the full address of your ZELM server, for example https://control.zelm.network.");
    assert.equal(await page.$eval("#enroll-token", (e) => e.value), TOKEN);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "control-plane-url");
    assert.equal((await fake.calls("spawnSidecar")).length, 0);
  });

  it("setup not finished: the Setup tab opens with the reason above it", async () => {
    const { page } = await openEnroll({ checkWorkerSetup: NOT_READY });
    await submit(page, TOKEN);
    await waitUntil(page, () => document.getElementById("tab-setup")?.getAttribute("aria-selected") === "true");
    await expectShown(page, "#panel-setup", true);
    await expectText(page, "#notice", "Finish the Setup tab first so Ollama and the LFM3 model are ready, then use a fresh token.");
    await expectShown(page, "#notice", true);
    await screenshot(page, "enroll-setup-first-dark");
  });

  it("while enrolling the button says so and a second submit does nothing", async () => {
    const { page, fake } = await openEnroll({});
    await fake.hold("checkWorkerSetup");
    await submit(page, TOKEN);
    await expectText(page, "#enroll-submit", "Enrolling…");
    await expectText(page, "#enroll-result", "Enrolling this computer…");
    await page.press("#enroll-token", "Enter");
    await page.evaluate(() => document.getElementById("enroll-form").requestSubmit());
    assert.equal(await fake.pending("checkWorkerSetup"), 1);
    await fake.release("checkWorkerSetup");
    await expectText(page, "#enroll-submit", "Enroll this computer");
    assert.equal((await fake.calls("spawnSidecar")).length, 1);
  });

  for (const colorScheme of ["dark", "light"]) {
    for (const [width, viewport] of SIZES) {
      it(`${colorScheme} at ${width}: an enrolled computer, screenshot and no serious accessibility finding`, async () => {
        const { page } = await openEnroll(
          {
            loadPolicy: { ok: { enabled: true, backend: "ollama" } },
            limitsStatus: { ok: limitsStatus({ enrolled: true, enrolledSince: Date.UTC(2025, 2, 5, 13, 2) }) },
          },
          { colorScheme, viewport, timezoneId: "Europe/Berlin" },
        );
        await expectText(page, "#enroll-state", "This computer has been enrolled since Mar 5, 2025, 14:02.");
        await submit(page, "");
        await expectText(page, "#enroll-result", "Paste the enrollment token from the ZELM download page first.");
        await screenshot(page, `enroll-prompt-${colorScheme}-${width}`, { fullPage: true });
        assert.deepEqual(await seriousAccessibilityFindings(page), []);
      });
    }
  }
});
