// The page's one client of the core: every command with the arguments it takes and the reply it answers,
// each reply checked by its schema before anyone sees it.

import * as v from "valibot";
import type { Policy } from "../policy.ts";
import {
  CHAT_REPLY,
  CONTROL_OR_NONE,
  DATA_DIR_STATUS,
  HISTORY,
  IGNORED,
  LIMITS_OR_NONE,
  LOADED_POLICY,
  LOG_TAIL,
  PANEL_STATUS,
  RESOURCE_USAGE,
  SAVED_FILE,
  SETUP_STATUS,
  STATUS_VIEW,
  SYSTEM_INFO,
} from "./replies.ts";
import { UNREADABLE_REPLY_TEXT, type Invoke } from "./transport.ts";

export interface ChatMessage {
  role: "user" | "assistant";
  content: string;
}

type NoArgs = Record<string, never>;

/** The spans the core keeps history for. */
export type HistoryRange = "day" | "48h" | "week" | "month" | "year";

/** The arguments the page passes to each command. */
export interface CommandArgs {
  dataDir: NoArgs;
  dataDirStatus: NoArgs;
  loadPolicy: NoArgs;
  savePolicy: { policy: Policy };
  /** `env`: variables laid over the ones the core makes for the worker itself. */
  spawnSidecar: { env: Record<string, string>; waitForLimits?: true };
  killSidecar: NoArgs;
  sidecarStatus: NoArgs;
  /** `until`: the end of the pause in ms since the epoch (UTC); absent: until resumed. */
  pauseSidecar: { until?: number };
  resumeSidecar: NoArgs;
  revokeWorker: NoArgs;
  workerChat: { messages: ChatMessage[] };
  coreStatus: NoArgs;
  panelStatus: NoArgs;
  limitsStatus: NoArgs;
  loadControlPlaneUrl: NoArgs;
  saveControlPlaneUrl: { url: string };
  checkWorkerSetup: NoArgs;
  startWorkerSetup: NoArgs;
  workerSetupStatus: NoArgs;
  cancelWorkerSetup: NoArgs;
  readLogTail: { path: string | null; maxBytes: number };
  history: { range: HistoryRange };
  resourceUsage: NoArgs;
  systemInfo: NoArgs;
  saveDiagnostics: { name: string; text: string };
  openDownloadsFolder: NoArgs;
}

export type CommandName = keyof CommandArgs;

/** The schema of each command's reply: the command names, kept in one place. */
const REPLIES = {
  dataDir: v.string(),
  dataDirStatus: DATA_DIR_STATUS,
  loadPolicy: LOADED_POLICY,
  savePolicy: IGNORED,
  spawnSidecar: IGNORED,
  killSidecar: IGNORED,
  sidecarStatus: STATUS_VIEW,
  pauseSidecar: IGNORED,
  resumeSidecar: IGNORED,
  revokeWorker: IGNORED,
  workerChat: CHAT_REPLY,
  coreStatus: CONTROL_OR_NONE,
  panelStatus: PANEL_STATUS,
  limitsStatus: LIMITS_OR_NONE,
  loadControlPlaneUrl: v.string(),
  saveControlPlaneUrl: v.string(),
  checkWorkerSetup: SETUP_STATUS,
  startWorkerSetup: IGNORED,
  workerSetupStatus: SETUP_STATUS,
  cancelWorkerSetup: IGNORED,
  readLogTail: LOG_TAIL,
  history: HISTORY,
  resourceUsage: RESOURCE_USAGE,
  systemInfo: SYSTEM_INFO,
  saveDiagnostics: SAVED_FILE,
  openDownloadsFolder: IGNORED,
} as const satisfies { [C in CommandName]: v.GenericSchema };

export type Reply<C extends CommandName> = v.InferOutput<(typeof REPLIES)[C]>;

/** One typed call; commands without arguments take none. */
export type Call = <C extends CommandName>(
  command: C,
  ...args: CommandArgs[C] extends NoArgs ? [] : [CommandArgs[C]]
) => Promise<Reply<C>>;

/** A reply that does not have the shape its command answers. */
export class UnreadableReply extends Error {
  constructor(readonly command: CommandName) {
    super(UNREADABLE_REPLY_TEXT);
    this.name = "UnreadableReply";
  }
}

/** The typed client over a transport: rejects with the core's failure, or UnreadableReply for a bad reply. */
export function makeClient(invoke: Invoke): Call {
  return async (command, ...args) => {
    const decoded = v.safeParse(REPLIES[command], await invoke(command, args[0] ?? {}));
    if (!decoded.success) throw new UnreadableReply(command);
    return decoded.output;
  };
}
