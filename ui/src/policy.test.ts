import { describe, expect, it } from "vitest";
import { DEFAULT_CONTROL_PLANE_URL, defaultPolicy, normalisePolicy, type Policy } from "./policy.ts";

const base = { enabled: false, backend: "ollama", vramBudgetMiB: 0, modelStorageQuotaBytes: 0, idleOnlyMinutes: 0, autostart: false, pauseOnBattery: true };

describe("normalisePolicy", () => {
  it.each<[string, unknown, Policy]>([
    ["a text", "yes", defaultPolicy()],
    ["an array", [1, 2], defaultPolicy()],
    ["a number", 7, defaultPolicy()],
    ["an empty object: missing members are not filled", {}, base],
    ["truthy non-booleans", { enabled: "true", autostart: 1 }, base],
    ["exact booleans", { enabled: true, autostart: true }, { ...base, enabled: true, autostart: true }],
    ["the battery rule cleared", { pauseOnBattery: false }, { ...base, pauseOnBattery: false }],
    ["the battery rule not a boolean: on", { pauseOnBattery: "no" }, base],
    ["an unknown backend", { backend: "OLLAMA" }, base],
    ["each supported backend", { backend: "subprocess" }, { ...base, backend: "subprocess" }],
    ["trimmed model and host", { ollamaModel: "  lfm3 ", ollamaHost: " http://h:1 " }, { ...base, ollamaModel: "lfm3", ollamaHost: "http://h:1" }],
    ["blank model and host", { ollamaModel: "   ", ollamaHost: "", }, base],
    ["non-text model", { ollamaModel: 3 }, base],
    ["3.7 MiB, -5, text number", { vramBudgetMiB: 3.7, modelStorageQuotaBytes: -5, idleOnlyMinutes: "10" }, { ...base, vramBudgetMiB: 3 }],
    ["not finite numbers", { vramBudgetMiB: Infinity, idleOnlyMinutes: NaN }, base],
    ["days kept once, in range, first position", { activeHours: { start: " 22:00 ", end: "06:00", days: [3, 3, 9, 1, 1.5, "2"] } }, { ...base, activeHours: { start: "22:00", end: "06:00", days: [3, 1] } }],
    ["days all out of range: omitted", { activeHours: { start: "1", end: "2", days: [0, 8] } }, { ...base, activeHours: { start: "1", end: "2" } }],
    ["days not an array: omitted", { activeHours: { start: "1", end: "2", days: 3 } }, { ...base, activeHours: { start: "1", end: "2" } }],
    ["a blank end drops the window", { activeHours: { start: "22:00", end: "  " } }, base],
    ["an array window is dropped", { activeHours: ["22:00", "06:00"] }, base],
  ])("%s", (_name, loaded, expected) => {
    const policy = normalisePolicy(loaded);
    expect(policy).toEqual(expected);
    expect(Object.keys(policy)).toEqual(Object.keys(expected).sort((a, b) => ORDER.indexOf(a) - ORDER.indexOf(b)));
  });
});

const ORDER = ["enabled", "backend", "ollamaModel", "ollamaHost", "vramBudgetMiB", "modelStorageQuotaBytes", "idleOnlyMinutes", "activeHours", "autostart", "pauseOnBattery"];

describe("the default control-plane address", () => {
  it("is a secure address", () => {
    expect(DEFAULT_CONTROL_PLANE_URL.startsWith("https://")).toBe(true);
  });
});
