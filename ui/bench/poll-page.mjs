// The page as the poll benchmark sees it: the Status screen of a busy worker whose every status read brings a
// new job, counters and uptime, and the triggers the benchmark and its trace measure.
import { defaultAnswers, installFakeBackend } from "../e2e/fake-backend.mjs";
import { VIEWPORT } from "../e2e/harness.mjs";

/**
 * Opens the Status screen in a fresh context with `polls` status answers queued. Answers {context, page,
 * trigger}: `trigger(kind)` runs one "poll", "repaint" or "idle" and resolves after the two frames that follow.
 */
export async function openPollPage(browser, baseUrl, polls) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  const answers = { ...defaultAnswers(), loadPolicy: { ok: { enabled: true } } };
  // A typical poll: the worker is busy, so the job, counters and uptime change; the wallet's ten events stay.
  const recent = Array.from({ length: 10 }, (_, k) => ({
    id: `e${k}`,
    kind: k % 3 === 0 ? "uptime_bonus" : "job_reward",
    amountUnits: k + 1,
    modelKey: "lfm3",
    createdAt: new Date(Date.UTC(2025, 2, 1 + k, 10)).toISOString(),
  }));
  const statuses = Array.from({ length: polls }, (_, i) => ({
    ok: {
      status: {
        state: "EXECUTING",
        jobId: `job-${i}`,
        model: "lfm3",
        jobsCompleted: 1000 + i,
        tokensProduced: 123456 + i * 77,
        uptimeMs: 60_000 * (i + 1),
        restarts: 0,
        wallet: {
          currency: "ZELM",
          spendable: false,
          beta: true,
          balanceUnits: 1500 + i,
          todayEarnedUnits: i,
          lifetimeEarnedUnits: 1500 + i,
          recent,
        },
      },
      control: null,
    },
  }));
  // One reply per poll, as the core sends it.
  await page.addInitScript(installFakeBackend, { answers, queued: { panelStatus: statuses } });
  await page.goto(baseUrl);
  await page.waitForFunction(() => document.getElementById("status-jobs")?.textContent !== "0");
  await page.click("#tab-status");
  // One poll: the same trigger as the page coming into view, then two frames so the repaint is done. The
  // harness's own cost (the event, the observer that sees the change and its callback, the frames, the
  // evaluation) is paid the same way by the idle trigger below: nothing listens to its event, and its observer
  // watches a text node outside the document that the trigger itself changes, which nothing draws. So the
  // paired difference is the page's work alone.
  const trigger = (eventName) =>
    page.evaluate(
      (name) =>
        new Promise((resolve) => {
          const idle = name === "zelm-bench-nothing";
          const watched = idle ? document.createTextNode("0") : document.getElementById("status-jobs");
          const before = watched.textContent;
          const observer = new MutationObserver(() => {
            if (watched.textContent === before) return;
            observer.disconnect();
            requestAnimationFrame(() => requestAnimationFrame(resolve));
          });
          observer.observe(watched, { childList: true, characterData: true, subtree: true });
          if (name === "zelm-bench-repaint") {
            // The browser's share alone: the four texts a poll changes, changed directly to new values.
            window.__benchRepaints = (window.__benchRepaints ?? 0) + 1;
            for (const id of ["status-job", "status-uptime", "status-jobs", "status-tokens"]) {
              document.getElementById(id).firstChild.data = `${window.__benchRepaints} ${id}`;
            }
            return;
          }
          document.dispatchEvent(new Event(name));
          if (idle) watched.data = "1";
        }),
      eventName,
    );
  const events = { poll: "visibilitychange", repaint: "zelm-bench-repaint", idle: "zelm-bench-nothing" };
  return { context, page, trigger: (kind) => trigger(events[kind]) };
}
