// What the credits chart shows for a stretch of the work history: one slot per bucket, with the credits earned
// and the hours worked in it, on scales rounded up to a readable figure.

import type { HistoryBucket } from "../../api/replies.ts";
import { formatCredits, lazy } from "../../format.ts";

export type ChartRange = "day" | "week" | "month";

export const CHART_RANGES: readonly ChartRange[] = ["day", "week", "month"];

export const ChartTexts = {
  caption: {
    day: "Credits earned and hours worked per hour, last 24 hours",
    week: "Credits earned and hours worked per day, last 7 days",
    month: "Credits earned and hours worked per day, last 30 days",
  },
  period: { day: "Hour", week: "Day", month: "Day" },
  noHistory: "No work recorded yet. The history fills in while the worker runs.",
  nothingInRange: "No credits earned or hours worked in this period.",
  readFailed: "Could not read the work history: ",
} as const;

const HOUR_MS = 3_600_000;

export interface ChartSlot {
  /** The bucket's start, as the axis and the table name it: "14:00" or "Mar 5". */
  label: string;
  /** The same for the table and the tooltip: "14:00" or "Thu, Mar 5". */
  longLabel: string;
  earned: number;
  /** Time the worker ran (on a job or ready for one), in ms. */
  workedMs: number;
  jobs: number;
}

export interface ChartModel {
  range: ChartRange;
  slots: ChartSlot[];
  /** The top of each scale: the largest value rounded up to 1, 2 or 5 times a power of ten (0 when all are 0). */
  earnedTop: number;
  workedTopMs: number;
  /** Which slots carry an axis label: about six, evenly spaced. */
  ticks: number[];
}

/** A count from the history: a finite number at or above 0 (a value the core should never send counts as 0). */
function amount(value: number | undefined): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
}

/** The smallest 1, 2 or 5 times a power of ten at or above the value; 0 for 0. */
export function niceTop(value: number): number {
  if (!(value > 0)) return 0;
  if (!Number.isFinite(value)) return Number.MAX_VALUE;
  const power = 10 ** Math.floor(Math.log10(value));
  for (const step of [1, 2, 5, 10]) {
    // The power itself may be a hair off (10 ** -1 is not 0.1 exactly), so compare with a little slack.
    if (value <= step * power * (1 + 1e-12)) return step * power;
  }
  return 10 * power;
}

const hourLabel = lazy(() => new Intl.DateTimeFormat("en-US", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" }));
const dayLabel = lazy(() => new Intl.DateTimeFormat("en-US", { month: "short", day: "numeric" }));
const longDayLabel = lazy(() => new Intl.DateTimeFormat("en-US", { weekday: "short", month: "short", day: "numeric" }));

/** Hours worked as the owner reads them: "0 min", "45 min", "6.5 h". */
export function formatWorked(ms: number): string {
  if (!(ms >= HOUR_MS)) return `${Math.round(Math.max(0, ms) / 60_000)} min`;
  const hours = ms / HOUR_MS;
  return `${hours >= 100 ? formatCredits(hours) : hours.toFixed(1).replace(/\.0$/, "")} h`;
}

/** The chart of a history reply's buckets (oldest first) for a range. */
export function chartModel(range: ChartRange, buckets: readonly HistoryBucket[]): ChartModel {
  const slots = buckets.map((bucket): ChartSlot => {
    const start = Number.isFinite(bucket.start) ? bucket.start : 0;
    const label = range === "day" ? hourLabel().format(start) : dayLabel().format(start);
    return {
      label,
      longLabel: range === "day" ? label : longDayLabel().format(start),
      earned: amount(bucket.earnedUnits),
      workedMs: amount(bucket.workingMs) + amount(bucket.readyMs),
      jobs: amount(bucket.jobs),
    };
  });
  const step = Math.max(1, Math.ceil(slots.length / 6));
  return {
    range,
    slots,
    earnedTop: niceTop(Math.max(0, ...slots.map((slot) => slot.earned))),
    workedTopMs: range === "day" ? HOUR_MS : niceTop(Math.max(0, ...slots.map((slot) => slot.workedMs)) / HOUR_MS) * HOUR_MS,
    ticks: slots.map((_, index) => index).filter((index) => index % step === 0),
  };
}

/** The note under the chart: nothing recorded at all, nothing in this range, or nothing to say. */
export function chartNote(model: ChartModel): string {
  if (model.slots.length === 0) return ChartTexts.noHistory;
  return model.slots.every((slot) => slot.earned === 0 && slot.workedMs === 0) ? ChartTexts.nothingInRange : "";
}

/** A bar's height out of 100 for a value on a scale; a value above 0 always shows at least a sliver. */
export function barHeight(value: number, top: number): number {
  if (!(value > 0) || !(top > 0)) return 0;
  return Math.min(100, Math.max(1.5, (value / top) * 100));
}
