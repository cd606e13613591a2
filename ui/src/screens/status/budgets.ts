// The budget bars on the Status screen: GPU memory and model storage against the owner's budgets. The use is
// read every BUDGET_READ_MS while the screen is shown (status polls run only while the page is visible), and
// a warning shows once a use has stayed above its budget for more than a minute.

import type { Controller } from "../../controller.ts";
import { byId, drawWhenShown, setData, setShown, setText } from "../../dom.ts";
import { failureText } from "../../failure.ts";
import { BUDGETS, BudgetTexts, BudgetWatch, budgetLines, type Budget, type BudgetLine } from "./budgets-model.ts";
import "./budgets.css";

export const BUDGET_READ_MS = 10_000;
/** Readings further apart than this (the screen hidden, a read failed) do not count as one stretch. */
const MAX_GAP_MS = 2.5 * BUDGET_READ_MS;

export function startBudgets(controller: Controller, now: () => number = () => Date.now()): void {
  const panel = byId("panel-status");
  const parts = Object.fromEntries(
    BUDGETS.map((budget) => [budget, { line: byId(`budget-${budget}`), bar: byId(`budget-${budget}-bar`), fill: byId(`budget-${budget}-fill`) }]),
  ) as Record<Budget, { line: HTMLElement; bar: HTMLElement; fill: HTMLElement }>;
  const warning = byId("budget-warning");
  const error = byId("budget-error");
  const watch = new BudgetWatch(MAX_GAP_MS);
  let readAt = -Infinity;
  let reading = false;

  const drawLine = (budget: Budget, shown: BudgetLine): void => {
    const { line, bar, fill } = parts[budget];
    setText(line, shown.text);
    setShown(bar, shown.percent !== null);
    const width = `${(shown.percent ?? 0).toFixed(1)}%`;
    if (fill.style.width !== width) fill.style.width = width;
    setData(bar, "over", String(shown.over));
  };

  const read = async (): Promise<void> => {
    reading = true;
    readAt = now();
    try {
      const lines = budgetLines(await controller.resourceUsage());
      for (const budget of BUDGETS) drawLine(budget, lines[budget]);
      const over = watch.observe(lines, now());
      setText(warning, over.map((budget) => BudgetTexts.over[budget]).join(" "));
      setShown(warning, over.length > 0);
      setShown(error, false);
    } catch (failure) {
      setText(error, BudgetTexts.readFailed + failureText(failure));
      setShown(error, true);
    } finally {
      reading = false;
    }
  };

  controller.subscribe(
    drawWhenShown(panel, () => {
      if (!reading && now() - readAt >= BUDGET_READ_MS) void read();
    }),
  );
}
