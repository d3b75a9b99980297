// The interface's own service client: sign-in, project list and break policies. Calls are not
// retried and never refresh tokens; a non-2xx answer is an error for the calling view.

import { serviceOrigin } from "./bridge";
import type { BreakPolicy, Project } from "./types";

/** A failed service call; `message` is what the sign-in view shows. */
export class ServiceError extends Error {
  constructor(
    message: string,
    readonly status?: number,
  ) {
    super(message);
    this.name = "ServiceError";
  }
}

export interface SignInAnswer {
  account: { id: string; name: string; email: string };
  credentials: { access: { token: string }; refresh: { token: string } };
}

async function call(
  method: "GET" | "POST",
  path: string,
  init: { token?: string; body?: unknown } = {},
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
  let response: Response;
  try {
    response = await fetch(serviceOrigin() + path, { method, headers, body });
  } catch {
    throw new ServiceError("Network Error");
  }
  if (!response.ok) {
    throw new ServiceError(`Request failed with status code ${response.status}`, response.status);
  }
  let text: string;
  try {
    text = await response.text();
  } catch {
    throw new ServiceError("Network Error", response.status);
  }
  if (text.trim() === "") return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    throw new ServiceError("The service answered with malformed JSON", response.status);
  }
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function text(v: unknown): v is string {
  return typeof v === "string";
}

export async function signIn(email: string, password: string): Promise<SignInAnswer> {
  const answer = await call("POST", "/v1/auth/login", { body: { email, password } });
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
    throw new ServiceError("The service's sign-in answer is incomplete");
  }
  return answer as unknown as SignInAnswer;
}

/** The user's projects exactly as the service lists them. */
export async function fetchProjects(token: string): Promise<Project[]> {
  const answer = await call("GET", "/v1/desktop/projects?projectType=kelvora", { token });
  const results = isObject(answer) ? answer.results : undefined;
  if (!Array.isArray(results)) throw new ServiceError("The service's project list is missing");
  return results as Project[];
}

/** A project's break policies; an empty answer counts as none. */
export async function fetchBreakPolicies(token: string, projectId: string): Promise<BreakPolicy[]> {
  const answer = await call(
    "GET",
    `/v1/desktop/projects/${encodeURIComponent(projectId)}/work-break-policy`,
    { token },
  );
  if (answer === null) return [];
  if (!Array.isArray(answer)) throw new ServiceError("The service's break policies are malformed");
  return answer as BreakPolicy[];
}
