// What the worker says cannot break the page: very long, right-to-left and garbage values stay inside the layout,
// show their hidden characters, read as "unknown" when they cannot be read, and never run as script. Screenshots of
// each set, dark and light, wide and narrow, land in test-results/.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { expectText, fakeOnly, screenshot, useHarness, waitForBoot } from "./harness.mjs";

const harness = useHarness();

// Markup that would run if it were ever read as markup.
const SCRIPTED = '<img src=x onerror="window.__workerScriptRan=1"><script>window.__workerScriptRan=1</script>';
const LONG = "j".repeat(4000);

const wallet = (events) => ({ balanceUnits: 1500, todayEarnedUnits: 20, lifetimeEarnedUnits: 1500, recent: events });
const event = (extra) => ({ id: "e1", kind: "job_reward", amountUnits: 12, createdAt: "2025-03-05T10:00:00Z", ...extra });

// Each set: the worker's status, then what the Status and credits screens must show for it.
const SETS = [
  {
    name: "long",
    status: {
      state: "EXECUTING",
      jobId: LONG,
      model: `lfm3-${"m".repeat(4000)}`,
      jobsCompleted: 3,
      tokensProduced: 900,
      uptimeMs: 60_000,
      restarts: 0,
      lastError: "e".repeat(3000),
      wallet: wallet([event({ modelKey: "k".repeat(4000), createdAt: "2".repeat(4000) })]),
    },
    chip: "Working",
    job: `${"j".repeat(199)}…`,
    jobTitle: LONG,
    label: `Job reward · ${"k".repeat(199)}…`,
    date: "unknown",
  },
  {
    name: "bidirectional",
    status: {
      state: "IDLE",
      jobId: "job\u202egnp.exe",
      model: "\u2067lfm3\u2069",
      jobsCompleted: 1,
      tokensProduced: 2,
      uptimeMs: 3000,
      restarts: 0,
      lastError: "failed at \u202etxt.cod",
      wallet: wallet([event({ modelKey: "מודל-3" }), event({ id: "e2", modelKey: "x\u202eyz" })]),
    },
    chip: "Ready for work",
    job: "job[U+202E]gnp.exe",
    jobTitle: "job[U+202E]gnp.exe",
    label: "Job reward · מודל-3",
    date: "Mar 5, 2025, 10:00",
  },
  {
    name: "garbage",
    status: {
      state: `${SCRIPTED}\u0000${"S".repeat(4000)}`,
      jobId: SCRIPTED,
      model: "lfm3\u0007\u001b[31m",
      jobsCompleted: "lots",
      tokensProduced: null,
      uptimeMs: "1h",
      restarts: -1,
      lastError: SCRIPTED,
      wallet: wallet([event({ modelKey: SCRIPTED, createdAt: "soon", amountUnits: "12" })]),
    },
    chip: "unknown",
    job: SCRIPTED,
    jobTitle: SCRIPTED,
    label: `Job reward · ${SCRIPTED}`,
    date: "unknown",
  },
];

const VIEWS = [
  ["dark", { width: 960, height: 680 }],
  ["light", { width: 420, height: 800 }],
  ["light", { width: 960, height: 680 }],
  ["dark", { width: 420, height: 800 }],
];

/** Widths that show a value broke out of the layout: the page's, each tab's, each panel's. */
function layoutWidths(page) {
  return page.evaluate(() => ({
    page: document.documentElement.scrollWidth,
    viewport: window.innerWidth,
    widestTab: Math.max(...[...document.querySelectorAll('[role="tab"]')].map((tab) => tab.getBoundingClientRect().width)),
    panel: document.querySelector('[role="tabpanel"]:not([hidden])').getBoundingClientRect().right,
  }));
}

function assertInside(widths, where) {
  assert.ok(widths.page <= widths.viewport, `${where}: the page is ${widths.page} px wide in a ${widths.viewport} px window`);
  assert.ok(widths.widestTab < 200, `${where}: a tab is ${widths.widestTab} px wide`);
  assert.ok(widths.panel <= widths.viewport, `${where}: the panel ends at ${widths.panel} px`);
}

describe("worker text", fakeOnly, () => {
  for (const set of SETS) {
    it(`${set.name} values stay inside the layout and show as text`, async () => {
      for (const [colorScheme, viewport] of VIEWS) {
        const where = `${set.name} ${colorScheme} ${viewport.width}`;
        const { page, errors, context } = await harness.open({
          colorScheme,
          viewport,
          timezoneId: "UTC",
          answers: { loadPolicy: { ok: { enabled: true } }, sidecarStatus: { ok: set.status } },
        });
        await waitForBoot(page);
        await page.click("#tab-status");
        await expectText(page, "#app-state-chip", set.chip);
        await expectText(page, "#status-job", set.job);
        assert.equal(await page.getAttribute("#status-job", "title"), set.jobTitle, where);
        assertInside(await layoutWidths(page), `${where} status`);
        await screenshot(page, `worker-text-${set.name}-status-${colorScheme}-${viewport.width}`);

        await page.click("#tab-credits");
        await expectText(page, "#credits-list .event-date", set.date);
        assert.equal(await page.textContent("#credits-list .event-label"), set.label, where);
        assertInside(await layoutWidths(page), `${where} credits`);
        await screenshot(page, `worker-text-${set.name}-credits-${colorScheme}-${viewport.width}`);

        assert.equal(await page.evaluate(() => window.__workerScriptRan), undefined, `${where}: no script ran`);
        assert.equal(await page.$$eval("main img, main script, header img", (found) => found.length), 0, where);
        assert.deepEqual(errors, [], where);
        await context.close();
      }
    });
  }

  it("an override character is shown, never obeyed, and the model's name is isolated from the label", async () => {
    const { page, fake } = await harness.open({ answers: { loadPolicy: { ok: { enabled: true } }, sidecarStatus: { ok: SETS[1].status } } });
    await waitForBoot(page);
    await page.click("#tab-credits");
    const labels = await page.$$eval("#credits-list .event-label", (items) =>
      items.map((item) => ({ text: item.textContent, isolated: getComputedStyle(item.querySelector("bdi")).unicodeBidi })),
    );
    assert.deepEqual(labels, [
      { text: "Job reward · מודל-3", isolated: "isolate" },
      { text: "Job reward · x[U+202E]yz", isolated: "isolate" },
    ]);
    // A worker that failed: its last error is shown (a working worker's old error is not).
    await fake.set("sidecarStatus", { ok: { ...SETS[1].status, state: "ERROR" } });
    await page.click("#tab-status");
    await expectText(page, "#status-model", "[U+2067]lfm3[U+2069]");
    await expectText(page, "#status-error", "failed at [U+202E]txt.cod");
  });
});
