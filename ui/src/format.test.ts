import { describe, expect, it } from "vitest";
import {
  bytesToGibText,
  formatAmount,
  formatCount,
  formatCredits,
  formatEventDate,
  formatSize,
  formatUptime,
  gibToBytes,
} from "./format.ts";

describe("formatUptime", () => {
  it.each<[unknown, string]>([
    [0, "—"],
    [-5, "—"],
    [NaN, "—"],
    [Infinity, "—"],
    ["1000", "—"],
    [999, "0 s"],
    [59_999, "59 s"],
    [60_000, "1 min"],
    [3_599_999, "59 min"],
    [3_600_000, "1 h"],
    [5_400_000, "1 h 30 min"],
    [86_399_999, "23 h 59 min"],
    [86_400_000, "1 d"],
    [90_000_000, "1 d 1 h"],
    [1_000 * 86_400_000, "1000 d"],
  ])("%j ms", (ms, text) => {
    expect(formatUptime(ms)).toBe(text);
  });
});

describe("formatCount", () => {
  it.each<[unknown, string]>([
    [1234567, "1,234,567"],
    [0, "0"],
    [undefined, "0"],
    [null, "0"],
    [12.9, "12"],
    [NaN, "0"],
    [999, "999"],
    [1000, "1,000"],
    [-1234567.8, "-1,234,567"],
    [-0.5, "0"],
    [2 ** 53 + 2, "9,007,199,254,740,994"],
    [1e21, "1,000,000,000,000,000,000,000"],
  ])("%j", (value, text) => {
    expect(formatCount(value)).toBe(text);
  });

  it("groups digits as the en-US locale does, across magnitudes and signs", () => {
    const locale = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });
    for (let digits = 1; digits <= 16; digits += 1) {
      for (const value of [10 ** (digits - 1), 10 ** digits - 1, Math.floor(10 ** digits / 7)]) {
        for (const signed of [value, -value]) expect(formatCount(signed)).toBe(locale.format(signed));
      }
    }
  });
});

describe("formatCredits", () => {
  it.each<[unknown, string]>([
    [1234.9, "1,234"],
    [-1234.9, "-1,234"],
    [-0.4, "0"],
    [0, "0"],
    [NaN, "—"],
    [undefined, "—"],
    ["5", "—"],
  ])("%j", (value, text) => {
    expect(formatCredits(value)).toBe(text);
  });
});

describe("formatAmount", () => {
  it.each<[unknown, string]>([
    [1234.9, "+1,234"],
    [-3, "-3"],
    [0, "+0"],
    [-1234567, "-1,234,567"],
    [Infinity, "—"],
    [null, "—"],
  ])("%j", (value, text) => {
    expect(formatAmount(value)).toBe(text);
  });
});

describe("formatEventDate", () => {
  it.each<[unknown, string]>([
    ["2025-03-05T10:00:00Z", "Mar 5, 2025"],
    ["2025-03-05T23:30:00-05:00", "Mar 6, 2025"],
    ["2024-12-31T23:59:59Z", "Dec 31, 2024"],
    ["2025-03-05", "Mar 5, 2025"],
    ["2025-03-05T10:00:00.123456Z", "Mar 5, 2025"],
    // Anything else from the worker cannot be read as a date.
    ["yesterday-ish", "unknown"],
    ["", "unknown"],
    ["1", "unknown"],
    ["Mar 5, 2025", "unknown"],
    ["2025-13-45T99:99:99Z", "unknown"],
    ["2025-03-05T10:00:00Z\u202e", "unknown"],
    [undefined, "unknown"],
    [1741168800000, "unknown"],
  ])("%j", (value, text) => {
    expect(formatEventDate(value)).toBe(text);
  });
});

describe("formatSize", () => {
  it.each<[unknown, string]>([
    [0, "0 MB"],
    [-1, "0 MB"],
    [NaN, "0 MB"],
    [1572864, "2 MB"],
    [524288, "1 MB"],
    [3489660928, "3.25 GB"],
    [1024 * 1048576, "1.00 GB"],
    [1023 * 1048576, "1023 MB"],
  ])("%j bytes", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("GiB and bytes", () => {
  it.each<[number, number]>([
    [0.5, 536870912],
    [1, 1073741824],
    [1.5, 1610612736],
    [0, 0],
    [-1, 0],
    [NaN, 0],
    [Infinity, 0],
  ])("%j GiB", (gib, bytes) => {
    expect(gibToBytes(gib)).toBe(bytes);
  });

  it.each<[number, string]>([
    [1610612736, "1.5"],
    [1073741825, "1"],
    [1073741824 * 2.345, "2.35"],
    [0, "0"],
    [-5, "0"],
    [Infinity, "0"],
  ])("%j bytes", (bytes, text) => {
    expect(bytesToGibText(bytes)).toBe(text);
  });
});
