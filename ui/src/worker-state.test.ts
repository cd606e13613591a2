import { describe, expect, it } from "vitest";
import type { ControlStatus, LimitsStatus, StatusView } from "./api/replies.ts";
import type { StatusSnapshot } from "./controller.ts";
import { defaultPolicy, type Policy } from "./policy.ts";
import { LIMITS_STOPPED } from "../test/support.ts";
import { ReasonTexts, shownState, StateTexts, whyNothingRuns } from "./worker-state.ts";

const NOW = new Date(2026, 11, 13, 9, 30).getTime();
const AT_14 = new Date(2026, 11, 13, 14, 0).getTime();
const AT_22 = new Date(2026, 11, 13, 22, 0).getTime();
const clock = (ms: number): string => new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" }).format(ms);

const LIMITS: LimitsStatus = { ...LIMITS_STOPPED, intent: "contributing" };
const WAITING = "waiting for your limits: ";

function snap(
  state: string | null,
  control: Partial<ControlStatus> | null,
  limits: Partial<LimitsStatus> | null = {},
): StatusSnapshot {
  return {
    status: state === null ? null : ({ state } as StatusView),
    control: control === null ? null : ({ restarts: 0, lastError: null, ...control } as ControlStatus),
    limits: limits === null ? null : { ...LIMITS, ...limits },
    error: null,
  };
}

const refused = (code: string, message = "m"): Partial<LimitsStatus> => ({ gate: { allowed: false, code, message } });

describe("the one state shown", () => {
  it.each<[string, StatusSnapshot, string, string]>([
    ["a working worker", snap("EXECUTING", { state: "RUNNING" }), "EXECUTING", "Working"],
    ["ready, with an old error of an earlier run", snap("IDLE", { state: "RUNNING", restarts: 1, lastError: "sidecar exited (code 1)" }), "IDLE", "Ready for work"],
    ["restarting, even while the worker's last word was ready", snap("IDLE", { state: "STARTING", restarts: 2, lastError: "sidecar exited (code 1)" }), "RESTARTING", StateTexts.restarting],
    ["a first start", snap("STARTING", { state: "STARTING", restarts: 0 }), "STARTING", "Starting…"],
    ["given up, even while the worker's last word was ready", snap("IDLE", { state: "ERROR", restarts: 5, lastError: "giving up" }), "ERROR", StateTexts.gaveUp],
    ["waiting for the limits (the core's last error)", snap("PAUSED", { state: "PAUSED", lastError: `${WAITING}outside` }, { intent: "contributing" }), "WAITING", StateTexts.waiting],
    ["waiting for the limits (the gate refuses while contributing)", snap("PAUSED", { state: "PAUSED" }, refused("NOT_IDLE")), "WAITING", StateTexts.waiting],
    ["paused by the owner until resumed", snap("PAUSED", { state: "PAUSED" }, { intent: "paused" }), "PAUSED", StateTexts.paused],
    ["paused by the owner until 14:00", snap("PAUSED", { state: "PAUSED" }, { intent: "paused", pausedUntil: AT_14 }), "PAUSED", `Paused until ${clock(AT_14)}`],
    ["paused with no worker", snap("DOWN", null, { intent: "paused", pausedUntil: AT_14 }), "PAUSED", `Paused until ${clock(AT_14)}`],
    ["stopped", snap("DOWN", null, { intent: "stopped" }), "DOWN", "Stopped"],
    ["no limits from the core", snap("PAUSED", { state: "PAUSED" }, null), "PAUSED", StateTexts.paused],
  ])("%s", (_name, snapshot, state, label) => {
    expect(shownState(snapshot, NOW)).toEqual({ state, label });
  });

  it("a pause that ends on another day names the day", () => {
    const tomorrow = new Date(2026, 11, 14, 8, 0).getTime();
    const label = shownState(snap("PAUSED", { state: "PAUSED" }, { intent: "paused", pausedUntil: tomorrow }), NOW).label;
    const day = new Intl.DateTimeFormat(undefined, { weekday: "short", hour: "2-digit", minute: "2-digit" }).format(tomorrow);
    expect(label).toBe(`Paused until ${day}`);
  });
});

describe("why nothing runs", () => {
  const idle5: Policy = { ...defaultPolicy(), enabled: true, idleOnlyMinutes: 5 };
  const waiting = (limits: Partial<LimitsStatus>): StatusSnapshot => snap("PAUSED", { state: "PAUSED", lastError: `${WAITING}x` }, limits);
  it.each<[string, StatusSnapshot, Policy | null, string | null]>([
    ["outside the window, with its opening", waiting({ ...refused("OUTSIDE_ACTIVE_HOURS"), windowOpensAt: AT_22, nextChangeAt: AT_22 }), idle5, `Outside your active hours — starts at ${clock(AT_22)}`],
    ["outside the window, only the next change known", waiting({ ...refused("OUTSIDE_ACTIVE_HOURS"), nextChangeAt: AT_14 }), idle5, `Outside your active hours — starts at ${clock(AT_14)}`],
    ["outside the window, no moment known", waiting(refused("OUTSIDE_ACTIVE_HOURS")), idle5, ReasonTexts.outsideHours],
    ["not idle long enough", waiting({ ...refused("NOT_IDLE"), idle: { source: "gnome", ms: 150_000 } }), idle5, "Waiting until this computer has been idle for 5 minutes (idle for 2)"],
    ["not idle, one minute asked", waiting({ ...refused("NOT_IDLE"), idle: { source: "x11", ms: 0 } }), { ...idle5, idleOnlyMinutes: 1 }, "Waiting until this computer has been idle for 1 minute (idle for 0)"],
    ["not idle, no reading", waiting({ ...refused("NOT_IDLE"), idle: { source: "none", ms: null } }), idle5, ReasonTexts.notIdleUnread("5 minutes")],
    ["not idle, limits unknown to the page", waiting(refused("NOT_IDLE")), null, ReasonTexts.notIdleUnknown],
    ["on battery", waiting({ ...refused("ON_BATTERY"), onBattery: true }), idle5, ReasonTexts.onBattery],
    ["limits the core cannot use", snap("DOWN", null, refused("POLICY_INVALID")), idle5, ReasonTexts.limitsUnusable],
    ["contribution off, no worker", snap("DOWN", null, { intent: "stopped", ...refused("POLICY_DISABLED") }), defaultPolicy(), "Contribution is off in Limits"],
    ["a refusal the page does not know: the core's message", snap("DOWN", null, refused("NEW_RULE", "new rule")), idle5, "new rule"],
    ["not enrolled", snap("DOWN", null, { enrolled: false, intent: "stopped" }), idle5, ReasonTexts.notEnrolled],
    ["paused until 14:00", snap("PAUSED", { state: "PAUSED" }, { intent: "paused", pausedUntil: AT_14 }), idle5, ReasonTexts.pausedUntil(clock(AT_14))],
    ["paused until resumed", snap("PAUSED", { state: "PAUSED" }, { intent: "paused" }), idle5, ReasonTexts.pausedByOwner],
    ["restarting", snap("IDLE", { state: "STARTING", restarts: 1 }), idle5, ReasonTexts.restarting],
    ["a running worker needs no reason", snap("IDLE", { state: "RUNNING" }, refused("NOT_IDLE")), idle5, null],
    ["stopped, allowed and enrolled", snap("DOWN", null, { intent: "stopped" }), idle5, null],
    ["no limits from the core", snap("DOWN", null, null), idle5, null],
  ])("%s", (_name, snapshot, policy, reason) => {
    expect(whyNothingRuns(snapshot, policy, NOW)).toBe(reason);
  });
});
