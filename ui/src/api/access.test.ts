import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ACCESS_KEY_STORAGE, connect, takeAccessKey } from "./access.ts";

const KEY = "0123456789abcdef".repeat(4);
const OTHER = "fedcba9876543210".repeat(4);

function visit(address: string): void {
  window.history.replaceState(null, "", address);
}

beforeEach(() => {
  sessionStorage.clear();
  visit("/");
});
afterEach(() => {
  delete window.webkit;
  vi.unstubAllGlobals();
});

describe("the tab's access key", () => {
  // address, kept before, the key taken, the address after, kept after (what a reload will find)
  it.each<[string, string, string | null, string | undefined, string, string | null]>([
    ["in the address: taken, kept, and gone from the address", `/?token=${KEY}`, null, KEY, "/", KEY],
    ["with other parameters and a fragment, which stay", `/?a=1&token=${KEY}&b=2#x`, null, KEY, "/?a=1&b=2#x", KEY],
    ["a new address replaces the kept key", `/?token=${OTHER}`, KEY, OTHER, "/", OTHER],
    ["a reload finds the kept key", "/", KEY, KEY, "/", KEY],
    ["a new tab has none", "/", null, undefined, "/", null],
    ["upper-case hex is not a key, and the kept one is forgotten", `/?token=${KEY.toUpperCase()}`, KEY, undefined, "/", null],
    ["a short key is not a key", `/?token=${KEY.slice(1)}`, null, undefined, "/", null],
    ["a kept value of another form is not a key", "/", "not-a-key", undefined, "/", "not-a-key"],
  ])("%s", (_name, address, kept, key, after, keptAfter) => {
    if (kept !== null) sessionStorage.setItem(ACCESS_KEY_STORAGE, kept);
    visit(address);
    expect(takeAccessKey()).toBe(key);
    expect(window.location.pathname + window.location.search + window.location.hash).toBe(after);
    expect(sessionStorage.getItem(ACCESS_KEY_STORAGE)).toBe(keptAfter);
  });
});

describe("connect", () => {
  it("in the app's window uses the bridge and leaves the address alone", async () => {
    const postMessage = vi.fn(async () => ({ ok: "/home/o" }));
    window.webkit = { messageHandlers: { zelm: { postMessage } } };
    visit(`/?token=${KEY}`);
    const call = connect(() => undefined);
    expect(await call?.("dataDir", {})).toBe("/home/o");
    expect(window.location.search).toBe(`?token=${KEY}`);
    expect(sessionStorage.getItem(ACCESS_KEY_STORAGE)).toBeNull();
  });

  it("a browser tab without a key gets no transport", () => {
    expect(connect(() => undefined)).toBeUndefined();
  });

  it("a refused key is forgotten, so a reload shows the access page too", async () => {
    vi.stubGlobal("fetch", async () => new Response('{"error":"The request carries no valid token."}', { status: 401 }));
    visit(`/?token=${KEY}`);
    const refused = vi.fn();
    const call = connect(refused);
    await expect(call?.("dataDir", {})).rejects.toThrow();
    expect(refused).toHaveBeenCalledTimes(1);
    expect(sessionStorage.getItem(ACCESS_KEY_STORAGE)).toBeNull();
    expect(connect(() => undefined)).toBeUndefined();
  });
});
