// @vitest-environment node
/// <reference types="node" />
// The service client against the real local service (devservice) over loopback. The binary is
// taken from $KELVORA_DEVSERVICE, else from the repository's build folder.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { createInterface } from "node:readline";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fetchBreakPolicies, fetchProjects, ServiceError, signIn } from "../src/service";

const binary =
  process.env.KELVORA_DEVSERVICE ?? resolve(__dirname, "../../build/devservice/devservice");
const available = existsSync(binary);
if (!available) console.warn(`devservice tests skipped: no binary at ${binary}`);

let child: ChildProcess | undefined;

beforeAll(async () => {
  if (!available) return;
  child = spawn(binary, ["--port", "0", "--db", ":memory:", "--quiet"], {
    stdio: ["ignore", "pipe", "inherit"],
    env: { ...process.env, DEVSERVICE_DEMO_PASSWORD: "ui-test-password" },
  });
  const origin = await new Promise<string>((done, fail) => {
    const lines = createInterface({ input: child!.stdout! });
    lines.on("line", (line) => {
      const m = /listening on (http:\/\/\S+)/.exec(line);
      if (m) done(m[1]);
    });
    child!.on("exit", (code) => fail(new Error(`devservice ended with ${code}`)));
  });
  (globalThis as { window?: unknown }).window = { __kelvora: { origin } };
}, 20_000);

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

    const projects = await fetchProjects(token);
    expect(projects.map((p) => p.id)).toContain("prj-website");
    const website = projects.find((p) => p.id === "prj-website")!;
    expect(website).toMatchObject({ weeklyLimitHours: 40, screenshotsEnabled: true });

    const policies = await fetchBreakPolicies(token, "prj-website");
    expect(policies.map((p) => [p.id, p.duration, p.paid])).toEqual([
      ["pol-coffee", 15, true],
      ["pol-lunch", 30, false],
      ["pol-stretch", 0, true],
    ]);
    expect(await fetchBreakPolicies(token, "prj-research")).toEqual([]);
    expect(await refused(fetchBreakPolicies(token, "prj-unknown"))).toEqual([
      "Request failed with status code 404",
      404,
    ]);
  });

  it.each([
    ["a wrong password", () => signIn("demo@kelvora.test", "wrong"), 401],
    ["an unknown token", () => fetchProjects("not-a-token"), 401],
  ])("%s is refused with the status in the message", async (_, call, status) => {
    expect(await refused(call())).toEqual([`Request failed with status code ${status}`, status]);
  });

  it("an unreachable service is a network error", async () => {
    const saved = (globalThis as { window?: unknown }).window;
    (globalThis as { window?: unknown }).window = { __kelvora: { origin: "http://127.0.0.1:9" } };
    try {
      expect(await refused(signIn("a@b.test", "pw"))).toEqual(["Network Error", undefined]);
    } finally {
      (globalThis as { window?: unknown }).window = saved;
    }
  });
});
