// Vitest helpers: the real index.html in jsdom, and a scriptable invoke with deferred answers.
import setupRequired from "../e2e/setup-required.json";
import html from "../index.html?raw";
import type { Args, CommandName, Invoke } from "./backend.ts";
import type { SetupStatus } from "./setup-view.ts";

/** Puts the page's body (as index.html has it) into the jsdom document. */
export function loadPage(): void {
  const body = /<body>([\s\S]*)<\/body>/.exec(html)?.[1] ?? "";
  document.body.innerHTML = body;
}

export type Answer = { ok: unknown } | { error: unknown };

interface Deferred {
  command: CommandName;
  settle: (answer: Answer) => void;
}

/** An invoke that answers from a table; held commands wait until `settle` is called for them. */
export class FakeCore {
  readonly calls: { command: CommandName; args: Args }[] = [];
  private readonly held = new Set<CommandName>();
  private readonly waiting: Deferred[] = [];

  constructor(public answers: Partial<Record<CommandName, Answer>> = {}) {}

  readonly invoke: Invoke = (command, args = {}) => {
    this.calls.push({ command, args });
    const answerNow = (answer: Answer): Promise<unknown> =>
      "error" in answer ? Promise.reject(answer.error) : Promise.resolve(answer.ok);
    if (this.held.has(command)) {
      return new Promise((resolve, reject) => {
        this.waiting.push({
          command,
          settle: (answer) => ("error" in answer ? reject(answer.error) : resolve(answer.ok)),
        });
      });
    }
    return answerNow(this.answers[command] ?? { error: `unknown command: ${command}` });
  };

  hold(command: CommandName): void {
    this.held.add(command);
  }

  /** Answers the oldest held call of the command with its current table answer. */
  settleOne(command: CommandName): void {
    const index = this.waiting.findIndex((entry) => entry.command === command);
    const entry = this.waiting.splice(index, 1)[0];
    if (index < 0 || entry === undefined) throw new Error(`no held call of ${command}`);
    entry.settle(this.answers[command] ?? { error: "no answer" });
  }

  pending(command: CommandName): number {
    return this.waiting.filter((entry) => entry.command === command).length;
  }

  count(command: CommandName): number {
    return this.calls.filter((call) => call.command === command).length;
  }

  argsOf(command: CommandName): Args[] {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }
}

/** Lets every settled promise run its continuations. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
}

export const DOWN = { state: "DOWN", jobsCompleted: 0, tokensProduced: 0, uptimeMs: 0, restarts: 0 };

/** The setup status of a computer without the engine: the base the setup tables vary. */
export const SETUP_REQUIRED: SetupStatus = setupRequired;
