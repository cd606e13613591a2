// The Limits screen in the browser: checks, save and apply for each outcome, typos in number fields.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { expectCalls, expectShown, expectText, fakeOnly, useHarness, waitForBoot } from "./harness.mjs";

const harness = useHarness();

async function openLimits(options = {}) {
  const opened = await harness.open(options);
  await waitForBoot(opened.page);
  await opened.page.click("#tab-limits");
  return opened;
}

describe("saving limits", fakeOnly, () => {
  const outcomes = [
    {
      name: "started",
      enable: true,
      answers: {},
      note: "Saved. The worker now follows these limits.",
      notice: ["success", "Limits saved. The worker restarted with the new limits."],
      command: "spawnSidecar",
    },
    {
      name: "not started",
      enable: true,
      answers: { spawnSidecar: { error: { code: "OUTSIDE_ACTIVE_HOURS", message: "outside 22:00-06:00" } } },
      note: "Saved. The worker was not started — see the message above.",
      notice: [
        "warning",
        "The worker was not started because the current time is outside your active hours. Start it when the window opens.",
      ],
      command: "spawnSidecar",
    },
    {
      name: "stopped",
      enable: false,
      answers: {},
      note: "Saved. Contribution is off.",
      notice: ["info", "Contribution is off. Your limits were saved."],
      command: "killSidecar",
    },
  ];
  for (const outcome of outcomes) {
    it(outcome.name, async () => {
      const { page, fake } = await openLimits({ answers: outcome.answers });
      await page.setChecked("#policy-enabled", outcome.enable);
      await page.fill("#policy-quota", "20");
      await expectText(page, "#policy-quota-hint", "Downloaded models may take up to 20 GiB.");
      await page.setChecked("#policy-active-enabled", true);
      await page.check('.policy-day[value="7"]');
      await page.check('.policy-day[value="1"]');
      await page.click("#policy-save");
      await expectText(page, "#policy-save-note", outcome.note);
      await expectText(page, "#notice", outcome.notice[1]);
      assert.equal(await page.getAttribute("#notice", "data-kind"), outcome.notice[0]);
      const [saved] = await fake.calls("savePolicy");
      assert.deepEqual(saved.args, {
        policy: {
          enabled: outcome.enable,
          backend: "ollama",
          ollamaModel: "lfm3",
          ollamaHost: "http://127.0.0.1:11434",
          vramBudgetMiB: 0,
          modelStorageQuotaBytes: 21474836480,
          idleOnlyMinutes: 0,
          activeHours: { start: "22:00", end: "06:00", days: [1, 7] },
          autostart: false,
          pauseOnBattery: true,
        },
      });
      await expectCalls(page, outcome.command, 1);
      await expectText(page, "#policy-save", "Save limits");
      assert.equal(await page.isEnabled("#policy-save"), true);
      // The form shows the saved limits again, without the first-run note.
      await expectShown(page, "#policy-first-run", false);
      assert.equal(await page.inputValue("#policy-quota"), "20");
    });
  }

  it("the Enter key in a field saves", async () => {
    const { page } = await openLimits();
    await page.fill("#policy-idle", "15");
    await page.press("#policy-idle", "Enter");
    await expectText(page, "#policy-save-note", "Saved. Contribution is off.");
  });
});

describe("checks in the page", fakeOnly, () => {
  const typos = [
    ["#policy-vram", "12e", "The VRAM budget must be a whole number of MiB (0 or more)."],
    ["#policy-quota", "5e", "The model storage limit must be 0 bytes or more."],
    ["#policy-idle", "--5", "The idle time must be a whole number of minutes (0 or more)."],
  ];
  for (const [field, typed, message] of typos) {
    it(`a typo in ${field} is refused, not saved as 0`, async () => {
      const { page, fake } = await openLimits();
      await page.click(field, { clickCount: 3 });
      await page.keyboard.type(typed);
      assert.equal(await page.$eval(field, (input) => input.validity.badInput), true, "the browser marks the input as bad");
      await page.click("#policy-save");
      await expectText(page, "#policy-error", message);
      await expectShown(page, "#policy-error", true);
      assert.deepEqual(await fake.calls("savePolicy"), []);
    });
  }

  it("an address without a scheme is refused", async () => {
    const { page, fake } = await openLimits();
    await page.fill("#policy-ollama-host", "localhost:11434");
    await page.click("#policy-save");
    await expectText(page, "#policy-error", "The Ollama address must be a full http:// or https:// address.");
    assert.deepEqual(await fake.calls("savePolicy"), []);
  });

  it("a schedule with equal times is refused", async () => {
    const { page } = await openLimits();
    await page.check("#policy-active-enabled");
    await page.fill("#policy-active-end", "22:00");
    await page.click("#policy-save");
    await expectText(page, "#policy-error", "Active hours need a different start and end time (or turn the schedule off).");
  });

  it("the runner's own fields follow the model runner", async () => {
    const { page } = await openLimits();
    const shown = () =>
      page.$$eval("[data-backend]", (parts) => parts.filter((p) => p.checkVisibility()).map((p) => p.dataset.backend));
    assert.deepEqual(await shown(), ["ollama", "ollama"]);
    for (const [runner, parts] of [["llamacpp", ["llamacpp"]], ["subprocess", ["subprocess"]], ["canned", []], ["ollama", ["ollama", "ollama"]]]) {
      await page.selectOption("#policy-backend", runner);
      assert.deepEqual(await shown(), parts, runner);
    }
  });

  it("limits that could not be read are shown as such, and only this Save replaces them", async () => {
    const { page, fake } = await harness.open({
      answers: { loadPolicy: { error: { code: "POLICY_INVALID", message: "policy.json: duplicate field `enabled`" } } },
    });
    await waitForBoot(page);
    await expectText(page, "#notice", "Saved limits could not be read: policy.json: duplicate field `enabled`");
    await page.click("#tab-limits");
    await expectShown(page, "#policy-unreadable", true);
    await expectShown(page, "#policy-first-run", false);
    assert.deepEqual(await fake.calls("savePolicy"), []);
    await page.click("#policy-save");
    await expectText(page, "#policy-save-note", "Saved. Contribution is off.");
    await expectShown(page, "#policy-unreadable", false);
    assert.equal((await fake.calls("savePolicy")).length, 1);
  });

  it("the sign-in and battery boxes are live and saved with the limits", async () => {
    const { page, fake } = await openLimits({ answers: { loadPolicy: { ok: { enabled: true, backend: "canned", autostart: true } } } });
    assert.equal(await page.isEnabled("#policy-autostart"), true);
    assert.equal(await page.isChecked("#policy-autostart"), true);
    // Limits saved before the battery rule existed keep it on.
    assert.equal(await page.isChecked("#policy-battery"), true);
    await expectText(
      page,
      "#policy-autostart-hint",
      "ZELM Worker starts in the tray when you sign in, with no window, and carries on with what you last chose: contributing, paused or stopped.",
    );
    await page.uncheck("#policy-autostart");
    await page.uncheck("#policy-battery");
    await page.click("#policy-save");
    await expectCalls(page, "savePolicy", 1);
    const [saved] = await fake.calls("savePolicy");
    assert.deepEqual([saved.args.policy.autostart, saved.args.policy.pauseOnBattery], [false, false]);
  });
});
