import { describe, expect, it } from "vitest";
import type { ResourceUsage } from "../../api/replies.ts";
import { budgetLines, BudgetTexts, BudgetWatch, OVER_FOR_MS, type Budget } from "./budgets-model.ts";

const GIB = 1024 ** 3;
const usage = (gpu: [number, number] | null, storage: [number, number] | null): ResourceUsage => ({
  worker: null,
  gpuMemory: gpu === null ? null : { usedBytes: gpu[0], budgetBytes: gpu[1], source: "drm-fdinfo" },
  modelStorage: storage === null ? null : { usedBytes: storage[0], quotaBytes: storage[1] },
});

describe("budget lines", () => {
  it.each<[string, ResourceUsage, [string, number | null, boolean], [string, number | null, boolean]]>([
    [
      "both measured, under budget",
      usage([3.1 * GIB, 4 * GIB], [2.4 * GIB, 10 * GIB]),
      ["GPU memory 3.1 of 4.0 GiB", 77.5, false],
      ["Model storage 2.4 of 10 GiB", 24, false],
    ],
    ["GPU not measured", usage(null, [0, 0]), [`GPU memory: ${BudgetTexts.notMeasured}`, null, false], ["Model storage 0.0 of 0 GiB", 0, false]],
    ["nothing measured", usage(null, null), [`GPU memory: ${BudgetTexts.notMeasured}`, null, false], [`Model storage: ${BudgetTexts.notMeasured}`, null, false]],
    [
      "above budget: the bar is full",
      usage([6 * GIB, 4 * GIB], [12.5 * GIB, 10.5 * GIB]),
      ["GPU memory 6.0 of 4.0 GiB", 100, true],
      ["Model storage 12.5 of 10.5 GiB", 100, true],
    ],
    ["a budget of 0 with use above it", usage([512 * 1024 ** 2, 0], [1, 0]), ["GPU memory 0.5 of 0.0 GiB", 100, true], ["Model storage 0.0 of 0 GiB", 100, true]],
    ["a huge use", usage([2 ** 60, 8 * GIB], [0, 10 * GIB]), ["GPU memory 1,073,741,824.0 of 8.0 GiB", 100, true], ["Model storage 0.0 of 10 GiB", 0, false]],
  ])("%s", (_name, reading, gpu, storage) => {
    const lines = budgetLines(reading);
    expect([lines.gpu.text, lines.gpu.percent === null ? null : Math.round(lines.gpu.percent * 10) / 10, lines.gpu.over]).toEqual(gpu);
    expect([lines.storage.text, lines.storage.percent === null ? null : Math.round(lines.storage.percent * 10) / 10, lines.storage.over]).toEqual(
      storage,
    );
  });
});

describe("staying above a budget", () => {
  const over = budgetLines(usage([6 * GIB, 4 * GIB], [1, 10 * GIB]));
  const under = budgetLines(usage([1 * GIB, 4 * GIB], [1, 10 * GIB]));
  const unmeasured = budgetLines(usage(null, [1, 10 * GIB]));

  /** Feeds readings 10 s apart (or at the times given) and answers what each reading warns of. */
  const run = (readings: [number, ReturnType<typeof budgetLines>][]): Budget[][] => {
    const watch = new BudgetWatch(25_000);
    return readings.map(([at, lines]) => watch.observe(lines, at));
  };
  const every10s = (lines: ReturnType<typeof budgetLines>[]) => lines.map((l, i): [number, typeof l] => [i * 10_000, l]);

  it.each<[string, [number, ReturnType<typeof budgetLines>][], Budget[][]]>([
    ["a minute exactly is not more than a minute", every10s([over, over, over, over, over, over, over]), [[], [], [], [], [], [], []]],
    ["past a minute it warns", every10s([over, over, over, over, over, over, over, over]), [[], [], [], [], [], [], [], ["gpu"]]],
    ["a reading under the budget starts over", every10s([over, over, over, over, under, over, over, over, over]), [[], [], [], [], [], [], [], [], []]],
    ["not measured counts as not above", every10s([over, over, over, unmeasured, over, over, over, over]), [[], [], [], [], [], [], [], []]],
    [
      "a gap (the screen hidden) starts over: what happened meanwhile is not known",
      [
        [0, over],
        [10_000, over],
        [20_000, over],
        [600_000, over],
        [610_000, over],
        [620_000, over],
        [630_000, over],
        [640_000, over],
        [650_000, over],
        [661_000, over],
      ],
      [[], [], [], [], [], [], [], [], [], ["gpu"]],
    ],
  ])("%s", (_name, readings, warned) => {
    expect(run(readings)).toEqual(warned);
  });

  it("both budgets warn each on their own clock", () => {
    const both = budgetLines(usage([6 * GIB, 4 * GIB], [11 * GIB, 10 * GIB]));
    const watch = new BudgetWatch(40_000);
    watch.observe(over, 0);
    watch.observe(both, 30_000);
    expect(watch.observe(both, OVER_FOR_MS + 1)).toEqual(["gpu"]);
    expect(watch.observe(both, 30_000 + OVER_FOR_MS + 1)).toEqual(["gpu", "storage"]);
  });
});
