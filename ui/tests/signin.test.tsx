import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { REQUEST_TIMEOUT_MS } from "../src/service";
import { MainWindow } from "../src/views/MainWindow";
import type { FakeCore } from "../src/dev/fakeCore";
import {
  button,
  click,
  fakeService,
  mount,
  project,
  settle,
  setup,
  text,
  type,
  unmount,
  user,
} from "./helpers";

const SIGN_IN = "POST /v1/auth/login";
const PROJECTS = "GET /v1/desktop/projects?projectType=kelvora";

const answer = {
  account: { id: "usr-9", name: "Grace", email: "grace@example.test" },
  credentials: { access: { token: "access-xyz" }, refresh: { token: "refresh-xyz" } },
};

let core: FakeCore;
let root: HTMLElement;
let consoleLines: string[];

beforeEach(() => {
  ({ core, root } = setup());
  core.on("check_auth", () => null).on("get_timer_status", () => false);
  consoleLines = [];
  for (const level of ["log", "error", "warn", "info"] as const) {
    vi.spyOn(console, level).mockImplementation((...parts: unknown[]) => {
      consoleLines.push(
        parts.map((p) => (typeof p === "string" ? p : JSON.stringify(p))).join(" "),
      );
    });
  }
});

afterEach(async () => {
  await unmount(root);
});

function fields() {
  return {
    email: root.querySelector<HTMLInputElement>("#signin-email")!,
    password: root.querySelector<HTMLInputElement>("#signin-password")!,
    submit: root.querySelector<HTMLButtonElement>(".signin-button")!,
  };
}

async function submitWith(email: string, password: string) {
  const f = fields();
  await type(f.email, email);
  await type(f.password, password);
  await click(f.submit);
}

describe("sign-in view", () => {
  it("shows Loading... until the first refresh ends, then empty fields and a disabled button", async () => {
    core.hold("check_auth");
    await mount(<MainWindow />, root);
    expect(root.textContent).toContain("Loading...");
    core.pending("check_auth")[0].resolve(null);
    await settle();
    const f = fields();
    expect(text(root, ".signin-title")).toBe("Welcome to Kelvora");
    expect([f.email.value, f.password.value, f.submit.disabled]).toEqual(["", "", true]);
    expect(core.callsOf("get_timer_status")).toHaveLength(1);
  });

  it("with a stored user, shows it at once and puts in the fresh projects when they arrive", async () => {
    let release: (value: { status: number; body: unknown }) => void = () => undefined;
    fakeService({ [PROJECTS]: () => new Promise((resolve) => (release = resolve)) });
    core
      .on("check_auth", () => user())
      .on("login", () => null)
      .hold("get_timer_status");
    await mount(<MainWindow />, root);
    await settle();
    // The stored user and its stored projects, while the list and the timer status are on their way.
    expect(root.textContent).not.toContain("Loading...");
    expect(root.querySelector(".signin")).toBeNull();
    expect(text(root, ".timer-heading")).toBe("Beta");
    release({ status: 200, body: { results: [project("p2", "Beta v2"), project("p9", "Nine")] } });
    await settle();
    expect(core.callsOf("login")).toHaveLength(1);
    expect(text(root, ".timer-heading")).toBe("Beta v2");
    expect(root.textContent).toContain("Nine");
    core.pending("get_timer_status")[0].resolve(true);
    await settle();
    expect(root.querySelector(".toggle-stop")).not.toBeNull();
  });

  it("puts the focus in the e-mail field when the view opens", async () => {
    await mount(<MainWindow />, root);
    expect(document.activeElement).toBe(fields().email);
  });

  it.each([
    ["", "", true],
    ["a@b.test", "", true],
    ["", "pw", true],
    ["a@b.test", "pw", false],
  ])("email '%s' password '%s': button disabled %s", async (email, password, disabled) => {
    await mount(<MainWindow />, root);
    const f = fields();
    await type(f.email, email);
    await type(f.password, password);
    expect(f.submit.disabled).toBe(disabled);
  });

  it("sends nothing on Return with an empty password, nor with a malformed address", async () => {
    const service = fakeService({});
    await mount(<MainWindow />, root);
    const form = root.querySelector("form")!;
    await type(fields().email, "grace@example.test");
    form.requestSubmit();
    await settle();
    await type(fields().email, "not-an-address");
    await type(fields().password, "pw");
    expect(fields().email.checkValidity()).toBe(false);
    form.requestSubmit();
    await settle();
    expect(service.calls).toHaveLength(0);
  });

  it("signs in: busy state, the assembled user to login, then the main view without check_auth", async () => {
    const service = fakeService({
      [SIGN_IN]: () => ({ status: 200, body: answer }),
      [PROJECTS]: () => ({
        status: 200,
        body: { results: [project("p7", "Seven"), project("p8", "Eight")] },
      }),
    });
    core.on("login", () => null).hold("login");
    await mount(<MainWindow />, root);
    const authChecks = core.callsOf("check_auth").length;
    await submitWith("grace@example.test", "hunter2");

    const f = fields();
    expect([f.email.disabled, f.password.disabled, f.submit.disabled]).toEqual([true, true, true]);
    expect(f.submit.textContent).toContain("Signing in...");
    expect(service.calls[0].body).toEqual({ email: "grace@example.test", password: "hunter2" });
    expect(service.calls[1].headers).toEqual({
      Authorization: "Bearer access-xyz",
      "x-app-source": "desktop",
    });

    const login = core.pending("login")[0];
    expect(login.args.user).toEqual({
      name: "Grace",
      email: "grace@example.test",
      token: "access-xyz",
      refresh_token: "refresh-xyz",
      projects: [project("p7", "Seven"), project("p8", "Eight")],
      uuid: "usr-9",
      current_project_id: "p7",
    });
    login.resolve(null);
    await settle();
    expect(root.querySelector(".signin")).toBeNull();
    expect(text(root, ".timer-heading")).toBe("Seven");
    expect(core.callsOf("check_auth")).toHaveLength(authChecks);
    expect(consoleLines.join("\n")).not.toMatch(/hunter2|access-xyz|refresh-xyz/);
  });

  it.each([
    [
      "a refused password",
      { [SIGN_IN]: () => ({ status: 401, body: { error: "bad" } }) },
      null,
      "Wrong e-mail or password (401)",
    ],
    [
      "an unreachable service",
      { [SIGN_IN]: () => Promise.reject(new TypeError("Load failed")) },
      null,
      "The service cannot be reached",
    ],
    [
      "a refused project list",
      { [SIGN_IN]: () => ({ status: 200, body: answer }), [PROJECTS]: () => ({ status: 500 }) },
      null,
      "The service failed (500)",
    ],
    [
      "an unavailable service",
      { [SIGN_IN]: () => ({ status: 503 }) },
      null,
      "The service is unavailable (503)",
    ],
    [
      "a refused login command",
      {
        [SIGN_IN]: () => ({ status: 200, body: answer }),
        [PROJECTS]: () => ({ status: 200, body: { results: [] } }),
      },
      "UNIQUE constraint failed: projects.id",
      "Invalid email or password",
    ],
  ] as const)(
    "%s shows its error and keeps the typed values",
    async (_, routes, loginError, shown) => {
      fakeService(routes as never);
      core.on("login", () => {
        throw loginError;
      });
      await mount(<MainWindow />, root);
      await submitWith("grace@example.test", "hunter2");
      await settle();
      const f = fields();
      expect(text(root, ".signin-error")).toBe(shown);
      expect([f.email.value, f.password.value]).toEqual(["grace@example.test", "hunter2"]);
      expect([f.email.disabled, f.password.disabled, f.submit.disabled]).toEqual([
        false,
        false,
        false,
      ]);
      expect(consoleLines.some((l) => l.startsWith("Login failed"))).toBe(true);
      expect(consoleLines.join("\n")).not.toMatch(/hunter2|access-xyz|refresh-xyz/);
    },
  );

  it("sends one sign-in for two quick submits", async () => {
    const service = fakeService({ [SIGN_IN]: () => new Promise<never>(() => undefined) });
    await mount(<MainWindow />, root);
    await type(fields().email, "grace@example.test");
    await type(fields().password, "pw");
    const form = root.querySelector("form")!;
    form.requestSubmit();
    form.requestSubmit();
    await settle();
    expect(service.calls).toHaveLength(1);
  });

  it("clears the error box when submitting again", async () => {
    let status = 401;
    fakeService({
      [SIGN_IN]: () => ({ status, body: answer }),
      [PROJECTS]: () => new Promise<never>(() => undefined),
    });
    await mount(<MainWindow />, root);
    await submitWith("grace@example.test", "pw");
    expect(text(root, ".signin-error")).toBe("Wrong e-mail or password (401)");
    // The fields were disabled while busy; the focus is back in the password field, so that
    // Return tries again.
    expect(document.activeElement).toBe(fields().password);
    status = 200;
    await click(fields().submit);
    expect(root.querySelector(".signin-error")).toBeNull();
    expect(button(root, "Signing in...").disabled).toBe(true);
  });

  it("gives up on a silent service after 15 s and says so", async () => {
    fakeService({ [SIGN_IN]: () => new Promise<never>(() => undefined) });
    await mount(<MainWindow />, root);
    await type(fields().email, "grace@example.test");
    await type(fields().password, "pw");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      await act(() => fields().submit.click());
      await act(async () => {
        await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS - 100);
      });
      expect(fields().submit.textContent).toContain("Signing in...");
      await act(async () => {
        await vi.advanceTimersByTimeAsync(200);
      });
      await act(async () => {
        await vi.advanceTimersByTimeAsync(10);
      });
      expect(text(root, ".signin-error")).toBe("The service did not answer within 15 seconds");
      expect(fields().submit.disabled).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});
