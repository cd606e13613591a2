// The diagnostics record: what it holds, in which order, its file name, and its redaction.

import type { HistoryRange } from "../../api/client.ts";
import type { ControlStatus, History, LimitsStatus, StatusView, SystemInfo } from "../../api/replies.ts";
import { failureText } from "../../failure.ts";
import { UNKNOWN } from "../../format.ts";
import { redactText, redactValue } from "../../redact.ts";

export const APP_NAME = "ZELM Worker";
export const LOG_TAIL_BYTES = 64 * 1024;
export const DIAGNOSTICS_TYPE = "application/json";

export interface DiagnosticsProfile {
  app: string;
  version: string;
  generatedAt: string;
  dataDir: string;
  /** The operating system, as the core reads it (never the web view's own description). */
  platform: string;
  /** Where the machine's idle time comes from ("gnome", "logind", ..., "none"); null when the core did not say. */
  idleSource: string | null;
  status: {
    state: unknown;
    jobId: unknown;
    model: unknown;
    jobsCompleted: unknown;
    tokensProduced: unknown;
    uptimeMs: unknown;
    restarts: unknown;
  } | null;
  supervisor: { id: unknown; state: unknown; restarts: unknown; attempts: unknown; pid: unknown } | null;
}

export interface DiagnosticsRecord {
  profile: unknown;
  logTail: string;
  policy: unknown;
  /** The last 48 hours of work, hour by hour: numbers only. Null when the core could not say. */
  history: unknown;
}

/** What the record reads from the core now; the controller answers these. */
export interface DiagnosticsReads {
  storedPolicy(): Promise<unknown>;
  supervisorStatus(): Promise<ControlStatus | null>;
  logTail(path: string | null, maxBytes: number): Promise<string>;
  systemInfo(): Promise<SystemInfo>;
  limitsNow(): Promise<LimitsStatus | null>;
  history(range: HistoryRange): Promise<History>;
}

export interface DiagnosticsSources {
  reads: DiagnosticsReads;
  dataDir: string;
  /** The controller's last status and supervisor status. */
  status: StatusView | null;
  control: ControlStatus | null;
  now: Date;
}

const orNull = (value: unknown): unknown => (value === undefined ? null : value);

/** "zelm-diagnostics-2025-03-05T14-07-09-123Z.json" for 2025-03-05T14:07:09.123Z. */
export function diagnosticsFileName(now: Date): string {
  return `zelm-diagnostics-${now.toISOString().replace(/[:.]/g, "-")}.json`;
}

/** "Debian GNU/Linux 12 (bookworm); Linux 6.1.0-18-amd64 x86_64", or what of it the core could read. */
export function platformText(system: SystemInfo | null): string {
  const parts = [system?.os, system?.kernel].filter((part): part is string => typeof part === "string" && part !== "");
  return parts.length === 0 ? UNKNOWN : parts.join("; ");
}

export interface ProfileSources extends Omit<DiagnosticsSources, "reads"> {
  system: SystemInfo | null;
  limits: LimitsStatus | null;
}

export function makeProfile(sources: ProfileSources): DiagnosticsProfile {
  const { status, control, system } = sources;
  return {
    app: APP_NAME,
    version: system?.appVersion ?? UNKNOWN,
    generatedAt: sources.now.toISOString(),
    dataDir: sources.dataDir,
    platform: platformText(system),
    idleSource: sources.limits?.idle?.source ?? null,
    status:
      status === null
        ? null
        : {
            state: orNull(status.state),
            jobId: orNull(status.jobId),
            model: orNull(status.model),
            jobsCompleted: orNull(status.jobsCompleted),
            tokensProduced: orNull(status.tokensProduced),
            uptimeMs: orNull(status.uptimeMs),
            restarts: orNull(status.restarts),
          },
    supervisor:
      control === null
        ? null
        : {
            id: orNull(control.id),
            state: orNull(control.state),
            restarts: orNull(control.restarts),
            attempts: orNull(control.attempts),
            pid: orNull(control.pid),
          },
  };
}

/** Collects the record from the core and the controller and redacts every member. */
export async function buildDiagnostics(sources: DiagnosticsSources): Promise<DiagnosticsRecord> {
  const { reads } = sources;
  const [policy, control, system, limits, history] = await Promise.all([
    reads.storedPolicy().catch(() => null),
    reads.supervisorStatus().catch(() => sources.control),
    reads.systemInfo().catch(() => null),
    reads.limitsNow().catch(() => null),
    // The last 48 hours, hour by hour.
    reads.history("48h").catch(() => null),
  ]);
  let logTail = "";
  if (control !== null) {
    try {
      logTail = await reads.logTail(control.logPath, LOG_TAIL_BYTES);
    } catch (failure) {
      logTail = `(the latest worker log could not be read: ${failureText(failure)})`;
    }
  }
  const profile = makeProfile({ ...sources, control, system, limits });
  return {
    profile: redactValue(profile),
    logTail: redactText(logTail),
    policy: redactValue(policy ?? null),
    history: redactValue(history),
  };
}

/** The file's text: the record as JSON with two-space indentation. */
export function diagnosticsJson(record: DiagnosticsRecord): string {
  return JSON.stringify(record, null, 2);
}
