// The owner's limits as the page sees them: defaults and normalising what was loaded.

import * as v from "valibot";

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
  pauseOnBattery: boolean;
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
    pauseOnBattery: true,
  };
}

export function isBackend(value: unknown): value is Backend {
  return BACKENDS.some((backend) => backend === value);
}

const exactlyTrue = v.fallback(
  v.pipe(
    v.unknown(),
    v.transform((value) => value === true),
  ),
  false,
);
const trimmed = v.pipe(v.string(), v.trim(), v.nonEmpty());
const trimmedOrAbsent = v.fallback(v.optional(trimmed), undefined);
const wholeOrZero = v.fallback(v.pipe(v.number(), v.finite(), v.minValue(0), v.transform(Math.floor)), 0);

/** The days that are whole numbers from 1 to 7, each once at its first position; none left is absent. */
const DAYS = v.fallback(
  v.pipe(
    v.array(v.unknown()),
    v.transform((days) => {
      const kept: number[] = [];
      for (const day of days) {
        if (typeof day === "number" && Number.isInteger(day) && day >= 1 && day <= 7 && !kept.includes(day)) kept.push(day);
      }
      return kept.length > 0 ? kept : undefined;
    }),
  ),
  undefined,
);

const ACTIVE_HOURS = v.pipe(
  v.object({ start: trimmed, end: trimmed, days: DAYS }),
  v.transform(({ start, end, days }): ActiveHours => ({ start, end, ...(days === undefined ? {} : { days }) })),
);

/** Each member of stored limits read on its own: a member that does not fit takes its fallback or is left out. */
const POLICY = v.pipe(
  v.object({
    enabled: exactlyTrue,
    backend: v.fallback(v.picklist(BACKENDS), "ollama"),
    ollamaModel: trimmedOrAbsent,
    ollamaHost: trimmedOrAbsent,
    vramBudgetMiB: wholeOrZero,
    modelStorageQuotaBytes: wholeOrZero,
    idleOnlyMinutes: wholeOrZero,
    activeHours: v.fallback(v.optional(ACTIVE_HOURS), undefined),
    autostart: exactlyTrue,
    // Limits saved before the battery rule existed keep it on, as the core reads them.
    pauseOnBattery: v.fallback(v.boolean(), true),
  }),
  v.transform(
    (read): Policy => ({
      enabled: read.enabled,
      backend: read.backend,
      ...(read.ollamaModel === undefined ? {} : { ollamaModel: read.ollamaModel }),
      ...(read.ollamaHost === undefined ? {} : { ollamaHost: read.ollamaHost }),
      vramBudgetMiB: read.vramBudgetMiB,
      modelStorageQuotaBytes: read.modelStorageQuotaBytes,
      idleOnlyMinutes: read.idleOnlyMinutes,
      ...(read.activeHours === undefined ? {} : { activeHours: read.activeHours }),
      autostart: read.autostart,
      pauseOnBattery: read.pauseOnBattery,
    }),
  ),
);

/** Turns stored limits (not null) into a policy the page can trust, members in the fixed order. */
export function normalisePolicy(stored: unknown): Policy {
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return defaultPolicy();
  return v.parse(POLICY, stored);
}

/** The start of the core's last error while a worker waits for the owner's limits. */
export const WAITING_FOR_LIMITS = "waiting for your limits: ";
