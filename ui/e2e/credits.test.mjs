// The credits screen in the browser: figures, the ten newest events, outside text shown as text.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { expectShown, expectText, fakeOnly, readStatusNow, useHarness, waitForBoot } from "./harness.mjs";

const harness = useHarness();

const events = [
  { id: "x", kind: "job_reward", amountUnits: 3, modelKey: '<img src=x onerror="document.title=1">', createdAt: "soon" },
  ...Array.from({ length: 11 }, (_, i) => ({
    id: `e${i}`,
    kind: i % 2 === 0 ? "uptime_bonus" : "job_reward",
    amountUnits: i === 3 ? -7 : 1000 + i,
    ...(i % 2 === 1 ? { modelKey: "lfm3" } : {}),
    createdAt: `2025-03-${String(i + 1).padStart(2, "0")}T10:00:00Z`,
  })),
];
const wallet = { currency: "ZELM", spendable: false, beta: true, balanceUnits: 1234567.8, todayEarnedUnits: 40, lifetimeEarnedUnits: 2000, recent: events };
const executing = { ok: { state: "EXECUTING", jobsCompleted: 1, tokensProduced: 2, uptimeMs: 3, restarts: 0, wallet } };

describe("credits", fakeOnly, () => {
  it("lists the ten newest events with their label, date and amount", async () => {
    const { page } = await harness.open({ answers: { loadPolicy: { ok: { enabled: true } }, sidecarStatus: executing } });
    await waitForBoot(page);
    await page.click("#tab-credits");
    await expectText(page, "#credits-balance", "1,234,567");
    await expectText(page, "#credits-today", "40");
    await expectText(page, "#credits-lifetime", "2,000");
    await expectShown(page, "#credits-empty", false);
    const rows = await page.$$eval("#credits-list li", (items) =>
      items.map((item) => [...item.children].map((part) => part.textContent)),
    );
    assert.equal(rows.length, 10);
    assert.deepEqual(rows[0], ["Availability bonus", "Mar 11, 2025", "+1,010"]);
    assert.deepEqual(rows[1], ["Job reward · lfm3", "Mar 10, 2025", "+1,009"]);
    assert.deepEqual(rows[7], ["Job reward · lfm3", "Mar 4, 2025", "-7"]);
    assert.deepEqual(rows[9], ["Job reward · lfm3", "Mar 2, 2025", "+1,001"]);
    assert.equal(await page.$$eval("#credits-list img", (found) => found.length), 0);
    assert.equal(await page.getAttribute("#credits-list", "aria-label"), "Recent credit activity");
  });

  it("shows dashes and the stopped message once the worker pauses, and the read error", async () => {
    const { page, fake } = await harness.open({ answers: { loadPolicy: { ok: { enabled: true } }, sidecarStatus: executing } });
    await waitForBoot(page);
    await page.click("#tab-credits");
    await expectText(page, "#credits-balance", "1,234,567");
    await fake.set("sidecarStatus", { ok: { ...executing.ok, state: "PAUSED" } });
    await readStatusNow(page);
    await expectText(page, "#credits-balance", "—");
    await expectText(page, "#credits-empty", "Start the worker to sync your balance.");
    await expectShown(page, "#credits-list", false);
    await fake.set("sidecarStatus", { error: { code: "X", message: "status timed out" } });
    await readStatusNow(page);
    await expectText(page, "#credits-error", "Could not read the worker status: status timed out");
    await expectText(page, "#credits-balance", "—");
  });
});
