// @vitest-environment node
/// <reference types="node" />
// The service client against the real local service (devservice) over loopback. The binary is
// taken from $KELVORA_DEVSERVICE, else from the repository's build folder.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { createInterface } from "node:readline";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { FakeCore } from "../src/dev/fakeCore";
import {
  fetchBreakPolicies,
  fetchProjects,
  fetchProjectsAfterSignIn,
  REQUEST_TIMEOUT_MS,
  ServiceError,
  signIn,
} from "../src/service";

const binary =
  process.env.KELVORA_DEVSERVICE ?? resolve(__dirname, "../../build/devservice/devservice");
const available = existsSync(binary);
if (!available) console.warn(`devservice tests skipped: no binary at ${binary}`);

let child: ChildProcess | undefined;
let origin = "";
// The token the stand-in core sends for `service_get` (the core's current one).
let coreToken = "";
const ADMIN = "ui-test-admin";

beforeAll(async () => {
  if (!available) return;
  child = spawn(binary, ["--port", "0", "--db", ":memory:", "--quiet"], {
    stdio: ["ignore", "pipe", "inherit"],
    env: {
      ...process.env,
      DEVSERVICE_DEMO_PASSWORD: "ui-test-password",
      DEVSERVICE_ADMIN_TOKEN: ADMIN,
    },
  });
  origin = await new Promise<string>((done, fail) => {
    const lines = createInterface({ input: child!.stdout! });
    lines.on("line", (line) => {
      const m = /listening on (http:\/\/\S+)/.exec(line);
      if (m) done(m[1]);
    });
    child!.on("exit", (code) => fail(new Error(`devservice ended with ${code}`)));
  });
  (globalThis as { window?: unknown }).window = { __kelvora: { origin } };
  new FakeCore({ label: "main", version: "3.5.12", origin })
    .install()
    .serveThroughFetch(() => coreToken);
}, 20_000);

/** Arms a devservice fault: the next `count` requests to `path` wait `delayMs`, then answer. */
async function hang(path: string, delayMs: number, count = 1): Promise<void> {
  const response = await fetch(`${origin}/admin/faults`, {
    method: "POST",
    headers: { "X-Admin-Token": ADMIN, "Content-Type": "application/json" },
    body: JSON.stringify({ method: "*", path, status: 0, delayMs, count }),
  });
  expect(response.status).toBeLessThan(300);
}

afterAll(() => {
  child?.kill("SIGTERM");
});

async function refused(call: Promise<unknown>): Promise<[string, number | undefined]> {
  try {
    await call;
  } catch (err) {
    expect(err).toBeInstanceOf(ServiceError);
    return [(err as ServiceError).message, (err as ServiceError).status];
  }
  throw new Error("the call was not refused");
}

describe.skipIf(!available)("service client against devservice", () => {
  it("signs in, lists projects and reads break policies", async () => {
    const answer = await signIn("demo@kelvora.test", "ui-test-password");
    expect(answer.account).toMatchObject({ id: "usr-demo", email: "demo@kelvora.test" });
    const token = answer.credentials.access.token;
    expect((await fetchProjectsAfterSignIn(token)).map((p) => p.id)).toContain("prj-website");

    coreToken = token;
    const projects = await fetchProjects();
    expect(projects.map((p) => p.id)).toContain("prj-website");
    const website = projects.find((p) => p.id === "prj-website")!;
    expect(website).toMatchObject({ weeklyLimitHours: 40, screenshotsEnabled: true });

    const policies = await fetchBreakPolicies("prj-website");
    expect(policies.map((p) => [p.id, p.duration, p.paid])).toEqual([
      ["pol-coffee", 15, true],
      ["pol-lunch", 30, false],
      ["pol-stretch", 0, true],
    ]);
    expect(await fetchBreakPolicies("prj-research")).toEqual([]);
    expect(await refused(fetchBreakPolicies("prj-unknown"))).toEqual([
      "The service does not know this request (404)",
      404,
    ]);
  });

  it.each([
    [
      "a wrong password",
      () => signIn("demo@kelvora.test", "wrong"),
      "Wrong e-mail or password (401)",
    ],
    [
      "an unknown token",
      () => fetchProjectsAfterSignIn("not-a-token"),
      "The session has expired: please sign in again (401)",
    ],
  ])("%s is refused with the status in the message", async (_, call, message) => {
    expect(await refused(call())).toEqual([message, 401]);
  });

  it("an unreachable service is a network error", async () => {
    const saved = (globalThis as { window?: unknown }).window;
    (globalThis as { window?: unknown }).window = { __kelvora: { origin: "http://127.0.0.1:9" } };
    try {
      expect(await refused(signIn("a@b.test", "pw"))).toEqual([
        "The service cannot be reached",
        undefined,
      ]);
    } finally {
      (globalThis as { window?: unknown }).window = saved;
    }
  });

  it("a hung sign-in gives up after the time-out with its message", async () => {
    await hang("/v1/auth/login", 60_000);
    const started = Date.now();
    expect(await refused(signIn("demo@kelvora.test", "ui-test-password"))).toEqual([
      "The service did not answer within 15 seconds",
      undefined,
    ]);
    const waited = Date.now() - started;
    expect(waited).toBeGreaterThanOrEqual(REQUEST_TIMEOUT_MS - 100);
    expect(waited).toBeLessThan(REQUEST_TIMEOUT_MS + 5_000);
  }, 30_000);
});
