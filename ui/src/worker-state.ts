// The one state the page shows for a status snapshot (the chip and the Status screen agree), and why nothing runs
// in the owner's words, from the supervisor's view and the owner's limits as the core reports them.

import type { LimitsStatus } from "./api/replies.ts";
import type { StatusSnapshot } from "./controller.ts";
import { formatMoment } from "./format.ts";
import { snapshotState, stateLabel, stateStyle } from "./frame.ts";
import { WAITING_FOR_LIMITS, type Policy } from "./policy.ts";

export const StateTexts = {
  waiting: "Waiting for your limits",
  paused: "Paused",
  pausedUntil: (moment: string) => `Paused until ${moment}`,
  restarting: "Restarting…",
  gaveUp: "Gave up after failures",
} as const;

export const ReasonTexts = {
  pausedUntil: (moment: string) => `Paused until ${moment}. The worker starts again then, or when you press Resume.`,
  pausedByOwner: "Paused until you press Resume.",
  notEnrolled: "This computer is not enrolled yet. Enroll it on the Enroll tab to start contributing.",
  outsideHours: "Outside your active hours",
  outsideHoursUntil: (moment: string) => `Outside your active hours — starts at ${moment}`,
  notIdle: (required: string, idle: number) =>
    `Waiting until this computer has been idle for ${required} (idle for ${idle})`,
  notIdleUnread: (required: string) =>
    `Waiting until this computer has been idle for ${required} (its idle time cannot be read here)`,
  notIdleUnknown: "Waiting until this computer has been idle for the time set in Limits",
  contributionOff: "Contribution is off in Limits",
  onBattery: "On battery — contribution pauses while on battery and starts again when this computer is plugged in",
  limitsUnusable: "Your saved limits cannot be used. Check them on the Limits tab and save them again.",
  restarting: "The worker stopped unexpectedly and is being restarted.",
} as const;

export interface ShownState {
  /** The state as the style sheet sees it (data-state). */
  state: string;
  label: string;
}

/**
 * True while a worker exists but waits for the owner's limits, not for the owner: the core says so in its last
 * error, or the gate refuses while the owner's choice is to contribute.
 */
export function waitsForLimits(snapshot: StatusSnapshot): boolean {
  const { control, limits } = snapshot;
  if (control?.state !== "PAUSED") return false;
  if (control.lastError?.startsWith(WAITING_FOR_LIMITS) === true) return true;
  return limits?.intent === "contributing" && limits.gate?.allowed === false;
}

function pausedState(limits: LimitsStatus | null | undefined, now: number): ShownState {
  const until = limits?.pausedUntil;
  return { state: "PAUSED", label: typeof until === "number" ? StateTexts.pausedUntil(formatMoment(until, now)) : StateTexts.paused };
}

/**
 * One state at a time: the supervisor's restarting and giving up come before the worker's own word, and a
 * worker held by the owner's limits is not one the owner paused.
 */
export function shownState(snapshot: StatusSnapshot, now: number = Date.now()): ShownState {
  const control = snapshot.control;
  if (control?.state === "ERROR") return { state: "ERROR", label: StateTexts.gaveUp };
  if (control?.state === "STARTING" && (control.restarts ?? 0) > 0) return { state: "RESTARTING", label: StateTexts.restarting };
  if (control?.state === "PAUSED") return waitsForLimits(snapshot) ? { state: "WAITING", label: StateTexts.waiting } : pausedState(snapshot.limits, now);
  const state = snapshotState(snapshot);
  if (control === null && state === "DOWN" && snapshot.limits?.intent === "paused") return pausedState(snapshot.limits, now);
  return { state: stateStyle(state), label: stateLabel(state) };
}

function minutes(count: number): string {
  return count === 1 ? "1 minute" : `${count} minutes`;
}

/** Why the gate holds the worker back, in the owner's words with the next change in local time. */
export function gateReason(limits: LimitsStatus, policy: Policy | null, now: number = Date.now()): string | null {
  const gate = limits.gate;
  if (gate === null || gate.allowed) return null;
  switch (gate.code) {
    case "POLICY_DISABLED":
      return ReasonTexts.contributionOff;
    case "OUTSIDE_ACTIVE_HOURS": {
      const opens = limits.windowOpensAt ?? limits.nextChangeAt;
      return opens === null ? ReasonTexts.outsideHours : ReasonTexts.outsideHoursUntil(formatMoment(opens, now));
    }
    case "NOT_IDLE": {
      if (policy === null || policy.idleOnlyMinutes <= 0) return ReasonTexts.notIdleUnknown;
      const required = minutes(policy.idleOnlyMinutes);
      const idleMs = limits.idle?.ms ?? null;
      return idleMs === null ? ReasonTexts.notIdleUnread(required) : ReasonTexts.notIdle(required, Math.floor(idleMs / 60000));
    }
    case "ON_BATTERY":
      return ReasonTexts.onBattery;
    case "POLICY_INVALID":
      return ReasonTexts.limitsUnusable;
    default:
      return gate.message ?? null;
  }
}

/**
 * Why nothing runs, when nothing runs and the core says why: paused by the owner (until when), not enrolled, or
 * the gate's refusal. Null while a worker runs or starts, or when there is no reason to give.
 */
export function whyNothingRuns(snapshot: StatusSnapshot, policy: Policy | null, now: number = Date.now()): string | null {
  const limits = snapshot.limits;
  if (limits === null || limits === undefined) return null;
  const shown = shownState(snapshot, now).state;
  if (shown === "PAUSED") {
    return limits.pausedUntil === null ? ReasonTexts.pausedByOwner : ReasonTexts.pausedUntil(formatMoment(limits.pausedUntil, now));
  }
  if (shown === "RESTARTING") return ReasonTexts.restarting;
  if (shown !== "WAITING" && shown !== "DOWN") return null;
  if (!limits.enrolled && shown !== "WAITING") return ReasonTexts.notEnrolled;
  return gateReason(limits, policy, now);
}
