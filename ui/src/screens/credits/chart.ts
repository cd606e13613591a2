// The credits chart on the credits screen: credits earned and hours worked, per hour for a day and per day for a
// week or a month, drawn as SVG bars of our own with a plain table beside it for screen readers. The history is
// read when the screen is shown and a range is chosen, and again at most once a minute while it stays shown (the
// core records once a minute).

import { formatCount, formatCredits } from "../../format.ts";
import type { Controller } from "../../controller.ts";
import { allOf, byId, drawWhenShown, screenElements, setShown, setText } from "../../dom.ts";
import { failureText } from "../../failure.ts";
import {
  barHeight,
  CHART_RANGES,
  chartModel,
  chartNote,
  ChartTexts,
  formatWorked,
  type ChartModel,
  type ChartRange,
} from "./chart-model.ts";
import "./chart.css";

export const HISTORY_REFRESH_MS = 60_000;

const SVG = "http://www.w3.org/2000/svg";
/** Each slot is this wide in the drawing's own units; the drawing is 100 high and stretched to the frame. */
const SLOT = 10;

function svgElement<K extends keyof SVGElementTagNameMap>(tag: K, attributes: Record<string, string | number>) {
  const element = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, String(value));
  return element;
}

/** One series as a single path: a rectangle per slot, offset within the slot, `heights` out of 100. */
export function barsPath(heights: readonly number[], offset: number): string {
  const width = SLOT * 0.38;
  let d = "";
  heights.forEach((height, index) => {
    if (height > 0) d += `M${index * SLOT + offset} 100v${-height}h${width}v${height}z`;
  });
  return d;
}

/** The bars: credits on the left of each slot and hours on its right, one path per series, over grid lines. */
export function drawBars(svg: SVGSVGElement, model: ChartModel): void {
  const width = Math.max(1, model.slots.length) * SLOT;
  svg.setAttribute("viewBox", `0 0 ${width} 100`);
  const grid = [0, 50, 100].map((y) =>
    svgElement("line", { class: "chart-grid", x1: 0, x2: width, y1: y, y2: y, "vector-effect": "non-scaling-stroke" }),
  );
  const earned = barsPath(
    model.slots.map((slot) => barHeight(slot.earned, model.earnedTop)),
    SLOT * 0.1,
  );
  const worked = barsPath(
    model.slots.map((slot) => barHeight(slot.workedMs, model.workedTopMs)),
    SLOT * 0.52,
  );
  svg.replaceChildren(...grid, svgElement("path", { class: "bar-earned", d: earned }), svgElement("path", { class: "bar-worked", d: worked }));
}

/** The axis labels under the bars, each centred under its slot. */
export function drawTicks(ticks: HTMLElement, model: ChartModel): void {
  const count = Math.max(1, model.slots.length);
  ticks.replaceChildren(
    ...model.ticks.map((index) => {
      const tick = document.createElement("span");
      tick.textContent = model.slots[index]?.label ?? "";
      tick.style.left = `${((index + 0.5) / count) * 100}%`;
      return tick;
    }),
  );
}

/** The table a screen reader reads in place of the drawing; rows already there are reused, their texts changed. */
export function drawTable(rows: HTMLTableSectionElement, model: ChartModel): void {
  while (rows.rows.length > model.slots.length) rows.deleteRow(-1);
  while (rows.rows.length < model.slots.length) {
    const row = rows.insertRow();
    const head = document.createElement("th");
    head.scope = "row";
    row.append(head, document.createElement("td"), document.createElement("td"), document.createElement("td"));
  }
  model.slots.forEach((slot, index) => {
    const cells = rows.rows[index]?.cells;
    if (cells === undefined) return;
    [slot.longLabel, formatCredits(slot.earned), formatWorked(slot.workedMs), formatCount(slot.jobs)].forEach((text, column) => {
      const cell = cells[column];
      if (cell !== undefined) setText(cell, text);
    });
  });
}

export function startCreditsChart(controller: Controller): void {
  const panel = byId("panel-credits");
  const chart = byId("chart");
  const el = screenElements("chart", {
    element: ["ticks", "earnedTop", "workedTop", "caption", "period", "note"],
    svg: ["bars"],
    tableSection: ["rows"],
  });
  const choices = allOf<HTMLInputElement>('input[name="chart-range"]');

  let range: ChartRange = "day";
  let readAt = -Infinity;
  let asked = 0;
  let drawn = "";

  const draw = (model: ChartModel): void => {
    const key = JSON.stringify(model);
    if (key === drawn) return;
    drawn = key;
    drawBars(el.bars, model);
    drawTicks(el.ticks, model);
    drawTable(el.rows, model);
    setText(el.earnedTop, `${formatCredits(model.earnedTop)} credits`);
    setText(el.workedTop, formatWorked(model.workedTopMs));
    setText(el.caption, ChartTexts.caption[model.range]);
    setText(el.period, ChartTexts.period[model.range]);
    const empty = chartNote(model);
    setText(el.note, empty);
    setShown(chart, model.slots.length > 0);
  };

  /** Reads the history of the chosen range; an answer for a range no longer chosen is dropped. */
  const read = async (): Promise<void> => {
    readAt = Date.now();
    const ask = ++asked;
    const wanted = range;
    try {
      const history = await controller.history(wanted);
      if (ask === asked) draw(chartModel(wanted, history.buckets));
    } catch (failure) {
      if (ask !== asked) return;
      drawn = "";
      setText(el.note, ChartTexts.readFailed + failureText(failure));
    }
  };

  for (const choice of choices) {
    choice.addEventListener("change", () => {
      if (!choice.checked || !CHART_RANGES.includes(choice.value as ChartRange)) return;
      range = choice.value as ChartRange;
      void read();
    });
  }
  // Status polls run only while the page is visible, and this one only while the screen is shown.
  controller.subscribe(
    drawWhenShown(panel, () => {
      if (Date.now() - readAt >= HISTORY_REFRESH_MS) void read();
    }),
  );
}
