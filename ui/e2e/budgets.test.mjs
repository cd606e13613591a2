// The budget bars on the Status screen in the browser: figures, bars, "not measured", the warning after a
// minute above a budget (the page's clock sped up: it reads Date.now), axe, screenshots dark and light.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { expectShown, expectText, fakeOnly, readStatusNow, screenshot, seriousAccessibilityFindings, useHarness, waitForBoot } from "./harness.mjs";

const harness = useHarness();
const GIB = 1024 ** 3;
const usage = (gpu, storage) => ({
  ok: {
    worker: { pid: 4242, cpuPercent: 35.5, rssBytes: 800 * 1024 ** 2 },
    modelStorage: storage === null ? null : { usedBytes: storage[0], quotaBytes: storage[1] },
    gpuMemory: gpu === null ? null : { usedBytes: gpu[0], budgetBytes: gpu[1], source: "drm-fdinfo" },
  },
});
const answers = {
  loadPolicy: { ok: { enabled: true } },
  sidecarStatus: { ok: { state: "EXECUTING", jobsCompleted: 3, tokensProduced: 900, uptimeMs: 60_000, restarts: 0, model: "lfm3" } },
  resourceUsage: usage([3.1 * GIB, 4 * GIB], [2.4 * GIB, 10 * GIB]),
};

/** Runs the page's clock `ms` ahead of the real one from now on, as if that much time had passed. */
function advanceClock(page, ms) {
  return page.evaluate((step) => {
    window.__realNow ??= Date.now.bind(Date);
    const real = window.__realNow;
    const offset = (window.__clockOffset ?? 0) + step;
    window.__clockOffset = offset;
    Date.now = () => real() + offset;
  }, ms);
}

async function openStatus(options = {}) {
  const opened = await harness.open({ ...options, answers: { ...answers, ...(options.answers ?? {}) } });
  await waitForBoot(opened.page);
  await opened.page.click("#tab-status");
  return opened;
}

describe("budget bars", fakeOnly, () => {
  it("show use against each budget, or that the computer cannot measure it", async () => {
    const { page, fake } = await openStatus();
    await expectText(page, "#budget-gpu", "GPU memory 3.1 of 4.0 GiB");
    await expectText(page, "#budget-storage", "Model storage 2.4 of 10 GiB");
    const width = await page.$eval("#budget-gpu-fill", (fill) => fill.getBoundingClientRect().width / fill.parentElement.getBoundingClientRect().width);
    assert.ok(Math.abs(width - 0.775) < 0.01, `the GPU bar is ${width} full`);
    await fake.set("resourceUsage", usage(null, [0, 0]));
    await advanceClock(page, 10_000);
    await expectText(page, "#budget-gpu", "GPU memory: not measured on this computer");
    await expectShown(page, "#budget-gpu-bar", false);
  });

  it("warn when the worker stays above a budget for more than a minute, and not before", async () => {
    const { page, fake } = await openStatus({ answers: { resourceUsage: usage([5 * GIB, 4 * GIB], [2.4 * GIB, 10 * GIB]) } });
    await expectText(page, "#budget-gpu", "GPU memory 5.0 of 4.0 GiB");
    // Five readings ten page-seconds apart: fifty seconds above the budget (and a little real time) warn of nothing.
    for (let step = 0; step < 5; step += 1) {
      const before = (await fake.calls("resourceUsage")).length;
      await advanceClock(page, 10_000);
      await readStatusNow(page);
      await page.waitForFunction((n) => window.__zelmFake.calls("resourceUsage").length > n, before);
    }
    assert.equal(await page.$eval("#budget-warning", (line) => line.hidden), true, "under a minute does not warn");
    for (let step = 0; step < 2; step += 1) {
      await advanceClock(page, 10_000);
      await readStatusNow(page);
    }
    await expectText(
      page,
      "#budget-warning",
      "The worker has used more GPU memory than your budget for more than a minute. Raise the VRAM budget in Limits if this computer can spare it.",
    );
  });

  for (const colorScheme of ["dark", "light"]) {
    for (const viewport of [
      { width: 960, height: 680 },
      { width: 420, height: 800 },
    ]) {
      it(`are axe clean and laid out in ${colorScheme} at ${viewport.width} wide`, async () => {
        const { page } = await openStatus({ colorScheme, viewport, answers: { resourceUsage: usage(null, [12.4 * GIB, 10 * GIB]) } });
        await expectText(page, "#budget-storage", "Model storage 12.4 of 10 GiB");
        await page.$eval("#budget-storage", (line) => line.scrollIntoView({ block: "center" }));
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.equal(overflow, 0, "nothing sticks out sideways");
        await screenshot(page, `status-budgets-${colorScheme}-${viewport.width}`);
        assert.deepEqual(await seriousAccessibilityFindings(page), []);
      });
    }
  }
});
