import { describe, expect, it } from "vitest";
import type { HistoryBucket } from "../../api/replies.ts";
import { barHeight, chartModel, chartNote, ChartTexts, formatWorked, niceTop } from "./chart-model.ts";

const HOUR = 3_600_000;
/** A local-time hour of 5 March 2026, so labels read the same in every time zone. */
const at = (day: number, hour = 0): number => new Date(2026, 2, day, hour).getTime();
const bucket = (start: number, extra: Partial<HistoryBucket> = {}): HistoryBucket => ({
  start,
  earnedUnits: 0,
  jobs: 0,
  tokens: 0,
  workingMs: 0,
  readyMs: 0,
  ...extra,
});

describe("scale tops", () => {
  it.each<[number, number]>([
    [0, 0],
    [-5, 0],
    [Number.NaN, 0],
    [0.3, 0.5],
    [1, 1],
    [1.01, 2],
    [3, 5],
    [7, 10],
    [25, 50],
    [100, 100],
    [1234, 2000],
    [9e15, 1e16],
  ])("%j rounds up to %j", (value, top) => {
    expect(niceTop(value)).toBeCloseTo(top, 10);
  });
});

describe("bar heights", () => {
  it.each<[number, number, number]>([
    [0, 100, 0],
    [50, 100, 50],
    [100, 100, 100],
    [250, 100, 100],
    [0.001, 100, 1.5],
    [5, 0, 0],
    [-1, 100, 0],
  ])("%j of %j is %j out of 100", (value, top, height) => {
    expect(barHeight(value, top)).toBe(height);
  });
});

describe("hours worked", () => {
  it.each<[number, string]>([
    [0, "0 min"],
    [-1000, "0 min"],
    [45 * 60_000, "45 min"],
    [HOUR, "1 h"],
    [6.5 * HOUR, "6.5 h"],
    [24 * HOUR, "24 h"],
    [1234 * HOUR, "1,234 h"],
  ])("%j ms is %j", (ms, text) => {
    expect(formatWorked(ms)).toBe(text);
  });
});

describe("the chart of a history", () => {
  it("an empty history draws nothing and says so", () => {
    const model = chartModel("day", []);
    expect(model.slots).toEqual([]);
    expect(model.ticks).toEqual([]);
    expect(chartNote(model)).toBe(ChartTexts.noHistory);
  });

  it("a day of hours: labels in local time, hours worked on a one-hour scale", () => {
    const buckets = Array.from({ length: 24 }, (_, hour) => bucket(at(5, hour)));
    buckets[14] = bucket(at(5, 14), { earnedUnits: 75, jobs: 3, workingMs: 20 * 60_000, readyMs: 40 * 60_000 });
    const model = chartModel("day", buckets);
    expect(model.slots[14]).toEqual({ label: "14:00", longLabel: "14:00", earned: 75, workedMs: HOUR, jobs: 3 });
    expect(model.slots[0]?.label).toBe("00:00");
    expect([model.earnedTop, model.workedTopMs]).toEqual([100, HOUR]);
    expect(model.ticks).toEqual([0, 4, 8, 12, 16, 20]);
    expect(chartNote(model)).toBe("");
  });

  it("days with gaps: idle days stay in their place with nothing drawn", () => {
    const buckets = [bucket(at(1), { earnedUnits: 25 }), bucket(at(2)), bucket(at(3)), bucket(at(4), { workingMs: 3 * HOUR })];
    const model = chartModel("week", buckets);
    expect(model.slots.map((slot) => slot.label)).toEqual(["Mar 1", "Mar 2", "Mar 3", "Mar 4"]);
    expect(model.slots[0]?.longLabel).toBe("Sun, Mar 1");
    expect(model.slots.map((slot) => barHeight(slot.earned, model.earnedTop))).toEqual([50, 0, 0, 0]);
    expect(model.workedTopMs).toBe(5 * HOUR);
  });

  it("a huge value sets the scale and every other day still shows a sliver", () => {
    const model = chartModel("month", [bucket(at(1), { earnedUnits: 1e12 }), bucket(at(2), { earnedUnits: 1 })]);
    expect(model.earnedTop).toBe(1e12);
    expect(model.slots.map((slot) => barHeight(slot.earned, model.earnedTop))).toEqual([100, 1.5]);
  });

  it("values the core should never send (negative, not finite, missing) count as nothing", () => {
    const odd: HistoryBucket[] = [
      { start: at(1), earnedUnits: -500, workingMs: Number.NaN },
      { start: at(2), earnedUnits: Infinity, readyMs: -HOUR },
      { start: at(3) },
    ];
    const model = chartModel("week", odd);
    expect(model.slots.map((slot) => [slot.earned, slot.workedMs, slot.jobs])).toEqual([
      [0, 0, 0],
      [0, 0, 0],
      [0, 0, 0],
    ]);
    expect(chartNote(model)).toBe(ChartTexts.nothingInRange);
  });

  it("a new series after a counter reset is drawn as the core sends it, never below zero", () => {
    // The core starts a new series instead of a negative bucket; the day of the reset holds both series' earnings.
    const model = chartModel("week", [bucket(at(1), { earnedUnits: 500 }), bucket(at(2), { earnedUnits: 525 }), bucket(at(3), { earnedUnits: 25 })]);
    expect(model.slots.map((slot) => slot.earned)).toEqual([500, 525, 25]);
    expect(model.earnedTop).toBe(1000);
  });

  it("ninety days get about six labels", () => {
    const model = chartModel("month", Array.from({ length: 90 }, (_, day) => bucket(at(1) + day * 86_400_000)));
    expect(model.ticks).toEqual([0, 15, 30, 45, 60, 75]);
  });
});
