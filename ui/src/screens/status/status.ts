// The Status screen: the worker's state, job and counters, and the owner's actions on it.

import type { Controller, StatusSnapshot } from "../../controller.ts";
import { byId, drawWhenShown, screenElements, setData, setLine, setLongText, setShown, setText } from "../../dom.ts";
import type { LimitsStatus } from "../../api/replies.ts";
import { failureText } from "../../failure.ts";
import { enrollmentText, EnrollmentTexts, needsEnrollment } from "../../enrollment.ts";
import { DASH, formatCount, formatMoment, formatUptime } from "../../format.ts";
import type { Policy } from "../../policy.ts";
import { redactText } from "../../redact.ts";
import { visibleText } from "../../worker-text.ts";
import { shownState, whyNothingRuns } from "../../worker-state.ts";

export const StatusTexts = {
  contributionOffHint: "Contribution is turned off in Limits. Turn it on to start the worker.",
  actionFailed: "Could not update the worker: ",
  starting: "The worker is starting.",
  waiting: "The worker will start when your limits allow it.",
  pauseUntilWindow: (moment: string) => `until active hours (${moment})`,
  pauseUntilTomorrow: (moment: string) => `until tomorrow at ${moment}`,
} as const;

/** How many of the worker's last lines show under a failure, and how much of the log's end is read for them. */
export const LOG_LINES = 6;
export const LOG_TAIL_BYTES = 4096;

/** The header the core writes at the start of each launch in the log. */
const LAUNCH_HEADER = /^=== ZELM sidecar launch .*===$/m;

/**
 * The last lines the worker wrote in its latest launch (its output and error output share the log), without the
 * app's own "[zelm]" notes, credentials redacted; null when it wrote none. A tail cut mid-line loses that piece.
 */
export function lastWorkerLines(tail: string, cutAtStart: boolean): string | null {
  const launches = tail.split(LAUNCH_HEADER);
  const latest = launches.at(-1) ?? "";
  const lines = latest.split("\n");
  if (cutAtStart && launches.length === 1) lines.shift();
  const written = lines.map((line) => line.trimEnd()).filter((line) => line !== "" && !line.startsWith("[zelm] "));
  return written.length === 0 ? null : redactText(written.slice(-LOG_LINES).join("\n"));
}

/** The hour of the next day a pause "until tomorrow" ends at, when the limits have no active hours. */
export const TOMORROW_HOUR = 8;

export type PauseChoice = "1h" | "4h" | "window" | "resume";

/** The moment a pause choice ends (ms since the epoch), or undefined for a pause until resumed. */
export function pauseEnd(choice: PauseChoice, limits: LimitsStatus | null | undefined, now: number): number | undefined {
  switch (choice) {
    case "1h":
      return now + 3600_000;
    case "4h":
      return now + 4 * 3600_000;
    case "window":
      return limits?.windowOpensAt ?? tomorrowAt(now);
    case "resume":
      return undefined;
  }
}

/** TOMORROW_HOUR o'clock local time on the day after `now`. */
export function tomorrowAt(now: number): number {
  const moment = new Date(now);
  moment.setDate(moment.getDate() + 1);
  moment.setHours(TOMORROW_HOUR, 0, 0, 0);
  return moment.getTime();
}

/** The label of the third pause choice: the window's next opening, or tomorrow morning without a window. */
export function windowChoiceLabel(limits: LimitsStatus | null | undefined, now: number): string {
  const opens = limits?.windowOpensAt ?? null;
  return opens === null
    ? StatusTexts.pauseUntilTomorrow(formatMoment(tomorrowAt(now), tomorrowAt(now)))
    : StatusTexts.pauseUntilWindow(formatMoment(opens, now));
}

const STATE_HINTS: Record<string, string | undefined> = {
  DOWN: "The worker is not running. Enroll this computer or press Start contributing.",
  STARTING: "The worker is starting and will report in a moment.",
  PAUSED: "The worker is stopped and will wait until you resume.",
  ERROR: "The worker stopped after repeated failures. Read the last error, then try Start contributing again.",
  IDLE: "The worker is connected and waiting for ZELM to send a job.",
  RESERVED: "ZELM assigned a job; the worker is preparing it.",
  LOADING: "The worker is loading the model this job needs.",
  EXECUTING: "The worker is producing tokens for a job.",
};

const RUNNING_STATES = new Set(["STARTING", "IDLE", "RESERVED", "LOADING", "EXECUTING", "RESTARTING", "WAITING"]);
/** States whose trouble the red error line explains; elsewhere an old error of the supervisor is history. */
const TROUBLE_STATES = new Set(["DOWN", "ERROR", "RESTARTING"]);

export interface StatusScreenView {
  state: string;
  label: string;
  hint: string;
  job: string;
  model: string;
  uptime: string;
  restarts: string;
  jobs: string;
  tokens: string;
  error: string | null;
  /** Whether this computer is enrolled and since when; null while unknown. */
  enrollment: string | null;
  buttons: { start: boolean; pause: boolean; resume: boolean; stop: boolean; revoke: boolean };
}

/** A text from the worker or the core, shown when it is not empty. */
function presentText(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? visibleText(value, { lines: true }) : null;
}

/** A one-line value from the worker, or a dash. */
function lineText(value: unknown): string {
  return typeof value === "string" && value !== "" ? visibleText(value) : DASH;
}

function presentNumber(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

/** What the Status screen shows for a snapshot and the saved limits. */
export function statusView(snapshot: StatusSnapshot, policy: Policy | null, now: number = Date.now()): StatusScreenView {
  const shown = shownState(snapshot, now);
  const state = shown.state;
  const status = snapshot.status;
  const control = snapshot.control;
  const contributionOff = policy !== null && !policy.enabled;
  const restarts = presentNumber(status?.restarts) ?? presentNumber(control?.restarts) ?? 0;
  const stoppedOrFailed = state === "DOWN" || state === "ERROR";
  const reason = whyNothingRuns(snapshot, policy, now);
  const workerError = TROUBLE_STATES.has(state)
    ? (presentText(status?.lastError) ?? presentText(control?.lastError))
    : null;
  return {
    state,
    label: shown.label,
    hint:
      reason ??
      (contributionOff && state === "DOWN"
        ? StatusTexts.contributionOffHint
        : Object.hasOwn(STATE_HINTS, state)
          ? (STATE_HINTS[state] ?? "")
          : ""),
    job: lineText(status?.jobId),
    model: lineText(status?.model),
    uptime: formatUptime(presentNumber(status?.uptimeMs) ?? 0),
    restarts: String(restarts),
    jobs: formatCount(status?.jobsCompleted),
    tokens: formatCount(status?.tokensProduced),
    error: presentText(snapshot.error) ?? workerError,
    buttons: {
      start: stoppedOrFailed && !contributionOff,
      pause: RUNNING_STATES.has(state),
      resume: state === "PAUSED",
      stop: state !== "DOWN",
      // Revoking needs the device key: offered only when the core does not say this computer is not enrolled.
      revoke: !needsEnrollment(snapshot.limits),
    },
    enrollment: enrollmentText(snapshot.limits),
  };
}

export function startStatus(controller: Controller): void {
  const panel = byId("panel-status");
  const el = screenElements("status", {
    element: ["state", "hint", "job", "model", "uptime", "restarts", "jobs", "tokens", "error", "enrollment", "log", "logLines", "pauseGroup"],
    button: ["start", "pause", "resume", "stop", "revoke"],
    select: ["pauseFor"],
    option: ["pauseWindow"],
  });
  const { dialog } = screenElements("revoke", { dialog: ["dialog"], element: ["question"], button: ["cancel", "confirm"] });

  // The log read for the failure shown now: read once per failure, not at every poll.
  let logFor: string | undefined;
  const showLog = (view: StatusScreenView, logPath: string | null | undefined): void => {
    const failure = view.error !== null && TROUBLE_STATES.has(view.state) && typeof logPath === "string" ? `${logPath}\n${view.error}` : undefined;
    if (failure === logFor) return;
    logFor = failure;
    setShown(el.log, false);
    if (failure === undefined || typeof logPath !== "string") return;
    controller.logTail(logPath, LOG_TAIL_BYTES).then(
      (tail) => {
        const lines = lastWorkerLines(tail, new TextEncoder().encode(tail).length >= LOG_TAIL_BYTES);
        if (logFor !== failure) return;
        setLongText(el.logLines, visibleText(lines ?? "", { lines: true }));
        setShown(el.log, lines !== null);
      },
      () => undefined,
    );
  };

  const draw = (snapshot: StatusSnapshot): void => {
    const now = Date.now();
    const view = statusView(snapshot, controller.policy, now);
    setText(el.state, view.label);
    setData(el.state, "state", view.state);
    setText(el.hint, view.hint);
    setLine(el.job, view.job, view.job !== DASH);
    setLine(el.model, view.model, view.model !== DASH);
    setText(el.uptime, view.uptime);
    setText(el.restarts, view.restarts);
    setText(el.jobs, view.jobs);
    setText(el.tokens, view.tokens);
    setLongText(el.error, view.error ?? "");
    setShown(el.error, view.error !== null);
    showLog(view, snapshot.control?.logPath);
    setShown(el.start, view.buttons.start);
    setShown(el.pauseGroup, view.buttons.pause);
    setText(el.pauseWindow, windowChoiceLabel(snapshot.limits, now));
    setShown(el.resume, view.buttons.resume);
    setShown(el.stop, view.buttons.stop);
    setShown(el.revoke, view.buttons.revoke);
    setText(el.enrollment, view.enrollment ?? "");
    setShown(el.enrollment, view.enrollment !== null);
  };

  /** Runs an action with its button disabled; a failure becomes an error notice and a fresh status read. */
  const act = async (button: HTMLButtonElement, action: () => Promise<void>): Promise<void> => {
    button.disabled = true;
    try {
      await action();
    } catch (failure) {
      controller.notify("error", StatusTexts.actionFailed + failureText(failure));
      await controller.refreshStatus();
    } finally {
      button.disabled = false;
    }
  };

  el.start.addEventListener("click", () => {
    void act(el.start, async () => {
      // A worker without credentials cannot join: the way in is the Enroll tab.
      if (needsEnrollment(controller.statusSnapshot.limits)) {
        controller.notify("info", EnrollmentTexts.enrollFirst);
        byId("tab-enroll").click();
        return;
      }
      if (await controller.startWithEnv({}, { waitForLimits: true })) {
        if (controller.waitingForLimits()) controller.notify("info", StatusTexts.waiting);
        else controller.notify("success", StatusTexts.starting);
      }
    });
  });
  el.pause.addEventListener("click", () => {
    const choice = el.pauseFor.value as PauseChoice;
    void act(el.pause, () => controller.pause(pauseEnd(choice, controller.statusSnapshot.limits, Date.now())));
  });
  el.resume.addEventListener("click", () => void act(el.resume, () => controller.resume()));
  el.stop.addEventListener("click", () => void act(el.stop, () => controller.stop()));
  el.revoke.addEventListener("click", () => {
    dialog.returnValue = "";
    dialog.showModal();
  });
  dialog.addEventListener("close", () => {
    if (dialog.returnValue === "revoke") void act(el.revoke, () => controller.revoke());
  });

  const drawShown = drawWhenShown(panel, draw);
  controller.subscribe(drawShown);
  // The contribution-off hint and the Start button follow the saved limits too.
  controller.subscribePolicy(() => drawShown(controller.statusSnapshot));
}
