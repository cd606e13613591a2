import { beforeEach, describe, expect, it } from "vitest";
import { allOf, byId, MissingElementError, setText, textElement } from "./dom.ts";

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

  it("makes elements that hold text", () => {
    const span = textElement("span", "event-label", "<i>Job</i>");
    expect([span.className, span.textContent, span.children.length]).toEqual(["event-label", "<i>Job</i>", 0]);
  });
});
