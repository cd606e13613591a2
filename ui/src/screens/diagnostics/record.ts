// The diagnostics record: what it holds, in which order, its file name, and its redaction.

import type { ControlStatus, StatusView } from "../../api/replies.ts";
import { failureText } from "../../failure.ts";
import { redactText, redactValue } from "../../redact.ts";

export const APP_NAME = "ZELM Worker";
export const APP_VERSION = "0.1.0";
export const LOG_TAIL_BYTES = 64 * 1024;
export const DIAGNOSTICS_TYPE = "application/json";

export interface DiagnosticsProfile {
  app: string;
  version: string;
  generatedAt: string;
  dataDir: string;
  platform: string;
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
}

/** What the record reads from the core now; the controller answers these. */
export interface DiagnosticsReads {
  storedPolicy(): Promise<unknown>;
  supervisorStatus(): Promise<ControlStatus | null>;
  logTail(path: string | null, maxBytes: number): Promise<string>;
}

export interface DiagnosticsSources {
  reads: DiagnosticsReads;
  dataDir: string;
  /** The controller's last status and supervisor status. */
  status: StatusView | null;
  control: ControlStatus | null;
  userAgent: string;
  now: Date;
}

const orNull = (value: unknown): unknown => (value === undefined ? null : value);

/** "zelm-worker-diagnostics-2025-03-05T14-07-09-123Z.json" for 2025-03-05T14:07:09.123Z. */
export function diagnosticsFileName(now: Date): string {
  return `zelm-worker-diagnostics-${now.toISOString().replace(/[:.]/g, "-")}.json`;
}

export function makeProfile(sources: Omit<DiagnosticsSources, "reads">): DiagnosticsProfile {
  const { status, control } = sources;
  return {
    app: APP_NAME,
    version: APP_VERSION,
    generatedAt: sources.now.toISOString(),
    dataDir: sources.dataDir,
    platform: sources.userAgent,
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
  const [policy, control] = await Promise.all([
    reads.storedPolicy().catch(() => null),
    reads.supervisorStatus().catch(() => sources.control),
  ]);
  let logTail = "";
  if (control !== null) {
    try {
      logTail = await reads.logTail(control.logPath, LOG_TAIL_BYTES);
    } catch (failure) {
      logTail = `(the latest worker log could not be read: ${failureText(failure)})`;
    }
  }
  const profile = makeProfile({ ...sources, control });
  return {
    profile: redactValue(profile),
    logTail: redactText(logTail),
    policy: redactValue(policy ?? null),
  };
}

/** The file's text: the record as JSON with two-space indentation. */
export function diagnosticsJson(record: DiagnosticsRecord): string {
  return JSON.stringify(record, null, 2);
}
