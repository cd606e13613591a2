import { beforeEach, describe, expect, expectTypeOf, it } from "vitest";
import {
  allOf,
  byId,
  drawWhenShown,
  MissingElementError,
  screenElements,
  setData,
  setLine,
  setLongText,
  setText,
  textElement,
} from "./dom.ts";
import { ELLIPSIS, MAX_LINE, MAX_TEXT } from "./worker-text.ts";

beforeEach(() => {
  document.body.innerHTML = '<p id="line">old</p><div id="box"><b>x</b> y</div><input id="field" class="f">';
});

describe("element lookup", () => {
  it("finds an element of the expected kind", () => {
    expect(byId("field", HTMLInputElement).id).toBe("field");
  });

  it.each<[string, () => unknown, string]>([
    ["a missing id", () => byId("status-state"), "ZELM Worker UI is missing #status-state"],
    ["an element of another kind", () => byId("line", HTMLInputElement), "ZELM Worker UI is missing #line"],
    ["a selector matching nothing", () => allOf(".policy-day"), "ZELM Worker UI is missing .policy-day"],
  ])("%s fails with the missing-element text", (_name, lookup, message) => {
    expect(lookup).toThrow(MissingElementError);
    expect(lookup).toThrow(message);
  });
});

describe("a screen's elements", () => {
  beforeEach(() => {
    document.body.innerHTML =
      '<p id="pane-log-lines"></p><p id="pane-pause-for-window"></p><button id="pane-start"></button><svg id="pane-bars"></svg><p id="pane-save"></p>';
  });

  it("finds each named element by its id, of its kind", () => {
    const el = screenElements("pane", { element: ["logLines", "pauseForWindow"], button: ["start"], svg: ["bars"] });
    expectTypeOf(el).toEqualTypeOf<{
      readonly logLines: HTMLElement;
      readonly pauseForWindow: HTMLElement;
      readonly start: HTMLButtonElement;
      readonly bars: SVGSVGElement;
    }>();
    const found = [el.logLines, el.pauseForWindow, el.start, el.bars];
    expect(found.map((element) => element.id)).toEqual(["pane-log-lines", "pane-pause-for-window", "pane-start", "pane-bars"]);
    expect([el.start instanceof HTMLButtonElement, el.bars instanceof SVGSVGElement]).toEqual([true, true]);
  });

  it.each<[string, () => unknown, string]>([
    ["a missing one", () => screenElements("pane", { element: ["logLines", "stateLine"] }), "ZELM Worker UI is missing #pane-state-line"],
    ["one of another kind", () => screenElements("pane", { button: ["start", "save"] }), "ZELM Worker UI is missing #pane-save"],
    ["an HTML element named as SVG", () => screenElements("pane", { svg: ["logLines"] }), "ZELM Worker UI is missing #pane-log-lines"],
  ])("%s fails with the missing-element text", (_name, lookup, message) => {
    expect(lookup).toThrow(MissingElementError);
    expect(lookup).toThrow(message);
  });
});

describe("text", () => {
  it.each([
    ["line", "<img src=x onerror=alert(1)>"],
    ["box", "plain & <b>bold</b>"],
    ["line", ""],
  ])("outside text goes into #%s as text only", (id, text) => {
    const element = byId(id);
    setText(element, text);
    expect(element.textContent).toBe(text);
    expect(element.children.length).toBe(0);
  });

  it("keeps the same text node when only its text changes", () => {
    const element = byId("line");
    const node = element.firstChild;
    setText(element, "new");
    expect(element.firstChild).toBe(node);
    expect(element.textContent).toBe("new");
  });

  it.each<[string, string, boolean, string, string]>([
    ["a value that always fits, untitled", "job-1", true, "job-1", ""],
    ["a value that may not fit, titled", "job-2025-03-05-0001", true, "job-2025-03-05-0001", "job-2025-03-05-0001"],
    ["a long value, cut, the whole in its title", "j".repeat(4000), true, "j".repeat(MAX_LINE - 1) + ELLIPSIS, "j".repeat(4000)],
    ["a placeholder, untitled", "—", false, "—", ""],
  ])("a one-line value: %s", (_name, text, titled, shown, title) => {
    const element = byId("line");
    setLine(element, text, titled);
    expect([element.textContent, element.title, element.children.length]).toEqual([shown, title, 0]);
  });

  it.each<[string, string, string, string]>([
    ["a short text, untitled", "worker exited", "worker exited", ""],
    ["a long text, cut, the whole in its title", "e".repeat(3000), "e".repeat(MAX_TEXT - 1) + ELLIPSIS, "e".repeat(3000)],
  ])("a long text: %s", (_name, text, shown, title) => {
    const element = byId("line");
    setLongText(element, text);
    expect([element.textContent, element.title]).toEqual([shown, title]);
  });

  it("makes elements that hold text", () => {
    const span = textElement("span", "event-label", "<i>Job</i>");
    expect([span.className, span.textContent, span.children.length]).toEqual(["event-label", "<i>Job</i>", 0]);
  });
});

describe("drawing only what is shown", () => {
  /** Lets the mutation observers run. */
  const observed = (): Promise<void> => Promise.resolve();

  it.each<[string, boolean, number[], boolean, number[]]>([
    ["shown: each value at once", true, [1, 2], true, [1, 2]],
    ["hidden: nothing, then the latest value once shown", false, [1, 2, 3], true, [3]],
    ["hidden and still hidden: nothing", false, [1], false, []],
  ])("%s", async (_name, shownAtFirst, values, shownAfter, drawn) => {
    const panel = byId("box");
    panel.hidden = !shownAtFirst;
    const seen: number[] = [];
    const draw = drawWhenShown<number>(panel, (value) => seen.push(value));
    for (const value of values) draw(value);
    panel.hidden = !shownAfter;
    await observed();
    expect(seen).toEqual(drawn);
  });

  it("draws a value kept while hidden only once, however often the panel is shown again", async () => {
    const panel = byId("box");
    panel.hidden = true;
    const seen: string[] = [];
    const draw = drawWhenShown<string>(panel, (value) => seen.push(value));
    draw("kept");
    panel.hidden = false;
    await observed();
    panel.hidden = true;
    await observed();
    panel.hidden = false;
    await observed();
    expect(seen).toEqual(["kept"]);
  });

  it("writes a data attribute only when its value changes", async () => {
    const element = byId("line");
    const changes: string[] = [];
    new MutationObserver((records) => changes.push(...records.map((r) => String(r.attributeName)))).observe(element, { attributes: true });
    setData(element, "state", "IDLE");
    setData(element, "state", "IDLE");
    setData(element, "state", "EXECUTING");
    await observed();
    expect([element.dataset["state"], changes]).toEqual(["EXECUTING", ["data-state", "data-state"]]);
  });
});
