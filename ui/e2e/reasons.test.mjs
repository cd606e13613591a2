// Why nothing runs, the one state the chip and Status show, the timed pause, and the Limits screen's readings,
// in a browser set to en-GB in UTC at a fixed moment; screenshots dark and light at both widths.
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
  useHarness,
  waitForBoot,
} from "./harness.mjs";

const NOW = Date.parse("2026-12-13T09:30:00Z");
const AT_14 = Date.parse("2026-12-13T14:00:00Z");
const AT_22 = Date.parse("2026-12-13T22:00:00Z");
const POLICY = { ok: { enabled: true, backend: "ollama", ollamaModel: "lfm3", idleOnlyMinutes: 5, activeHours: { start: "22:00", end: "06:00" } } };
const status = (state, extra = {}) => ({ ok: { state, jobsCompleted: 3, tokensProduced: 1200, uptimeMs: 0, restarts: 0, ...extra } });
const control = (state, extra = {}) => ({ ok: { id: "sidecar-1", state, restarts: 0, attempts: 1, pid: null, lastError: null, logPath: null, ...extra } });
const WAITING = "waiting for your limits: ";
const refusal = (code, message) => ({ allowed: false, code, message });

const harness = useHarness();

async function openAt(answers, options = {}) {
  const opened = await harness.open({ locale: "en-GB", timezoneId: "UTC", answers: { loadPolicy: POLICY, ...answers }, ...options });
  await opened.page.clock.setFixedTime(NOW);
  await waitForBoot(opened.page);
  await opened.page.click(options.tab ?? "#tab-status");
  await readStatusNow(opened.page);
  return opened;
}

const CASES = [
  {
    name: "outside the active hours",
    answers: {
      sidecarStatus: status("PAUSED"),
      coreStatus: control("PAUSED", { lastError: `${WAITING}outside the active-hours window in policy.json` }),
      limitsStatus: { ok: limitsStatus({ intent: "contributing", gate: refusal("OUTSIDE_ACTIVE_HOURS", "outside the active-hours window in policy.json"), windowOpensAt: AT_22, nextChangeAt: AT_22 }) },
    },
    chip: ["WAITING", "Waiting for your limits"],
    hint: "Outside your active hours — starts at 22:00",
  },
  {
    name: "not idle long enough",
    answers: {
      sidecarStatus: status("PAUSED"),
      coreStatus: control("PAUSED", { lastError: `${WAITING}machine idle for 2 min; policy requires 5 min` }),
      limitsStatus: { ok: limitsStatus({ intent: "contributing", gate: refusal("NOT_IDLE", "machine idle for 2 min; policy requires 5 min"), idle: { source: "gnome", ms: 150_000 } }) },
    },
    chip: ["WAITING", "Waiting for your limits"],
    hint: "Waiting until this computer has been idle for 5 minutes (idle for 2)",
  },
  {
    name: "on battery",
    answers: {
      sidecarStatus: status("PAUSED"),
      coreStatus: control("PAUSED", { lastError: `${WAITING}running on battery; policy pauses contribution on battery` }),
      limitsStatus: { ok: limitsStatus({ intent: "contributing", gate: refusal("ON_BATTERY", "running on battery; policy pauses contribution on battery"), onBattery: true }) },
    },
    chip: ["WAITING", "Waiting for your limits"],
    hint: "On battery — contribution pauses while on battery and starts again when this computer is plugged in",
  },
  {
    name: "paused by the owner until 14:00",
    answers: {
      sidecarStatus: status("PAUSED"),
      coreStatus: control("PAUSED"),
      limitsStatus: { ok: limitsStatus({ intent: "paused", pausedUntil: AT_14, nextChangeAt: AT_14 }) },
    },
    chip: ["PAUSED", "Paused until 14:00"],
    hint: "Paused until 14:00. The worker starts again then, or when you press Resume.",
  },
  {
    name: "contribution off",
    answers: {
      loadPolicy: { ok: { ...POLICY.ok, enabled: false } },
      limitsStatus: { ok: limitsStatus({ gate: refusal("POLICY_DISABLED", "contribution is disabled in policy.json") }) },
    },
    chip: ["DOWN", "Stopped"],
    hint: "Contribution is off in Limits",
  },
  {
    name: "not enrolled",
    answers: { limitsStatus: { ok: limitsStatus({ enrolled: false }) } },
    chip: ["DOWN", "Stopped"],
    hint: "This computer is not enrolled yet. Enroll it on the Enroll tab to start contributing.",
  },
  {
    name: "restarting after a crash, while the worker's last word was ready",
    answers: {
      sidecarStatus: status("IDLE"),
      coreStatus: control("STARTING", { restarts: 2, lastError: "sidecar exited (code 1)" }),
      limitsStatus: { ok: limitsStatus({ intent: "contributing" }) },
    },
    chip: ["RESTARTING", "Restarting…"],
    hint: "The worker stopped unexpectedly and is being restarted.",
    error: "sidecar exited (code 1)",
  },
  {
    name: "given up: the worker's own last lines under the error",
    answers: {
      sidecarStatus: status("DOWN"),
      coreStatus: control("ERROR", { restarts: 5, lastError: "sidecar exited (code 3) after 5 restarts; giving up", logPath: "/home/owner/ZELM/logs/sidecar-1-6.log" }),
      limitsStatus: { ok: limitsStatus({ intent: "contributing" }) },
      readLogTail: {
        ok: "=== ZELM sidecar launch 6 pid=77 program=/opt/zelm/ravilo-worker ===\nregistering with token zelm_enr_0123456789abcdef\nenrollment refused: invalid or expired enrollment token\n",
      },
    },
    chip: ["ERROR", "Gave up after failures"],
    hint: "The worker stopped after repeated failures. Read the last error, then try Start contributing again.",
    error: "sidecar exited (code 3) after 5 restarts; giving up",
    log: "registering with token [redacted]\nenrollment refused: invalid or expired enrollment token",
  },
];

describe("why nothing runs", fakeOnly, () => {
  for (const { name, answers, chip, hint, error, log } of CASES) {
    it(name, async () => {
      const { page, errors } = await openAt(answers);
      await expectText(page, "#status-hint", hint);
      await expectText(page, "#app-state-chip", chip[1]);
      await expectText(page, "#status-state", chip[1]);
      assert.equal(await page.getAttribute("#app-state-chip", "data-state"), chip[0]);
      // A reason is an info line, never the red error line; only trouble shows there.
      if (error === undefined) await expectShown(page, "#status-error", false);
      else await expectText(page, "#status-error", error);
      assert.notEqual(await page.textContent("#app-state-chip"), "Ready for work");
      if (log === undefined) await expectShown(page, "#status-log", false);
      else {
        await expectText(page, "#status-log-lines", log);
        for (const colorScheme of ["dark", "light"]) {
          await page.emulateMedia({ colorScheme });
          await screenshot(page, `reasons-failed-${colorScheme}`);
        }
      }
      assert.deepEqual(errors, []);
    });
  }
});

describe("the timed pause", fakeOnly, () => {
  const RUNNING = {
    sidecarStatus: status("IDLE"),
    coreStatus: control("RUNNING", { pid: 42 }),
    limitsStatus: { ok: limitsStatus({ intent: "contributing", windowOpensAt: AT_22 }) },
  };

  it("offers the four choices by name and sends each one's end", async () => {
    const { page, fake } = await openAt(RUNNING);
    await expectText(page, "#status-pause-window", "until active hours (22:00)");
    assert.equal(await page.getAttribute("#status-pause-for", "aria-label"), "Pause for how long");
    assert.deepEqual(await page.$$eval("#status-pause-for option", (options) => options.map((o) => o.textContent)), [
      "for 1 hour",
      "for 4 hours",
      "until active hours (22:00)",
      "until you resume",
    ]);
    assert.deepEqual(await seriousAccessibilityFindings(page), []);
    // Keyboard: from Pause, Tab reaches the choice.
    await page.focus("#status-pause");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "status-pause-for");
    const sent = [];
    for (const [choice, until] of [
      ["1h", NOW + 3600_000],
      ["4h", NOW + 4 * 3600_000],
      ["window", AT_22],
      ["resume", undefined],
    ]) {
      await page.selectOption("#status-pause-for", choice);
      await page.click("#status-pause");
      sent.push(until);
      await expectCalls(page, "pauseSidecar", sent.length);
      assert.deepEqual((await fake.calls("pauseSidecar")).at(-1).args, until === undefined ? {} : { until }, choice);
    }
    await expectText(page, "#notice", "Paused. The worker stopped and will wait until you resume.");
  });

  it("without active hours the third choice is tomorrow morning, named plainly", async () => {
    const { page, fake } = await openAt({ ...RUNNING, limitsStatus: { ok: limitsStatus({ intent: "contributing" }) } });
    await expectText(page, "#status-pause-window", "until tomorrow at 08:00");
    await page.selectOption("#status-pause-for", "window");
    await page.click("#status-pause");
    await expectCalls(page, "pauseSidecar", 1);
    assert.deepEqual((await fake.calls("pauseSidecar"))[0].args, { until: Date.parse("2026-12-14T08:00:00Z") });
    await expectText(page, "#notice", "Paused until Mon 08:00. The worker starts again then, or when you resume.");
  });
});

describe("the Limits screen's readings", fakeOnly, () => {
  for (const [source, text] of [
    ["gnome", "Idle time comes from GNOME."],
    ["none", "no desktop session and no login manager found: idle time cannot be read here"],
  ]) {
    it(`the idle source: ${source}`, async () => {
      const { page } = await openAt({ limitsStatus: { ok: limitsStatus({ idle: { source, ms: source === "none" ? null : 0 } }) } }, { tab: "#tab-limits" });
      await expectText(page, "#policy-idle-source", text);
      await expectText(page, "#policy-days-hint", "Leave every day unchecked to allow all days. A window that ends after midnight (for example 22:00 to 06:00) crosses into the next day.");
    });
  }
});

describe("screenshots of Status and Limits", fakeOnly, () => {
  const WAITING_CASE = CASES[0].answers;
  for (const colorScheme of ["dark", "light"]) {
    for (const [width, height] of [
      [960, 680],
      [420, 800],
    ]) {
      it(`${colorScheme} at ${width}×${height}: every tab and the Status actions in reach, no select cut off`, async () => {
        const viewport = { width, height };
        const { page } = await openAt(WAITING_CASE, { colorScheme, viewport });
        await expectText(page, "#status-hint", CASES[0].hint);
        await screenshot(page, `reasons-status-${colorScheme}-${width}`);
        // Each tab can be brought into view in the strip and is then wholly inside the window.
        for (const tab of await page.$$('[role="tab"]')) {
          await tab.scrollIntoViewIfNeeded();
          const box = await tab.boundingBox();
          assert.ok(box !== null && box.x >= 0 && box.x + box.width <= width + 0.5, await tab.textContent());
        }
        await page.click("#tab-status");
        for (const selector of ["#status-pause", "#status-pause-for", "#status-stop", "#status-revoke"]) {
          const box = await page.locator(selector).boundingBox();
          assert.ok(box !== null && box.x >= 0 && box.x + box.width <= width, `${selector} at ${JSON.stringify(box)}`);
        }
        await page.click("#tab-limits");
        await screenshot(page, `reasons-limits-${colorScheme}-${width}`);
        await page.click("#tab-status");
        // Every choice of every select fits its box (its text plus the padding and the arrow).
        for (const tab of ["#tab-limits", "#tab-status"]) {
          await page.click(tab);
          const cut = await page.$$eval(".panel:not([hidden]) select", (selects) => {
            const context = document.createElement("canvas").getContext("2d");
            const found = [];
            for (const select of selects) {
              const style = getComputedStyle(select);
              context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
              const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 20;
              const box = select.getBoundingClientRect();
              if (box.left < 0 || box.right > document.documentElement.clientWidth) found.push(`${select.id} outside the window`);
              for (const option of select.options) {
                if (context.measureText(option.textContent).width > room) found.push(`${select.id}: ${option.textContent}`);
              }
            }
            return found;
          });
          assert.deepEqual(cut, [], tab);
        }
      });
    }
  }
});
