import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { NOTICE_HIDE_MS, NoticeLine, stateLabel, stateStyle } from "./frame.ts";

describe("notice timing", () => {
  let element: HTMLElement;
  let line: NoticeLine;
  beforeEach(() => {
    vi.useFakeTimers();
    element = document.createElement("p");
    element.hidden = true;
    line = new NoticeLine(element);
  });
  afterEach(() => vi.useRealTimers());

  const shown = (): [boolean, string | undefined, string | null] => [!element.hidden, element.dataset["kind"], element.textContent];

  it.each(["success", "info", "warning"] as const)("a %s notice hides after 8000 ms", (kind) => {
    line.notify(kind, "Saved.");
    expect(shown()).toEqual([true, kind, "Saved."]);
    vi.advanceTimersByTime(NOTICE_HIDE_MS - 1);
    expect(shown()[0]).toBe(true);
    vi.advanceTimersByTime(1);
    expect(shown()[0]).toBe(false);
  });

  it("an error notice stays until the next notice replaces it", () => {
    line.notify("error", "Broken.");
    vi.advanceTimersByTime(10 * NOTICE_HIDE_MS);
    expect(shown()).toEqual([true, "error", "Broken."]);
    line.notify("info", "Fine.");
    expect(shown()).toEqual([true, "info", "Fine."]);
    vi.advanceTimersByTime(NOTICE_HIDE_MS);
    expect(shown()[0]).toBe(false);
  });

  it("a new notice cancels the pending hide timer", () => {
    line.notify("success", "One.");
    vi.advanceTimersByTime(6000);
    line.notify("error", "Two.");
    vi.advanceTimersByTime(6000);
    expect(shown()).toEqual([true, "error", "Two."]);
  });

  it("the sticky line stays, takes later notices after it, in warning or error colours", () => {
    line.notify("success", "Early.");
    line.notifySticky("warning", "Legacy folder in use.");
    vi.advanceTimersByTime(NOTICE_HIDE_MS * 3);
    expect(shown()).toEqual([true, "warning", "Legacy folder in use."]);
    line.notify("success", "Limits saved.");
    vi.advanceTimersByTime(NOTICE_HIDE_MS * 3);
    expect(shown()).toEqual([true, "warning", "Legacy folder in use. Limits saved."]);
    line.notify("error", "Could not save.");
    expect(shown()).toEqual([true, "error", "Legacy folder in use. Could not save."]);
    line.notify("info", "Later.");
    vi.advanceTimersByTime(NOTICE_HIDE_MS * 3);
    expect(shown()).toEqual([true, "warning", "Legacy folder in use. Later."]);
  });

  it("outside text is shown as text, never markup", () => {
    line.notify("error", "<img src=x onerror=alert(1)>");
    expect(element.children.length).toBe(0);
    expect(element.textContent).toBe("<img src=x onerror=alert(1)>");
  });

  it("controls in outside text are shown, not obeyed", () => {
    line.notify("error", "status connect failed: job\u202egnp.exe\nsecond line");
    expect(element.textContent).toBe("status connect failed: job[U+202E]gnp.exe\nsecond line");
  });
});

describe("state labels", () => {
  it.each([
    ["DOWN", "Stopped"],
    ["STARTING", "Starting…"],
    ["PAUSED", "Paused"],
    ["ERROR", "Error"],
    ["IDLE", "Ready for work"],
    ["RESERVED", "Assigned"],
    ["LOADING", "Loading model"],
    ["EXECUTING", "Working"],
    ["RUNNING", "RUNNING"],
    ["constructor", "constructor"],
    ["SYNC-2_B", "SYNC-2_B"],
    ["S".repeat(32), "S".repeat(32)],
    // Not a state name: shown as unknown.
    ["", "unknown"],
    ["S".repeat(33), "unknown"],
    ["IDLE\u202eELDI", "unknown"],
    ["<b>IDLE</b>", "unknown"],
    ["IDLE NOW", "unknown"],
    ["2IDLE", "unknown"],
  ])("%j", (state, label) => {
    expect(stateLabel(state)).toBe(label);
    expect(stateStyle(state)).toBe(label === "unknown" ? "UNKNOWN" : state);
  });
});
