import { describe, expect, it } from "vitest";
import { SETUP_REQUIRED } from "../../../test/support.ts";
import type { SetupStatus } from "../../api/replies.ts";
import { setupView, timeLeftText } from "./setup-view.ts";

const base: SetupStatus = SETUP_REQUIRED;
const at = (extra: Partial<SetupStatus>): SetupStatus => ({ ...base, ...extra });

describe("state line", () => {
  it.each<[string, Partial<SetupStatus>, string, string]>([
    ["ready: all set, never the worker's \"Ready for work\"", { ready: true, phase: "ready" }, "All set", "IDLE"],
    ["ready while running is not ready", { ready: true, running: true, phase: "pulling" }, "Setting up…", "EXECUTING"],
    ["error phase without error text", { phase: "error" }, "Setup failed", "ERROR"],
    ["error text", { phase: "required", error: "Could not start Ollama: no such file" }, "Setup failed", "ERROR"],
    ["canceled is not a failure", { phase: "canceled", code: null, message: "Setup canceled. Choose Set up automatically to start again." }, "Setup required", "DOWN"],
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

  it.each<[string, Partial<SetupStatus>, string, string | null]>([
    [
      "a failure: what to do next, and its reason apart",
      { phase: "error", message: "Setup did not finish. Choose Set up automatically to try again.", error: "Could not start Ollama: exec failed" },
      "Setup did not finish. Choose Set up automatically to try again.",
      "Could not start Ollama: exec failed",
    ],
    ["a reason that repeats the message is shown once", { phase: "error", message: "Setup was canceled.", error: "Setup was canceled." }, "Setup was canceled.", null],
    ["a blank reason is no reason", { phase: "error", message: "Setup did not finish.", error: "  " }, "Setup did not finish.", null],
  ])("%s", (_name, extra, message, error) => {
    const view = setupView(at(extra));
    expect([view.message, view.error]).toEqual([message, error]);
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

describe("install instruction", () => {
  const command = "curl -fsSL https://ollama.com/install.sh | sh";
  it.each<[string, Partial<SetupStatus>, string | null, boolean]>([
    ["engine missing on Linux: the command, no automatic setup", { code: "ENGINE_MISSING", installCommand: command }, command, false],
    ["engine missing without one command (macOS): no box, no automatic setup", { code: "ENGINE_MISSING", installCommand: null }, null, false],
    ["engine installed: setup offered", { code: null, installCommand: null, ollamaInstalled: true, phase: "required" }, null, true],
    ["while a run checks again, no box", { code: "ENGINE_MISSING", installCommand: command, running: true }, null, false],
  ])("%s", (_name, extra, install, startShown) => {
    const view = setupView(at(extra));
    expect([view.install, view.startShown]).toEqual([install, startShown]);
  });
});

describe("setup log", () => {
  it.each<[string, Partial<SetupStatus>, string | null]>([
    ["named after a failure", { phase: "error", error: "x", logPath: "/d/logs/setup-1.log" }, "/d/logs/setup-1.log"],
    ["not while running", { phase: "error", running: true, logPath: "/d/logs/setup-1.log" }, null],
    ["not after a cancel", { phase: "canceled", logPath: "/d/logs/setup-1.log" }, null],
    ["not when ready", { ready: true, logPath: "/d/logs/setup-1.log" }, null],
  ])("%s", (_name, extra, log) => {
    expect(setupView(at(extra)).log).toBe(log);
  });
});

describe("progress", () => {
  const GB = 1e9;
  it.each<[string, Partial<SetupStatus>, SetupStatusBar, string]>([
    ["hidden when idle without sizes", {}, null, ""],
    ["indeterminate while starting; the message says what happens", { running: true }, { value: null, max: 100 }, ""],
    ["zero of a total", { running: true, totalBytes: 1_572_864, downloadedBytes: 0 }, { value: 0, max: 1_572_864 }, "0 MB of 2 MB"],
    [
      "part done with speed and time left",
      { running: true, totalBytes: 3.25 * GB, downloadedBytes: 2_000_000, bytesPerSecond: 12_000_000, secondsLeft: 240 },
      { value: 2_000_000, max: 3.25 * GB },
      "2 MB of 3.25 GB · 12 MB/s · about 4 min left",
    ],
    [
      "binary sizes are not shown as decimal ones",
      { running: true, totalBytes: 3 * 1024 ** 3, downloadedBytes: 1024 ** 3 },
      { value: 1024 ** 3, max: 3 * 1024 ** 3 },
      "1.07 GB of 3.22 GB",
    ],
    [
      "a speed before the time left is known",
      { running: true, totalBytes: GB, downloadedBytes: GB / 10, bytesPerSecond: 850_000 },
      { value: GB / 10, max: GB },
      "100 MB of 1.00 GB · 850 kB/s",
    ],
    [
      "more done than total fills the bar, text as received, no time left",
      { running: true, totalBytes: GB, downloadedBytes: 2 * GB, bytesPerSecond: 1_000_000, secondsLeft: 0 },
      { value: GB, max: GB },
      "2.00 GB of 1.00 GB · 1 MB/s",
    ],
    ["finished: the bar goes", { ready: true, totalBytes: 2_097_152, downloadedBytes: 2_097_152 }, null, ""],
    ["failed: the bar goes", { phase: "error", error: "x", totalBytes: GB, downloadedBytes: GB / 2 }, null, ""],
    ["canceled: the bar goes", { phase: "canceled", totalBytes: GB, downloadedBytes: GB / 2 }, null, ""],
  ])("%s", (_name, extra, bar, text) => {
    const view = setupView(at(extra));
    expect([view.bar, view.progressText]).toEqual([bar, text]);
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
    ["failed", { phase: "error", error: "Could not start Ollama: x", ollamaInstalled: true, code: "ENGINE_START" }, [true, false, false, false]],
    ["canceled", { phase: "canceled", ollamaInstalled: true, code: null }, [true, false, false, false]],
  ])("%s: start shown, cancel shown, check disabled, continue shown", (_name, extra, expected) => {
    const view = setupView(at({ code: null, ...extra }));
    expect([view.startShown, view.cancelShown, view.refreshDisabled, view.continueShown]).toEqual(expected);
  });

  it("an enrolled computer is not led on to enrollment", () => {
    expect(setupView(at({ ready: true }), true).continueShown).toBe(false);
  });
});
