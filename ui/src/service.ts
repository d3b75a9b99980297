// The interface's own service calls: sign-in, project list and break policies. Calls are not
// retried; a non-2xx answer is an error for the calling view. The password sign-in (and the
// project list right after it, with the tokens it just returned) goes out from the page; every
// later authenticated read goes through the core's `service_get`, which sends the tokens the core
// holds now and renews them through its one refresh path, so the page never keeps a token of its
// own. Every call gives up after REQUEST_TIMEOUT_MS with a message that says so.

import { invoke, serviceOrigin } from "./bridge";
import type { BreakPolicy, Project } from "./types";

/** How long the page waits for any one service call. */
export const REQUEST_TIMEOUT_MS = 15_000;

export type ServiceErrorKind = "status" | "network" | "timeout" | "answer" | "account";

/** A failed service call; `message` is what the views show. */
export class ServiceError extends Error {
  constructor(
    message: string,
    readonly kind: ServiceErrorKind,
    readonly status?: number,
  ) {
    super(message);
    this.name = "ServiceError";
  }
}

export const NETWORK_TEXT = "The service cannot be reached";

export function timeoutText(ms = REQUEST_TIMEOUT_MS): string {
  return `The service did not answer within ${Math.round(ms / 1000)} seconds`;
}

/** What a person reads for a refused call, with the status code kept in the text. */
export function statusText(status: number, signIn = false): string {
  if (signIn && status === 401) return "Wrong e-mail or password (401)";
  if (status === 401) return "The session has expired: please sign in again (401)";
  if (status === 403) return "The service refused access (403)";
  if (status === 404) return "The service does not know this request (404)";
  if (status === 408) return timeoutText() + " (408)";
  if (status === 429) return "The service is busy: try again in a moment (429)";
  if (status === 500) return "The service failed (500)";
  if (status === 502 || status === 503 || status === 504) {
    return `The service is unavailable (${status})`;
  }
  if (status >= 500) return `The service had a problem (${status})`;
  if (status >= 400) return `The service refused the request (${status})`;
  return `Unexpected answer from the service (${status})`;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function text(v: unknown): v is string {
  return typeof v === "string";
}

function parseBody(body: string, status: number): unknown {
  if (body.trim() === "") return null;
  try {
    return JSON.parse(body) as unknown;
  } catch {
    throw new ServiceError("The service answered with malformed JSON", "answer", status);
  }
}

/** Settles with `promise`, or rejects with the time-out error after `ms`. */
export function withTimeout<T>(promise: Promise<T>, ms = REQUEST_TIMEOUT_MS): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new ServiceError(timeoutText(ms), "timeout")), ms);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

/** A call from the page itself (sign-in, and the project list with the tokens sign-in returned). */
async function pageCall(
  method: "GET" | "POST",
  path: string,
  init: { token?: string; body?: unknown; signIn?: boolean } = {},
): Promise<unknown> {
  const headers: Record<string, string> = {};
  if (init.token !== undefined) {
    headers["Authorization"] = `Bearer ${init.token}`;
    headers["x-app-source"] = "desktop";
  }
  let body: string | undefined;
  if (init.body !== undefined) {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(init.body);
  }
  const abort = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    abort.abort();
  }, REQUEST_TIMEOUT_MS);
  const failed = () =>
    timedOut
      ? new ServiceError(timeoutText(), "timeout")
      : new ServiceError(NETWORK_TEXT, "network");
  try {
    let response: Response;
    try {
      response = await fetch(serviceOrigin() + path, {
        method,
        headers,
        body,
        signal: abort.signal,
      });
    } catch {
      throw failed();
    }
    if (!response.ok) {
      throw new ServiceError(statusText(response.status, init.signIn), "status", response.status);
    }
    let answer: string;
    try {
      answer = await response.text();
    } catch {
      throw failed();
    }
    return parseBody(answer, response.status);
  } finally {
    clearTimeout(timer);
  }
}

interface CoreAnswer {
  status: number;
  body?: string;
  error?: string;
}

/** An authenticated GET through the core (`service_get`); `path` starts with "/v1". */
async function coreGet(path: string): Promise<unknown> {
  let answer: CoreAnswer;
  try {
    answer = await withTimeout(
      invoke<CoreAnswer>("service_get", { path: path.replace(/^\/v1(?=\/)/, "") }),
    );
  } catch (err) {
    if (err instanceof ServiceError) throw err;
    // The core's own text: nobody signed in, or the tokens could not be renewed.
    throw new ServiceError(typeof err === "string" ? err : String(err), "account");
  }
  if (!answer || answer.status === 0) {
    const detail = answer?.error ?? "";
    if (/timed? ?out/i.test(detail)) throw new ServiceError(timeoutText(), "timeout");
    throw new ServiceError(NETWORK_TEXT, "network");
  }
  if (answer.status < 200 || answer.status > 299) {
    throw new ServiceError(statusText(answer.status), "status", answer.status);
  }
  return parseBody(answer.body ?? "", answer.status);
}

export interface SignInAnswer {
  account: { id: string; name: string; email: string };
  credentials: { access: { token: string }; refresh: { token: string } };
}

export async function signIn(email: string, password: string): Promise<SignInAnswer> {
  const answer = await pageCall("POST", "/v1/auth/login", {
    body: { email, password },
    signIn: true,
  });
  const account = isObject(answer) ? answer.account : undefined;
  const credentials = isObject(answer) ? answer.credentials : undefined;
  const access = isObject(credentials) ? credentials.access : undefined;
  const refresh = isObject(credentials) ? credentials.refresh : undefined;
  if (
    !isObject(account) ||
    !text(account.id) ||
    !text(account.name) ||
    !text(account.email) ||
    !isObject(access) ||
    !text(access.token) ||
    !isObject(refresh) ||
    !text(refresh.token)
  ) {
    throw new ServiceError("The service's sign-in answer is incomplete", "answer");
  }
  return answer as unknown as SignInAnswer;
}

const PROJECTS_PATH = "/v1/desktop/projects?projectType=kelvora";

function projectResults(answer: unknown): Project[] {
  const results = isObject(answer) ? answer.results : undefined;
  if (!Array.isArray(results)) {
    throw new ServiceError("The service's project list is missing", "answer");
  }
  return results as Project[];
}

/** The projects of the account that just signed in, with the access token its sign-in returned
 *  (the core does not hold this account yet). */
export async function fetchProjectsAfterSignIn(token: string): Promise<Project[]> {
  return projectResults(await pageCall("GET", PROJECTS_PATH, { token }));
}

/** The signed-in user's projects exactly as the service lists them, through the core. */
export async function fetchProjects(): Promise<Project[]> {
  return projectResults(await coreGet(PROJECTS_PATH));
}

/** A project's break policies, through the core; an empty answer counts as none. */
export async function fetchBreakPolicies(projectId: string): Promise<BreakPolicy[]> {
  const answer = await coreGet(
    `/v1/desktop/projects/${encodeURIComponent(projectId)}/work-break-policy`,
  );
  if (answer === null) return [];
  if (!Array.isArray(answer)) {
    throw new ServiceError("The service's break policies are malformed", "answer");
  }
  return answer as BreakPolicy[];
}

/** The text a view shows for a failed call: the service client's own words, else `fallback`. */
export function failureText(err: unknown, fallback: string): string {
  return err instanceof ServiceError && err.message ? err.message : fallback;
}
