import { describe, expect, it } from "vitest";
import type { ControlStatus, StatusView } from "../../api/replies.ts";
import { buildDiagnostics, diagnosticsFileName, diagnosticsJson, type DiagnosticsSources } from "./record.ts";
import { ENROLL_TOKEN_PREFIX } from "../../redact.ts";
import { controllerOn, FakeCore, type Answer } from "../../../test/support.ts";

const NOW = new Date("2025-03-05T14:07:09.123Z");
const STATUS: StatusView = {
  state: "IDLE",
  jobsCompleted: 4,
  tokensProduced: 900,
  uptimeMs: 5000,
  restarts: 1,
  lastError: "boom",
  wallet: { balanceUnits: 5, todayEarnedUnits: 1, lifetimeEarnedUnits: 9, recent: [] },
};
const CONTROL: ControlStatus = {
  id: "sidecar-1",
  state: "RUNNING",
  restarts: 0,
  attempts: 1,
  pid: 4242,
  lastError: "previous failure",
  logPath: "/data/logs/sidecar-1.log",
};

function sources(answers: Partial<Record<string, Answer>>, extra: Partial<DiagnosticsSources> = {}): { core: FakeCore; src: DiagnosticsSources } {
  const core = new FakeCore({ loadPolicy: { ok: null }, coreStatus: { ok: null }, readLogTail: { ok: "" }, ...answers });
  return {
    core,
    src: { reads: controllerOn(core), dataDir: "/data", status: null, control: null, userAgent: "Test/1.0", now: NOW, ...extra },
  };
}

describe("file name", () => {
  it.each([
    ["2025-03-05T14:07:09.123Z", "zelm-worker-diagnostics-2025-03-05T14-07-09-123Z.json"],
    ["2026-12-31T23:59:59.000Z", "zelm-worker-diagnostics-2026-12-31T23-59-59-000Z.json"],
  ])("%s", (time, name) => {
    expect(diagnosticsFileName(new Date(time))).toBe(name);
  });

  it("two files in the same millisecond get the same name", () => {
    expect(diagnosticsFileName(new Date(NOW.getTime()))).toBe(diagnosticsFileName(new Date(NOW.getTime())));
  });
});

describe("the record", () => {
  it("holds its members in order, without wallet, last errors or log path", async () => {
    const policy = { enabled: true, backend: "ollama", apiKey: 5, extra: "kept as stored" };
    const { core, src } = sources(
      { loadPolicy: { ok: policy }, coreStatus: { ok: CONTROL }, readLogTail: { ok: "line one\nline two\n" } },
      { status: STATUS },
    );
    const text = diagnosticsJson(await buildDiagnostics(src));
    expect(text).toBe(
      JSON.stringify(
        {
          profile: {
            app: "ZELM Worker",
            version: "0.1.0",
            generatedAt: "2025-03-05T14:07:09.123Z",
            dataDir: "/data",
            platform: "Test/1.0",
            status: { state: "IDLE", jobId: null, model: null, jobsCompleted: 4, tokensProduced: 900, uptimeMs: 5000, restarts: 1 },
            supervisor: { id: "sidecar-1", state: "RUNNING", restarts: 0, attempts: 1, pid: 4242 },
          },
          logTail: "line one\nline two\n",
          policy: { enabled: true, backend: "ollama", apiKey: "[redacted]", extra: "kept as stored" },
        },
        null,
        2,
      ),
    );
    expect(core.argsOf("readLogTail")).toEqual([{ path: "/data/logs/sidecar-1.log", maxBytes: 65536 }]);
  });

  it("with no worker ever started: no supervisor, empty log tail, no log read", async () => {
    const { core, src } = sources({});
    const record = await buildDiagnostics(src);
    expect(record.logTail).toBe("");
    expect((record.profile as { supervisor: unknown; status: unknown }).supervisor).toBeNull();
    expect((record.profile as { status: unknown }).status).toBeNull();
    expect(record.policy).toBeNull();
    expect(core.count("readLogTail")).toBe(0);
  });

  it("failures of loadPolicy and coreStatus never fail the build", async () => {
    const { src } = sources(
      { loadPolicy: { error: { code: "POLICY_INVALID", message: "bad" } }, coreStatus: { error: "bridge down" } },
      { control: { ...CONTROL, pid: null } },
    );
    const record = await buildDiagnostics(src);
    expect(record.policy).toBeNull();
    expect((record.profile as { supervisor: { pid: unknown } }).supervisor.pid).toBeNull();
  });

  it.each<[string, ControlStatus, Answer, string]>([
    [
      "a refused path",
      CONTROL,
      { error: { code: "LOG_READ", message: "cannot read the worker log: outside logs" } },
      "(the latest worker log could not be read: cannot read the worker log: outside logs)",
    ],
    ["a null log path", { ...CONTROL, logPath: null }, { error: "missing argument path" }, "(the latest worker log could not be read: missing argument path)"],
  ])("a log tail that cannot be read: %s", async (_name, control, answer, note) => {
    const { core, src } = sources({ coreStatus: { ok: control }, readLogTail: answer });
    expect((await buildDiagnostics(src)).logTail).toBe(note);
    expect(core.count("readLogTail")).toBe(1);
  });

  it("redacts the log tail, the profile and the policy", async () => {
    const token = `${ENROLL_TOKEN_PREFIX}S3cretValue_123`;
    const log = `ENROLL_TOKEN=${token}\nAuthorization: Bearer abc.def\n-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n`;
    const { src } = sources(
      { coreStatus: { ok: CONTROL }, readLogTail: { ok: log }, loadPolicy: { ok: { sessionToken: "x", note: `pasted ${token}` } } },
      { dataDir: `/home/u/${token}` },
    );
    const text = diagnosticsJson(await buildDiagnostics(src));
    expect(text).not.toContain("S3cretValue_123");
    expect(JSON.parse(text)).toMatchObject({
      logTail: "ENROLL_TOKEN=[redacted]\nAuthorization: Bearer [redacted]\n[redacted private key]\n",
      policy: { sessionToken: "[redacted]", note: "pasted [redacted]" },
      profile: { dataDir: "/home/u/[redacted]" },
    });
  });
});
