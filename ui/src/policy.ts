// The owner's limits as the page sees them: defaults, normalising what was loaded, and the worker environment.

export const BACKENDS = ["canned", "ollama", "llamacpp", "subprocess"] as const;
export type Backend = (typeof BACKENDS)[number];

export interface ActiveHours {
  start: string;
  end: string;
  days?: number[];
}

export interface Policy {
  enabled: boolean;
  backend: string;
  ollamaModel?: string;
  ollamaHost?: string;
  vramBudgetMiB: number;
  modelStorageQuotaBytes: number;
  idleOnlyMinutes: number;
  activeHours?: ActiveHours;
  autostart: boolean;
}

export const GIB = 1024 ** 3;

export const DEFAULT_CONTROL_PLANE_URL = "https://control.zelm.network";

export function defaultPolicy(): Policy {
  return {
    enabled: false,
    backend: "ollama",
    ollamaModel: "lfm3",
    ollamaHost: "http://127.0.0.1:11434",
    vramBudgetMiB: 0,
    modelStorageQuotaBytes: 0,
    idleOnlyMinutes: 0,
    autostart: false,
  };
}

export function isBackend(value: unknown): value is Backend {
  return typeof value === "string" && (BACKENDS as readonly string[]).includes(value);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function trimmedText(value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  const trimmed = value.trim();
  return trimmed === "" ? undefined : trimmed;
}

function wholeOrZero(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? Math.floor(value) : 0;
}

function normaliseActiveHours(value: unknown): ActiveHours | undefined {
  if (!isRecord(value)) return undefined;
  const start = trimmedText(value["start"]);
  const end = trimmedText(value["end"]);
  if (start === undefined || end === undefined) return undefined;
  const hours: ActiveHours = { start, end };
  const days = value["days"];
  if (Array.isArray(days)) {
    const kept: number[] = [];
    for (const day of days) {
      if (typeof day === "number" && Number.isInteger(day) && day >= 1 && day <= 7 && !kept.includes(day)) kept.push(day);
    }
    if (kept.length > 0) hours.days = kept;
  }
  return hours;
}

/** Turns whatever `loadPolicy` answered (not null) into a policy the page can trust, members in the fixed order. */
export function normalisePolicy(value: unknown): Policy {
  if (!isRecord(value)) return defaultPolicy();
  const backend = value["backend"];
  const policy: Policy = {
    enabled: value["enabled"] === true,
    backend: isBackend(backend) ? backend : "ollama",
  } as Policy;
  const model = trimmedText(value["ollamaModel"]);
  if (model !== undefined) policy.ollamaModel = model;
  const host = trimmedText(value["ollamaHost"]);
  if (host !== undefined) policy.ollamaHost = host;
  policy.vramBudgetMiB = wholeOrZero(value["vramBudgetMiB"]);
  policy.modelStorageQuotaBytes = wholeOrZero(value["modelStorageQuotaBytes"]);
  policy.idleOnlyMinutes = wholeOrZero(value["idleOnlyMinutes"]);
  const activeHours = normaliseActiveHours(value["activeHours"]);
  if (activeHours !== undefined) policy.activeHours = activeHours;
  policy.autostart = value["autostart"] === true;
  return policy;
}

/** Joins a folder and a file name with "/", ignoring the folder's trailing separators. */
export function joinFolder(folder: string, name: string): string {
  const base = folder.trim().replace(/[/\\]+$/, "");
  return base === "" ? name : `${base}/${name}`;
}

export function normaliseControlPlaneUrl(text: string): string {
  const trimmed = text.trim().replace(/\/+$/, "");
  return trimmed === "" ? DEFAULT_CONTROL_PLANE_URL : trimmed;
}

/** Limits the core keeps while the worker runs: a start outside them waits for them instead of failing. */
export function waitsForLimits(policy: Policy): boolean {
  return policy.enabled && (policy.activeHours !== undefined || policy.idleOnlyMinutes > 0);
}

/** The start of the core's last error while a worker waits for the owner's limits. */
export const WAITING_FOR_LIMITS = "waiting for your limits: ";

export type WorkerEnv = Record<string, string>;

/** The variables the page hands to `spawnSidecar`, in a fixed order, each under its condition. */
export function buildWorkerEnv(policy: Policy, dataDir: string, controlPlaneUrl: string): WorkerEnv {
  const env: WorkerEnv = {
    CONTROL_PLANE_URL: normaliseControlPlaneUrl(controlPlaneUrl),
    BACKEND: policy.backend,
    DEVICE_KEY_PATH: joinFolder(dataDir, "device-key.json"),
    WORKER_VRAM_MB: String(policy.vramBudgetMiB),
    MODEL_CACHE_QUOTA_BYTES: String(policy.modelStorageQuotaBytes),
  };
  const model = trimmedText(policy.ollamaModel);
  if (model !== undefined) {
    env["OLLAMA_MODEL"] = model;
    if (policy.backend === "ollama") env["WORKER_MODELS"] = model;
  }
  const host = trimmedText(policy.ollamaHost);
  if (host !== undefined) env["OLLAMA_HOST"] = host;
  if (policy.backend === "llamacpp") env["MODEL_DIR"] = joinFolder(dataDir, "model-cache");
  return env;
}

/** Keeps only the members whose value is text, as `spawnSidecar` requires. */
export function textMembersOnly(env: Record<string, unknown>): WorkerEnv {
  const kept: WorkerEnv = {};
  for (const [name, value] of Object.entries(env)) if (typeof value === "string") kept[name] = value;
  return kept;
}
