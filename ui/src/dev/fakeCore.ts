// A stand-in for the native side of the bridge: it receives the page's messages through the same
// `window.webkit.messageHandlers.kelvora` entry and answers through `window.__kelvora.reply`, as
// the shell does. Used by the tests and by the development mock; never part of a production build.

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

interface Held {
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (error: string) => void;
}

export class FakeCore {
  readonly calls: Call[] = [];
  private readonly handlers = new Map<string, CommandHandler>();
  private readonly held = new Map<string, Held[]>();
  private readonly holding = new Set<string>();

  constructor(
    private readonly injected: { label: string; version: string; origin?: string } = {
      label: "main",
      version: "3.5.12",
    },
  ) {}

  /** Puts the fake in place of the shell's handler and injected object. */
  install(): this {
    window.webkit = {
      messageHandlers: {
        kelvora: { postMessage: (message: unknown) => this.receive(message) },
      },
    };
    window.__kelvora = { ...this.injected, reply: () => undefined, event: () => undefined };
    return this;
  }

  /** Answers `cmd` with the handler's value; a thrown value (or rejected promise) is the error. */
  on(cmd: string, handler: CommandHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Keeps every later call of `cmd` unanswered until released through `pending(cmd)`. */
  hold(cmd: string): this {
    this.holding.add(cmd);
    return this;
  }

  /** Calls of `cmd` held so far, oldest first; resolving one answers the page. */
  pending(cmd: string): Held[] {
    return this.held.get(cmd) ?? [];
  }

  /**
   * Answers `service_get` as the core does: a GET of the injected origin + "/v1" + path through
   * the page's `fetch`, with the token `token()` gives (the core's current one); a failed fetch is
   * an unreachable service.
   */
  serveThroughFetch(token: () => string): this {
    return this.on("service_get", async (args) => {
      const origin = this.injected.origin ?? "http://127.0.0.1:8787";
      try {
        const response = await fetch(`${origin}/v1${String(args.path)}`, {
          method: "GET",
          headers: { Authorization: `Bearer ${token()}`, "x-app-source": "desktop" },
        });
        return { status: response.status, body: await response.text() };
      } catch (err) {
        return { status: 0, error: err instanceof Error ? err.message : String(err) };
      }
    });
  }

  callsOf(cmd: string): Array<Record<string, unknown>> {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  emit(event: string, payload: unknown = null): void {
    window.__kelvora?.event?.(event, clone(payload));
  }

  private receive(message: unknown): void {
    const { id, cmd, args } = message as { id: number; cmd: string; args: Record<string, unknown> };
    const copy = clone(args) as Record<string, unknown>;
    this.calls.push({ cmd, args: copy });
    const reply = (ok: boolean, value: unknown) =>
      window.__kelvora?.reply?.(id, ok, clone(value ?? null));
    if (this.holding.has(cmd)) {
      const list = this.held.get(cmd) ?? [];
      list.push({
        args: copy,
        resolve: (v) => reply(true, v),
        reject: (e) => reply(false, e),
      });
      this.held.set(cmd, list);
      return;
    }
    const handler = this.handlers.get(cmd);
    // Answers arrive later, as from the real shell.
    setTimeout(() => {
      if (!handler) {
        reply(false, `command ${cmd} not found`);
        return;
      }
      Promise.resolve()
        .then(() => handler(copy))
        .then(
          (v) => reply(true, v),
          (e: unknown) => reply(false, e instanceof Error ? e.message : String(e)),
        );
    }, 0);
  }
}

function clone(value: unknown): unknown {
  return value === undefined ? null : JSON.parse(JSON.stringify(value));
}
