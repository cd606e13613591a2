// The credits chart in the browser: the range choice by keyboard, the bars, the screen readers' table in the
// accessibility tree, axe, and screenshots in dark and light at 960×680 and 420 wide.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { expectText, fakeOnly, screenshot, seriousAccessibilityFindings, useHarness, waitForBoot, waitUntil } from "./harness.mjs";

const harness = useHarness();
const HOUR = 3_600_000;
const DAY_MS = 86_400_000;
const first = Date.UTC(2026, 2, 1, 12);

const days = (count) =>
  Array.from({ length: count }, (_, day) => ({
    start: first + day * DAY_MS,
    earnedUnits: day % 5 === 0 ? 0 : ((day * 37) % 40) * 25,
    jobs: (day * 37) % 40,
    tokens: 0,
    workingMs: ((day * 13) % 9) * HOUR,
    readyMs: ((day * 7) % 4) * HOUR,
  }));
const hours = Array.from({ length: 24 }, (_, hour) => ({
  start: first + hour * HOUR,
  earnedUnits: hour >= 8 && hour <= 18 ? (hour % 4) * 25 : 0,
  jobs: hour % 4,
  workingMs: hour >= 8 && hour <= 18 ? 40 * 60_000 : 0,
  readyMs: hour >= 8 && hour <= 18 ? 20 * 60_000 : 0,
}));
const wallet = { balanceUnits: 1525, todayEarnedUnits: 75, lifetimeEarnedUnits: 1525, recent: [] };
const answers = {
  loadPolicy: { ok: { enabled: true } },
  sidecarStatus: { ok: { state: "IDLE", jobsCompleted: 3, tokensProduced: 9, uptimeMs: 5, restarts: 0, wallet } },
  history: { ok: { range: "day", buckets: hours } },
};

async function openCredits(options = {}) {
  const opened = await harness.open({ answers, ...options });
  await waitForBoot(opened.page);
  await opened.page.click("#tab-credits");
  await waitUntil(opened.page, () => document.querySelectorAll("#chart-rows tr").length === 24);
  return opened;
}

describe("credits chart", fakeOnly, () => {
  it("the range is chosen with the keyboard, and each choice reads and draws its history", async () => {
    const { page, fake } = await openCredits();
    await fake.set("history", { ok: { range: "week", buckets: days(7) } });
    await page.focus('input[name="chart-range"][value="day"]');
    await page.keyboard.press("ArrowRight");
    await waitUntil(page, () => document.querySelectorAll("#chart-rows tr").length === 7);
    assert.equal(await page.$eval('input[name="chart-range"]:checked', (input) => input.value), "week");
    await expectText(page, "#chart-caption", "Credits earned and hours worked per day, last 7 days");
    const args = (await fake.calls("history")).map((call) => call.args.range);
    assert.deepEqual(args, ["day", "week"]);
    const bars = await page.$eval("#chart-bars .bar-earned", (path) => path.getBoundingClientRect().height);
    assert.ok(bars > 50, `the tallest bar is ${bars} px high`);
  });

  it("the table is in the accessibility tree while it is off screen", async () => {
    const { page, context } = await openCredits();
    const cdp = await context.newCDPSession(page);
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    const names = nodes.filter((node) => !node.ignored).map((node) => `${node.role?.value}:${node.name?.value ?? ""}`);
    assert.ok(names.includes("table:Credits earned and hours worked per hour, last 24 hours"), names.join("\n"));
    assert.ok(names.some((name) => name.startsWith("rowheader:")), "row headers are read");
  });

  for (const colorScheme of ["dark", "light"]) {
    for (const viewport of [
      { width: 960, height: 680 },
      { width: 420, height: 800 },
    ]) {
      it(`is axe clean and laid out in ${colorScheme} at ${viewport.width} wide`, async () => {
        const { page, fake } = await openCredits({ colorScheme, viewport });
        await fake.set("history", { ok: { range: "month", buckets: days(30) } });
        await page.check('input[name="chart-range"][value="month"]');
        await waitUntil(page, () => document.querySelectorAll("#chart-rows tr").length === 30);
        await page.$eval("#chart", (chart) => chart.scrollIntoView({ block: "center" }));
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.equal(overflow, 0, "nothing sticks out sideways");
        await screenshot(page, `credits-chart-${colorScheme}-${viewport.width}`);
        assert.deepEqual(await seriousAccessibilityFindings(page), []);
      });
    }
  }
});
