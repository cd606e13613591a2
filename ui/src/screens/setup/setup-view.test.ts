import { describe, expect, it } from "vitest";
import { SETUP_REQUIRED } from "../../../test/support.ts";
import type { SetupStatus } from "../../api/replies.ts";
import { DownloadEstimate, percentDone, setupView, timeLeftText } from "./setup-view.ts";

const base: SetupStatus = SETUP_REQUIRED;
const at = (extra: Partial<SetupStatus>): SetupStatus => ({ ...base, ...extra });

describe("state line", () => {
  it.each<[string, Partial<SetupStatus>, string, string]>([
    ["ready", { ready: true, phase: "ready" }, "Ready for work", "IDLE"],
    ["ready while running is not ready", { ready: true, running: true, phase: "pulling" }, "Setting up…", "EXECUTING"],
    ["error phase without error text", { phase: "error" }, "Setup failed", "ERROR"],
    ["error text", { phase: "required", error: "Setup was canceled." }, "Setup failed", "ERROR"],
    ["failed beats running", { running: true, phase: "error" }, "Setup failed", "ERROR"],
    ["running", { running: true, phase: "checking" }, "Setting up…", "EXECUTING"],
    ["required", {}, "Setup required", "DOWN"],
  ])("%s", (_name, extra, text, state) => {
    const view = setupView(at(extra));
    expect([view.stateText, view.state]).toEqual([text, state]);
  });

  it("an error phase with a null error keeps the error line hidden", () => {
    expect(setupView(at({ phase: "error" })).error).toBeNull();
  });
});

describe("facts", () => {
  it.each<[Partial<SetupStatus>, string, string]>([
    [{ ollamaInstalled: true, ollamaRunning: true, modelInstalled: true }, "Installed and running", "Downloaded"],
    [{ ollamaInstalled: true, ollamaRunning: true }, "Installed and running", "Not downloaded"],
    [{ ollamaInstalled: true }, "Installed, not running", "Waiting for Ollama"],
    [{ ollamaRunning: true }, "Not installed", "Not downloaded"],
    [{}, "Not installed", "Waiting for Ollama"],
  ])("%j", (extra, engine, model) => {
    const view = setupView(at(extra));
    expect([view.engine, view.model]).toEqual([engine, model]);
  });

  it("shows the engine path only when there is one", () => {
    expect(setupView(at({ ollamaPath: "/usr/local/bin/ollama" })).path).toBe("/usr/local/bin/ollama");
    expect(setupView(at({})).path).toBeNull();
  });
});

describe("progress", () => {
  it.each<[string, Partial<SetupStatus>, string | undefined, SetupStatusBar, string]>([
    ["hidden when idle without sizes", {}, undefined, null, ""],
    ["indeterminate while starting", { running: true }, undefined, { value: null, max: 100 }, "Starting…"],
    ["zero of a total", { running: true, totalBytes: 1572864, downloadedBytes: 0 }, undefined, { value: 0, max: 1572864 }, "0 MB of 2 MB · 0%"],
    [
      "part done with time left",
      { running: true, totalBytes: 3489660928, downloadedBytes: 1073741824 },
      "about 4 min left",
      { value: 1073741824, max: 3489660928 },
      "1.00 GB of 3.25 GB · 30% · about 4 min left",
    ],
    [
      "more done than total fills the bar, text as received",
      { running: true, totalBytes: 1048576 * 1024, downloadedBytes: 1048576 * 2048 },
      "about 1 min left",
      { value: 1048576 * 1024, max: 1048576 * 1024 },
      "2.00 GB of 1.00 GB · 100%",
    ],
    ["finished keeps the sizes", { ready: true, totalBytes: 2097152, downloadedBytes: 2097152 }, undefined, { value: 2097152, max: 2097152 }, "2 MB of 2 MB · 100%"],
  ])("%s", (_name, extra, timeLeft, bar, text) => {
    const view = setupView(at(extra), timeLeft);
    expect([view.bar, view.progressText]).toEqual([bar, text]);
  });

  it.each([
    [0, 100, 0],
    [1, 3, 33],
    [999, 1000, 99],
    [1000, 1000, 100],
    [5000, 1000, 100],
    [-5, 1000, 0],
    [5, 0, 0],
  ])("percent of %d/%d is %d", (done, total, percent) => {
    expect(percentDone(done, total)).toBe(percent);
  });

  it.each([
    [0, "less than a minute left"],
    [59.9, "less than a minute left"],
    [60, "about 1 min left"],
    [61, "about 2 min left"],
    [3540, "about 59 min left"],
    [3600, "about 1 h left"],
    [3601, "about 1 h 1 min left"],
    [7500, "about 2 h 5 min left"],
  ])("%d s is %s", (seconds, text) => {
    expect(timeLeftText(seconds)).toBe(text);
  });
});

type SetupStatusBar = ReturnType<typeof setupView>["bar"];

describe("buttons", () => {
  it.each<[string, Partial<SetupStatus>, [boolean, boolean, boolean, boolean]]>([
    ["required", {}, [true, false, false, false]],
    ["running", { running: true }, [false, true, true, false]],
    ["ready", { ready: true }, [false, false, false, true]],
    ["failed", { phase: "error", error: "Setup was canceled." }, [true, false, false, false]],
  ])("%s: start shown, cancel shown, check disabled, continue shown", (_name, extra, expected) => {
    const view = setupView(at(extra));
    expect([view.startShown, view.cancelShown, view.refreshDisabled, view.continueShown]).toEqual(expected);
  });
});

describe("time-left estimate", () => {
  const total = 1000 * 1048576;

  it("stays silent for the first five seconds and without progress", () => {
    const estimate = new DownloadEstimate();
    estimate.record(0, total, 0);
    estimate.record(10 * 1048576, total, 4000);
    expect(estimate.secondsLeft()).toBeUndefined();
    const stalled = new DownloadEstimate();
    stalled.record(5, total, 0);
    stalled.record(5, total, 10000);
    expect(stalled.secondsLeft()).toBeUndefined();
  });

  it("estimates from the rate over the readings", () => {
    const estimate = new DownloadEstimate();
    for (let second = 0; second <= 10; second++) estimate.record(second * 10 * 1048576, total, second * 1000);
    // 10 MiB/s with 900 MiB left
    expect(estimate.secondsLeft()).toBeCloseTo(90, 6);
  });

  it("follows the recent rate, not the whole download's", () => {
    const estimate = new DownloadEstimate();
    let done = 0;
    for (let second = 0; second <= 60; second++) {
      estimate.record(done, total, second * 1000);
      done += second < 30 ? 1048576 : 4 * 1048576;
    }
    const left = estimate.secondsLeft() ?? 0;
    const remaining = (total - (done - 4 * 1048576)) / (4 * 1048576);
    expect(Math.abs(left - remaining)).toBeLessThan(1);
  });

  it.each<[string, [number, number, number][]]>([
    ["a new total starts over", [[0, total, 0], [500 * 1048576, total, 10000], [0, 2 * total, 11000], [1048576, 2 * total, 12000]]],
    ["a smaller count starts over", [[0, total, 0], [500 * 1048576, total, 10000], [100, total, 11000], [200, total, 12000]]],
  ])("%s", (_name, readings) => {
    const estimate = new DownloadEstimate();
    for (const [done, t, time] of readings) estimate.record(done, t, time);
    expect(estimate.secondsLeft()).toBeUndefined();
  });

  it("says nothing once complete", () => {
    const estimate = new DownloadEstimate();
    estimate.record(0, total, 0);
    estimate.record(total, total, 10000);
    expect(estimate.secondsLeft()).toBeUndefined();
  });
});
