import { afterEach, describe, expect, it, vi } from "vitest";
import {
  ACCESS_REFUSED_TEXT,
  AccessRefused,
  bridgeTransport,
  httpTransport,
  INVOKE_PATH,
  unwrapEnvelope,
  withoutUnset,
} from "./transport.ts";

const KEY = "0123456789abcdef".repeat(4);

afterEach(() => {
  delete window.webkit;
  vi.unstubAllGlobals();
});

describe("envelopes", () => {
  it.each<[string, unknown, unknown]>([
    ["ok", { ok: { state: "DOWN" } }, { state: "DOWN" }],
    ["ok null", { ok: null }, null],
    ["ok as JSON text", '{"ok":"/data"}', "/data"],
  ])("%s", (_name, reply, result) => {
    expect(unwrapEnvelope(reply)).toEqual(result);
  });

  it.each<[string, unknown, unknown]>([
    ["a core error", { error: { code: "NOT_IDLE", message: "m" } }, { code: "NOT_IDLE", message: "m" }],
    ["a bridge text", { error: "unknown command: x" }, "unknown command: x"],
    ["error as JSON text", '{"error":"busy"}', "busy"],
  ])("rejects with %s", (_name, reply, failure) => {
    expect(() => unwrapEnvelope(reply)).toThrow();
    try {
      unwrapEnvelope(reply);
    } catch (thrown) {
      expect(thrown).toEqual(failure);
    }
  });

  it.each([null, 3, "not json", [], { result: 1 }])("a reply of neither form (%j) is a failure", (reply) => {
    expect(() => unwrapEnvelope(reply)).toThrow("The ZELM Worker core sent a reply the page cannot read.");
  });

  it("unset arguments are omitted", () => {
    expect(withoutUnset({ handle: undefined, graceMs: undefined, path: "/l", maxBytes: 0, x: null })).toEqual({ path: "/l", maxBytes: 0, x: null });
  });
});

describe("transports", () => {
  it("the window bridge gets the command and its set arguments", async () => {
    const postMessage = vi.fn(async () => ({ ok: "/home/o" }));
    const fetchSpy = vi.fn();
    vi.stubGlobal("fetch", fetchSpy);
    const call = bridgeTransport({ postMessage });
    expect(await call("readLogTail", { path: "/l", maxBytes: undefined })).toBe("/home/o");
    expect(postMessage).toHaveBeenCalledWith({ command: "readLogTail", args: { path: "/l" } });
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it("HTTP posts to /api/invoke as JSON with the key as a Bearer header and never a cookie", async () => {
    const fetchSpy = vi.fn(async () => new Response('{"error":{"code":"NO_SESSION","message":"Start the worker first."}}', { status: 200 }));
    vi.stubGlobal("fetch", fetchSpy);
    const call = httpTransport(KEY, () => undefined);
    await expect(call("workerChat", { messages: [] })).rejects.toEqual({ code: "NO_SESSION", message: "Start the worker first." });
    expect(fetchSpy).toHaveBeenCalledWith(INVOKE_PATH, {
      method: "POST",
      credentials: "omit",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${KEY}` },
      body: '{"command":"workerChat","args":{"messages":[]}}',
    });
  });

  it("a refused HTTP request without an envelope becomes a failure with its status", async () => {
    vi.stubGlobal("fetch", async () => new Response("Open the URL printed at start.\n", { status: 403 }));
    await expect(httpTransport(KEY, () => undefined)("dataDir", {})).rejects.toThrow("The ZELM Worker core answered 403: Open the URL printed at start.");
  });

  it("a refused key (401) is said once, and no later call goes out", async () => {
    const fetchSpy = vi.fn(async () => new Response('{"error":"The request carries no valid token."}', { status: 401 }));
    vi.stubGlobal("fetch", fetchSpy);
    const refused = vi.fn();
    const call = httpTransport(KEY, refused);
    await expect(call("panelStatus", {})).rejects.toBeInstanceOf(AccessRefused);
    await expect(call("panelStatus", {})).rejects.toThrow(ACCESS_REFUSED_TEXT);
    expect(refused).toHaveBeenCalledTimes(1);
    expect(fetchSpy).toHaveBeenCalledTimes(1);
  });
});
