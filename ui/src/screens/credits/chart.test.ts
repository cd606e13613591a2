import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { controllerOn, DOWN, FakeCore, flush, loadPage } from "../../../test/support.ts";
import type { Controller } from "../../controller.ts";
import { barsPath, HISTORY_REFRESH_MS, startCreditsChart } from "./chart.ts";
import { ChartTexts } from "./chart-model.ts";

const HOUR = 3_600_000;
const at = (day: number, hour = 0): number => new Date(2026, 2, day, hour).getTime();
const history = (range: string, buckets: object[]) => ({ ok: { range, buckets } });
const DAY = history(
  "day",
  Array.from({ length: 24 }, (_, hour) => ({ start: at(5, hour), earnedUnits: hour === 9 ? 50 : 0, jobs: hour === 9 ? 2 : 0, workingMs: hour === 9 ? HOUR / 2 : 0 })),
);
const WEEK = history(
  "week",
  Array.from({ length: 7 }, (_, day) => ({ start: at(1 + day), earnedUnits: day * 100, jobs: day, workingMs: day * HOUR })),
);

let core: FakeCore;
let controller: Controller;

const el = (id: string): HTMLElement => document.getElementById(id) as HTMLElement;
const choose = (range: string): void => {
  const radio = document.querySelector<HTMLInputElement>(`input[name="chart-range"][value="${range}"]`);
  if (radio === null) throw new Error(`no ${range} choice`);
  radio.checked = true;
  radio.dispatchEvent(new Event("change"));
};
const tableRows = (): string[][] =>
  [...document.querySelectorAll("#chart-rows tr")].map((row) => [...row.children].map((cell) => cell.textContent ?? ""));

function start(shown: boolean, answer: object = DAY): void {
  core = new FakeCore({ sidecarStatus: { ok: DOWN }, history: answer as { ok: unknown } });
  controller = controllerOn(core);
  el("panel-credits").hidden = !shown;
  startCreditsChart(controller);
}

beforeEach(() => {
  loadPage();
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe("the credits chart", () => {
  it("reads the day's history only once the screen is shown, and draws bars, scales, labels and the table", async () => {
    start(false);
    await controller.refreshStatus();
    expect(core.count("history")).toBe(0);
    el("panel-credits").hidden = false;
    await flush();
    expect(core.argsOf("history")).toEqual([{ range: "day" }]);
    expect(el("chart").hidden).toBe(false);
    expect(el("chart-earned-top").textContent).toBe("50 credits");
    expect(el("chart-worked-top").textContent).toBe("1 h");
    expect(el("chart-caption").textContent).toBe(ChartTexts.caption.day);
    expect([...el("chart-ticks").children].map((tick) => tick.textContent)).toEqual(["00:00", "04:00", "08:00", "12:00", "16:00", "20:00"]);
    expect(el("chart-bars").querySelector(".bar-earned")?.getAttribute("d")).toBe("M91 100v-100h3.8v100z");
    expect(el("chart-bars").querySelector(".bar-worked")?.getAttribute("d")).toBe("M95.2 100v-50h3.8v50z");
    expect(tableRows()).toHaveLength(24);
    expect(tableRows()[9]).toEqual(["09:00", "50", "30 min", "2"]);
    expect(el("chart-note").textContent).toBe("");
  });

  it("a range chosen by the owner is read and drawn; an answer for a range no longer chosen is dropped", async () => {
    start(true);
    await flush();
    core.hold("history");
    core.answers.history = WEEK;
    choose("week");
    choose("month");
    core.settleOne("history");
    await flush();
    expect(el("chart-caption").textContent).toBe(ChartTexts.caption.day);
    core.answers.history = history("month", [{ start: at(1), earnedUnits: 7 }]);
    core.settleOne("history");
    await flush();
    expect(core.argsOf("history").slice(1)).toEqual([{ range: "week" }, { range: "month" }]);
    expect(el("chart-caption").textContent).toBe(ChartTexts.caption.month);
    expect(el("chart-period").textContent).toBe("Day");
    expect(tableRows()).toEqual([["Sun, Mar 1", "7", "0 min", "0"]]);
  });

  it("while shown, status polls read the history again at most once a minute", async () => {
    let now = 1_000_000;
    vi.spyOn(Date, "now").mockImplementation(() => now);
    start(true);
    await flush();
    for (const step of [1000, HISTORY_REFRESH_MS - 2000, 1000]) {
      now += step;
      await controller.refreshStatus();
    }
    expect(core.count("history")).toBe(2);
  });

  it("an empty history hides the drawing and says why; a failed read says what failed", async () => {
    start(true, history("day", []));
    await flush();
    expect(el("chart").hidden).toBe(true);
    expect(el("chart-note").textContent).toBe(ChartTexts.noHistory);
    core.answers.history = { error: { code: "BAD_RANGE", message: "unknown range" } };
    choose("week");
    await flush();
    expect(el("chart-note").textContent).toBe(`${ChartTexts.readFailed}unknown range`);
  });
});

describe("bar paths", () => {
  it("one rectangle per slot with a height, none for an empty slot", () => {
    expect(barsPath([100, 0, 12.5], 1)).toBe("M1 100v-100h3.8v100zM21 100v-12.5h3.8v12.5z");
    expect(barsPath([], 1)).toBe("");
  });
});
