import { beforeEach, describe, expect, it } from "vitest";
import { Controller } from "../../controller.ts";
import { FakeCore, flush, loadPage } from "../../../test/support.ts";
import { startChat } from "./chat.ts";

const IDLE = { state: "IDLE", jobsCompleted: 0, tokensProduced: 0, uptimeMs: 0, restarts: 0 };

let core: FakeCore;

async function start(): Promise<void> {
  core = new FakeCore({ sidecarStatus: { ok: IDLE }, coreStatus: { ok: null }, workerChat: { ok: { output: "answer", remaining: 9, limit: 10 } } });
  const controller = new Controller({
    call: core.call,
    dataDir: "/d",
    savedPolicy: null,
    controlPlaneUrl: "",
    notify: () => undefined,
  });
  startChat(controller);
  await controller.refreshStatus();
}

const input = (): HTMLTextAreaElement => document.getElementById("chat-input") as HTMLTextAreaElement;
const blocks = (): Element[] => [...document.querySelectorAll("#chat-log .chat-message")];

async function send(text: string): Promise<void> {
  input().value = text;
  input().dispatchEvent(new Event("input"));
  input().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  await flush();
}

beforeEach(() => {
  loadPage();
});

describe("transcript drawing", () => {
  it("appends new messages and keeps the ones already drawn", async () => {
    await start();
    await send("first");
    const drawn = blocks();
    expect(drawn.map((b) => b.textContent)).toEqual(["Youfirst", "ZELM workeranswer"]);
    await send("second");
    const now = blocks();
    expect(now).toHaveLength(4);
    expect(now[0]).toBe(drawn[0]);
    expect(now[1]).toBe(drawn[1]);
  });

  it("rebuilds when a message is taken back, and shows the placeholder again when empty", async () => {
    await start();
    await send("kept");
    const first = blocks()[0];
    core.answers.workerChat = { error: { code: "NO_CAPACITY" } };
    await send("taken back");
    expect(blocks().map((b) => b.textContent)).toEqual(["Youkept", "ZELM workeranswer"]);
    expect(blocks()[0]).not.toBe(first);
    (document.getElementById("chat-new") as HTMLButtonElement).click();
    expect(blocks()).toEqual([]);
    expect(document.getElementById("chat-empty")?.hidden).toBe(false);
  });

  it("shows the trimmed reply as text, never markup", async () => {
    await start();
    core.answers.workerChat = { ok: { output: "  <img src=x onerror=alert(1)>  ", remaining: 9, limit: 10 } };
    await send("hi");
    expect(document.querySelectorAll("#chat-log img")).toHaveLength(0);
    expect(blocks()[1]?.querySelector(".chat-bubble")?.textContent).toBe("<img src=x onerror=alert(1)>");
  });
});

describe("new chat while a reply is awaited", () => {
  it("drops the late reply but keeps the allowance it reported", async () => {
    await start();
    core.hold("workerChat");
    await send("slow");
    expect(input().disabled).toBe(true);
    (document.getElementById("chat-new") as HTMLButtonElement).click();
    expect(input().disabled).toBe(false);
    core.answers.workerChat = { ok: { output: "late", remaining: 3, limit: 10 } };
    core.settleOne("workerChat");
    await flush();
    expect(blocks()).toEqual([]);
    expect(document.getElementById("chat-remaining")?.textContent).toBe("3 of 10 free chats left today");
  });
});

describe("keys", () => {
  it.each<[string, KeyboardEventInit, number]>([
    ["Enter sends", { key: "Enter" }, 1],
    ["Shift+Enter does not", { key: "Enter", shiftKey: true }, 0],
    ["Enter while composing does not", { key: "Enter", isComposing: true }, 0],
    ["the key ending a composition does not", { key: "Enter", keyCode: 229 }, 0],
  ])("%s", async (_name, init, sends) => {
    await start();
    input().value = "hello";
    input().dispatchEvent(new Event("input"));
    const event = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true });
    input().dispatchEvent(event);
    await flush();
    expect(core.count("workerChat")).toBe(sends);
    expect(event.defaultPrevented).toBe(sends === 1);
  });
});
