import { describe, expect, it } from "vitest";
import { cut, ELLIPSIS, MAX_LINE, visibleText } from "./worker-text.ts";

describe("visibleText", () => {
  it.each<[string, string, boolean, string]>([
    ["plain text stays", "job-42 · lfm3", false, "job-42 · lfm3"],
    ["a right-to-left override is shown", "job\u202egnp.exe", false, "job[U+202E]gnp.exe"],
    ["every embedding, override and isolate", "\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069", false, "[U+202A][U+202B][U+202C][U+202D][U+2066][U+2067][U+2068][U+2069]"],
    ["C0 and C1 controls, and DEL", "a\u0000b\u001bc\u007fd\u0085e", false, "a[U+0000]b[U+001B]c[U+007F]d[U+0085]e"],
    ["line and paragraph separators", "a\u2028b\u2029c", false, "a[U+2028]b[U+2029]c"],
    ["line feeds and tabs on one line", "a\nb\tc", false, "a[U+000A]b[U+0009]c"],
    ["line feeds and tabs in text with lines", "a\nb\tc\rd", true, "a\nb\tc[U+000D]d"],
    ["directional marks stay: they reorder no letters", "\u200fשלום\u200e ok", false, "\u200fשלום\u200e ok"],
    ["markup is text", "<img src=x onerror=alert(1)>", false, "<img src=x onerror=alert(1)>"],
  ])("%s", (_name, text, lines, shown) => {
    expect(visibleText(text, { lines })).toBe(shown);
  });
});

describe("cut", () => {
  it.each<[string, string, string]>([
    ["short text stays", "job-1", "job-1"],
    ["exactly the limit stays", "j".repeat(MAX_LINE), "j".repeat(MAX_LINE)],
    ["one more is cut with an ellipsis", "j".repeat(MAX_LINE + 1), "j".repeat(MAX_LINE - 1) + ELLIPSIS],
    ["4,000 characters", "j".repeat(4000), "j".repeat(MAX_LINE - 1) + ELLIPSIS],
    ["counted in characters, never cutting one in two", "😀".repeat(MAX_LINE + 5), "😀".repeat(MAX_LINE - 1) + ELLIPSIS],
    ["long in code units but within the limit", "😀".repeat(MAX_LINE), "😀".repeat(MAX_LINE)],
  ])("%s", (_name, text, shown) => {
    expect(cut(text, MAX_LINE)).toBe(shown);
  });
});
