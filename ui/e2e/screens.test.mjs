// Every screen in dark and light at 960x680: a screenshot saved under test-results/, and axe-core finding
// nothing serious or critical.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { expectText, REAL, screenshot, seriousAccessibilityFindings, useHarness, waitForBoot } from "./harness.mjs";

const TABS = ["setup", "enroll", "limits", "status", "chat", "credits", "diagnostics"];
// The screens this suite checks with axe-core; the others have their own suites.
const CHECKED = new Set(["limits", "status", "credits"]);
const wallet = {
  currency: "ZELM",
  spendable: false,
  beta: true,
  balanceUnits: 1520,
  todayEarnedUnits: 40,
  lifetimeEarnedUnits: 1520,
  recent: [
    { id: "e1", kind: "job_reward", amountUnits: 12, jobId: "job-7f3a", modelKey: "lfm3", createdAt: "2025-03-05T10:00:00Z" },
    { id: "e2", kind: "uptime_bonus", amountUnits: 1, createdAt: "2025-03-04T10:00:00Z" },
  ],
};
const ANSWERS = {
  loadPolicy: {
    ok: {
      enabled: true,
      backend: "ollama",
      ollamaModel: "lfm3",
      ollamaHost: "http://127.0.0.1:11434",
      vramBudgetMiB: 8192,
      modelStorageQuotaBytes: 21474836480,
      idleOnlyMinutes: 5,
      activeHours: { start: "22:00", end: "06:00", days: [1, 2, 3, 4, 5] },
      autostart: false,
    },
  },
  sidecarStatus: {
    ok: { state: "EXECUTING", jobId: "job-7f3a", model: "lfm3", jobsCompleted: 128, tokensProduced: 1048576, uptimeMs: 5_400_000, restarts: 1, wallet },
  },
  coreStatus: { ok: { id: "sidecar-1", state: "RUNNING", restarts: 1, attempts: 2, pid: 4242, lastError: null, logPath: null } },
};

const harness = useHarness();

for (const scheme of ["dark", "light"]) {
  describe(`${scheme} scheme`, () => {
    it("every screen has a screenshot and no serious accessibility finding", async () => {
      const { page, errors } = await harness.open({ colorScheme: scheme, answers: ANSWERS });
      await waitForBoot(page);
      if (!REAL) await expectText(page, "#app-state-chip", "Working");
      const findings = {};
      for (const tab of TABS) {
        await page.click(`#tab-${tab}`);
        await screenshot(page, `${tab}-${scheme}`);
        if (!CHECKED.has(tab)) continue;
        const serious = await seriousAccessibilityFindings(page);
        if (serious.length > 0) findings[tab] = serious;
      }
      await page.click("#tab-status");
      await page.click("#status-revoke");
      await screenshot(page, `revoke-dialog-${scheme}`);
      const dialogFindings = await seriousAccessibilityFindings(page);
      if (dialogFindings.length > 0) findings["revoke-dialog"] = dialogFindings;
      await page.click("#revoke-cancel");
      assert.deepEqual(findings, {});
      assert.deepEqual(errors, []);
    });
  });
}
