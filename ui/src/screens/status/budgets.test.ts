import { beforeEach, describe, expect, it } from "vitest";
import { controllerOn, DOWN, FakeCore, flush, loadPage } from "../../../test/support.ts";
import type { Controller } from "../../controller.ts";
import { BUDGET_READ_MS, startBudgets } from "./budgets.ts";
import { BudgetTexts } from "./budgets-model.ts";

const GIB = 1024 ** 3;
const USAGE = (gpuUsed: number) => ({
  ok: {
    worker: { pid: 7, cpuPercent: 3, rssBytes: 1 },
    modelStorage: { usedBytes: 2.4 * GIB, quotaBytes: 10 * GIB },
    gpuMemory: { usedBytes: gpuUsed, budgetBytes: 4 * GIB, source: "nvml" },
  },
});

let core: FakeCore;
let controller: Controller;
let now = 0;
const el = (id: string): HTMLElement => document.getElementById(id) as HTMLElement;

function start(shown = true): void {
  core = new FakeCore({ sidecarStatus: { ok: DOWN }, resourceUsage: USAGE(3.1 * GIB) });
  controller = controllerOn(core);
  el("panel-status").hidden = !shown;
  startBudgets(controller, () => now);
}

/** One status poll `ms` after the last. */
async function poll(ms: number): Promise<void> {
  now += ms;
  await controller.refreshStatus();
  await flush();
}

beforeEach(() => {
  loadPage();
  now = 1_000_000;
});

describe("budget bars", () => {
  it("reads only while Status is shown, at most every ten seconds, and draws figures and bars", async () => {
    start(false);
    await poll(2000);
    expect(core.count("resourceUsage")).toBe(0);
    el("panel-status").hidden = false;
    await flush();
    expect(core.count("resourceUsage")).toBe(1);
    expect(el("budget-gpu").textContent).toBe("GPU memory 3.1 of 4.0 GiB");
    expect(el("budget-storage").textContent).toBe("Model storage 2.4 of 10 GiB");
    expect(el("budget-gpu-bar").hidden).toBe(false);
    expect(el("budget-gpu-fill").style.width).toBe("77.5%");
    for (let i = 0; i < 4; i += 1) await poll(2000);
    expect(core.count("resourceUsage")).toBe(1);
    await poll(BUDGET_READ_MS - 8000);
    expect(core.count("resourceUsage")).toBe(2);
  });

  it("a GPU the core cannot measure shows no bar and says so", async () => {
    start();
    core.answers.resourceUsage = { ok: { worker: null, modelStorage: { usedBytes: 0, quotaBytes: 0 }, gpuMemory: null } };
    await poll(BUDGET_READ_MS);
    expect(el("budget-gpu").textContent).toBe("GPU memory: not measured on this computer");
    expect(el("budget-gpu-bar").hidden).toBe(true);
  });

  it("warns once the use stays above the budget for more than a minute, and clears when it falls", async () => {
    start();
    core.answers.resourceUsage = USAGE(5 * GIB);
    await poll(BUDGET_READ_MS);
    expect(el("budget-gpu-bar").dataset.over).toBe("true");
    for (let i = 0; i < 6; i += 1) await poll(BUDGET_READ_MS);
    expect(el("budget-warning").hidden).toBe(true);
    await poll(BUDGET_READ_MS);
    expect(el("budget-warning").hidden).toBe(false);
    expect(el("budget-warning").textContent).toBe(BudgetTexts.over.gpu);
    core.answers.resourceUsage = USAGE(GIB);
    await poll(BUDGET_READ_MS);
    expect(el("budget-warning").hidden).toBe(true);
  });

  it("a failed read says so and keeps the last figures", async () => {
    start();
    await flush();
    core.answers.resourceUsage = { error: { code: "X", message: "no answer" } };
    await poll(BUDGET_READ_MS);
    expect(el("budget-error").textContent).toBe(`${BudgetTexts.readFailed}no answer`);
    expect(el("budget-error").hidden).toBe(false);
    expect(el("budget-gpu").textContent).toBe("GPU memory 3.1 of 4.0 GiB");
  });
});
