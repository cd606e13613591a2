// What the core answers, one schema per reply, and the types the page works with. A reply is checked once,
// here, as it arrives; past this point the page trusts its types. Members the page shows are forgiving: a
// member of the wrong type counts as absent, as the core's own records say an absent value may be.

import * as v from "valibot";
import { normalisePolicy, type Policy } from "../policy.ts";

/** A member that counts as absent (undefined) unless it has the schema's type. */
function orAbsent<T extends v.GenericSchema>(schema: T) {
  return v.fallback(v.optional(schema), undefined);
}

/** A member that counts as null unless it has the schema's type. */
function orNull<T extends v.GenericSchema>(schema: T) {
  return v.fallback(v.nullable(schema), null);
}

/** An object with these members; arrays, which are objects too, are not. */
function record<T extends v.ObjectEntries>(entries: T) {
  return v.pipe(
    v.custom<Record<string, unknown>>((value) => typeof value === "object" && value !== null && !Array.isArray(value)),
    v.object(entries),
  );
}

const text = v.string();
/** A count: a whole number, 0 or more. */
const count = v.pipe(v.number(), v.safeInteger(), v.minValue(0));

/** An answer the page does not use: whatever it is, it is dropped. */
export const IGNORED = v.pipe(
  v.unknown(),
  v.transform((): void => undefined),
);

export const WALLET_EVENT = record({
  id: orAbsent(text),
  kind: orAbsent(text),
  amountUnits: orAbsent(v.number()),
  jobId: orAbsent(v.nullable(text)),
  modelKey: orAbsent(v.nullable(text)),
  createdAt: orAbsent(text),
});
export type WalletEvent = v.InferOutput<typeof WALLET_EVENT>;

export const WALLET_SNAPSHOT = record({
  balanceUnits: orAbsent(v.number()),
  todayEarnedUnits: orAbsent(v.number()),
  lifetimeEarnedUnits: orAbsent(v.number()),
  // Entries that are not events are left out.
  recent: v.fallback(
    v.pipe(
      v.array(orNull(WALLET_EVENT)),
      v.transform((events) => events.filter((event) => event !== null)),
    ),
    [],
  ),
});
export type WalletSnapshot = v.InferOutput<typeof WALLET_SNAPSHOT>;

/** What `sidecarStatus` answers: the worker's state is required, every other member may be missing. */
export const STATUS_VIEW = record({
  state: text,
  jobId: orAbsent(v.nullable(text)),
  model: orAbsent(v.nullable(text)),
  jobsCompleted: orAbsent(count),
  tokensProduced: orAbsent(count),
  uptimeMs: orAbsent(count),
  restarts: orAbsent(count),
  lastError: orAbsent(v.nullable(text)),
  wallet: orAbsent(v.nullable(WALLET_SNAPSHOT)),
});
export type StatusView = v.InferOutput<typeof STATUS_VIEW>;

/** What `coreStatus` answers about the supervisor, when it has one. */
export const CONTROL_STATUS = record({
  id: orAbsent(text),
  state: orAbsent(text),
  restarts: orAbsent(count),
  attempts: orAbsent(count),
  pid: orNull(count),
  lastError: orNull(text),
  logPath: orNull(text),
});
export type ControlStatus = v.InferOutput<typeof CONTROL_STATUS>;

/** A supervisor view that cannot be read counts as none. */
export const CONTROL_OR_NONE = orNull(CONTROL_STATUS);

/** The admission gate's answer now: allowed, or a refusal with the core's code and message. */
const GATE = record({
  allowed: v.boolean(),
  code: orAbsent(text),
  message: orAbsent(text),
});

/** What `limitsStatus` answers: the owner's last choice, enrollment, the gate now, the next moments, the machine's readings. */
export const LIMITS_STATUS = record({
  intent: orNull(text),
  pausedUntil: orNull(v.number()),
  enrolled: v.fallback(v.boolean(), false),
  // When this computer was enrolled (ms since the epoch), when the core can tell.
  enrolledSince: orNull(v.number()),
  gate: orNull(GATE),
  nextChangeAt: orNull(v.number()),
  windowOpensAt: orNull(v.number()),
  // Where the machine's idle time comes from ("gnome", "screensaver", "x11", "logind" or "none"), and its reading.
  idle: orNull(record({ source: v.fallback(text, "none"), ms: orNull(v.number()) })),
  onBattery: orNull(v.boolean()),
});
export type LimitsStatus = v.InferOutput<typeof LIMITS_STATUS>;

/** Limits that cannot be read count as unknown. */
export const LIMITS_OR_NONE = orNull(LIMITS_STATUS);

/** What `panelStatus` answers: everything one status poll needs, in one reply. */
export const PANEL_STATUS = record({
  status: STATUS_VIEW,
  control: CONTROL_OR_NONE,
  limits: LIMITS_OR_NONE,
});
export type PanelStatus = v.InferOutput<typeof PANEL_STATUS>;

export const DATA_DIR_STATUS = record({
  path: orAbsent(text),
  legacyFallback: v.fallback(v.boolean(), false),
  warning: orNull(text),
});
export type DataDirStatus = v.InferOutput<typeof DATA_DIR_STATUS>;

/** What `loadPolicy` answers: the limits as stored (null when none are saved) and the page's reading of them. */
export const LOADED_POLICY = v.pipe(
  v.unknown(),
  v.transform((stored): { stored: unknown; policy: Policy | null } => ({
    stored,
    policy: stored === null || stored === undefined ? null : normalisePolicy(stored),
  })),
);
export type LoadedPolicy = v.InferOutput<typeof LOADED_POLICY>;

/** The core's setup record; every member is present in its answers, the nullable ones may be null. */
export const SETUP_STATUS = record({
  running: v.fallback(v.boolean(), false),
  phase: v.fallback(text, ""),
  message: v.fallback(text, ""),
  downloadedBytes: orNull(v.number()),
  totalBytes: orNull(v.number()),
  error: orNull(text),
  ollamaInstalled: v.fallback(v.boolean(), false),
  ollamaRunning: v.fallback(v.boolean(), false),
  modelInstalled: v.fallback(v.boolean(), false),
  ready: v.fallback(v.boolean(), false),
  ollamaPath: orNull(text),
  // Why setup cannot go on ("ENGINE_MISSING", ...) and, for a missing engine, the command that installs it.
  code: orNull(text),
  installCommand: orNull(text),
  // While the model downloads, once the core has measured them.
  bytesPerSecond: orNull(v.number()),
  secondsLeft: orNull(v.number()),
  logPath: orNull(text),
});
export type SetupStatus = v.InferOutput<typeof SETUP_STATUS>;

/** A chat reply; one without text (or not a reply at all) has an empty output, which the page treats as failed. */
export const CHAT_REPLY = v.fallback(
  record({
    output: v.fallback(text, ""),
    remaining: orAbsent(v.number()),
    limit: orAbsent(v.number()),
  }),
  { output: "" },
);
export type ChatReply = v.InferOutput<typeof CHAT_REPLY>;

/** The log tail: text, or nothing to show. */
export const LOG_TAIL = v.fallback(text, "");

/** What `systemInfo` answers: the app's version and the operating system it runs on, in the system's words. */
export const SYSTEM_INFO = record({
  appVersion: orNull(text),
  // The distribution or product, e.g. "Debian GNU/Linux 12 (bookworm)"; null where the system does not say.
  os: orNull(text),
  // The kernel and machine, e.g. "Linux 6.1.0-18-amd64 x86_64".
  kernel: orNull(text),
});
export type SystemInfo = v.InferOutput<typeof SYSTEM_INFO>;

/** One bucket of the work history: its start (ms since the epoch) and what was done in it; numbers only. */
export const HISTORY_BUCKET = record({
  start: v.number(),
  earnedUnits: orAbsent(v.number()),
  jobs: orAbsent(v.number()),
  tokens: orAbsent(v.number()),
  workingMs: orAbsent(v.number()),
  readyMs: orAbsent(v.number()),
  heldMs: orAbsent(v.number()),
  pausedMs: orAbsent(v.number()),
  stoppedMs: orAbsent(v.number()),
  errorMs: orAbsent(v.number()),
  restarts: orAbsent(v.number()),
});

/** What `history` answers: the range asked for and its buckets, oldest first (a bucket that is not one is left out). */
export const HISTORY = record({
  range: text,
  buckets: v.pipe(
    v.array(orNull(HISTORY_BUCKET)),
    v.transform((buckets) => buckets.filter((bucket) => bucket !== null)),
  ),
});
export type History = v.InferOutput<typeof HISTORY>;
export type HistoryBucket = History["buckets"][number];

/** What `resourceUsage` answers: the worker's process tree, the model cache and GPU memory (null: not measured). */
export const RESOURCE_USAGE = record({
  worker: orNull(record({ pid: orAbsent(count), cpuPercent: orAbsent(v.number()), rssBytes: orAbsent(v.number()) })),
  modelStorage: orNull(record({ usedBytes: v.number(), quotaBytes: v.number() })),
  gpuMemory: orNull(record({ usedBytes: v.number(), budgetBytes: v.number(), source: orAbsent(text) })),
});
export type ResourceUsage = v.InferOutput<typeof RESOURCE_USAGE>;

/** Where the core saved a file: the whole path, and the same with the home folder written "~". */
export const SAVED_FILE = record({
  path: text,
  shown: text,
});
export type SavedFile = v.InferOutput<typeof SAVED_FILE>;
