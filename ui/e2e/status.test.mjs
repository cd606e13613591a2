// The Status screen in the browser: buttons by state, actions and their notices, revoke confirmation.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  expectCalls,
  expectShown,
  expectText,
  fakeOnly,
  readStatusNow,
  useHarness,
  waitForBoot,
  waitUntil,
} from "./harness.mjs";

const SAVED_ON = { ok: { enabled: true, backend: "ollama", ollamaModel: "lfm3" } };
const SAVED_OFF = { ok: { enabled: false, backend: "ollama", ollamaModel: "lfm3" } };
const CONTROL = { ok: { id: "sidecar-1", state: "RUNNING", restarts: 0, attempts: 1, pid: 4242, lastError: null, logPath: null } };
const status = (state, extra = {}) => ({ ok: { state, jobsCompleted: 0, tokensProduced: 0, uptimeMs: 0, restarts: 0, ...extra } });

const harness = useHarness();

async function openStatus(answers) {
  const opened = await harness.open({ answers: { loadPolicy: SAVED_ON, ...answers } });
  await waitForBoot(opened.page);
  await opened.page.click("#tab-status");
  return opened;
}

const BUTTONS = ["#status-start", "#status-pause", "#status-resume", "#status-stop", "#status-revoke"];
async function shownButtons(page) {
  return page.$$eval(BUTTONS.join(","), (buttons) => buttons.filter((b) => b.checkVisibility()).map((b) => b.id));
}

describe("buttons by state", fakeOnly, () => {
  const table = [
    ["DOWN", SAVED_ON, ["status-start", "status-revoke"]],
    ["DOWN", SAVED_OFF, ["status-revoke"]],
    ["ERROR", SAVED_ON, ["status-start", "status-stop", "status-revoke"]],
    ["STARTING", SAVED_ON, ["status-pause", "status-stop", "status-revoke"]],
    ["IDLE", SAVED_ON, ["status-pause", "status-stop", "status-revoke"]],
    ["RESERVED", SAVED_ON, ["status-pause", "status-stop", "status-revoke"]],
    ["LOADING", SAVED_ON, ["status-pause", "status-stop", "status-revoke"]],
    ["EXECUTING", SAVED_ON, ["status-pause", "status-stop", "status-revoke"]],
    ["PAUSED", SAVED_ON, ["status-resume", "status-stop", "status-revoke"]],
    ["SYNCING", SAVED_ON, ["status-stop", "status-revoke"]],
  ];
  it("each state shows its buttons", async () => {
    const { page, fake } = await openStatus({});
    for (const [state, policy, buttons] of table) {
      if (policy !== SAVED_ON) continue;
      await fake.set("sidecarStatus", status(state));
      await readStatusNow(page);
      await waitUntil(page, ([s]) => document.getElementById("status-state")?.dataset.state === s, [state]);
      assert.deepEqual(await shownButtons(page), buttons, state);
    }
  });

  it("with contribution off and the worker stopped, Start is hidden and the hint says why", async () => {
    const { page } = await openStatus({ loadPolicy: SAVED_OFF });
    await expectText(page, "#status-hint", "Contribution is turned off in Limits. Turn it on to start the worker.");
    assert.deepEqual(await shownButtons(page), table[1][2]);
  });

  it("shows the worker's facts and last error as text", async () => {
    const { page } = await openStatus({
      sidecarStatus: status("ERROR", { jobId: "<b>job</b>", model: "lfm3", uptimeMs: 90_000_000, jobsCompleted: 1234567, tokensProduced: 42, restarts: 5, lastError: "worker exited with status 1 <script>" }),
    });
    await expectText(page, "#status-state", "Error");
    await expectText(page, "#status-job", "<b>job</b>");
    await expectText(page, "#status-uptime", "1 d 1 h");
    await expectText(page, "#status-jobs", "1,234,567");
    await expectText(page, "#status-restarts", "5");
    await expectText(page, "#status-error", "worker exited with status 1 <script>");
    assert.equal(await page.$$eval("#panel-status b, #panel-status script", (found) => found.length), 0);
    const color = await page.$eval("#status-state", (line) => getComputedStyle(line).color);
    assert.equal(color, "rgb(255, 156, 144)");
  });
});

describe("actions", fakeOnly, () => {
  it("Start contributing starts the worker and says so", async () => {
    const { page, fake } = await openStatus({});
    await fake.set("sidecarStatus", status("STARTING"));
    await page.click("#status-start");
    await expectText(page, "#notice", "The worker is starting.");
    await expectCalls(page, "spawnSidecar", 1);
    await expectText(page, "#status-state", "Starting…");
    // The core makes the worker's environment and keeps the limits: the page sends no variables.
    const [spawn] = await fake.calls("spawnSidecar");
    assert.deepEqual(spawn.args, { env: {}, waitForLimits: true });
  });

  it("Start refused by the limits shows the warning only", async () => {
    const { page } = await openStatus({ spawnSidecar: { error: { code: "POLICY_DISABLED", message: "disabled" } } });
    await page.click("#status-start");
    await expectText(page, "#notice", "The worker was not started because contribution is turned off in Limits.");
    assert.equal(await page.getAttribute("#notice", "data-kind"), "warning");
  });

  it("Pause keeps its button disabled while the core works, then shows the new state", async () => {
    const { page, fake } = await openStatus({ sidecarStatus: status("IDLE"), coreStatus: CONTROL });
    await fake.hold("pauseSidecar");
    await page.selectOption("#status-pause-for", "resume");
    await page.click("#status-pause");
    await waitUntil(page, () => window.__zelmFake.pending("pauseSidecar") === 1, null);
    assert.equal(await page.isDisabled("#status-pause"), true);
    assert.deepEqual((await fake.calls("pauseSidecar"))[0].args, {});
    await fake.set("sidecarStatus", status("PAUSED"));
    await fake.release("pauseSidecar");
    await expectText(page, "#notice", "Paused. The worker stopped and will wait until you resume.");
    // The read after the action shows the paused worker, even if a periodic read was running.
    await expectText(page, "#status-state", "Paused");
    assert.equal(await page.isEnabled("#status-pause"), true);
  });

  it("Pause with no worker says there was nothing to pause", async () => {
    const { page, fake } = await openStatus({ sidecarStatus: status("IDLE") });
    await page.click("#status-pause");
    await expectText(page, "#notice", "There is no worker to pause. Press Start contributing on the Status tab to start one.");
    assert.deepEqual(await fake.calls("pauseSidecar"), []);
  });

  it("Resume refused by the limits shows the warning", async () => {
    const { page } = await openStatus({
      sidecarStatus: status("PAUSED"),
      coreStatus: CONTROL,
      resumeSidecar: { error: { code: "NOT_IDLE", message: "not idle" } },
    });
    await page.click("#status-resume");
    await expectText(page, "#notice", "The worker was not started because this computer has not been idle for the time set in Limits.");
  });

  it("Stop stops and says so; a failure is shown as an error", async () => {
    const { page, fake } = await openStatus({ sidecarStatus: status("IDLE"), coreStatus: CONTROL });
    await page.click("#status-stop");
    await expectText(page, "#notice", "Contribution stopped. This computer is no longer accepting work.");
    await fake.set("killSidecar", { error: "bridge closed" });
    await page.click("#status-stop");
    await expectText(page, "#notice", "Could not update the worker: bridge closed");
    assert.equal(await page.getAttribute("#notice", "data-kind"), "error");
  });
});

describe("revoke", fakeOnly, () => {
  it("Keep contributing and Escape close the dialog and do nothing", async () => {
    const { page, fake } = await openStatus({ sidecarStatus: status("IDLE"), coreStatus: CONTROL });
    await page.click("#status-revoke");
    await expectShown(page, "#revoke-dialog", true);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "revoke-cancel");
    await page.click("#revoke-cancel");
    await expectShown(page, "#revoke-dialog", false);
    await page.click("#status-revoke");
    await expectShown(page, "#revoke-dialog", true);
    await page.keyboard.press("Escape");
    await expectShown(page, "#revoke-dialog", false);
    assert.deepEqual(await fake.calls("revokeWorker"), []);
  });

  it("Revoke worker revokes and says so", async () => {
    const { page, fake } = await openStatus({ sidecarStatus: status("IDLE"), coreStatus: CONTROL, revokeWorker: { ok: null } });
    await fake.set("sidecarStatus", status("DOWN"));
    await page.click("#status-revoke");
    await page.click("#revoke-confirm");
    await expectText(page, "#notice", "Revoked. This computer was removed from the ZELM network. Downloaded models are still on this PC.");
    await expectCalls(page, "revokeWorker", 1);
    assert.deepEqual((await fake.calls("revokeWorker"))[0].args, {});
  });

  it("revoking with no worker shows the core's message", async () => {
    const { page } = await openStatus({});
    await page.click("#status-revoke");
    await page.click("#revoke-confirm");
    await expectText(
      page,
      "#notice",
      "Could not update the worker: The worker is not running, so it cannot revoke itself. Start it, wait for Status to show it is ready, then choose Revoke again.",
    );
    assert.equal(await page.isEnabled("#status-revoke"), true);
  });
});
