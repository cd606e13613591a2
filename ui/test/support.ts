// Vitest helpers: the real index.html in jsdom, and a scriptable core with deferred answers.
import limitsStatus from "../e2e/limits-status.json";
import setupRequired from "../e2e/setup-required.json";
import html from "../index.html?raw";
import { makeClient, type Call, type CommandName } from "../src/api/client.ts";
import type { LimitsStatus, SetupStatus } from "../src/api/replies.ts";
import type { Args, Invoke } from "../src/api/transport.ts";
import { Controller, type ControllerOptions } from "../src/controller.ts";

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

/**
 * A core that answers from a table; held commands wait until `settle` is called for them. Without an answer
 * of its own, `panelStatus` answers as the core does: the `sidecarStatus` answer as its status and the
 * `coreStatus` answer as its control and the `limitsStatus` answer as its limits (null when they fail), failing when
 * `sidecarStatus` fails.
 */
export class FakeCore {
  readonly calls: { command: CommandName; args: Args }[] = [];
  private readonly held = new Set<CommandName>();
  private readonly waiting: Deferred[] = [];

  constructor(public answers: Partial<Record<CommandName, Answer>> = {}) {}

  /** The transport's side: what the page sends, answered as JSON values. */
  readonly invoke: Invoke = (command, args) => {
    this.calls.push({ command, args });
    if (this.held.has(command)) {
      return new Promise((resolve, reject) => {
        this.waiting.push({
          command,
          settle: (answer) => ("error" in answer ? reject(answer.error) : resolve(answer.ok)),
        });
      });
    }
    const answer = this.answerFor(command);
    return "error" in answer ? Promise.reject(answer.error) : Promise.resolve(answer.ok);
  };

  /** The typed client over this core, as the controller uses it. */
  readonly call: Call = makeClient(this.invoke);

  answerFor(command: CommandName): Answer {
    const own = this.answers[command];
    if (own !== undefined) return own;
    if (command !== "panelStatus") return { error: `unknown command: ${command}` };
    const status = this.answerFor("sidecarStatus");
    if ("error" in status) return status;
    const control = this.answers.coreStatus;
    const limits = this.answers.limitsStatus;
    const ok = (answer: Answer | undefined): unknown => (answer !== undefined && "ok" in answer ? answer.ok : null);
    return { ok: { status: status.ok, control: ok(control), limits: ok(limits) } };
  }

  hold(command: CommandName): void {
    this.held.add(command);
  }

  /** Answers the oldest held call of the command with its current table answer. */
  settleOne(command: CommandName): void {
    const index = this.waiting.findIndex((entry) => entry.command === command);
    const entry = this.waiting.splice(index, 1)[0];
    if (index < 0 || entry === undefined) throw new Error(`no held call of ${command}`);
    entry.settle(this.answerFor(command));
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

/** A controller over a fake core, with the options a test does not care about filled in. */
export function controllerOn(core: FakeCore, options: Partial<Omit<ControllerOptions, "call">> = {}): Controller {
  return new Controller({
    call: core.call,
    dataDir: "/d",
    savedPolicy: null,
    controlPlaneUrl: "https://cp.test",
    notify: () => undefined,
    ...options,
  });
}

/** Lets every settled promise run its continuations. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
}

export const DOWN = { state: "DOWN", jobsCompleted: 0, tokensProduced: 0, uptimeMs: 0, restarts: 0 };

/** The setup status of a computer without the engine: the base the setup tables vary. */
export const SETUP_REQUIRED: SetupStatus = setupRequired;

/** The limits of an enrolled computer whose owner left it stopped: the base the limits tables vary. */
export const LIMITS_STOPPED: LimitsStatus = limitsStatus;
