import { describe, expect, it } from "vitest";
import type { ControlStatus, StatusSnapshot, StatusView } from "../controller.ts";
import { defaultPolicy, type Policy } from "../policy.ts";
import { statusView, StatusTexts } from "./status.ts";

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
    ["BENCHMARKING", on, { start: false, pause: false, resume: false, stop: true }],
  ])("%s with limits %j", (state, policy, buttons) => {
    expect(statusView(snap(view(state)), policy).buttons).toEqual(buttons);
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

describe("waiting for the limits", () => {
  it("shows the core's reason as a hint, not as an error, and keeps Resume and Stop", () => {
    const reason = "waiting for your limits: machine idle for 2 min; policy requires 10 min";
    const shown = statusView(snap(view("PAUSED", { lastError: reason }), { state: "PAUSED", lastError: reason }), on);
    expect(shown.hint).toBe(StatusTexts.waitingHint + "machine idle for 2 min; policy requires 10 min");
    expect(shown.error).toBeNull();
    expect(shown.buttons).toEqual({ start: false, pause: false, resume: true, stop: true });
    // Any other last error of a paused worker is still an error.
    const other = statusView(snap(view("PAUSED"), { state: "PAUSED", lastError: "outside the active-hours window" }), on);
    expect(other.error).toBe("outside the active-hours window");
    expect(other.hint).toBe("The worker is stopped and will wait until you resume.");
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
