import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Controller } from "../../controller.ts";
import type { NoticeKind } from "../../frame.ts";
import type { SetupStatus } from "../../api/replies.ts";
import { DOWN, FakeCore, flush, loadPage, SETUP_REQUIRED, type Answer } from "../../../test/support.ts";
import { PROGRESS_MS, startSetup } from "./setup.ts";

const base: SetupStatus = SETUP_REQUIRED;
const answer = (extra: Partial<SetupStatus>): Answer => ({ ok: { ...base, ...extra } });
const RUNNING = answer({ running: true, phase: "pulling", downloadedBytes: 10, totalBytes: 100 });
const IDLE = answer({});
const READY = answer({ ready: true, phase: "ready", modelInstalled: true });

let notices: [NoticeKind, string][];

function start(core: FakeCore): Controller {
  const controller = new Controller({
    call: core.call,
    dataDir: "/d",
    savedPolicy: null,
    controlPlaneUrl: "",
    notify: (kind, text) => notices.push([kind, text]),
  });
  startSetup(controller);
  return controller;
}

async function advance(ms: number): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
  await flush();
}

const text = (id: string): string | null | undefined => document.getElementById(id)?.textContent;
const button = (id: string): HTMLButtonElement => document.getElementById(id) as HTMLButtonElement;

beforeEach(() => {
  loadPage();
  vi.useFakeTimers();
  notices = [];
});
afterEach(() => {
  vi.useRealTimers();
});

describe("progress reads", () => {
  it("run once a second only while setup runs", async () => {
    const core = new FakeCore({ checkWorkerSetup: RUNNING, workerSetupStatus: RUNNING });
    start(core);
    await flush();
    expect(core.count("workerSetupStatus")).toBe(0);
    await advance(PROGRESS_MS);
    await advance(PROGRESS_MS);
    expect(core.count("workerSetupStatus")).toBe(2);
    core.answers.workerSetupStatus = IDLE;
    await advance(PROGRESS_MS);
    await advance(60_000);
    expect(core.count("workerSetupStatus")).toBe(3);
    expect(text("setup-state")).toBe("Setup required");
  });

  it("after a failed read, retry with back-off doubling from 2 s to at most 30 s, Check again usable", async () => {
    const core = new FakeCore({ checkWorkerSetup: RUNNING, workerSetupStatus: { error: "bridge down" } });
    start(core);
    await flush();
    const readsAt: number[] = [];
    for (let second = 1; second <= 100; second++) {
      const before = core.count("workerSetupStatus");
      await advance(1000);
      if (core.count("workerSetupStatus") > before) readsAt.push(second);
    }
    // 1 s cycle, then 2, 4, 8, 16, 30, 30 s apart
    expect(readsAt).toEqual([1, 3, 7, 15, 31, 61, 91]);
    expect(text("setup-error")).toBe("Could not read setup progress: bridge down Trying again in a moment.");
    expect(button("setup-refresh").disabled).toBe(false);
    core.answers.workerSetupStatus = RUNNING;
    await advance(30_000);
    expect(document.getElementById("setup-error")?.hidden).toBe(true);
    expect(button("setup-refresh").disabled).toBe(true);
    // back to the 1 s cycle
    const count = core.count("workerSetupStatus");
    await advance(PROGRESS_MS);
    expect(core.count("workerSetupStatus")).toBe(count + 1);
  });

  it("an older answer arriving after a newer one is not drawn", async () => {
    const core = new FakeCore({ checkWorkerSetup: IDLE, startWorkerSetup: { ok: null }, workerSetupStatus: RUNNING });
    core.hold("checkWorkerSetup");
    start(core);
    button("setup-start").click();
    await flush();
    expect(text("setup-state")).toBe("Setting up…");
    core.settleOne("checkWorkerSetup");
    await flush();
    expect(text("setup-state")).toBe("Setting up…");
    expect(button("setup-refresh").disabled).toBe(true);
  });
});

describe("completion notice", () => {
  const COMPLETE: [NoticeKind, string] = ["success", "Setup complete. Continue to enrollment to join the ZELM network."];

  it("shows once per transition into ready seen on this page", async () => {
    const core = new FakeCore({ checkWorkerSetup: IDLE });
    start(core);
    await flush();
    core.answers.checkWorkerSetup = READY;
    button("setup-refresh").click();
    await flush();
    button("setup-refresh").click();
    await flush();
    expect(notices).toEqual([COMPLETE]);
    core.answers.checkWorkerSetup = IDLE;
    button("setup-refresh").click();
    await flush();
    core.answers.checkWorkerSetup = READY;
    button("setup-refresh").click();
    await flush();
    expect(notices).toEqual([COMPLETE, COMPLETE]);
  });

  it("is not shown for a computer that was ready when the page loaded", async () => {
    const core = new FakeCore({ checkWorkerSetup: READY });
    start(core);
    await flush();
    expect(text("setup-state")).toBe("All set");
    expect(notices).toEqual([]);
    expect(document.getElementById("setup-continue")?.hidden).toBe(false);
  });

  it("is never shown once enrolled, nor the way on to enrollment", async () => {
    const core = new FakeCore({
      checkWorkerSetup: IDLE,
      startWorkerSetup: { ok: null },
      workerSetupStatus: RUNNING,
      sidecarStatus: { ok: DOWN },
      limitsStatus: { ok: { enrolled: true, enrolledSince: 1 } },
    });
    const controller = start(core);
    await controller.refreshStatus();
    button("setup-start").click();
    await flush();
    core.answers.workerSetupStatus = READY;
    await advance(PROGRESS_MS);
    expect(text("setup-state")).toBe("All set");
    expect(notices).toEqual([]);
    expect(document.getElementById("setup-continue")?.hidden).toBe(true);
  });

  it("a ready status that still runs is not ready", async () => {
    const core = new FakeCore({ checkWorkerSetup: IDLE, startWorkerSetup: { ok: null }, workerSetupStatus: answer({ ready: true, running: true }) });
    start(core);
    await flush();
    button("setup-start").click();
    await flush();
    expect(text("setup-state")).toBe("Setting up…");
    expect(notices).toEqual([]);
  });
});

describe("a run from start to end", () => {
  it("shows the core's speed and time left, then ends with the bar gone", async () => {
    const GB = 1e9;
    const core = new FakeCore({ checkWorkerSetup: IDLE, startWorkerSetup: { ok: null } });
    core.answers.workerSetupStatus = answer({ running: true, phase: "pulling", downloadedBytes: 0, totalBytes: 3.25 * GB });
    start(core);
    await flush();
    button("setup-start").click();
    await flush();
    expect(text("setup-progress-text")).toBe("0 MB of 3.25 GB");
    core.answers.workerSetupStatus = answer({
      running: true,
      phase: "pulling",
      downloadedBytes: GB,
      totalBytes: 3.25 * GB,
      bytesPerSecond: 12_000_000,
      secondsLeft: 188,
    });
    await advance(PROGRESS_MS);
    expect(text("setup-progress-text")).toBe("1.00 GB of 3.25 GB · 12 MB/s · about 4 min left");
    expect(document.getElementById("setup-progress")?.hidden).toBe(false);
    core.answers.workerSetupStatus = answer({ phase: "canceled", code: null, message: "Setup canceled. Choose Set up automatically to start again." });
    await advance(PROGRESS_MS);
    expect(text("setup-state")).toBe("Setup required");
    expect(text("setup-message")).toBe("Setup canceled. Choose Set up automatically to start again.");
    expect(document.getElementById("setup-progress")?.hidden).toBe(true);
    expect(document.getElementById("setup-error")?.hidden).toBe(true);
    expect(text("setup-progress-text")).toBe("");
  });

  it("an old failure goes when a later check succeeds", async () => {
    const core = new FakeCore({ checkWorkerSetup: { error: "bridge down" } });
    start(core);
    await flush();
    expect(text("setup-error")).toBe("Could not check this computer: bridge down");
    core.answers.checkWorkerSetup = READY;
    button("setup-refresh").click();
    await flush();
    expect(document.getElementById("setup-error")?.hidden).toBe(true);
    expect(text("setup-state")).toBe("All set");
  });
});

describe("install command", () => {
  it("copies the command; where copying is blocked, selects it", async () => {
    const core = new FakeCore({ checkWorkerSetup: IDLE });
    start(core);
    await flush();
    expect(document.getElementById("setup-install")?.hidden).toBe(false);
    expect(button("setup-start").hidden).toBe(true);
    const written: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: (t: string) => (written.push(t), Promise.resolve()) },
    });
    button("setup-install-copy").click();
    await flush();
    expect(written).toEqual(["curl -fsSL https://ollama.com/install.sh | sh"]);
    expect(text("setup-install-status")).toBe("Copied to the clipboard.");
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: () => Promise.reject(new Error("denied")) } });
    button("setup-install-copy").click();
    await flush();
    expect(text("setup-install-status")).toBe("Copying is blocked here. The command is selected — press Ctrl+C.");
    expect(getSelection()?.toString()).toBe("curl -fsSL https://ollama.com/install.sh | sh");
    Reflect.deleteProperty(navigator, "clipboard");
  });
});
