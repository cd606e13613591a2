import { beforeEach, describe, expect, it } from "vitest";
import type { ControlStatus, LimitsStatus, StatusView } from "../../api/replies.ts";
import { Controller, type StatusSnapshot } from "../../controller.ts";
import { defaultPolicy, type Policy } from "../../policy.ts";
import { formatLocalDateTime } from "../../format.ts";
import { FakeCore, flush, LIMITS_STOPPED, loadPage } from "../../../test/support.ts";
import { lastWorkerLines, pauseEnd, startStatus, statusView, StatusTexts, TOMORROW_HOUR, windowChoiceLabel, type PauseChoice } from "./status.ts";

const LIMITS = { ...LIMITS_STOPPED, intent: "contributing" };

const view = (state: string, extra: Partial<StatusView> = {}): StatusView => ({
  state,
  jobsCompleted: 0,
  tokensProduced: 0,
  uptimeMs: 0,
  restarts: 0,
  ...extra,
});
const snap = (status: StatusView | null, control: Partial<ControlStatus> | null = null, error: string | null = null): StatusSnapshot => ({
  status,
  control: control as ControlStatus | null,
  limits: null,
  error,
});
const on: Policy = { ...defaultPolicy(), enabled: true };
const off: Policy = defaultPolicy();

describe("buttons by state", () => {
  it.each<[string, Policy | null, { start: boolean; pause: boolean; resume: boolean; stop: boolean }]>([
    ["DOWN", on, { start: true, pause: false, resume: false, stop: false }],
    ["DOWN", null, { start: true, pause: false, resume: false, stop: false }],
    ["DOWN", off, { start: false, pause: false, resume: false, stop: false }],
    ["ERROR", on, { start: true, pause: false, resume: false, stop: true }],
    ["ERROR", off, { start: false, pause: false, resume: false, stop: true }],
    ["STARTING", on, { start: false, pause: true, resume: false, stop: true }],
    ["IDLE", on, { start: false, pause: true, resume: false, stop: true }],
    ["RESERVED", on, { start: false, pause: true, resume: false, stop: true }],
    ["LOADING", on, { start: false, pause: true, resume: false, stop: true }],
    ["EXECUTING", off, { start: false, pause: true, resume: false, stop: true }],
    ["PAUSED", on, { start: false, pause: false, resume: true, stop: true }],
    ["RESTARTING", on, { start: false, pause: true, resume: false, stop: true }],
    ["BENCHMARKING", on, { start: false, pause: false, resume: false, stop: true }],
  ])("%s with limits %j", (state, policy, buttons) => {
    const control = state === "RESTARTING" ? { state: "STARTING", restarts: 2, lastError: "sidecar exited (code 1)" } : null;
    // Without word from the core on enrollment, Revoke stays offered.
    expect(statusView(snap(view(state === "RESTARTING" ? "IDLE" : state), control), policy).buttons).toEqual({ ...buttons, revoke: true });
  });

  it("a worker waiting for the limits can be paused by the owner, not resumed", () => {
    const waiting = { state: "PAUSED", lastError: "waiting for your limits: outside the active-hours window in policy.json" };
    expect(statusView(snap(view("PAUSED"), waiting), on).buttons).toEqual({ start: false, pause: true, resume: false, stop: true, revoke: true });
  });

  it("no status at all counts as DOWN", () => {
    const shown = statusView(snap(null), null);
    expect([shown.state, shown.label, shown.buttons.start]).toEqual(["DOWN", "Stopped", true]);
  });
});

describe("state line and hint", () => {
  it.each<[string, Policy | null, string, string]>([
    ["DOWN", null, "Stopped", "The worker is not running. Enroll this computer or press Start contributing."],
    ["DOWN", off, "Stopped", StatusTexts.contributionOffHint],
    ["PAUSED", off, "Paused", "The worker is stopped and will wait until you resume."],
    ["STARTING", on, "Starting…", "The worker is starting and will report in a moment."],
    ["ERROR", on, "Error", "The worker stopped after repeated failures. Read the last error, then try Start contributing again."],
    ["IDLE", on, "Ready for work", "The worker is connected and waiting for ZELM to send a job."],
    ["RESERVED", on, "Assigned", "ZELM assigned a job; the worker is preparing it."],
    ["LOADING", on, "Loading model", "The worker is loading the model this job needs."],
    ["EXECUTING", on, "Working", "The worker is producing tokens for a job."],
    ["hasOwnProperty", on, "hasOwnProperty", ""],
  ])("%s", (state, policy, label, hint) => {
    const shown = statusView(snap(view(state)), policy);
    expect([shown.label, shown.hint]).toEqual([label, hint]);
  });
});

describe("pause choices", () => {
  const now = new Date(2026, 11, 13, 9, 30).getTime();
  const opens = new Date(2026, 11, 13, 22, 0).getTime();
  const limits = (windowOpensAt: number | null) => ({ ...LIMITS, windowOpensAt });

  it.each<[PauseChoice, number | null, number | undefined]>([
    ["1h", null, now + 3600_000],
    ["4h", null, now + 4 * 3600_000],
    ["window", opens, opens],
    ["window", null, new Date(2026, 11, 14, TOMORROW_HOUR, 0).getTime()],
    ["resume", opens, undefined],
  ])("%s with the window opening at %s", (choice, windowOpensAt, end) => {
    expect(pauseEnd(choice, limits(windowOpensAt), now)).toBe(end);
  });

  it("names the window's opening, or tomorrow morning without a window, in the owner's time", () => {
    const clock = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
    expect(windowChoiceLabel(limits(opens), now)).toBe(`until active hours (${clock.format(opens)})`);
    expect(windowChoiceLabel(limits(null), now)).toBe(`until tomorrow at ${clock.format(new Date(2026, 11, 14, TOMORROW_HOUR))}`);
  });
});

describe("the worker's last lines", () => {
  const HEADER = (n: number) => `=== ZELM sidecar launch ${n} pid=4${n} program=/opt/zelm/ravilo-worker ===`;
  it.each<[string, string, boolean, string | null]>([
    ["only the latest launch, without the app's notes", `${HEADER(1)}\nold failure\n${HEADER(2)}\nregistering\n[zelm] paused: x\nenrollment refused: invalid or expired enrollment token\n`, false, "registering\nenrollment refused: invalid or expired enrollment token"],
    ["at most the last lines", `${HEADER(1)}\n${["a", "b", "c", "d", "e", "f", "g", "h"].join("\n")}\n`, false, "c\nd\ne\nf\ng\nh"],
    ["a tail cut mid-line loses that piece", "ial line\nwhole line\n", true, "whole line"],
    ["a tail cut before a header keeps all after it", `cut piece\n${HEADER(3)}\nfirst\n`, true, "first"],
    ["credentials redacted", `${HEADER(1)}\nregistering with token zelm_enr_abcdefghijklmnop\n`, false, "registering with token [redacted]"],
    ["nothing written", `${HEADER(1)}\n[zelm] stopped: x\n\n`, false, null],
  ])("%s", (_name, tail, cut, lines) => {
    expect(lastWorkerLines(tail, cut)).toBe(lines);
  });
});

describe("facts", () => {
  it("shows job, model, uptime and grouped counters", () => {
    const shown = statusView(
      snap(view("EXECUTING", { jobId: "job-1", model: "lfm3", uptimeMs: 5_400_000, jobsCompleted: 1234567, tokensProduced: 89, restarts: 2 })),
      on,
    );
    expect([shown.job, shown.model, shown.uptime, shown.restarts, shown.jobs, shown.tokens]).toEqual([
      "job-1",
      "lfm3",
      "1 h 30 min",
      "2",
      "1,234,567",
      "89",
    ]);
  });

  it.each<[string, StatusSnapshot, string]>([
    ["status restarts first", snap(view("IDLE", { restarts: 1 }), { restarts: 3 }), "1"],
    ["control restarts when the status has none", snap({ state: "IDLE" }, { restarts: 3 }), "3"],
    ["0 without either", snap({ state: "IDLE" }), "0"],
  ])("restarts: %s", (_name, snapshot, restarts) => {
    expect(statusView(snapshot, on).restarts).toBe(restarts);
  });

  it("the worker's own texts show their controls instead of obeying them", () => {
    const shown = statusView(
      snap(view("ERROR", { jobId: "job\u202egnp.exe", model: "lfm3\u0000", lastError: "failed:\n\u2067x" })),
      on,
    );
    expect([shown.job, shown.model, shown.error]).toEqual(["job[U+202E]gnp.exe", "lfm3[U+0000]", "failed:\n[U+2067]x"]);
  });

  it("missing members show dashes and zeros", () => {
    const shown = statusView(snap({ state: "IDLE", jobId: null }), on);
    expect([shown.job, shown.model, shown.uptime, shown.jobs, shown.tokens]).toEqual(["—", "—", "—", "0", "0"]);
  });

  it.each<[string, StatusSnapshot, string | null]>([
    ["snapshot error first", snap(view("ERROR", { lastError: "worker exited" }), { lastError: "c" }, "Could not read the worker status: x"), "Could not read the worker status: x"],
    ["then the status's last error", snap(view("ERROR", { lastError: "worker exited" }), { lastError: "c" }), "worker exited"],
    ["then the control's", snap(view("ERROR"), { lastError: "cannot start sidecar: e" }), "cannot start sidecar: e"],
    ["none", snap(view("IDLE"), { lastError: null }), null],
  ])("error line: %s", (_name, snapshot, error) => {
    expect(statusView(snapshot, on).error).toBe(error);
  });
});

describe("enrollment", () => {
  const limits = (enrolled: boolean, enrolledSince: number | null = null): LimitsStatus => ({
    intent: null,
    pausedUntil: null,
    enrolled,
    enrolledSince,
    gate: null,
    nextChangeAt: null,
    windowOpensAt: null,
    idle: null,
    onBattery: null,
  });

  it.each<[string, LimitsStatus | null, boolean, string | null]>([
    ["unknown: Revoke offered, nothing said", null, true, null],
    ["not enrolled: no Revoke", limits(false), false, "This computer is not enrolled yet."],
    ["enrolled, since unknown", limits(true), true, "This computer is enrolled."],
    ["enrolled since a moment", limits(true, 1741179729000), true, `This computer has been enrolled since ${formatLocalDateTime(1741179729000)}.`],
  ])("%s", (_name, given, revoke, text) => {
    const shown = statusView({ ...snap(view("IDLE")), limits: given }, on);
    expect([shown.buttons.revoke, shown.enrollment]).toEqual([revoke, text]);
  });

  it("Start contributing on a computer that is not enrolled leads to the Enroll tab and starts nothing", async () => {
    loadPage();
    const notices: string[] = [];
    const core = new FakeCore({ sidecarStatus: { ok: view("DOWN") }, limitsStatus: { ok: limits(false) } });
    const controller = new Controller({ call: core.call, dataDir: "/d", savedPolicy: on, controlPlaneUrl: "", notify: (_k, t) => notices.push(t) });
    startStatus(controller);
    let enrollOpened = 0;
    document.getElementById("tab-enroll")?.addEventListener("click", () => enrollOpened++);
    await controller.refreshStatus();
    (document.getElementById("status-start") as HTMLButtonElement).click();
    await flush();
    expect(core.count("spawnSidecar")).toBe(0);
    expect(notices).toEqual(["Enroll this computer first: paste a one-time token on the Enroll tab."]);
    expect(enrollOpened).toBe(1);
  });
});

describe("repaint on the page", () => {
  const FIELDS = ["status-state", "status-hint", "status-job", "status-model", "status-uptime", "status-restarts", "status-jobs", "status-tokens", "status-error"];
  const BUTTONS = ["status-start", "status-pause-group", "status-resume", "status-stop"];
  const base = view("EXECUTING", { jobId: "job-1", model: "lfm3", uptimeMs: 120_000, restarts: 1, jobsCompleted: 10, tokensProduced: 1000 });
  const element = (id: string): HTMLElement => document.getElementById(id) as HTMLElement;
  /** What the screen shows: each field's text (null when hidden), the state line's data-state, the shown buttons. */
  const shown = (): Record<string, unknown> => ({
    ...Object.fromEntries(FIELDS.map((id) => [id, element(id).hidden ? null : element(id).textContent])),
    dataState: element("status-state").dataset["state"],
    buttons: BUTTONS.filter((id) => !element(id).hidden),
  });
  const BASE_SHOWN = {
    "status-state": "Working",
    "status-hint": "The worker is producing tokens for a job.",
    "status-job": "job-1",
    "status-model": "lfm3",
    "status-uptime": "2 min",
    "status-restarts": "1",
    "status-jobs": "10",
    "status-tokens": "1,000",
    "status-error": null,
    dataState: "EXECUTING",
    buttons: ["status-pause-group", "status-stop"],
  };

  let core: FakeCore;
  let controller: Controller;
  beforeEach(() => {
    loadPage();
    core = new FakeCore({ sidecarStatus: { ok: base }, coreStatus: { ok: null } });
    controller = new Controller({ call: core.call, dataDir: "/d", savedPolicy: on, controlPlaneUrl: "", notify: () => undefined });
    startStatus(controller);
  });

  it.each<[string, { ok: StatusView } | { error: string }, Record<string, unknown>]>([
    ["state", { ok: { ...base, state: "PAUSED" } }, { "status-state": "Paused", dataState: "PAUSED", "status-hint": "The worker is stopped and will wait until you resume.", buttons: ["status-resume", "status-stop"] }],
    ["job", { ok: { ...base, jobId: "job-2" } }, { "status-job": "job-2" }],
    ["model", { ok: { ...base, model: "<b>other</b>" } }, { "status-model": "<b>other</b>" }],
    ["uptime", { ok: { ...base, uptimeMs: 7_200_000 } }, { "status-uptime": "2 h" }],
    ["restarts", { ok: { ...base, restarts: 4 } }, { "status-restarts": "4" }],
    ["jobs", { ok: { ...base, jobsCompleted: 12345 } }, { "status-jobs": "12,345" }],
    ["tokens", { ok: { ...base, tokensProduced: 0 } }, { "status-tokens": "0" }],
    // One thing at a time: a working worker is not shown beside an old error.
    ["error of a working worker", { ok: { ...base, lastError: "worker exited" } }, {}],
    ["state and error", { ok: { ...base, state: "ERROR", lastError: "worker exited" } }, { "status-state": "Error", dataState: "ERROR", "status-hint": "The worker stopped after repeated failures. Read the last error, then try Start contributing again.", "status-error": "worker exited", buttons: ["status-start", "status-stop"] }],
    ["read failure", { error: "no answer" }, { "status-error": "Could not read the worker status: no answer" }],
  ])("a poll that changes only the %s shows it and leaves every other node alone", async (_name, answer, changes) => {
    element("panel-status").hidden = false;
    await controller.refreshStatus();
    expect(shown()).toEqual(BASE_SHOWN);
    const nodes = FIELDS.map((id) => element(id).firstChild);
    core.answers.sidecarStatus = answer;
    await controller.refreshStatus();
    expect(shown()).toEqual({ ...BASE_SHOWN, ...changes });
    // Fields whose text stayed keep their very text node; changed ones are changed in place where they had one.
    FIELDS.forEach((id, index) => {
      if (!(id in changes)) expect(element(id).firstChild).toBe(nodes[index]);
      else if (nodes[index] !== null) expect(element(id).firstChild).toBe(nodes[index]);
    });
  });

  it("pauses for the chosen time, with the Pause button and its choice reachable by name", async () => {
    element("panel-status").hidden = false;
    core.answers.coreStatus = { ok: { state: "RUNNING", restarts: 0, pid: 5, lastError: null, logPath: null } };
    core.answers.pauseSidecar = { ok: null };
    await controller.refreshStatus();
    const select = element("status-pause-for") as HTMLSelectElement;
    expect(select.getAttribute("aria-label")).toBe("Pause for how long");
    expect([...select.options].map((option) => option.value)).toEqual(["1h", "4h", "window", "resume"]);
    for (const [choice, hasEnd] of [["4h", true], ["resume", false]] as const) {
      select.value = choice;
      const before = Date.now();
      element("status-pause").click();
      await flush();
      const args = core.argsOf("pauseSidecar").at(-1) ?? {};
      if (hasEnd) expect(Number(args["until"]) - before).toBeGreaterThanOrEqual(4 * 3600_000);
      else expect(args).toEqual({});
    }
  });

  it("under a failure shows the worker's last lines, read once per failure", async () => {
    element("panel-status").hidden = false;
    core.answers.sidecarStatus = { ok: { ...base, state: "DOWN" } };
    core.answers.coreStatus = { ok: { state: "ERROR", restarts: 5, pid: null, lastError: "sidecar exited (code 3) after 5 restarts; giving up", logPath: "/d/logs/sidecar-1.log" } };
    core.answers.readLogTail = { ok: "=== ZELM sidecar launch 6 pid=9 program=/w ===\nenrollment refused: invalid or expired enrollment token\n" };
    await controller.refreshStatus();
    await flush();
    expect(element("status-error").textContent).toBe("sidecar exited (code 3) after 5 restarts; giving up");
    expect([element("status-log").hidden, element("status-log-lines").textContent]).toEqual([false, "enrollment refused: invalid or expired enrollment token"]);
    await controller.refreshStatus();
    await flush();
    expect(core.argsOf("readLogTail")).toEqual([{ path: "/d/logs/sidecar-1.log", maxBytes: 4096 }]);
    // Working again: the lines go with the failure.
    core.answers.sidecarStatus = { ok: base };
    core.answers.coreStatus = { ok: { state: "RUNNING", restarts: 0, pid: 4, lastError: null, logPath: "/d/logs/sidecar-1.log" } };
    await controller.refreshStatus();
    expect(element("status-log").hidden).toBe(true);
  });

  it("draws nothing while its panel is hidden, and the latest status as soon as it is shown", async () => {
    await controller.refreshStatus();
    core.answers.sidecarStatus = { ok: { ...base, jobsCompleted: 11 } };
    await controller.refreshStatus();
    expect([element("status-state").textContent, element("status-jobs").textContent]).toEqual(["Stopped", "0"]);
    element("panel-status").hidden = false;
    await Promise.resolve();
    expect(shown()).toEqual({ ...BASE_SHOWN, "status-jobs": "11" });
  });
});
