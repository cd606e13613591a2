import { describe, expect, it, vi } from "vitest";
import { Controller, Texts, type StatusSnapshot } from "./controller.ts";
import type { NoticeKind } from "./frame.ts";
import { defaultPolicy, type Policy } from "./policy.ts";
import { DOWN, FakeCore, flush, type Answer } from "../test/support.ts";

const IDLE = { ...DOWN, state: "IDLE", uptimeMs: 10 };
const CONTROL = { id: "sidecar-1", state: "RUNNING", restarts: 0, attempts: 1, pid: 9, lastError: null, logPath: null };
const LIMITS = {
  intent: "contributing",
  pausedUntil: null,
  enrolled: true,
  enrolledSince: 1741179729000,
  gate: { allowed: true },
  nextChangeAt: null,
  windowOpensAt: null,
  idle: { source: "gnome", ms: 5000 },
  onBattery: false,
};

function setup(answers: Record<string, Answer> = {}, options: { savedPolicy?: Policy | null; policyUnreadable?: boolean } = {}) {
  const core = new FakeCore({
    sidecarStatus: { ok: DOWN },
    coreStatus: { ok: CONTROL },
    savePolicy: { ok: "/d/policy.json" },
    spawnSidecar: { ok: "sidecar-1" },
    killSidecar: { ok: null },
    pauseSidecar: { ok: null },
    resumeSidecar: { ok: null },
    revokeWorker: { ok: null },
    ...answers,
  });
  const notices: [NoticeKind, string][] = [];
  const controller = new Controller({
    call: core.call,
    dataDir: "/d/",
    savedPolicy: options.savedPolicy ?? null,
    policyUnreadable: options.policyUnreadable ?? false,
    controlPlaneUrl: "https://cp.test",
    notify: (kind, text) => notices.push([kind, text]),
  });
  const snapshots: StatusSnapshot[] = [];
  controller.subscribe((snapshot) => snapshots.push(snapshot));
  return { core, controller, notices, snapshots };
}

describe("refreshStatus", () => {
  it("reads the statuses and the limits and publishes them", async () => {
    const { controller, snapshots } = setup({ sidecarStatus: { ok: IDLE }, limitsStatus: { ok: LIMITS } });
    await controller.refreshStatus();
    expect(snapshots.at(-1)).toEqual({ status: IDLE, control: CONTROL, limits: LIMITS, error: null });
  });

  it("a read asked for while one is in flight is followed by exactly one more read", async () => {
    const { core, controller, snapshots } = setup();
    core.hold("panelStatus");
    const first = controller.refreshStatus();
    expect(controller.polling).toBe(true);
    const second = controller.refreshStatus();
    const third = controller.refreshStatus();
    expect(core.count("panelStatus")).toBe(1);
    // The owner's action changes what the next read finds.
    core.answers.sidecarStatus = { ok: IDLE };
    core.settleOne("panelStatus");
    await first;
    await flush();
    expect(core.count("panelStatus")).toBe(2);
    core.settleOne("panelStatus");
    await Promise.all([second, third]);
    expect(core.count("panelStatus")).toBe(2);
    expect(controller.polling).toBe(false);
    expect(snapshots.at(-1)?.status?.state).toBe("IDLE");
  });

  it("a failed coreStatus alone gives a null control", async () => {
    const { controller, snapshots } = setup({ coreStatus: { error: "boom" }, sidecarStatus: { ok: IDLE } });
    await controller.refreshStatus();
    expect(snapshots.at(-1)).toEqual({ status: IDLE, control: null, limits: null, error: null });
  });

  it.each<[string, Answer, string]>([
    ["a core error", { error: { code: "X", message: "status connect failed: refused" } }, "Could not read the worker status: status connect failed: refused"],
    ["an empty text", { error: "" }, "Could not read the worker status: Something went wrong. Try again, or restart ZELM Worker."],
    ["a reply without a state", { ok: { jobsCompleted: 1 } }, "Could not read the worker status: the core sent a status the page cannot read"],
  ])("a failed read (%s) keeps the last status, control and limits", async (_name, failure, error) => {
    const { core, controller, snapshots } = setup({ sidecarStatus: { ok: IDLE }, limitsStatus: { ok: LIMITS } });
    await controller.refreshStatus();
    core.answers.sidecarStatus = failure;
    core.answers.coreStatus = { ok: null };
    core.answers.limitsStatus = { ok: null };
    await controller.refreshStatus();
    expect(snapshots.at(-1)).toEqual({ status: IDLE, control: CONTROL, limits: LIMITS, error });
    core.answers.sidecarStatus = { ok: DOWN };
    await controller.refreshStatus();
    expect(snapshots.at(-1)).toEqual({ status: DOWN, control: null, limits: null, error: null });
  });

  it("subscribe calls at once and the returned function removes the listener", async () => {
    const { controller } = setup();
    const listener = vi.fn();
    const remove = controller.subscribe(listener);
    expect(listener).toHaveBeenCalledWith({ status: null, control: null, limits: null, error: null });
    remove();
    await controller.refreshStatus();
    expect(listener).toHaveBeenCalledTimes(1);
  });
});

describe("startWithEnv", () => {
  it("sends only the caller's variables: the core makes the worker's environment", async () => {
    for (const [extra, env] of [
      [undefined, {}],
      [{ ENROLL_TOKEN: "tok" }, { ENROLL_TOKEN: "tok" }],
    ] as const) {
      const { core, controller } = setup({}, { savedPolicy: { ...defaultPolicy(), enabled: true, backend: "canned" } });
      expect(await controller.startWithEnv(extra)).toBe(true);
      expect(core.argsOf("spawnSidecar")).toEqual([{ env }]);
      expect(core.count("panelStatus")).toBe(1);
    }
  });

  it("a policy refusal shows a warning, reads the status and answers false", async () => {
    const { core, controller, notices } = setup({ spawnSidecar: { error: { code: "NOT_IDLE", message: "idle 1 of 5 min" } } });
    expect(await controller.startWithEnv()).toBe(false);
    expect(notices).toEqual([["warning", "The worker was not started because this computer has not been idle for the time set in Limits."]]);
    expect(core.count("panelStatus")).toBe(1);
  });

  it("asks the core to keep the limits only for a start that may wait", async () => {
    for (const [mayWait, sent] of [
      [true, { env: {}, waitForLimits: true }],
      [false, { env: {} }],
    ] as const) {
      const { core, controller } = setup({}, { savedPolicy: { ...defaultPolicy(), enabled: true } });
      await controller.startWithEnv({}, { waitForLimits: mayWait });
      expect(core.argsOf("spawnSidecar")).toEqual([sent]);
    }
  });

  it("a worker left waiting for the limits is told apart from a started one", async () => {
    const waiting = { ...CONTROL, state: "PAUSED", pid: null, attempts: 0, lastError: "waiting for your limits: outside the active-hours window in policy.json" };
    const idle: Policy = { ...defaultPolicy(), enabled: true, idleOnlyMinutes: 10 };
    const { controller, notices } = setup({ coreStatus: { ok: waiting }, sidecarStatus: { ok: { ...DOWN, state: "PAUSED" } } }, { savedPolicy: idle });
    expect(await controller.applyPolicy(idle)).toBe("waiting");
    expect(controller.waitingForLimits()).toBe(true);
    expect(notices).toEqual([["info", Texts.waitingForLimits]]);
    // An owner's own pause has another last error: not waiting for the limits.
    const paused = setup({ coreStatus: { ok: { ...CONTROL, state: "PAUSED", lastError: null } } });
    await paused.controller.refreshStatus();
    expect(paused.controller.waitingForLimits()).toBe(false);
  });

  it("any other failure propagates without a status read", async () => {
    const failure = { code: "SIDECAR_NOT_FOUND", message: "bundled sidecar missing next to /opt" };
    const { core, controller, notices } = setup({ spawnSidecar: { error: failure } });
    await expect(controller.startWithEnv()).rejects.toEqual(failure);
    expect(core.count("panelStatus")).toBe(0);
    expect(notices).toEqual([]);
  });
});

describe("savePolicy and applyPolicy", () => {
  const on: Policy = { ...defaultPolicy(), enabled: true };
  const off: Policy = { ...defaultPolicy(), enabled: false };

  it.each<[string, Policy, Record<string, Answer>, string, [NoticeKind, string][], string[]]>([
    ["on and started", on, {}, "started", [["success", Texts.limitsApplied]], ["savePolicy", "spawnSidecar"]],
    [
      "on and refused",
      on,
      { spawnSidecar: { error: { code: "OUTSIDE_ACTIVE_HOURS", message: "m" } } },
      "not-started",
      [["warning", "The worker was not started because the current time is outside your active hours. Start it when the window opens."]],
      ["savePolicy", "spawnSidecar"],
    ],
    ["off and stopped", off, {}, "stopped", [["info", Texts.contributionOff]], ["savePolicy", "killSidecar"]],
  ])("%s", async (_name, policy, answers, outcome, notices, commands) => {
    const setupResult = setup(answers);
    const policyListener = vi.fn();
    setupResult.controller.subscribePolicy(policyListener);
    expect(await setupResult.controller.applyPolicy(policy)).toBe(outcome);
    expect(setupResult.notices).toEqual(notices);
    expect(setupResult.core.calls.map((c) => c.command).filter((c) => c !== "panelStatus" && c !== "coreStatus")).toEqual(commands);
    expect(setupResult.core.argsOf("savePolicy")).toEqual([{ policy }]);
    expect(setupResult.controller.policy).toBe(policy);
    expect(policyListener).toHaveBeenCalledWith(policy);
  });

  it("a refused save propagates and changes nothing", async () => {
    const failure = { code: "POLICY_INVALID", message: "active hours: bad start" };
    const { core, controller, notices } = setup({ savePolicy: { error: failure } }, { savedPolicy: off });
    await expect(controller.applyPolicy(on)).rejects.toEqual(failure);
    expect(controller.policy).toBe(off);
    expect(core.count("spawnSidecar") + core.count("killSidecar")).toBe(0);
    expect(notices).toEqual([]);
  });

  it("limits that could not be read are not replaced by another screen's save", async () => {
    const { core, controller } = setup({}, { policyUnreadable: true });
    await expect(controller.savePolicy(on)).rejects.toThrow(Texts.unreadableNotReplaced);
    expect(core.count("savePolicy")).toBe(0);
    expect(controller.policyIsUnreadable).toBe(true);
  });

  it("the owner's own Save replaces limits that could not be read", async () => {
    const { core, controller } = setup({}, { policyUnreadable: true });
    expect(await controller.applyPolicy(off)).toBe("stopped");
    expect(core.count("savePolicy")).toBe(1);
    expect(controller.policyIsUnreadable).toBe(false);
    await controller.savePolicy(on);
    expect(controller.policy).toBe(on);
  });
});

describe("worker actions", () => {
  it.each<[string, "pause" | "resume" | "stop" | "revoke", Record<string, Answer>, string[], [NoticeKind, string][]]>([
    ["pause", "pause", {}, ["coreStatus", "pauseSidecar"], [["info", Texts.paused]]],
    ["pause with no worker", "pause", { coreStatus: { ok: null } }, ["coreStatus"], [["info", Texts.nothingToPause]]],
    ["resume", "resume", {}, ["coreStatus", "resumeSidecar"], [["success", Texts.resumed]]],
    ["resume with no worker", "resume", { coreStatus: { ok: null } }, ["coreStatus"], [["info", Texts.nothingToResume]]],
    [
      "resume refused",
      "resume",
      { resumeSidecar: { error: { code: "POLICY_DISABLED", message: "off" } } },
      ["coreStatus", "resumeSidecar"],
      [["warning", "The worker was not started because contribution is turned off in Limits."]],
    ],
    ["resume when the worker is unknown", "resume", { coreStatus: { error: "bridge busy" } }, ["coreStatus", "resumeSidecar"], [["success", Texts.resumed]]],
    ["stop", "stop", {}, ["killSidecar"], [["info", Texts.stopped]]],
    ["revoke", "revoke", {}, ["revokeWorker"], [["success", Texts.revoked]]],
  ])("%s", async (_name, action, answers, commands, notices) => {
    const { core, controller, notices: shown } = setup(answers);
    await controller[action]();
    const calls = core.calls.map((c) => c.command);
    // The action's own calls, then one status read (a single call), then the notice.
    const read = calls.lastIndexOf("panelStatus");
    expect(read).toBe(calls.length - 1);
    expect(calls.slice(0, read).filter((c) => c !== "coreStatus" || commands.includes("coreStatus"))).toEqual(commands);
    expect(shown).toEqual(notices);
    for (const args of core.calls.map((c) => c.args)) expect(args).toEqual({});
  });

  it("a timed pause sends its end and names it in local time", async () => {
    const until = new Date(2026, 11, 13, 14, 0).getTime();
    vi.useFakeTimers({ now: new Date(2026, 11, 13, 9, 30), toFake: ["Date"] });
    try {
      const { core, controller, notices } = setup();
      await controller.pause(until);
      expect(core.argsOf("pauseSidecar")).toEqual([{ until }]);
      const moment = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" }).format(until);
      expect(notices).toEqual([["info", Texts.pausedUntil(moment)]]);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each(["pause", "revoke"] as const)("a failing %s propagates before any status read", async (action) => {
    const failure = { code: "REVOKE_NO_SESSION", message: "not running" };
    const { core, controller, notices } = setup({ pauseSidecar: { error: failure }, revokeWorker: { error: failure } });
    await expect(controller[action]()).rejects.toEqual(failure);
    expect(core.count("panelStatus")).toBe(0);
    expect(notices).toEqual([]);
  });
});

describe("control-plane address", () => {
  it("is stored by the core, which answers the address it keeps", async () => {
    const { core, controller } = setup({ saveControlPlaneUrl: { ok: "https://other.test" } });
    expect(controller.controlPlaneUrl).toBe("https://cp.test");
    expect(await controller.saveControlPlaneUrl("  https://other.test/// ")).toBe("https://other.test");
    expect(core.argsOf("saveControlPlaneUrl")).toEqual([{ url: "  https://other.test/// " }]);
    expect(controller.controlPlaneUrl).toBe("https://other.test");
  });

  it("an address the core refuses leaves the address as it was", async () => {
    const refusal = { code: "CONTROL_PLANE_INVALID", message: "The control-plane address must start with http:// or https://." };
    const { controller } = setup({ saveControlPlaneUrl: { error: refusal } });
    await expect(controller.saveControlPlaneUrl("ftp://x.test")).rejects.toEqual(refusal);
    expect(controller.controlPlaneUrl).toBe("https://cp.test");
  });
});
