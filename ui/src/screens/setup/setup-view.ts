// What the Setup screen shows for a setup status: state line, facts, the install instruction, progress with
// speed and time left, and which buttons are offered.

import type { SetupStatus } from "../../api/replies.ts";
import { formatBytes, formatRate } from "../../format.ts";

export const SetupTexts = {
  ready: "All set",
  failed: "Setup failed",
  running: "Setting up…",
  required: "Setup required",
  engineRunning: "Installed and running",
  engineStopped: "Installed, not running",
  engineMissing: "Not installed",
  modelDownloaded: "Downloaded",
  modelMissing: "Not downloaded",
  modelWaiting: "Waiting for Ollama",
  log: "Details are in the setup log: ",
  complete: "Setup complete. Continue to enrollment to join the ZELM network.",
  checkFailed: "Could not check this computer: ",
  readFailed: "Could not read setup progress: ",
  retrying: " Trying again in a moment.",
  copied: "Copied to the clipboard.",
  copyBlocked: "Copying is blocked here. The command is selected — press Ctrl+C.",
} as const;

/** The core's code for an engine the owner installs by hand. */
export const ENGINE_MISSING = "ENGINE_MISSING";

export interface SetupView {
  ready: boolean;
  stateText: string;
  /** The state line's data-state. */
  state: "IDLE" | "ERROR" | "EXECUTING" | "DOWN";
  message: string;
  error: string | null;
  engine: string;
  model: string;
  path: string | null;
  /** The command that installs the engine, for the owner to copy; null when there is none to show. */
  install: string | null;
  /** The run's log, named after a failure. */
  log: string | null;
  /** Hidden bar: null; indeterminate bar: value null; otherwise value of max. */
  bar: { value: number | null; max: number } | null;
  progressText: string;
  startShown: boolean;
  cancelShown: boolean;
  refreshDisabled: boolean;
  continueShown: boolean;
}

function bytes(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
}

function presentText(value: unknown): string | null {
  return typeof value === "string" && value.trim() !== "" ? value : null;
}

/** "less than a minute left", "about 4 min left", "about 2 h 5 min left". */
export function timeLeftText(seconds: number): string {
  if (seconds < 60) return "less than a minute left";
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 60) return `about ${minutes} min left`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `about ${hours} h left` : `about ${hours} h ${rest} min left`;
}

/** "<done> of <total>", then the speed and the time left when the core has measured them. */
export function progressText(status: SetupStatus): string {
  const done = bytes(status.downloadedBytes);
  const total = bytes(status.totalBytes);
  let text = `${formatBytes(done)} of ${formatBytes(total)}`;
  if (typeof status.bytesPerSecond === "number" && Number.isFinite(status.bytesPerSecond)) {
    text += ` · ${formatRate(status.bytesPerSecond)}`;
  }
  if (typeof status.secondsLeft === "number" && Number.isFinite(status.secondsLeft) && status.secondsLeft >= 0 && done < total) {
    text += ` · ${timeLeftText(status.secondsLeft)}`;
  }
  return text;
}

/**
 * The drawing of one setup status. A canceled run is not a failure, and a failure's reason (error) is never
 * the same text as what to do next (message). `enrolled`: this computer is enrolled already, so setup does
 * not lead on to enrollment.
 */
export function setupView(status: SetupStatus, enrolled = false): SetupView {
  const running = status.running;
  const ready = status.ready && !running;
  const failed = status.phase === "error" || status.error !== null;
  const [stateText, state] = ready
    ? ([SetupTexts.ready, "IDLE"] as const)
    : failed
      ? ([SetupTexts.failed, "ERROR"] as const)
      : running
        ? ([SetupTexts.running, "EXECUTING"] as const)
        : ([SetupTexts.required, "DOWN"] as const);
  const engine =
    status.ollamaInstalled && status.ollamaRunning
      ? SetupTexts.engineRunning
      : status.ollamaInstalled
        ? SetupTexts.engineStopped
        : SetupTexts.engineMissing;
  const model = status.modelInstalled
    ? SetupTexts.modelDownloaded
    : status.ollamaRunning
      ? SetupTexts.modelMissing
      : SetupTexts.modelWaiting;
  const message = status.message;
  const error = presentText(status.error);
  const engineMissing = !running && status.code === ENGINE_MISSING;
  // Progress belongs to a run: once it has ended, whatever the outcome, the bar goes.
  let bar: SetupView["bar"] = null;
  let progress = "";
  if (running) {
    const total = bytes(status.totalBytes);
    if (total > 0) {
      bar = { value: Math.min(bytes(status.downloadedBytes), total), max: total };
      progress = progressText(status);
    } else {
      bar = { value: null, max: 100 };
    }
  }
  return {
    ready,
    stateText,
    state,
    message,
    error: error === message ? null : error,
    engine,
    model,
    path: status.ollamaPath,
    install: engineMissing ? presentText(status.installCommand) : null,
    log: failed && !running ? presentText(status.logPath) : null,
    bar,
    progressText: progress,
    // A run cannot install the engine, so it is not offered while the engine is missing.
    startShown: !running && !ready && !engineMissing,
    cancelShown: running,
    refreshDisabled: running,
    continueShown: ready && !enrolled,
  };
}
