// What the Setup screen shows for a setup status: state line, facts, progress with percentage and
// time left, and which buttons are offered.

import type { SetupStatus } from "../../api/replies.ts";
import { formatSize } from "../../format.ts";

export const SetupTexts = {
  ready: "Ready for work",
  failed: "Setup failed",
  running: "Setting up…",
  required: "Setup required",
  engineRunning: "Installed and running",
  engineStopped: "Installed, not running",
  engineMissing: "Not installed",
  modelDownloaded: "Downloaded",
  modelMissing: "Not downloaded",
  modelWaiting: "Waiting for Ollama",
  progressStarting: "Starting…",
  complete: "Setup complete. Continue to enrollment to join the ZELM network.",
  checkFailed: "Could not check this computer: ",
  readFailed: "Could not read setup progress: ",
  retrying: " Trying again in a moment.",
} as const;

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

/** Whole percent of the download done, never 100 before it is complete. */
export function percentDone(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.floor((Math.min(Math.max(done, 0), total) / total) * 100);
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

/** The drawing of one setup status; `timeLeft` is the estimate's text when there is a meaningful one. */
export function setupView(status: SetupStatus, timeLeft?: string): SetupView {
  const ready = status.ready === true && status.running !== true;
  const failed = status.phase === "error" || status.error !== null;
  const running = status.running === true;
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
  const total = bytes(status.totalBytes);
  const done = bytes(status.downloadedBytes);
  let bar: SetupView["bar"] = null;
  let progressText = "";
  if (total > 0) {
    bar = { value: Math.min(done, total), max: total };
    progressText = `${formatSize(done)} of ${formatSize(total)} · ${percentDone(done, total)}%`;
    if (timeLeft !== undefined && done < total) progressText += ` · ${timeLeft}`;
  } else if (running) {
    bar = { value: null, max: 100 };
    progressText = SetupTexts.progressStarting;
  }
  return {
    ready,
    stateText,
    state,
    message: typeof status.message === "string" ? status.message : "",
    error: typeof status.error === "string" ? status.error : null,
    engine,
    model,
    path: typeof status.ollamaPath === "string" ? status.ollamaPath : null,
    bar,
    progressText,
    startShown: !running && !ready,
    cancelShown: running,
    refreshDisabled: running,
    continueShown: ready,
  };
}

/** Time-left estimate from the download's recent rate; silent until the rate means something. */
export class DownloadEstimate {
  static readonly MIN_SPAN_MS = 5000;
  static readonly WINDOW_MS = 30000;
  static readonly MAX_SECONDS = 99 * 3600;
  private samples: { at: number; done: number }[] = [];
  private total = 0;

  /** Records a reading; a new total or a smaller count starts over. */
  record(done: number | null, total: number | null, at: number): void {
    const d = bytes(done);
    const t = bytes(total);
    const last = this.samples.at(-1);
    if (t !== this.total || (last !== undefined && d < last.done)) this.samples = [];
    this.total = t;
    if (t === 0) return;
    this.samples.push({ at, done: d });
    while (this.samples.length > 2 && at - (this.samples[1]?.at ?? at) >= DownloadEstimate.WINDOW_MS) this.samples.shift();
  }

  reset(): void {
    this.samples = [];
    this.total = 0;
  }

  /** Seconds left, or undefined while there is too little to go on. */
  secondsLeft(): number | undefined {
    const first = this.samples[0];
    const last = this.samples.at(-1);
    if (first === undefined || last === undefined) return undefined;
    const span = last.at - first.at;
    const gained = last.done - first.done;
    if (span < DownloadEstimate.MIN_SPAN_MS || gained <= 0 || last.done >= this.total) return undefined;
    const seconds = (this.total - last.done) / (gained / (span / 1000));
    return seconds <= DownloadEstimate.MAX_SECONDS ? seconds : undefined;
  }
}
