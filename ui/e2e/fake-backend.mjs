// A scriptable stand-in for the core, injected into the page as the window's message bridge.
// Every command answers from `answers` (an envelope {ok} or {error}), in a later task as the real bridge does;
// `queue` gives one-shot answers first (kept as JSON text, as the core sends them, and parsed on reply);
// `hold` keeps calls to a command pending until `release`. Without an answer of its own, `panelStatus` answers as
// the core does: the `sidecarStatus` answer as its status, the `coreStatus` answer as its control and the
// `limitsStatus` answer as its limits (each null when it fails); it fails when `sidecarStatus` fails. Without an
// answer of its own, `saveControlPlaneUrl` answers the address trimmed, without trailing "/", and keeps it as the
// `loadControlPlaneUrl` answer (one that is not http or https is refused as the core refuses it), and
// `saveDiagnostics` says it saved the file in ~/Downloads. Tests drive it through `window.__zelmFake`.
import { readFileSync } from "node:fs";

const SETUP_REQUIRED = JSON.parse(readFileSync(new URL("./setup-required.json", import.meta.url), "utf8"));
const LIMITS_STATUS = JSON.parse(readFileSync(new URL("./limits-status.json", import.meta.url), "utf8"));

/** A setup status of a computer without the engine, with `extra` laid over it (a fresh object each time). */
export function setupStatus(extra = {}) {
  return { ...SETUP_REQUIRED, ...extra };
}

/** A setup status while the first check runs (fresh each time: tests change answers in place). */
function checkingSetup() {
  return setupStatus({ phase: "checking", message: "Checking this computer…" });
}

/** The answers of a fresh install: no limits saved, no worker, setup not done, the computer enrolled and stopped. */
export function defaultAnswers() {
  const dataDir = "/home/owner/.local/share/zelm-worker";
  return {
    dataDir: { ok: dataDir },
    dataDirStatus: { ok: { path: dataDir, legacyFallback: false, warning: null } },
    loadPolicy: { ok: null },
    savePolicy: { ok: `${dataDir}/policy.json` },
    spawnSidecar: { ok: "sidecar-1" },
    killSidecar: { ok: null },
    sidecarStatus: { ok: { state: "DOWN", jobsCompleted: 0, tokensProduced: 0, uptimeMs: 0, restarts: 0 } },
    pauseSidecar: { ok: null },
    resumeSidecar: { ok: null },
    revokeWorker: {
      error: {
        code: "REVOKE_NO_SESSION",
        message:
          "The worker is not running, so it cannot revoke itself. Start it, wait for Status to show it is ready, then choose Revoke again.",
      },
    },
    workerChat: { error: { code: "NO_SESSION", message: "Start the worker first." } },
    coreStatus: { ok: null },
    systemInfo: { ok: { appVersion: "0.1.0", os: "Debian GNU/Linux 12 (bookworm)", kernel: "Linux 6.1.0-18-amd64 x86_64" } },
    openDownloadsFolder: { ok: null },
    checkWorkerSetup: { ok: checkingSetup() },
    startWorkerSetup: { ok: null },
    workerSetupStatus: { ok: checkingSetup() },
    cancelWorkerSetup: { ok: null },
    readLogTail: { ok: "" },
    loadControlPlaneUrl: { ok: "https://control.zelm.network" },
    limitsStatus: { ok: limitsStatus() },
    history: { ok: { range: "day", buckets: [] } },
    resourceUsage: { ok: { worker: null, modelStorage: { usedBytes: 0, quotaBytes: 0 }, gpuMemory: null } },
  };
}

/** A `limitsStatus` answer of an enrolled computer whose owner left it stopped, with `extra` laid over it. */
export function limitsStatus(extra = {}) {
  return { ...LIMITS_STATUS, ...extra };
}

/** What the fake core answers for a panel status from its standing answers (each given as a function). */
export function panelStatusOf(answerOf) {
  const status = answerOf("sidecarStatus");
  if (!("ok" in status)) return status;
  const control = answerOf("coreStatus");
  const limits = answerOf("limitsStatus");
  return { ok: { status: status.ok, control: "ok" in control ? control.ok : null, limits: "ok" in limits ? limits.ok : null } };
}

/** Runs inside the page (serialised by Playwright's addInitScript); `initial` is {answers, queued, held}. */
export function installFakeBackend(initial) {
  const answers = initial.answers;
  const queued = {};
  const enqueue = (command, envelopes) => {
    queued[command] = [...(queued[command] ?? []), ...envelopes.map((envelope) => JSON.stringify(envelope))];
  };
  for (const [command, envelopes] of Object.entries(initial.queued ?? {})) enqueue(command, envelopes);
  const held = new Set(initial.held ?? []);
  const waiting = [];
  const calls = [];
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  /** The answer as JSON text: the next queued one, else the current standing answer. */
  const answerFor = (command, args) => {
    const pending = queued[command];
    if (pending !== undefined && pending.length > 0) return pending.shift();
    if (command === "panelStatus" && answers.panelStatus === undefined) return panelStatus();
    if (command === "saveControlPlaneUrl" && answers.saveControlPlaneUrl === undefined) return saveAddress(args);
    if (command === "saveDiagnostics" && answers.saveDiagnostics === undefined) return saveDownload(args);
    return JSON.stringify(answers[command] ?? { error: `unknown command: ${command}` });
  };

  // Stores the address as the core does (trimmed, without trailing "/"), for loadControlPlaneUrl to answer.
  const saveAddress = (args) => {
    const url = String(args?.url ?? "").trim().replace(/\/+$/, "");
    if (!/^https?:\/\/[^/]/.test(url)) {
      return JSON.stringify({ error: { code: "CONTROL_PLANE_INVALID", message: "not an http or https address" } });
    }
    answers.loadControlPlaneUrl = { ok: url };
    return JSON.stringify({ ok: url });
  };

  // Says where the core would have saved the file: the downloads folder of /home/owner.
  const saveDownload = (args) => {
    const name = String(args?.name ?? "");
    return JSON.stringify({ ok: { path: `/home/owner/Downloads/${name}`, shown: `~/Downloads/${name}` } });
  };

  // Serialised into the page on its own, so the shared helper in this module is not in reach here.
  const panelStatus = () => {
    const status = JSON.parse(answerFor("sidecarStatus"));
    if (!("ok" in status)) return JSON.stringify(status);
    const control = JSON.parse(answerFor("coreStatus"));
    const limits = JSON.parse(answerFor("limitsStatus"));
    return JSON.stringify({
      ok: { status: status.ok, control: "ok" in control ? control.ok : null, limits: "ok" in limits ? limits.ok : null },
    });
  };

  // Replies come back through one message channel, in call order, each in a task of its own.
  const replies = [];
  const channel = new MessageChannel();
  channel.port1.onmessage = () => replies.shift()();

  const post = (message) => {
    const command = message && typeof message.command === "string" ? message.command : "";
    calls.push({ command, args: copy(message?.args) });
    if (held.has(command)) {
      return new Promise((resolve) => waiting.push({ command, args: message?.args, resolve }));
    }
    // Like the real bridge, the reply arrives in a later task, not in the same turn as the call.
    const answer = answerFor(command, message?.args);
    return new Promise((resolve) => {
      replies.push(() => resolve(JSON.parse(answer)));
      channel.port2.postMessage(null);
    });
  };

  window.webkit = { messageHandlers: { zelm: { postMessage: post } } };
  window.__zelmFake = {
    set(command, envelope) {
      answers[command] = envelope;
    },
    queue(command, envelopes) {
      enqueue(command, envelopes);
    },
    calls(command) {
      return copy(command === undefined ? calls : calls.filter((call) => call.command === command));
    },
    clearCalls() {
      calls.length = 0;
    },
    hold(command) {
      held.add(command);
    },
    pending(command) {
      return waiting.filter((entry) => entry.command === command).length;
    },
    /** Answers every held call of the command with its current answer, and stops holding it. */
    release(command) {
      held.delete(command);
      for (let index = waiting.length - 1; index >= 0; index -= 1) {
        const entry = waiting[index];
        if (entry.command !== command) continue;
        waiting.splice(index, 1);
        entry.resolve(JSON.parse(answerFor(command, entry.args)));
      }
    },
  };
}
