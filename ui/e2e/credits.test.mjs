// The credits screen in the browser: figures, the ten newest events with their kinds, dates and times, amounts in
// one column, the last balance kept while the worker is stopped, outside text shown as text.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  expectShown,
  expectText,
  fakeOnly,
  readStatusNow,
  screenshot,
  seriousAccessibilityFindings,
  useHarness,
  waitForBoot,
} from "./harness.mjs";

const harness = useHarness();

const events = [
  { id: "x", kind: "job_reward", amountUnits: 3, modelKey: '<img src=x onerror="document.title=1">', createdAt: "soon" },
  ...Array.from({ length: 11 }, (_, i) => ({
    id: `e${i}`,
    kind: i === 0 ? "enrollment_bonus" : i % 2 === 0 ? "uptime_bonus" : "job_reward",
    amountUnits: i === 3 ? -7 : 1000 + i,
    ...(i % 2 === 1 ? { modelKey: "lfm3" } : {}),
    createdAt: `2025-03-${String(i + 1).padStart(2, "0")}T10:00:00Z`,
  })),
];
const wallet = { currency: "ZELM", spendable: false, beta: true, balanceUnits: 1234567.8, todayEarnedUnits: 40, lifetimeEarnedUnits: 2000, recent: events };
const executing = { ok: { state: "EXECUTING", jobsCompleted: 1, tokensProduced: 2, uptimeMs: 3, restarts: 0, wallet } };

describe("credits", fakeOnly, () => {
  it("lists the ten newest events with their label, date and amount", async () => {
    const { page } = await harness.open({ answers: { loadPolicy: { ok: { enabled: true } }, sidecarStatus: executing }, timezoneId: "UTC" });
    await waitForBoot(page);
    await page.click("#tab-credits");
    await expectText(page, "#credits-balance", "1,234,567");
    await expectShown(page, "#credits-as-of", false);
    await expectText(page, "#credits-today", "40");
    await expectText(page, "#credits-lifetime", "2,000");
    await expectShown(page, "#credits-empty", false);
    const rows = await page.$$eval("#credits-list li", (items) =>
      items.map((item) => [...item.children].map((part) => part.textContent)),
    );
    assert.equal(rows.length, 10);
    assert.deepEqual(rows[0], ["Availability bonus", "Mar 11, 2025, 10:00", "+1,010"]);
    assert.deepEqual(rows[1], ["Job reward · lfm3", "Mar 10, 2025, 10:00", "+1,009"]);
    assert.deepEqual(rows[7], ["Job reward · lfm3", "Mar 4, 2025, 10:00", "-7"]);
    assert.deepEqual(rows[9], ["Job reward · lfm3", "Mar 2, 2025, 10:00", "+1,001"]);
    assert.equal(await page.$$eval("#credits-list img", (found) => found.length), 0);
    assert.equal(await page.getAttribute("#credits-list", "aria-label"), "Recent credit activity");
  });

  it("keeps the last balance with the time it was seen once the worker pauses, and shows the read error", async () => {
    const { page, fake } = await harness.open({ answers: { loadPolicy: { ok: { enabled: true } }, sidecarStatus: executing } });
    await waitForBoot(page);
    await page.click("#tab-credits");
    await expectText(page, "#credits-balance", "1,234,567");
    await fake.set("sidecarStatus", { ok: { ...executing.ok, state: "PAUSED" } });
    await readStatusNow(page);
    await expectText(page, "#credits-empty", "Start the worker to sync your balance.");
    await expectText(page, "#credits-balance", "1,234,567");
    assert.match(await page.textContent("#credits-as-of"), /^as of \d\d:\d\d$/);
    await expectShown(page, "#credits-list", true);
    await fake.set("sidecarStatus", { error: { code: "X", message: "status timed out" } });
    await readStatusNow(page);
    await expectText(page, "#credits-error", "Could not read the worker status: status timed out");
    await expectText(page, "#credits-balance", "1,234,567");
    // A new page load (the app started again) still shows it before the worker syncs.
    // The fake core is installed afresh on a reload; this script, run after it, makes it answer a stopped worker.
    const stopped = { ok: { ...executing.ok, state: "DOWN", wallet: undefined } };
    await page.addInitScript((envelope) => window.__zelmFake.set("sidecarStatus", envelope), stopped);
    await page.reload();
    await waitForBoot(page);
    await page.click("#tab-credits");
    await expectText(page, "#credits-balance", "1,234,567");
    await expectShown(page, "#credits-as-of", true);
  });

  it("the enrollment bonus is a bonus, and amounts stand right-aligned in one column", async () => {
    const { page } = await harness.open({ answers: { loadPolicy: { ok: { enabled: true } }, sidecarStatus: executing }, timezoneId: "UTC" });
    await waitForBoot(page);
    await page.click("#tab-credits");
    await expectShown(page, "#credits-list", true);
    const recent = { ...wallet, recent: [events[1], events[4], { id: "b", kind: "enrollment_bonus", amountUnits: 500, createdAt: "2025-03-12T09:30:00Z" }] };
    await page.evaluate((w) => window.__zelmFake.set("sidecarStatus", { ok: { state: "EXECUTING", jobsCompleted: 1, tokensProduced: 2, uptimeMs: 3, restarts: 0, wallet: w } }), recent);
    await readStatusNow(page);
    await expectText(page, "#credits-list li:first-child .event-label", "Enrollment bonus");
    await expectText(page, "#credits-list li:first-child .event-date", "Mar 12, 2025, 09:30");
    const edges = await page.$$eval("#credits-list .event-amount", (cells) => cells.map((cell) => Math.round(cell.getBoundingClientRect().right)));
    assert.equal(new Set(edges).size, 1, `amount right edges ${edges}`);
    const starts = await page.$$eval("#credits-list .event-date", (cells) => cells.map((cell) => Math.round(cell.getBoundingClientRect().left)));
    assert.equal(new Set(starts).size, 1, `dates start at ${starts}`);
  });

  for (const colorScheme of ["dark", "light"]) {
    for (const viewport of [
      { width: 960, height: 680 },
      { width: 420, height: 800 },
    ]) {
      it(`the kept balance and the events are axe clean and laid out in ${colorScheme} at ${viewport.width} wide`, async () => {
        const { page, fake } = await harness.open({ answers: { loadPolicy: { ok: { enabled: true } }, sidecarStatus: executing }, colorScheme, viewport });
        await waitForBoot(page);
        await page.click("#tab-credits");
        await expectText(page, "#credits-balance", "1,234,567");
        await fake.set("sidecarStatus", { ok: { ...executing.ok, state: "DOWN" } });
        await readStatusNow(page);
        await expectShown(page, "#credits-as-of", true);
        await screenshot(page, `credits-balance-${colorScheme}-${viewport.width}`);
        await page.$eval("#credits-list", (list) => list.scrollIntoView({ block: "start" }));
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.equal(overflow, 0, "nothing sticks out sideways");
        await screenshot(page, `credits-events-${colorScheme}-${viewport.width}`);
        assert.deepEqual(await seriousAccessibilityFindings(page), []);
      });
    }
  }
});
