// The Chat screen: a conversation with the network through the running worker, within the daily
// free allowance. The conversation lives only in the page.

import type { ChatMessage } from "../../api/client.ts";
import type { ChatReply } from "../../api/replies.ts";
import {
  chatAvailable,
  chatFailureCode,
  chatFailureText,
  DEFAULT_DAILY_LIMIT,
  EMPTY_REPLY_CODE,
  LIMIT_REACHED,
  limitChipText,
  remainingText,
  selectForSending,
} from "./chat-history.ts";
import type { Controller } from "../../controller.ts";
import { byId, drawWhenShown, screenElements, setData, setShown, setText, textElement } from "../../dom.ts";
import { visibleText } from "../../worker-text.ts";
import "../screens.css";

export const ChatTexts = {
  placeholder: "Ask the network a question",
  stopped: "Start the worker to use free chat.",
  sending: "Sending…",
  you: "You",
  worker: "ZELM worker",
} as const;

interface ChatState {
  messages: ChatMessage[];
  draft: string;
  sending: boolean;
  remaining: number;
  limit: number;
  error: string | null;
}

export function startChat(controller: Controller): void {
  const panel = byId("panel-chat");
  const el = screenElements("chat", {
    element: ["limitChip", "remaining", "log", "empty", "status", "stopped"],
    button: ["new", "send"],
    form: ["form"],
    textarea: ["input"],
  });
  const state: ChatState = {
    messages: [],
    draft: "",
    sending: false,
    remaining: DEFAULT_DAILY_LIMIT,
    limit: DEFAULT_DAILY_LIMIT,
    error: null,
  };
  let available = false;
  let drawnMessages: ChatMessage[] = [];

  el.input.placeholder = ChatTexts.placeholder;
  setText(el.stopped, ChatTexts.stopped);

  const messageElement = (message: ChatMessage): HTMLElement => {
    const block = document.createElement("div");
    block.className = `chat-message chat-${message.role}`;
    block.append(
      textElement("span", "chat-who", message.role === "user" ? ChatTexts.you : ChatTexts.worker),
      // A reply is the network's text: controls made visible, and its direction its own.
      textElement("p", "chat-bubble", message.role === "user" ? message.content : visibleText(message.content, { lines: true })),
    );
    return block;
  };

  const drawTranscript = (): void => {
    if (state.messages === drawnMessages) return;
    const same = (a: ChatMessage | undefined, b: ChatMessage | undefined): boolean =>
      a !== undefined && b !== undefined && a.role === b.role && a.content === b.content;
    const extends_ =
      drawnMessages.length <= state.messages.length && drawnMessages.every((m, i) => same(m, state.messages[i]));
    if (extends_) {
      const added = state.messages.slice(drawnMessages.length);
      for (const message of added) el.log.append(messageElement(message));
      if (added.length > 0) setShown(el.empty, false);
    } else {
      el.log.replaceChildren(el.empty, ...state.messages.map(messageElement));
      setShown(el.empty, state.messages.length === 0);
    }
    drawnMessages = state.messages;
    el.log.scrollTop = el.log.scrollHeight;
  };

  const draw = (): void => {
    const stopped = !available;
    el.input.disabled = stopped || state.sending;
    el.send.disabled = el.input.disabled || state.draft.trim() === "";
    // A conversation is not thrown away while its reply is awaited.
    el.new.disabled = state.sending;
    drawTranscript();
    setText(el.remaining, remainingText(state.remaining, state.limit));
    setText(el.limitChip, limitChipText(state.limit));
    setText(el.status, state.error ?? (state.sending ? ChatTexts.sending : ""));
    setData(el.status, "kind", state.error !== null ? "error" : state.sending ? "sending" : "");
    setShown(el.stopped, stopped);
    el.form.setAttribute("aria-busy", String(state.sending));
  };

  const focusInput = (): void => {
    if (!el.input.disabled) el.input.focus();
  };

  const send = async (): Promise<void> => {
    if (state.sending || !available || state.draft.trim() === "") return;
    const draft = state.draft;
    state.messages = [...state.messages, { role: "user", content: draft }];
    state.sending = true;
    state.error = null;
    draw();
    let reply: ChatReply | undefined;
    let failure: unknown;
    try {
      reply = await controller.chat(selectForSending(state.messages));
      if (reply.output.trim() === "") {
        reply = undefined;
        failure = { code: EMPTY_REPLY_CODE };
      }
    } catch (caught) {
      failure = caught;
    }
    state.sending = false;
    if (reply !== undefined) {
      if (reply.remaining !== undefined) state.remaining = reply.remaining;
      if (reply.limit !== undefined) state.limit = reply.limit;
      state.messages = [...state.messages, { role: "assistant", content: reply.output.trim() }];
      state.draft = "";
      el.input.value = "";
    } else {
      const last = state.messages.at(-1);
      if (last !== undefined && last.role === "user" && last.content === draft) state.messages = state.messages.slice(0, -1);
      if (chatFailureCode(failure) === LIMIT_REACHED) state.remaining = 0;
      state.error = chatFailureText(failure);
    }
    draw();
    focusInput();
  };

  const newChat = (): void => {
    if (state.sending) return;
    state.messages = [];
    state.draft = "";
    state.error = null;
    el.input.value = "";
    draw();
    focusInput();
  };

  el.input.addEventListener("input", () => {
    state.draft = el.input.value;
    draw();
  });
  el.input.addEventListener("keydown", (event) => {
    // 229: the key that ends an input method's composition in WebKit, which is not a send.
    if (event.key !== "Enter" || event.shiftKey || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    el.form.requestSubmit();
  });
  el.form.addEventListener("submit", (event) => {
    event.preventDefault();
    void send();
  });
  el.new.addEventListener("click", newChat);

  // Scroll to the newest message whenever the panel comes into view.
  let panelShown = !panel.hidden;
  new MutationObserver(() => {
    const shown = !panel.hidden;
    if (shown && !panelShown) requestAnimationFrame(() => (el.log.scrollTop = el.log.scrollHeight));
    panelShown = shown;
  }).observe(panel, { attributes: true, attributeFilter: ["hidden"] });

  const drawShown = drawWhenShown(panel, draw);
  controller.subscribe((snapshot) => {
    available = chatAvailable(snapshot.status?.state);
    drawShown(undefined);
  });
}
