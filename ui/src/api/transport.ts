// Every call from the page to the core: the window's message bridge when present, else POST /api/invoke.

/** The names of the core's commands, kept in one place. */
export const Command = {
  dataDir: "dataDir",
  dataDirStatus: "dataDirStatus",
  loadPolicy: "loadPolicy",
  savePolicy: "savePolicy",
  spawnSidecar: "spawnSidecar",
  killSidecar: "killSidecar",
  sidecarStatus: "sidecarStatus",
  pauseSidecar: "pauseSidecar",
  resumeSidecar: "resumeSidecar",
  revokeWorker: "revokeWorker",
  workerChat: "workerChat",
  coreStatus: "coreStatus",
  checkWorkerSetup: "checkWorkerSetup",
  startWorkerSetup: "startWorkerSetup",
  workerSetupStatus: "workerSetupStatus",
  cancelWorkerSetup: "cancelWorkerSetup",
  readLogTail: "readLogTail",
} as const;

export type CommandName = (typeof Command)[keyof typeof Command];

export type Args = Record<string, unknown>;

/** One call: resolves with the command's result, rejects with its failure (a CoreError object or a text). */
export type Invoke = (command: CommandName, args?: Args) => Promise<unknown>;

/** The reply of either transport: {"ok": result} or {"error": failure}. */
export type Envelope = { ok: unknown } | { error: unknown };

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
    if (Object.hasOwn(envelope, "error")) throw (envelope as { error: unknown }).error;
    if (Object.hasOwn(envelope, "ok")) return (envelope as { ok: unknown }).ok;
  }
  throw new Error("The ZELM Worker core sent a reply the page cannot read.");
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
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
export const invoke: Invoke = async (command, args = {}) => {
  const message = { command, args: withoutUnset(args) };
  const bridge = windowBridge();
  if (bridge !== undefined) return unwrapEnvelope(await bridge.postMessage(message));
  return invokeOverHttp(message);
};
