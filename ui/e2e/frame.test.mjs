// The frame in the browser: boot, first tab, data folder, boot-error line, state chip, tab keys.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { expectShown, expectText, fakeOnly, readStatusNow, useHarness, waitForBoot, waitUntil } from "./harness.mjs";

const SAVED = { ok: { enabled: true, backend: "ollama", ollamaModel: "lfm3", vramBudgetMiB: 0, modelStorageQuotaBytes: 0, idleOnlyMinutes: 0, autostart: false } };

const harness = useHarness();

function selectedTab(page) {
  return page.evaluate(() => {
    const selected = [...document.querySelectorAll('[role="tab"][aria-selected="true"]')].map((t) => t.id);
    const shown = [...document.querySelectorAll('[role="tabpanel"]')].filter((p) => !p.hidden).map((p) => p.id);
    const focusable = [...document.querySelectorAll('[role="tab"]')].filter((t) => t.tabIndex === 0).map((t) => t.id);
    return { selected, shown, focusable };
  });
}

describe("boot", () => {
  it("opens Setup with no saved limits and shows the data folder", fakeOnly, async () => {
    const { page, errors } = await harness.open({
      answers: { dataDirStatus: { ok: { path: "/srv/owner/zelm", legacyFallback: false, warning: null } } },
    });
    await waitForBoot(page);
    await expectText(page, "#data-dir", "/srv/owner/zelm");
    assert.deepEqual(await selectedTab(page), { selected: ["tab-setup"], shown: ["panel-setup"], focusable: ["tab-setup"] });
    await expectText(page, "#app-state-chip", "Stopped");
    assert.equal(await page.getAttribute("#app-state-chip", "data-state"), "DOWN");
    assert.deepEqual(errors, []);
  });

  it("opens Status when limits are saved, even disabled ones", fakeOnly, async () => {
    const { page } = await harness.open({ answers: { loadPolicy: { ok: { enabled: false } } } });
    await waitForBoot(page);
    assert.deepEqual((await selectedTab(page)).selected, ["tab-status"]);
  });

  it("keeps the first path when the folder status fails, and says so", fakeOnly, async () => {
    const { page } = await harness.open({
      answers: { dataDir: { ok: "/home/a/zelm" }, dataDirStatus: { error: { code: "X", message: "disk gone" } } },
    });
    await waitForBoot(page);
    await expectText(page, "#data-dir", "/home/a/zelm");
    await expectText(page, "#notice", "The wallet folder could not be checked: disk gone");
    assert.equal(await page.getAttribute("#notice", "data-kind"), "warning");
  });

  it("shows the legacy-wallet warning as a sticky line", fakeOnly, async () => {
    const { page } = await harness.open({
      answers: { dataDirStatus: { ok: { path: "/old", legacyFallback: true, warning: "  Copy failed: busy.  " } } },
    });
    await waitForBoot(page);
    await expectText(
      page,
      "#notice",
      "ZELM could not copy your Ravilo wallet. Your existing wallet is still in use; do not uninstall Ravilo Worker until the copy succeeds. Copy failed: busy.",
    );
  });

  it("stops with the boot-error line when an element is missing, and never polls", fakeOnly, async () => {
    const { page, fake } = await harness.open({ html: (html) => html.replace('id="status-tokens"', 'id="gone"') });
    await expectText(page, "#boot-error", "ZELM Worker could not start its screens: ZELM Worker UI is missing #status-tokens");
    await expectShown(page, "#boot-error", true);
    assert.equal(await page.getAttribute("#boot-error", "role"), "alert");
    // The screens started before the failure stay; no status read happens.
    assert.equal((await fake.calls("panelStatus")).length, 0);
  });

  it("shows the boot-error line when the data folder cannot be read", fakeOnly, async () => {
    const { page } = await harness.open({ answers: { dataDir: { error: "bridge closed" } } });
    await expectText(page, "#boot-error", "ZELM Worker could not start its screens: bridge closed");
    await expectText(page, "#data-dir", "Loading…");
  });
});

describe("state chip", () => {
  const cases = [
    ["DOWN", "Stopped", "transparent"],
    ["STARTING", "Starting…", "rgb(58, 47, 18)"],
    ["PAUSED", "Paused", "rgb(58, 47, 18)"],
    ["ERROR", "Error", "rgb(58, 29, 26)"],
    ["IDLE", "Ready for work", "rgb(7, 39, 46)"],
    ["RESERVED", "Assigned", "rgb(7, 39, 46)"],
    ["LOADING", "Loading model", "rgb(7, 39, 46)"],
    ["EXECUTING", "Working", "rgb(0, 240, 255)"],
    ["BENCHMARKING", "BENCHMARKING", "transparent"],
  ];
  it("shows every state's label in its colours, following each status read", fakeOnly, async () => {
    const { page, fake } = await harness.open({ answers: { loadPolicy: SAVED } });
    await waitForBoot(page);
    for (const [state, label, background] of cases) {
      await fake.set("sidecarStatus", { ok: { state, jobsCompleted: 0, tokensProduced: 0, uptimeMs: 0, restarts: 0 } });
      await readStatusNow(page);
      await waitUntil(
        page,
        ([s]) => document.getElementById("app-state-chip")?.dataset.state === s,
        [state],
        () => document.getElementById("app-state-chip")?.dataset.state,
      );
      await expectText(page, "#app-state-chip", label);
      const look = await page.$eval("#app-state-chip", (chip) => getComputedStyle(chip).backgroundColor);
      assert.equal(look === "rgba(0, 0, 0, 0)" ? "transparent" : look, background, state);
    }
  });

  it("keeps the last known state when a status read fails", fakeOnly, async () => {
    const { page, fake } = await harness.open({
      answers: { loadPolicy: SAVED, sidecarStatus: { ok: { state: "IDLE", jobsCompleted: 0, tokensProduced: 0, uptimeMs: 5, restarts: 0 } } },
    });
    await waitForBoot(page);
    await expectText(page, "#app-state-chip", "Ready for work");
    await fake.set("sidecarStatus", { error: "status connect failed: refused" });
    await readStatusNow(page);
    await expectText(page, "#status-error", "Could not read the worker status: status connect failed: refused");
    await expectText(page, "#app-state-chip", "Ready for work");
  });
});

describe("tab keys", () => {
  it("moves with arrows, Home and End, wrapping at both ends", async () => {
    const { page } = await harness.open();
    await waitForBoot(page);
    await page.click("#tab-limits");
    assert.deepEqual((await selectedTab(page)).shown, ["panel-limits"]);
    const steps = [
      ["ArrowRight", "tab-status"],
      ["ArrowLeft", "tab-limits"],
      ["End", "tab-diagnostics"],
      ["ArrowRight", "tab-setup"],
      ["ArrowLeft", "tab-diagnostics"],
      ["Home", "tab-setup"],
      ["ArrowLeft", "tab-diagnostics"],
    ];
    await page.focus("#tab-limits");
    for (const [key, tab] of steps) {
      await page.keyboard.press(key);
      const state = await selectedTab(page);
      assert.deepEqual(state.selected, [tab], key);
      assert.deepEqual(state.shown, [tab.replace("tab-", "panel-")], key);
      assert.deepEqual(state.focusable, [tab], key);
      assert.equal(await page.evaluate(() => document.activeElement?.id), tab, key);
    }
    // Other keys do nothing.
    await page.keyboard.press("ArrowDown");
    assert.deepEqual((await selectedTab(page)).selected, ["tab-diagnostics"]);
  });
});
