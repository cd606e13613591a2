// The one controller of the page: saved limits, the latest worker status, and every operation a screen asks of
// the core (screens never call the client themselves).

import { UnreadableReply, type Call, type ChatMessage } from "./api/client.ts";
import type { ChatReply, ControlStatus, SetupStatus, StatusView } from "./api/replies.ts";
import { failureText, isPolicyRefusal, refusalText } from "./failure.ts";
import type { Notify } from "./frame.ts";
import {
  buildWorkerEnv,
  defaultPolicy,
  normaliseControlPlaneUrl,
  textMembersOnly,
  waitsForLimits,
  WAITING_FOR_LIMITS,
  type Policy,
  type WorkerEnv,
} from "./policy.ts";

export interface StatusSnapshot {
  status: StatusView | null;
  control: ControlStatus | null;
  error: string | null;
}

export type Listener = (snapshot: StatusSnapshot) => void;
export type PolicyListener = (policy: Policy | null) => void;
export type ApplyOutcome = "started" | "waiting" | "not-started" | "stopped";

export const CONTROL_PLANE_URL_KEY = "ravilo.worker.controlPlaneUrl";

export const Texts = {
  statusReadFailed: "Could not read the worker status: ",
  unreadableStatus: "the core sent a status the page cannot read",
  limitsApplied: "Limits saved. The worker restarted with the new limits.",
  waitingForLimits: "Limits saved. The worker will start when your limits allow it.",
  contributionOff: "Contribution is off. Your limits were saved.",
  stopped: "Contribution stopped. This computer is no longer accepting work.",
  paused: "Paused. The worker stopped and will wait until you resume.",
  resumed: "Resumed. The worker is running again.",
  revoked: "Revoked. This computer was removed from the ZELM network. Downloaded models are still on this PC.",
  nothingToPause: "There is no worker to pause. Press Start contributing on the Status tab to start one.",
  nothingToResume: "There is no worker to resume. Press Start contributing on the Status tab to start one.",
  unreadableNotReplaced:
    "Your saved limits could not be read, so they were not replaced. Check them on the Limits tab and save them there first.",
} as const;

export interface ControllerOptions {
  call: Call;
  dataDir: string;
  /** The normalised saved limits, or null when none are saved or they could not be read. */
  savedPolicy: Policy | null;
  /** True when a saved policy exists but could not be read: it is never replaced without the owner's own Save. */
  policyUnreadable?: boolean;
  controlPlaneUrl: string;
  notify: Notify;
  storage?: () => Storage | null;
}

export class Controller {
  readonly dataDir: string;
  private readonly call: Call;
  private readonly notifyFn: Notify;
  private readonly storage: () => Storage | null;
  private savedPolicy: Policy | null;
  private policyUnreadable: boolean;
  private url: string;
  private status: StatusView | null = null;
  private control: ControlStatus | null = null;
  private statusError: string | null = null;
  private readonly listeners = new Set<Listener>();
  private readonly policyListeners = new Set<PolicyListener>();
  private reading: Promise<void> | undefined;
  private followUp: Promise<void> | undefined;

  constructor(options: ControllerOptions) {
    this.call = options.call;
    this.dataDir = options.dataDir;
    this.savedPolicy = options.savedPolicy;
    this.policyUnreadable = options.policyUnreadable === true;
    this.url = normaliseControlPlaneUrl(options.controlPlaneUrl);
    this.notifyFn = options.notify;
    this.storage = options.storage ?? (() => window.localStorage);
  }

  get policy(): Policy | null {
    return this.savedPolicy;
  }

  /** True while the saved limits exist but could not be read. */
  get policyIsUnreadable(): boolean {
    return this.policyUnreadable;
  }

  get controlPlaneUrl(): string {
    return this.url;
  }

  get statusSnapshot(): StatusSnapshot {
    return { status: this.status, control: this.control, error: this.statusError };
  }

  /** True while a status read is running. */
  get polling(): boolean {
    return this.reading !== undefined;
  }

  setControlPlaneUrl(text: string): void {
    this.url = normaliseControlPlaneUrl(text);
    try {
      this.storage()?.setItem(CONTROL_PLANE_URL_KEY, this.url);
    } catch {
      // Without local storage the address lasts for this page load only.
    }
  }

  notify: Notify = (kind, text) => this.notifyFn(kind, text);

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    listener(this.statusSnapshot);
    return () => this.listeners.delete(listener);
  }

  /** Calls the listener whenever the saved limits change, whichever screen saved them. */
  subscribePolicy(listener: PolicyListener): () => void {
    this.policyListeners.add(listener);
    return () => this.policyListeners.delete(listener);
  }

  publish(): void {
    for (const listener of this.listeners) listener(this.statusSnapshot);
  }

  /**
   * Reads the worker status and publishes it. Reads never overlap: a request made while one runs is
   * answered by exactly one follow-up read after it, so a caller always sees a status read after its call.
   */
  refreshStatus(): Promise<void> {
    if (this.reading === undefined) {
      this.reading = this.readStatus().finally(() => {
        this.reading = undefined;
      });
      return this.reading;
    }
    this.followUp ??= this.reading.then(() => {
      this.followUp = undefined;
      return this.refreshStatus();
    });
    return this.followUp;
  }

  private async readStatus(): Promise<void> {
    try {
      const { status, control } = await this.call("panelStatus");
      this.status = status;
      this.control = control;
      this.statusError = null;
    } catch (failure) {
      this.statusError =
        Texts.statusReadFailed + (failure instanceof UnreadableReply ? Texts.unreadableStatus : failureText(failure));
    }
    this.publish();
  }

  /**
   * Saves the limits and makes them the saved policy. Limits that exist but could not be read are replaced
   * only by the owner's own Save on the Limits tab (`replaceUnreadable`).
   */
  async savePolicy(policy: Policy, options: { replaceUnreadable?: boolean } = {}): Promise<void> {
    if (this.policyUnreadable && options.replaceUnreadable !== true) throw new Error(Texts.unreadableNotReplaced);
    await this.call("savePolicy", { policy });
    this.savedPolicy = policy;
    this.policyUnreadable = false;
    this.publish();
    for (const listener of this.policyListeners) listener(policy);
  }

  /** The owner's Save on the Limits tab: save, then start or stop the worker to follow the limits. */
  async applyPolicy(policy: Policy): Promise<ApplyOutcome> {
    await this.savePolicy(policy, { replaceUnreadable: true });
    if (policy.enabled) {
      if (!(await this.startWithEnv({}, { waitForLimits: true }))) return "not-started";
      if (this.waitingForLimits()) {
        this.notify("info", Texts.waitingForLimits);
        return "waiting";
      }
      this.notify("success", Texts.limitsApplied);
      return "started";
    }
    await this.stopWorker();
    this.notify("info", Texts.contributionOff);
    return "stopped";
  }

  /**
   * Starts (or replaces) the worker; false when the admission gate refused, which is shown as a warning.
   * With `waitForLimits`, limits that hold a window or an idle requirement are kept by the core: a start
   * outside them gives a worker that waits (see `waitingForLimits`) and starts when they allow.
   */
  async startWithEnv(
    extra: Record<string, unknown> = {},
    options: { waitForLimits?: boolean } = {},
  ): Promise<boolean> {
    const policy = this.savedPolicy ?? defaultPolicy();
    const env: WorkerEnv = textMembersOnly({ ...buildWorkerEnv(policy, this.dataDir, this.url), ...extra });
    const waitForLimits = options.waitForLimits === true && waitsForLimits(policy);
    try {
      await this.call("spawnSidecar", waitForLimits ? { env, waitForLimits } : { env });
    } catch (failure) {
      if (!isPolicyRefusal(failure)) throw failure;
      this.notify("warning", refusalText(failure));
      await this.refreshStatus();
      return false;
    }
    await this.refreshStatus();
    return true;
  }

  /** True while the worker waits for the owner's limits (active hours or idle time) to allow it to run. */
  waitingForLimits(): boolean {
    const lastError = this.control?.lastError;
    return this.control?.state === "PAUSED" && typeof lastError === "string" && lastError.startsWith(WAITING_FOR_LIMITS);
  }

  async stopWorker(): Promise<void> {
    await this.call("killSidecar");
    await this.refreshStatus();
  }

  async stop(): Promise<void> {
    await this.stopWorker();
    this.notify("info", Texts.stopped);
  }

  async pause(): Promise<void> {
    if (!(await this.hasWorker())) {
      await this.refreshStatus();
      this.notify("info", Texts.nothingToPause);
      return;
    }
    await this.call("pauseSidecar");
    await this.refreshStatus();
    this.notify("info", Texts.paused);
  }

  async resume(): Promise<void> {
    if (!(await this.hasWorker())) {
      await this.refreshStatus();
      this.notify("info", Texts.nothingToResume);
      return;
    }
    try {
      await this.call("resumeSidecar");
    } catch (failure) {
      if (!isPolicyRefusal(failure)) throw failure;
      this.notify("warning", refusalText(failure));
      await this.refreshStatus();
      return;
    }
    await this.refreshStatus();
    this.notify("success", Texts.resumed);
  }

  async revoke(): Promise<void> {
    await this.call("revokeWorker");
    await this.refreshStatus();
    this.notify("success", Texts.revoked);
  }

  /** Checks the engine and model afresh. */
  checkSetup(): Promise<SetupStatus> {
    return this.call("checkWorkerSetup");
  }

  /** The running setup's progress, without a new check. */
  setupProgress(): Promise<SetupStatus> {
    return this.call("workerSetupStatus");
  }

  startSetup(): Promise<void> {
    return this.call("startWorkerSetup");
  }

  cancelSetup(): Promise<void> {
    return this.call("cancelWorkerSetup");
  }

  /** Sends a conversation to the network through the worker. */
  chat(messages: ChatMessage[]): Promise<ChatReply> {
    return this.call("workerChat", { messages });
  }

  /** The limits exactly as stored (null when none are saved), for the diagnostics file. */
  async storedPolicy(): Promise<unknown> {
    return (await this.call("loadPolicy")).stored;
  }

  /** The supervisor's own view now, or null when there is no worker. */
  supervisorStatus(): Promise<ControlStatus | null> {
    return this.call("coreStatus");
  }

  /** The end of a worker log, at most `maxBytes` long. */
  logTail(path: string | null, maxBytes: number): Promise<string> {
    return this.call("readLogTail", { path, maxBytes });
  }

  /** Whether the core has a worker to act on: `coreStatus` answers null when it has none. */
  private async hasWorker(): Promise<boolean> {
    try {
      return (await this.supervisorStatus()) !== null;
    } catch {
      // Unknown: let the command itself decide.
      return true;
    }
  }
}
