import { render, type ComponentChild } from "preact";
import { act } from "preact/test-utils";
import { vi } from "vitest";
import { resetBridge } from "../src/bridge";
import { FakeCore } from "../src/dev/fakeCore";
import type { Project, User } from "../src/types";

export const ORIGIN = "http://service.test";

/** The access token the fake core holds (and sends for `service_get`) unless a test changes it. */
export const CORE_TOKEN = "core-current-token";

/** A fresh document: a fake core behind the bridge and an empty root. The core answers
 *  `service_get` through the fake service with `core.token`. */
export function setup(label = "main"): { core: FakeCore & { token: string }; root: HTMLElement } {
  document.body.innerHTML = '<div id="app"></div>';
  const core = Object.assign(new FakeCore({ label, version: "3.5.12", origin: ORIGIN }).install(), {
    token: CORE_TOKEN,
  });
  resetBridge();
  core.on("app:version", () => "3.5.12").on("updater:check", () => null);
  core.serveThroughFetch(() => core.token);
  return { core, root: document.getElementById("app")! };
}

/** Lets answers, timers of zero length and effects run. */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
  }
}

export async function mount(node: ComponentChild, root: HTMLElement): Promise<void> {
  await act(() => {
    render(node, root);
  });
  await settle();
}

export async function unmount(root: HTMLElement): Promise<void> {
  await act(() => {
    render(null, root);
  });
}

export interface ServiceCall {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: unknown;
}

type Answer = { status: number; body?: unknown };
type Route = (call: ServiceCall) => Answer | Promise<Answer>;

/** A fake service behind `fetch`: routes by "METHOD /path" (query included). */
export function fakeService(routes: Record<string, Route>) {
  const calls: ServiceCall[] = [];
  const fetch = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = new URL(String(input));
    const key = `${init?.method ?? "GET"} ${url.pathname}${url.search}`;
    const headers = { ...(init?.headers as Record<string, string> | undefined) };
    const call: ServiceCall = {
      method: init?.method ?? "GET",
      path: url.pathname + url.search,
      headers,
      body: init?.body ? JSON.parse(String(init.body)) : undefined,
    };
    calls.push(call);
    const route = routes[key];
    if (!route) return new Response(JSON.stringify({ error: "not found" }), { status: 404 });
    // A request the page aborts (its time-out) ends as a real one does.
    const signal = init?.signal;
    const aborted = new Promise<never>((_, reject) => {
      const fail = () => reject(new DOMException("The operation was aborted.", "AbortError"));
      if (signal?.aborted) fail();
      signal?.addEventListener("abort", fail);
    });
    const { status, body } = await Promise.race([route(call), aborted]);
    return new Response(body === undefined ? "" : JSON.stringify(body), { status });
  });
  vi.stubGlobal("fetch", fetch);
  return { calls };
}

export function project(id: string, name: string, extra: Partial<Project> = {}): Project {
  return {
    id,
    name,
    weeklyLimitHours: null,
    dailyLimitHours: null,
    screenshotsEnabled: true,
    totalHoursThisWeek: null,
    ...extra,
  };
}

export function user(extra: Partial<User> = {}): User {
  return {
    uuid: "usr-1",
    name: "ada Lovelace",
    email: "ada@example.test",
    token: "secret-access-token",
    refresh_token: "secret-refresh-token",
    projects: [project("p1", "Alpha"), project("p2", "Beta"), project("p3", "Gamma")],
    current_project_id: "p2",
    ...extra,
  };
}

export function text(root: ParentNode, selector: string): string {
  return root.querySelector(selector)?.textContent ?? "";
}

export function button(root: ParentNode, label: string): HTMLButtonElement {
  const found = [...root.querySelectorAll("button")].find(
    (b) => b.textContent?.trim() === label || b.getAttribute("aria-label") === label,
  );
  if (!found) throw new Error(`no button "${label}"`);
  return found;
}

export async function click(el: HTMLElement): Promise<void> {
  await act(() => {
    el.click();
  });
  await settle();
}

export async function type(el: HTMLInputElement, value: string): Promise<void> {
  await act(() => {
    el.value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
