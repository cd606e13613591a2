// The worker's use of the machine against the owner's budgets, as the Status screen shows it: a line of figures
// and a bar for each budget, and a warning once the use has stayed above a budget for more than a minute,
// judged across successive readings.

import type { ResourceUsage } from "../../api/replies.ts";
import { bytesToGibText, lazy } from "../../format.ts";
import { GIB } from "../../policy.ts";

export type Budget = "gpu" | "storage";
export const BUDGETS: readonly Budget[] = ["gpu", "storage"];

export const BudgetTexts = {
  gpu: "GPU memory",
  storage: "Model storage",
  notMeasured: "not measured on this computer",
  over: {
    gpu: "The worker has used more GPU memory than your budget for more than a minute. Raise the VRAM budget in Limits if this computer can spare it.",
    storage:
      "The model cache has been larger than your storage limit for more than a minute. Raise the model storage limit in Limits if this computer can spare the space.",
  },
  readFailed: "Could not read the worker's resource use: ",
} as const;

/** How long a use must stay above its budget before the warning shows. */
export const OVER_FOR_MS = 60_000;

export interface BudgetLine {
  /** "GPU memory 3.1 of 4.0 GiB", or the name and "not measured on this computer". */
  text: string;
  /** How full the bar is, 0 to 100; null when nothing was measured (no bar). */
  percent: number | null;
  over: boolean;
}

const oneDecimal = lazy(() => new Intl.NumberFormat("en-US", { minimumFractionDigits: 1, maximumFractionDigits: 1 }));

function gib(bytes: number): string {
  return oneDecimal().format(Math.max(0, bytes) / GIB);
}

function line(name: string, used: number, budget: number, budgetText: string): BudgetLine {
  const over = used > budget;
  const percent = budget > 0 ? Math.min(100, (Math.max(0, used) / budget) * 100) : over ? 100 : 0;
  return { text: `${name} ${gib(used)} of ${budgetText} GiB`, percent, over };
}

/** What each budget's line shows for a reading. */
export function budgetLines(usage: ResourceUsage): Record<Budget, BudgetLine> {
  const gpu = usage.gpuMemory;
  const storage = usage.modelStorage;
  const unmeasured = (name: string): BudgetLine => ({ text: `${name}: ${BudgetTexts.notMeasured}`, percent: null, over: false });
  return {
    // A GPU budget comes in whole MiB, so it reads with one decimal ("4.0"); a storage limit in GiB as entered ("10").
    gpu: gpu === null ? unmeasured(BudgetTexts.gpu) : line(BudgetTexts.gpu, gpu.usedBytes, gpu.budgetBytes, gib(gpu.budgetBytes)),
    storage:
      storage === null
        ? unmeasured(BudgetTexts.storage)
        : line(BudgetTexts.storage, storage.usedBytes, storage.quotaBytes, bytesToGibText(storage.quotaBytes)),
  };
}

/**
 * Watches readings for uses that stay above their budget. A reading more than `maxGapMs` after the one before it
 * (the screen was hidden, the page in the background, a read failed) starts the watch afresh: what happened in
 * between is not known.
 */
export class BudgetWatch {
  private overSince: Partial<Record<Budget, number>> = {};
  private lastAt: number | undefined;

  constructor(private readonly maxGapMs: number) {}

  /** Takes a reading made at `now`; answers the budgets the use has stayed above for more than a minute. */
  observe(lines: Record<Budget, BudgetLine>, now: number): Budget[] {
    if (this.lastAt !== undefined && now - this.lastAt > this.maxGapMs) this.overSince = {};
    this.lastAt = now;
    return BUDGETS.filter((budget) => {
      if (!lines[budget].over) {
        delete this.overSince[budget];
        return false;
      }
      const since = (this.overSince[budget] ??= now);
      return now - since > OVER_FOR_MS;
    });
  }
}
