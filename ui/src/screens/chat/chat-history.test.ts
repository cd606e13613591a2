import type { ChatMessage } from "../../api/client.ts";
import { describe, expect, it } from "vitest";
import {
  chatAvailable,
  chatFailureText,
  limitChipText,
  remainingText,
  selectForSending,
} from "./chat-history.ts";

const msg = (length: number, role: ChatMessage["role"] = "user", fill = "a"): ChatMessage => ({ role, content: fill.repeat(length) });
const lengths = (messages: ChatMessage[]): number[] => messages.map((m) => [...m.content].length);

describe("choosing what to send", () => {
  it.each<[string, number[], number[]]>([
    ["one message", [5], [5]],
    ["a newest message over the budget goes alone", [10, 7000], [7000]],
    ["5000 then 1500 before it: only the newest", [1500, 5000], [5000]],
    ["3000, 2000, 1000 total exactly 6000: all", [3000, 2000, 1000], [3000, 2000, 1000]],
    ["3001, 2000, 1000: the oldest is left out", [3001, 2000, 1000], [2000, 1000]],
    ["the walk ends at the first message over the budget", [1, 5000, 1000, 10], [1000, 10]],
  ])("%s", (_name, input, sent) => {
    expect(lengths(selectForSending(input.map((n) => msg(n))))).toEqual(sent);
  });

  it("of 40 messages at most the last 30 are sent, oldest first", () => {
    const conversation = Array.from({ length: 40 }, (_, i) => ({ role: i % 2 === 0 ? "user" : "assistant", content: `m${i}` }) as ChatMessage);
    const sent = selectForSending(conversation);
    expect(sent.map((m) => m.content)).toEqual(conversation.slice(10).map((m) => m.content));
  });

  it("counts characters, not UTF-16 units", () => {
    // 3000 astral characters are 6000 UTF-16 units but 3000 characters.
    const sent = selectForSending([msg(3000, "user", "😀"), msg(3000)]);
    expect(sent).toHaveLength(2);
  });
});

describe("allowance texts", () => {
  it.each<[unknown, unknown, string, string]>([
    [10, 10, "10 of 10 free chats left today", "10 free chats/day"],
    [3, 10, "3 of 10 free chats left today", "10 free chats/day"],
    [12, 10, "10 of 10 free chats left today", "10 free chats/day"],
    [5, 0, "5 of 10 free chats left today", "10 free chats/day"],
    [-2, 20, "0 of 20 free chats left today", "20 free chats/day"],
    [4.9, 7.8, "4 of 7 free chats left today", "7 free chats/day"],
    [Number.NaN, 10, "0 of 10 free chats left today", "10 free chats/day"],
    [5, Number.POSITIVE_INFINITY, "5 of 10 free chats left today", "10 free chats/day"],
  ])("remaining %s of limit %s", (remaining, limit, text, chip) => {
    expect([remainingText(remaining, limit), limitChipText(limit)]).toEqual([text, chip]);
  });
});

describe("failure texts", () => {
  it.each<[unknown, string]>([
    [{ code: "WORKER_CHAT_LIMIT_REACHED", message: "x" }, "Daily free chat limit reached. It resets at 00:00 UTC."],
    [{ code: "NO_CAPACITY" }, "No worker is available to answer right now. Try again in a moment."],
    [{ code: "WORKER_NOT_ONLINE" }, "No worker is available to answer right now. Try again in a moment."],
    [{ code: "WORKER_CHAT_UNAVAILABLE" }, "No worker is available to answer right now. Try again in a moment."],
    ["WORKER_CHAT_UNAVAILABLE", "No worker is available to answer right now. Try again in a moment."],
    [{ code: "EMPTY_RESPONSE" }, "The worker returned no text. Your free message was not used."],
    [{ code: "CONTEXT_LIMIT" }, "That conversation is too long. Start a new chat."],
    [{ code: "VALIDATION_FAILED" }, "That conversation is too long. Start a new chat."],
    [{ code: "CHAT_FAILED" }, "Chat is unavailable right now. Try again in a moment."],
    [{ code: "NO_SESSION", message: "Start the worker first." }, "Chat is unavailable right now. Try again in a moment."],
    [{ code: "toString" }, "Chat is unavailable right now. Try again in a moment."],
    [{ code: 7 }, "Chat is unavailable right now. Try again in a moment."],
    ["bridge said no", "Chat is unavailable right now. Try again in a moment."],
    [null, "Chat is unavailable right now. Try again in a moment."],
  ])("%j", (failure, text) => {
    expect(chatFailureText(failure)).toBe(text);
  });
});

describe("availability", () => {
  it.each<[string | undefined, boolean]>([
    ["STARTING", true],
    ["IDLE", true],
    ["EXECUTING", true],
    ["BENCHMARKING", true],
    ["PAUSED", false],
    ["DOWN", false],
    ["ERROR", false],
    [undefined, false],
  ])("%s: %s", (state, available) => {
    expect(chatAvailable(state)).toBe(available);
  });
});
