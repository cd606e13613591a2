import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Controller } from "../../controller.ts";
import type { NoticeKind } from "../../frame.ts";
import type { SetupStatus } from "../../api/replies.ts";
import { FakeCore, flush, loadPage, SETUP_REQUIRED, type Answer } from "../../../test/support.ts";
import { PROGRESS_MS, startSetup } from "./setup.ts";

const base: SetupStatus = SETUP_REQUIRED;
const answer = (extra: Partial<SetupStatus>): Answer => ({ ok: { ...base, ...extra } });
const RUNNING = answer({ running: true, phase: "pulling", downloadedBytes: 10, totalBytes: 100 });
const IDLE = answer({});
const READY = answer({ ready: true, phase: "ready", modelInstalled: true });

let notices: [NoticeKind, string][];
let now: number;

function start(core: FakeCore): void {
  const controller = new Controller({
    call: core.call,
    dataDir: "/d",
    savedPolicy: null,
    controlPlaneUrl: "",
    notify: (kind, text) => notices.push([kind, text]),
  });
  startSetup(controller, { now: () => now });
}

async function advance(ms: number): Promise<void> {
  now += ms;
  await vi.advanceTimersByTimeAsync(ms);
  await flush();
}

const text = (id: string): string | null | undefined => document.getElementById(id)?.textContent;
const button = (id: string): HTMLButtonElement => document.getElementById(id) as HTMLButtonElement;

beforeEach(() => {
  loadPage();
  vi.useFakeTimers();
  notices = [];
  now = 0;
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
  it("shows once per transition into ready", async () => {
    const core = new FakeCore({ checkWorkerSetup: READY });
    start(core);
    await flush();
    button("setup-refresh").click();
    await flush();
    expect(notices).toEqual([["success", "Setup complete. Continue to enrollment to join the ZELM network."]]);
    core.answers.checkWorkerSetup = IDLE;
    button("setup-refresh").click();
    await flush();
    core.answers.checkWorkerSetup = READY;
    button("setup-refresh").click();
    await flush();
    expect(notices).toHaveLength(2);
  });

  it("a ready status that still runs is not ready", async () => {
    const core = new FakeCore({ checkWorkerSetup: answer({ ready: true, running: true }), workerSetupStatus: answer({ ready: true, running: true }) });
    start(core);
    await flush();
    expect(text("setup-state")).toBe("Setting up…");
    expect(notices).toEqual([]);
  });
});

describe("time left", () => {
  it("appears once the download has run long enough to judge its rate", async () => {
    const mib = 1048576;
    let done = 0;
    const core = new FakeCore({ checkWorkerSetup: answer({ running: true, downloadedBytes: 0, totalBytes: 1024 * mib }) });
    start(core);
    await flush();
    const texts: string[] = [];
    for (let second = 1; second <= 6; second++) {
      done += 8 * mib;
      core.answers.workerSetupStatus = answer({ running: true, downloadedBytes: done, totalBytes: 1024 * mib });
      await advance(PROGRESS_MS);
      texts.push(text("setup-progress-text") ?? "");
    }
    expect(texts.slice(0, 4).every((t) => !t.includes("left"))).toBe(true);
    // 8 MiB/s with 976 MiB to go: 122 s
    expect(texts.at(-1)).toBe("48 MB of 1.00 GB · 4% · about 3 min left");
  });
});
