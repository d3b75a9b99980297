// The page side of the bridge to the core (docs/bridge.md): commands through the "kelvora" script
// message handler, answers and events through the receivers on `window.__kelvora`.

type Handler = (payload: unknown) => void;

interface KelvoraGlobal {
  label?: string;
  version?: string;
  origin?: string;
  reply?: (id: number, ok: boolean, value: unknown) => void;
  event?: (name: string, payload: unknown) => void;
  /** Events the shell kept for this page while it had none, oldest first. */
  catchUp?: (events: Array<[string, unknown]>) => void;
  /** What arrived through `catchUp` before this bridge was in place. */
  held?: Array<[string, unknown]>;
}

interface MessageHandler {
  postMessage(message: unknown): void;
}

declare global {
  interface Window {
    __kelvora?: KelvoraGlobal;
    webkit?: { messageHandlers?: { kelvora?: MessageHandler } };
  }
}

/** Where the development server's page reaches the local service when nothing was injected. */
export const DEFAULT_ORIGIN = "http://127.0.0.1:8787";

let nextId = 1;
const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
const listeners = new Map<string, Set<Handler>>();

function receiveReply(id: number, ok: boolean, value: unknown): void {
  const call = pending.get(id);
  if (!call) return;
  pending.delete(id);
  if (ok) call.resolve(value);
  else call.reject(value);
}

// Events handed over to this page when it loaded, in the order they were emitted: each waits for a
// listener of its name, unless a newer one of that name arrives first.
const held: Array<[string, unknown]> = [];
let replayScheduled = false;

function receiveCatchUp(events: Array<[string, unknown]>): void {
  for (const event of events) held.push(event);
  scheduleReplay();
}

/** Passes the held events that have listeners now, in order, once the current task is over: the
 *  listeners a view registers together are all in place by then. */
function scheduleReplay(): void {
  if (replayScheduled || held.length === 0) return;
  replayScheduled = true;
  setTimeout(() => {
    replayScheduled = false;
    for (let i = 0; i < held.length; ) {
      const [name, payload] = held[i];
      if (listeners.get(name)?.size) {
        held.splice(i, 1);
        deliver(name, payload);
      } else {
        i++;
      }
    }
  }, 0);
}

function receiveEvent(name: string, payload: unknown): void {
  for (let i = held.length - 1; i >= 0; i--) if (held[i][0] === name) held.splice(i, 1);
  deliver(name, payload);
}

function deliver(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (err) {
      console.error(`Listener of "${name}" failed:`, err instanceof Error ? err.message : err);
    }
  }
}

function injected(): KelvoraGlobal {
  if (!window.__kelvora) window.__kelvora = {};
  const k = window.__kelvora;
  if (k.reply !== receiveReply) k.reply = receiveReply;
  if (k.event !== receiveEvent) k.event = receiveEvent;
  if (k.catchUp !== receiveCatchUp) {
    const early = k.held ?? [];
    k.held = undefined;
    k.catchUp = receiveCatchUp;
    receiveCatchUp(early);
  }
  return k;
}

/** Calls a core command; rejects with the core's error text. */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  injected();
  const handler = window.webkit?.messageHandlers?.kelvora;
  if (!handler) return Promise.reject("The core bridge is not available");
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    try {
      handler.postMessage({ id, cmd, args });
    } catch (err) {
      pending.delete(id);
      reject(err instanceof Error ? err.message : String(err));
    }
  });
}

/** Registers a handler for a core event; resolves to the function that removes it. */
export function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  injected();
  const h = handler as Handler;
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(h);
  if (held.some(([name]) => name === event)) scheduleReplay();
  return Promise.resolve(() => {
    listeners.get(event)?.delete(h);
  });
}

/** The window's label as the shell injected it ("main", "idle", ...), or "" outside the app. */
export function windowLabel(): string {
  return window.__kelvora?.label ?? "";
}

/** The service origin both halves use, without a trailing slash. */
export function serviceOrigin(): string {
  const origin = window.__kelvora?.origin || DEFAULT_ORIGIN;
  return origin.replace(/\/+$/, "");
}

/** Forgets every pending call and listener (a fresh document, for tests). */
export function resetBridge(): void {
  pending.clear();
  listeners.clear();
  held.length = 0;
  injected();
}
