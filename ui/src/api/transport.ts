// How a call reaches the core: the window's message bridge when present, else POST /api/invoke. Both answer
// with one envelope: {"ok": result} or {"error": failure}.

import type { CommandName } from "./client.ts";

export const UNREADABLE_REPLY_TEXT = "The ZELM Worker core sent a reply the page cannot read.";

export type Args = Record<string, unknown>;

/** One call as sent: resolves with the command's result as received, rejects with its failure (a CoreError object
 * or a text). Only the typed client (client.ts) reads what it resolves with. */
export type Invoke = (command: CommandName, args: Args) => Promise<unknown>;

export interface MessageHandler {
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

/** The window's message bridge, when the page runs in the app's window. */
export function windowBridge(): MessageHandler | undefined {
  const handler = window.webkit?.messageHandlers?.["zelm"];
  return handler !== undefined && typeof handler.postMessage === "function" ? handler : undefined;
}

/** Calls through the window's message bridge, which needs no key. */
export function bridgeTransport(bridge: MessageHandler): Invoke {
  return async (command, args) => unwrapEnvelope(await bridge.postMessage({ command, args: withoutUnset(args) }));
}

export const ACCESS_REFUSED_TEXT = "The ZELM Worker core refused this tab's access key.";

/** The headless server refused the key: no call from this tab will go through. */
export class AccessRefused extends Error {
  constructor() {
    super(ACCESS_REFUSED_TEXT);
    this.name = "AccessRefused";
  }
}

/**
 * Calls over HTTP with the tab's key as a Bearer header, and never with a cookie. Once the server has refused
 * the key (401), `refused` runs and every call fails at once.
 */
export function httpTransport(key: string, refused: () => void): Invoke {
  let keyRefused = false;
  return async (command, args) => {
    if (keyRefused) throw new AccessRefused();
    const response = await fetch(INVOKE_PATH, {
      method: "POST",
      credentials: "omit",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${key}` },
      body: JSON.stringify({ command, args: withoutUnset(args) }),
    });
    const body = await response.text();
    if (response.status === 401) {
      keyRefused = true;
      refused();
      throw new AccessRefused();
    }
    if (!response.ok) {
      const reply = parseJson(body);
      if (reply !== undefined) return unwrapEnvelope(reply);
      throw new Error(`The ZELM Worker core answered ${response.status}: ${body.trim()}`);
    }
    return unwrapEnvelope(body);
  };
}
