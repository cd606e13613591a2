// Chat without the page: which messages are sent within the budget, the daily allowance texts and
// the owner-facing text of every chat failure.

import type { ChatMessage } from "../../api/client.ts";
import { failureCode } from "../../failure.ts";

export const DEFAULT_DAILY_LIMIT = 10;
export const HISTORY_BUDGET = 6000;
export const MAX_CONSIDERED = 30;

/** Length in characters (code points), as the core counts them. */
function characters(text: string): number {
  let count = 0;
  for (const _ of text) count++;
  return count;
}

/**
 * The messages sent with a request: of the last 30, the newest always, then older ones from newest to
 * oldest while the running total stays within 6000 characters; the first that would pass it ends the walk.
 */
export function selectForSending(messages: readonly ChatMessage[]): ChatMessage[] {
  const taken: ChatMessage[] = [];
  let total = 0;
  for (const message of messages.slice(-MAX_CONSIDERED).reverse()) {
    total += characters(message.content);
    if (taken.length > 0 && total > HISTORY_BUDGET) break;
    taken.push(message);
  }
  return taken.reverse();
}

export function effectiveLimit(limit: unknown): number {
  return typeof limit === "number" && Number.isFinite(limit) && limit > 0 ? Math.trunc(limit) || DEFAULT_DAILY_LIMIT : DEFAULT_DAILY_LIMIT;
}

export function remainingCount(remaining: unknown, limit: unknown): number {
  if (typeof remaining !== "number" || !Number.isFinite(remaining)) return 0;
  return Math.min(Math.max(Math.trunc(remaining), 0), effectiveLimit(limit));
}

export function remainingText(remaining: unknown, limit: unknown): string {
  return `${remainingCount(remaining, limit)} of ${effectiveLimit(limit)} free chats left today`;
}

export function limitChipText(limit: unknown): string {
  return `${effectiveLimit(limit)} free chats/day`;
}

export const LIMIT_REACHED = "WORKER_CHAT_LIMIT_REACHED";
/** The code a reply without text counts as. */
export const EMPTY_REPLY_CODE = "CHAT_FAILED";

const CHAT_TEXTS: Record<string, string | undefined> = {
  WORKER_CHAT_LIMIT_REACHED: "Daily free chat limit reached. It resets at 00:00 UTC.",
  NO_CAPACITY: "No worker is available to answer right now. Try again in a moment.",
  WORKER_NOT_ONLINE: "No worker is available to answer right now. Try again in a moment.",
  WORKER_CHAT_UNAVAILABLE: "No worker is available to answer right now. Try again in a moment.",
  EMPTY_RESPONSE: "The worker returned no text. Your free message was not used.",
  CONTEXT_LIMIT: "That conversation is too long. Start a new chat.",
  VALIDATION_FAILED: "That conversation is too long. Start a new chat.",
};
export const CHAT_FALLBACK_TEXT = "Chat is unavailable right now. Try again in a moment.";

/** The failure's code: its `code` member when a text, the failure itself when a text, else none. */
export function chatFailureCode(failure: unknown): string | undefined {
  return typeof failure === "string" ? failure : failureCode(failure);
}

export function chatFailureText(failure: unknown): string {
  const code = chatFailureCode(failure);
  return (code !== undefined && Object.hasOwn(CHAT_TEXTS, code) ? CHAT_TEXTS[code] : undefined) ?? CHAT_FALLBACK_TEXT;
}

/** True for a state in which the worker can relay a chat. */
export function chatAvailable(state: string | undefined): boolean {
  return state !== undefined && state !== "DOWN" && state !== "PAUSED" && state !== "ERROR";
}
