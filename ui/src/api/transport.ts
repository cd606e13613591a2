// How a call reaches the core: the window's message bridge when present, else POST /api/invoke. Both answer
// with one envelope: {"ok": result} or {"error": failure}.

import type { CommandName } from "./client.ts";

export const UNREADABLE_REPLY_TEXT = "The ZELM Worker core sent a reply the page cannot read.";

export type Args = Record<string, unknown>;

/** One call as sent: resolves with the command's result as received, rejects with its failure (a CoreError object
 * or a text). Only the typed client (client.ts) reads what it resolves with. */
export type Invoke = (command: CommandName, args: Args) => Promise<unknown>;

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  }
}

export const INVOKE_PATH = "/api/invoke";

/** Drops members whose value the page left unset, so the core applies its defaults. */
export function withoutUnset(args: Args): Args {
  const kept: Args = {};
  for (const [name, value] of Object.entries(args)) if (value !== undefined) kept[name] = value;
  return kept;
}

/** Settles a call from a reply envelope; a reply that is neither form is a failure of the bridge. */
export function unwrapEnvelope(reply: unknown): unknown {
  const envelope = typeof reply === "string" ? parseJson(reply) : reply;
  if (typeof envelope === "object" && envelope !== null && !Array.isArray(envelope)) {
    if ("error" in envelope) throw envelope.error;
    if ("ok" in envelope) return envelope.ok;
  }
  throw new Error(UNREADABLE_REPLY_TEXT);
}

function parseJson(text: string): unknown {
  try {
    const value: unknown = JSON.parse(text);
    return value;
  } catch {
    return undefined;
  }
}

function windowBridge(): MessageHandler | undefined {
  const handler = window.webkit?.messageHandlers?.["zelm"];
  return handler !== undefined && typeof handler.postMessage === "function" ? handler : undefined;
}

async function invokeOverHttp(message: { command: string; args: Args }): Promise<unknown> {
  const response = await fetch(INVOKE_PATH, {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(message),
  });
  const body = await response.text();
  if (!response.ok) {
    const reply = parseJson(body);
    if (reply !== undefined) return unwrapEnvelope(reply);
    throw new Error(`The ZELM Worker core answered ${response.status}: ${body.trim()}`);
  }
  return unwrapEnvelope(body);
}

/** Calls a command on whichever transport this page runs with. */
export const invoke: Invoke = async (command, args) => {
  const message = { command, args: withoutUnset(args) };
  const bridge = windowBridge();
  if (bridge !== undefined) return unwrapEnvelope(await bridge.postMessage(message));
  return invokeOverHttp(message);
};
