import { describe, expect, it } from "vitest";
import {
  bytesToGibText,
  formatAmount,
  formatCount,
  formatCredits,
  formatClock,
  formatEventDate,
  formatBytes,
  formatLocalDateTime,
  formatLocalTime,
  formatRate,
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

/** A local date and time written out without the formatter under test. */
function localText(time: number): string {
  const d = new Date(time);
  const months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
  const two = (n: number) => String(n).padStart(2, "0");
  return `${months[d.getMonth()]} ${d.getDate()}, ${d.getFullYear()}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

describe("formatEventDate", () => {
  it.each<[unknown, string]>([
    // Without a zone a date and time is local; with one it is shown in local time.
    ["2025-03-05T10:00:00", "Mar 5, 2025, 10:00"],
    ["2025-03-05T00:05", "Mar 5, 2025, 00:05"],
    ["2024-12-31T23:59:59.999", "Dec 31, 2024, 23:59"],
    ["2025-03-05T10:00:00Z", localText(Date.UTC(2025, 2, 5, 10))],
    ["2025-03-05T23:30:00-05:00", localText(Date.UTC(2025, 2, 6, 4, 30))],
    ["2025-03-05", localText(Date.UTC(2025, 2, 5))],
    ["2025-03-05T10:00:00.123456Z", localText(Date.UTC(2025, 2, 5, 10))],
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

describe("formatBytes: decimal units, labelled so", () => {
  it.each<[unknown, string]>([
    [0, "0 MB"],
    [-1, "0 MB"],
    [NaN, "0 MB"],
    [Infinity, "0 MB"],
    ["5000", "0 MB"],
    [400, "0 kB"],
    [1500, "2 kB"],
    [999_499, "999 kB"],
    [999_500, "1 MB"],
    [1_572_864, "2 MB"],
    [999_499_999, "999 MB"],
    [999_500_000, "1.00 GB"],
    // 3.25 GiB is 3.49 GB, never "3.25 GB"
    [3_489_660_928, "3.49 GB"],
    [3_250_000_000, "3.25 GB"],
    [999_994_999_999, "999.99 GB"],
    [999_995_000_000, "1.00 TB"],
    [2.5e15, "2500.00 TB"],
  ])("%j bytes", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each<[unknown, string]>([
    [12_000_000, "12 MB/s"],
    [850_000, "850 kB/s"],
    [0, "0 MB/s"],
  ])("%j bytes a second", (rate, text) => {
    expect(formatRate(rate)).toBe(text);
  });
});

describe("local times", () => {
  // 2025-03-05T13:02:09Z
  const moment = Date.UTC(2025, 2, 5, 13, 2, 9);
  it.each<[string, string, string]>([
    ["UTC", "13:02", "Mar 5, 2025, 13:02"],
    ["Europe/Berlin", "14:02", "Mar 5, 2025, 14:02"],
    ["America/Los_Angeles", "05:02", "Mar 5, 2025, 05:02"],
    ["Pacific/Kiritimati", "03:02", "Mar 6, 2025, 03:02"],
  ])("%s", (zone, time, dateTime) => {
    expect(formatLocalTime(moment, zone)).toBe(time);
    expect(formatLocalDateTime(moment, zone)).toBe(dateTime);
  });

  it("midnight is 00:00, not 24:00", () => {
    expect(formatLocalTime(Date.UTC(2025, 0, 1), "UTC")).toBe("00:00");
  });

  it.each<[unknown]>([[NaN], [Infinity], ["1741179729000"], [null], [9e15]])("%j is unknown", (value) => {
    expect(formatLocalTime(value)).toBe("unknown");
    expect(formatLocalDateTime(value)).toBe("unknown");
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

describe("formatClock", () => {
  const now = new Date(2026, 11, 13, 17, 30).getTime();
  it.each<[number, string]>([
    [new Date(2026, 11, 13, 14, 2).getTime(), "14:02"],
    [new Date(2026, 11, 13, 0, 0).getTime(), "00:00"],
    [new Date(2026, 11, 12, 23, 59).getTime(), "Dec 12, 23:59"],
    [new Date(2025, 11, 13, 14, 2).getTime(), "Dec 13, 14:02"],
  ])("%j", (time, text) => {
    expect(formatClock(time, now)).toBe(text);
  });
});
