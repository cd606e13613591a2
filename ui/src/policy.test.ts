import { describe, expect, it } from "vitest";
import {
  buildWorkerEnv,
  DEFAULT_CONTROL_PLANE_URL,
  defaultPolicy,
  joinFolder,
  normaliseControlPlaneUrl,
  normalisePolicy,
  textMembersOnly,
  type Policy,
} from "./policy.ts";

const base = { enabled: false, backend: "ollama", vramBudgetMiB: 0, modelStorageQuotaBytes: 0, idleOnlyMinutes: 0, autostart: false };

describe("normalisePolicy", () => {
  it.each<[string, unknown, Policy]>([
    ["a text", "yes", defaultPolicy()],
    ["an array", [1, 2], defaultPolicy()],
    ["a number", 7, defaultPolicy()],
    ["an empty object: missing members are not filled", {}, base],
    ["truthy non-booleans", { enabled: "true", autostart: 1 }, base],
    ["exact booleans", { enabled: true, autostart: true }, { ...base, enabled: true, autostart: true }],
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

const ORDER = ["enabled", "backend", "ollamaModel", "ollamaHost", "vramBudgetMiB", "modelStorageQuotaBytes", "idleOnlyMinutes", "activeHours", "autostart"];

describe("joinFolder", () => {
  it.each([
    ["/data", "device-key.json", "/data/device-key.json"],
    ["/data/", "model-cache", "/data/model-cache"],
    ["  C:\\Users\\o\\zelm\\\\/ ", "model-cache", "C:\\Users\\o\\zelm/model-cache"],
    ["", "device-key.json", "device-key.json"],
    [" //\\ ", "x", "x"],
  ])("%j + %j", (folder, name, joined) => {
    expect(joinFolder(folder, name)).toBe(joined);
  });
});

describe("normaliseControlPlaneUrl", () => {
  it.each([
    ["https://cp.example///", "https://cp.example"],
    ["  https://cp.example/v1/ ", "https://cp.example/v1"],
    ["   ", DEFAULT_CONTROL_PLANE_URL],
    ["///", DEFAULT_CONTROL_PLANE_URL],
  ])("%j", (text, url) => {
    expect(normaliseControlPlaneUrl(text)).toBe(url);
  });

  it("defaults to a secure address", () => {
    expect(DEFAULT_CONTROL_PLANE_URL.startsWith("https://")).toBe(true);
  });
});

describe("buildWorkerEnv", () => {
  it("builds the defaults in order", () => {
    const env = buildWorkerEnv(defaultPolicy(), "/d", "https://cp/");
    expect(Object.entries(env)).toEqual([
      ["CONTROL_PLANE_URL", "https://cp"],
      ["BACKEND", "ollama"],
      ["DEVICE_KEY_PATH", "/d/device-key.json"],
      ["WORKER_VRAM_MB", "0"],
      ["MODEL_CACHE_QUOTA_BYTES", "0"],
      ["OLLAMA_MODEL", "lfm3"],
      ["WORKER_MODELS", "lfm3"],
      ["OLLAMA_HOST", "http://127.0.0.1:11434"],
    ]);
  });

  it.each<[string, Record<string, unknown>, string, Record<string, string | undefined>]>([
    ["no model: neither model variable", { ollamaModel: undefined }, "/d", { OLLAMA_MODEL: undefined, WORKER_MODELS: undefined }],
    ["blank model and host", { ollamaModel: "  ", ollamaHost: " " }, "/d", { OLLAMA_MODEL: undefined, OLLAMA_HOST: undefined }],
    ["model trimmed", { ollamaModel: " m1 " }, "/d", { OLLAMA_MODEL: "m1", WORKER_MODELS: "m1" }],
    ["canned keeps the model, no worker models", { backend: "canned" }, "/d", { OLLAMA_MODEL: "lfm3", WORKER_MODELS: undefined, MODEL_DIR: undefined }],
    ["llamacpp with a trailing slash", { backend: "llamacpp" }, "/data/zelm/", { MODEL_DIR: "/data/zelm/model-cache", DEVICE_KEY_PATH: "/data/zelm/device-key.json" }],
    ["numbers as decimal text", { vramBudgetMiB: 8192, modelStorageQuotaBytes: 1610612736 }, "/d", { WORKER_VRAM_MB: "8192", MODEL_CACHE_QUOTA_BYTES: "1610612736" }],
  ])("%s", (_name, change, dataDir, expected) => {
    const policy = { ...defaultPolicy(), ...change } as Record<string, unknown>;
    for (const [name, value] of Object.entries(change)) if (value === undefined) delete policy[name];
    const env = buildWorkerEnv(policy as unknown as Policy, dataDir, "https://cp");
    for (const [name, value] of Object.entries(expected)) expect(env[name], name).toBe(value);
  });

  it("keeps only text members", () => {
    expect(textMembersOnly({ A: "1", B: 2, C: null, D: undefined, E: "" })).toEqual({ A: "1", E: "" });
  });
});
