import { describe, expect, it } from "vitest";
import { FALLBACK_FAILURE_TEXT, failureText, isPolicyRefusal, refusalText } from "./failure.ts";

describe("failureText", () => {
  const blankError = new Error("   ");
  it.each<[string, unknown, string]>([
    ["a text, untrimmed", "  disk full ", "  disk full "],
    ["a blank text", "   ", FALLBACK_FAILURE_TEXT],
    ["a core error", { code: "SPAWN_FAILED", message: "cannot start sidecar: x" }, "cannot start sidecar: x"],
    ["a blank message", { code: "X", message: "  " }, FALLBACK_FAILURE_TEXT],
    ["a non-text message", { message: 42 }, FALLBACK_FAILURE_TEXT],
    ["an error value", new TypeError("bad"), "bad"],
    ["an error with a blank message", blankError, "   "],
    ["an error with no message", new Error(""), FALLBACK_FAILURE_TEXT],
    ["null", null, FALLBACK_FAILURE_TEXT],
    ["undefined", undefined, FALLBACK_FAILURE_TEXT],
    ["a number", 5, FALLBACK_FAILURE_TEXT],
  ])("%s", (_name, failure, text) => {
    expect(failureText(failure)).toBe(text);
  });
});

describe("policy refusals", () => {
  it.each<[unknown, boolean, string]>([
    [{ code: "POLICY_DISABLED", message: "m" }, true, "The worker was not started because contribution is turned off in Limits."],
    [
      { code: "OUTSIDE_ACTIVE_HOURS", message: "m" },
      true,
      "The worker was not started because the current time is outside your active hours. Start it when the window opens.",
    ],
    [{ code: "NOT_IDLE", message: "m" }, true, "The worker was not started because this computer has not been idle for the time set in Limits."],
    [{ code: "POLICY_INVALID", message: "bad hours" }, true, "bad hours"],
    [{ code: "SPAWN_FAILED", message: "cannot start sidecar: e" }, false, "cannot start sidecar: e"],
    [{ code: "toString", message: "m" }, false, "m"],
    ["POLICY_DISABLED", false, "POLICY_DISABLED"],
    [null, false, FALLBACK_FAILURE_TEXT],
  ])("%j", (failure, refusal, text) => {
    expect(isPolicyRefusal(failure)).toBe(refusal);
    expect(refusalText(failure)).toBe(text);
  });
});
