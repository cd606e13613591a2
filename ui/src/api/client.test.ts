import { describe, expect, it } from "vitest";
import { FakeCore, type Answer } from "../../test/support.ts";
import { UnreadableReply, type CommandName } from "./client.ts";

const IDLE = { state: "IDLE", jobId: "job-1", model: "lfm3", jobsCompleted: 2, tokensProduced: 30, uptimeMs: 4000, restarts: 0 };
const CONTROL = { id: "sidecar-1", state: "RUNNING", restarts: 0, attempts: 1, pid: 9, lastError: null, logPath: "/d/logs/a.log" };
const SETUP = {
  running: false,
  phase: "done",
  message: "Ready.",
  downloadedBytes: null,
  totalBytes: null,
  error: null,
  ollamaInstalled: true,
  ollamaRunning: true,
  modelInstalled: true,
  ready: true,
  ollamaPath: "/usr/bin/ollama",
  code: null,
  installCommand: null,
  bytesPerSecond: null,
  secondsLeft: null,
  logPath: "/d/logs/setup-1.log",
};
const LIMITS = {
  intent: "contributing",
  pausedUntil: null,
  enrolled: true,
  enrolledSince: 1741179729000,
  gate: { allowed: false, code: "OUTSIDE_ACTIVE_HOURS", message: "outside active hours" },
  nextChangeAt: 1741219200000,
  windowOpensAt: 1741219200000,
  idle: { source: "logind", ms: 120000 },
  onBattery: false,
};

type Bare = Exclude<
  CommandName,
  "savePolicy" | "spawnSidecar" | "workerChat" | "readLogTail" | "pauseSidecar" | "saveControlPlaneUrl" | "history" | "saveDiagnostics"
>;

/** What the typed client makes of one answer to a command that takes no arguments. */
function reply(command: Bare, answer: Answer): Promise<unknown> {
  return new FakeCore({ [command]: answer }).call(command);
}

const LIMITS_PAUSED = {
  intent: "paused",
  pausedUntil: 1765634400000,
  enrolled: true,
  enrolledSince: null,
  gate: { allowed: false, code: "OUTSIDE_ACTIVE_HOURS", message: "outside the active-hours window in policy.json" },
  nextChangeAt: 1765634400000,
  windowOpensAt: 1765663200000,
  idle: { source: "gnome", ms: 120000 },
  onBattery: false,
};

describe("replies the page reads as they are", () => {
  it.each<[Bare, unknown]>([
    ["dataDir", "/home/o/zelm"],
    ["dataDirStatus", { path: "/home/o/zelm", legacyFallback: true, warning: "kept" }],
    ["panelStatus", { status: IDLE, control: CONTROL, limits: LIMITS }],
    ["panelStatus", { status: { ...IDLE, wallet: { balanceUnits: 1, todayEarnedUnits: 0, lifetimeEarnedUnits: 1, recent: [] } }, control: null, limits: null }],
    ["limitsStatus", LIMITS],
    ["limitsStatus", LIMITS_PAUSED],
    ["limitsStatus", { ...LIMITS_PAUSED, intent: "contributing", pausedUntil: null, gate: { allowed: true }, windowOpensAt: null, onBattery: null }],
    ["loadControlPlaneUrl", "https://control.zelm.network"],
    ["coreStatus", CONTROL],
    ["coreStatus", null],
    ["checkWorkerSetup", SETUP],
    ["workerSetupStatus", { ...SETUP, running: true, downloadedBytes: 5, totalBytes: 10, ready: false, bytesPerSecond: 2, secondsLeft: 3 }],
    ["checkWorkerSetup", { ...SETUP, ready: false, code: "ENGINE_MISSING", installCommand: "curl -fsSL https://ollama.com/install.sh | sh" }],
    [
      "resourceUsage",
      {
        worker: { pid: 7, cpuPercent: 12.5, rssBytes: 1 << 20 },
        modelStorage: { usedBytes: 3, quotaBytes: 10 },
        gpuMemory: { usedBytes: 1, budgetBytes: 2, source: "drm-fdinfo" },
      },
    ],
    ["resourceUsage", { worker: null, modelStorage: { usedBytes: 0, quotaBytes: 0 }, gpuMemory: null }],
  ])("%s %j", async (command, value) => {
    expect(await reply(command, { ok: value })).toEqual(value);
  });

  it("a failure of the command is passed on as the core sent it", async () => {
    const failure = { code: "NOT_IDLE", message: "idle 1 of 5 min" };
    await expect(reply("panelStatus", { error: failure })).rejects.toEqual(failure);
  });
});

describe("replies the page cannot read", () => {
  it.each<[Bare, unknown]>([
    ["dataDir", 5],
    ["dataDir", null],
    ["dataDirStatus", "a text"],
    ["panelStatus", null],
    ["panelStatus", { control: CONTROL }],
    ["panelStatus", { status: { jobsCompleted: 1 }, control: null }],
    ["panelStatus", { status: { state: 7 }, control: null }],
    ["checkWorkerSetup", null],
    ["workerSetupStatus", [SETUP]],
    ["resourceUsage", []],
  ])("%s %j", async (command, value) => {
    const answer = reply(command, { ok: value });
    await expect(answer).rejects.toBeInstanceOf(UnreadableReply);
    await expect(answer).rejects.toThrow("The ZELM Worker core sent a reply the page cannot read.");
  });
});

describe("members of the wrong type count as absent", () => {
  // A reading that cannot be read is unknown; without enrollment facts the limits say not enrolled.
  it.each<[string, Record<string, unknown>]>([
    ["readings of the wrong type", { intent: 3, pausedUntil: "soon", enrolled: "yes", gate: [], nextChangeAt: null, idle: { source: 1, ms: "2" }, onBattery: "no" }],
    ["enrollment facts of the wrong type", { intent: 3, pausedUntil: "soon", enrolled: "yes", enrolledSince: "2025", gate: [], idle: { source: 5, ms: "7" }, onBattery: 1 }],
  ])("in the limits: %s", async (_name, limits) => {
    expect(await reply("limitsStatus", { ok: limits })).toEqual({
      intent: null,
      pausedUntil: null,
      enrolled: false,
      enrolledSince: null,
      gate: null,
      nextChangeAt: null,
      windowOpensAt: null,
      idle: { source: "none", ms: null },
      onBattery: null,
    });
  });

  it("in the worker's status and wallet", async () => {
    const status = {
      state: "EXECUTING",
      jobId: 12,
      model: null,
      jobsCompleted: "12",
      tokensProduced: -3,
      uptimeMs: Infinity,
      restarts: 1,
      wallet: { balanceUnits: "5", recent: [null, 3, { id: "e1", amountUnits: "2", createdAt: "2025-03-05T10:00:00Z" }] },
    };
    const read = await reply("panelStatus", { ok: { status, control: "garbage", limits: [] } });
    expect(read).toEqual({
      status: { state: "EXECUTING", model: null, restarts: 1, wallet: { recent: [{ id: "e1", createdAt: "2025-03-05T10:00:00Z" }] } },
      control: null,
      limits: null,
    });
  });

  it("a wallet that is not an object counts as none yet", async () => {
    expect(await reply("panelStatus", { ok: { status: { state: "IDLE", wallet: [1] }, control: null } })).toEqual({
      status: { state: "IDLE" },
      control: null,
      limits: null,
    });
  });

  it("in the setup record, with its own fallbacks", async () => {
    expect(await reply("checkWorkerSetup", { ok: { running: "yes", message: 3, totalBytes: "10", ready: true } })).toEqual({
      running: false,
      phase: "",
      message: "",
      downloadedBytes: null,
      totalBytes: null,
      error: null,
      ollamaInstalled: false,
      ollamaRunning: false,
      modelInstalled: false,
      ready: true,
      ollamaPath: null,
      code: null,
      installCommand: null,
      bytesPerSecond: null,
      secondsLeft: null,
      logPath: null,
    });
  });

  it("a chat reply without text has an empty output", async () => {
    const core = new FakeCore({ workerChat: { ok: null } });
    expect(await core.call("workerChat", { messages: [] })).toEqual({ output: "" });
    core.answers.workerChat = { ok: { output: " hi ", remaining: 3, limit: "10" } };
    expect(await core.call("workerChat", { messages: [] })).toEqual({ output: " hi ", remaining: 3 });
  });

  it("loaded limits keep what was stored beside the page's reading of it", async () => {
    const stored = { enabled: true, backend: "OLLAMA", apiKey: "x" };
    const loaded = await reply("loadPolicy", { ok: stored });
    expect(loaded).toEqual({
      stored,
      policy: { enabled: true, backend: "ollama", vramBudgetMiB: 0, modelStorageQuotaBytes: 0, idleOnlyMinutes: 0, autostart: false, pauseOnBattery: true },
    });
    expect(await reply("loadPolicy", { ok: null })).toEqual({ stored: null, policy: null });
  });
});
