// The Chat screen in the browser: sending, the allowance and its reset on this computer's clock, failure
// texts, and New chat, which waits for the reply in flight.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  expectCalls,
  expectShown,
  expectText,
  fakeOnly,
  readStatusNow,
  screenshot,
  seriousAccessibilityFindings,
  SIZES,
  useHarness,
  waitForBoot,
  waitUntil,
} from "./harness.mjs";

const status = (state) => ({ ok: { state, jobsCompleted: 0, tokensProduced: 0, uptimeMs: 0, restarts: 0 } });
const reply = (output, remaining = 9, limit = 10) => ({ ok: { output, remaining, limit } });
const UNAVAILABLE = "Chat is unavailable right now. Try again in a moment.";

const harness = useHarness();

async function openChat(answers = {}, options = {}) {
  const opened = await harness.open({ ...options, answers: { sidecarStatus: status("IDLE"), ...answers } });
  await waitForBoot(opened.page);
  await opened.page.click("#tab-chat");
  await waitUntil(opened.page, () => document.getElementById("chat-input")?.disabled === false);
  return opened;
}

function transcript(page) {
  return page.$$eval("#chat-log .chat-message", (blocks) =>
    blocks.map((b) => `${b.querySelector(".chat-who")?.textContent}: ${b.querySelector(".chat-bubble")?.textContent}`),
  );
}

async function send(page, text) {
  await page.fill("#chat-input", text);
  await page.press("#chat-input", "Enter");
}

describe("chat", fakeOnly, () => {
  it("sends with Enter, shows the reply as text and the allowance the worker reported", async () => {
    const { page, fake, errors } = await openChat({ workerChat: reply("  Paris is the capital.\n<b>not bold</b>  ", 7, 10) });
    await expectText(page, "#chat-remaining", "10 of 10 free chats left today");
    await page.fill("#chat-input", "What is the capital of France?");
    await page.press("#chat-input", "Shift+Enter");
    await page.keyboard.type("Answer briefly.");
    await page.press("#chat-input", "Enter");
    await expectText(page, "#chat-remaining", "7 of 10 free chats left today");
    assert.deepEqual(await transcript(page), [
      "You: What is the capital of France?\nAnswer briefly.",
      "ZELM worker: Paris is the capital.\n<b>not bold</b>",
    ]);
    assert.equal(await page.$$eval("#chat-log b", (found) => found.length), 0, "a reply is never markup");
    const calls = await fake.calls("workerChat");
    assert.deepEqual(calls[0].args, { messages: [{ role: "user", content: "What is the capital of France?\nAnswer briefly." }] });
    assert.equal(await page.$eval("#chat-input", (e) => e.value), "");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "chat-input");
    await expectShown(page, "#chat-empty", false);
    await expectText(page, "#chat-status", "");

    await fake.set("workerChat", reply("Berlin.", 6, 12));
    await send(page, "And Germany?");
    await expectText(page, "#chat-limit-chip", "12 free chats/day");
    assert.deepEqual((await fake.calls("workerChat"))[1].args.messages.map((m) => m.role), ["user", "assistant", "user"]);
    await screenshot(page, "chat-reply-dark");
    assert.deepEqual(errors, []);
  });

  it("a space-only draft leaves Send disabled and Enter does nothing", async () => {
    const { page, fake } = await openChat();
    await page.fill("#chat-input", "   ");
    assert.equal(await page.$eval("#chat-send", (b) => b.disabled), true);
    await page.press("#chat-input", "Enter");
    await page.fill("#chat-input", "ok");
    assert.equal(await page.$eval("#chat-send", (b) => b.disabled), false);
    assert.equal((await fake.calls("workerChat")).length, 0);
  });

  it("the allowance used up: 0 left, when it resets on this computer's clock, the message taken back, the text kept", async () => {
    // Midnight UTC is 05:30 in Kolkata, which has no daylight saving time.
    const { page } = await openChat(
      { workerChat: { error: { code: "WORKER_CHAT_LIMIT_REACHED", message: "Today's free messages are used up. It resets at midnight UTC." } } },
      { timezoneId: "Asia/Kolkata" },
    );
    await send(page, "One more question");
    await waitUntil(
      page,
      () => /^Daily free chat limit reached\. It resets (today|tomorrow) at 05:30\.$/.test(document.getElementById("chat-status")?.textContent ?? ""),
      null,
      () => document.getElementById("chat-status")?.textContent,
    );
    await expectText(page, "#chat-remaining", "0 of 10 free chats left today");
    assert.equal(await page.$eval("#chat-status", (e) => e.dataset.kind), "error");
    assert.deepEqual(await transcript(page), []);
    await expectShown(page, "#chat-empty", true);
    assert.equal(await page.$eval("#chat-input", (e) => e.value), "One more question");
  });

  it("shows the text of each failure", async () => {
    const { page, fake } = await openChat();
    const table = [
      [{ error: { code: "NO_CAPACITY", message: "x" } }, "No worker is available to answer right now. Try again in a moment."],
      [{ error: { code: "WORKER_CHAT_UNAVAILABLE", message: "x" } }, "No worker is available to answer right now. Try again in a moment."],
      [{ error: { code: "EMPTY_RESPONSE", message: "x" } }, "The worker returned no text. Your free message was not used."],
      [{ error: { code: "VALIDATION_FAILED", message: "x" } }, "That conversation is too long. Start a new chat."],
      [{ error: { code: "NO_SESSION", message: "Start the worker first." } }, UNAVAILABLE],
      [{ error: "chat task failed: cancelled" }, UNAVAILABLE],
      [reply("   \n "), UNAVAILABLE],
    ];
    for (const [answer, text] of table) {
      await fake.set("workerChat", answer);
      await page.click("#chat-new");
      await send(page, "hello");
      await expectText(page, "#chat-status", text);
      assert.deepEqual(await transcript(page), [], text);
    }
    await expectText(page, "#chat-remaining", "10 of 10 free chats left today");
  });

  it("new chat empties the conversation and keeps the allowance", async () => {
    const { page, fake } = await openChat({ workerChat: reply("Hi!", 4, 10) });
    await send(page, "Hello");
    await expectText(page, "#chat-remaining", "4 of 10 free chats left today");
    await page.click("#chat-new");
    assert.deepEqual(await transcript(page), []);
    await expectShown(page, "#chat-empty", true);
    await expectText(page, "#chat-remaining", "4 of 10 free chats left today");
    await send(page, "Fresh start");
    await expectCalls(page, "workerChat", 2);
    assert.deepEqual((await fake.calls("workerChat"))[1].args.messages, [{ role: "user", content: "Fresh start" }]);
  });

  it("New chat is disabled while a send is in flight; the reply lands in its own conversation", async () => {
    const { page, fake } = await openChat({ workerChat: reply("Late answer", 5, 10) });
    await fake.hold("workerChat");
    await send(page, "Slow question");
    await expectText(page, "#chat-status", "Sending…");
    assert.equal(await page.$eval("#chat-form", (f) => f.getAttribute("aria-busy")), "true");
    assert.equal(await page.$eval("#chat-input", (e) => e.disabled), true);
    assert.equal(await page.$eval("#chat-new", (e) => e.disabled), true);
    await screenshot(page, "chat-sending-dark");
    await fake.release("workerChat");
    await expectText(page, "#chat-remaining", "5 of 10 free chats left today");
    assert.deepEqual(await transcript(page), ["You: Slow question", "ZELM worker: Late answer"]);
    assert.equal(await page.$eval("#chat-new", (e) => e.disabled), false);
    await expectText(page, "#chat-status", "");
  });

  it("the worker paused or stopped: the note shows and the composer is off", async () => {
    const { page, fake } = await openChat();
    for (const state of ["PAUSED", "DOWN", "ERROR"]) {
      await fake.set("sidecarStatus", status(state));
      await readStatusNow(page);
      await expectShown(page, "#chat-stopped", true);
      await expectText(page, "#chat-stopped", "Start the worker to use free chat.");
      assert.equal(await page.$eval("#chat-input", (e) => e.disabled), true, state);
      assert.equal(await page.$eval("#chat-send", (e) => e.disabled), true, state);
    }
    await fake.set("sidecarStatus", status("STARTING"));
    await readStatusNow(page);
    await expectShown(page, "#chat-stopped", false);
    assert.equal(await page.$eval("#chat-input", (e) => e.disabled), false);
  });

  for (const colorScheme of ["dark", "light"]) {
    for (const [width, viewport] of SIZES) {
      it(`${colorScheme} at ${width}: screenshot of a conversation and no serious accessibility finding`, async () => {
        const { page, fake } = await openChat(
          { workerChat: reply("A worker is a computer that runs model jobs for the network.", 8, 10) },
          { colorScheme, viewport, timezoneId: "Europe/Berlin" },
        );
        await send(page, "What does a worker do?");
        await expectText(page, "#chat-remaining", "8 of 10 free chats left today");
        await fake.set("workerChat", { error: { code: "WORKER_CHAT_LIMIT_REACHED", message: "x" } });
        await send(page, "And how are credits counted?");
        await waitUntil(page, () => document.getElementById("chat-status")?.textContent?.startsWith("Daily free chat limit reached.") === true);
        await screenshot(page, `chat-conversation-${colorScheme}-${width}`, { fullPage: true });
        assert.deepEqual(await seriousAccessibilityFindings(page), []);
      });
    }
  }
});
