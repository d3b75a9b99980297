// The user refresh: what it sends to the core and which refresh may set the held user.

import { beforeEach, describe, expect, it, vi } from "vitest";
import { createMainStore, type MainStore } from "../src/mainStore";
import type { FakeCore } from "../src/dev/fakeCore";
import { CORE_TOKEN, fakeService, project, settle, setup, user } from "./helpers";

const PROJECTS = "GET /v1/desktop/projects?projectType=kelvora";

let core: FakeCore & { token: string };
let store: MainStore;

beforeEach(() => {
  ({ core } = setup());
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  core
    .on("get_timer_status", () => true)
    .on("login", () => null)
    .on("logout", () => null)
    .on("set_current_project", () => null)
    .on("check_permissions", () => ({ accessibility: true, screenRecording: true }));
  store = createMainStore();
});

describe("user refresh", () => {
  it("re-sends the stored user with the fresh list cut to six keys, keeping its selection", async () => {
    const fresh = [
      { ...project("p2", "Beta v2", { weeklyLimitHours: 40 }), color: "red" },
      project("p4", "Delta"),
    ];
    const service = fakeService({ [PROJECTS]: () => ({ status: 200, body: { results: fresh } }) });
    core.on("check_auth", () => user());
    await store.userRefresh();

    // The request goes through the core, with the token the core holds now, not the record's.
    expect(core.callsOf("service_get")).toEqual([
      { path: "/desktop/projects?projectType=kelvora" },
    ]);
    expect(service.calls[0].headers.Authorization).toBe(`Bearer ${CORE_TOKEN}`);
    const sent = core.callsOf("login")[0].user as ReturnType<typeof user>;
    expect(sent.projects).toEqual([
      project("p2", "Beta v2", { weeklyLimitHours: 40 }),
      project("p4", "Delta"),
    ]);
    expect(sent.current_project_id).toBe("p2");
    expect(sent.refresh_token).toBe("secret-refresh-token");
    expect(store.user.value?.projects.map((p) => p.name)).toEqual(["Beta v2", "Delta"]);
    expect([store.timerActive.value, store.loading.value]).toEqual([true, false]);
  });

  it("keeps the stored projects when the service is unreachable, and logs without the token", async () => {
    fakeService({ [PROJECTS]: () => Promise.reject(new TypeError("Load failed")) });
    core.on("check_auth", () => user());
    await store.userRefresh();
    expect(core.callsOf("login")).toHaveLength(0);
    expect(store.user.value?.projects.map((p) => p.id)).toEqual(["p1", "p2", "p3"]);
    const logged = vi.mocked(console.error).mock.calls.map((c) => c.join(" "));
    expect(logged).toContain(
      "Failed to refresh projects in background The service cannot be reached",
    );
    expect(logged.join("\n")).not.toContain("secret");
  });

  it("keeps the user held before when check_auth fails, and ends loading", async () => {
    core.on("check_auth", () => {
      throw "database is locked";
    });
    store.signedIn(user());
    await store.userRefresh();
    expect(store.user.value?.uuid).toBe("usr-1");
    expect(store.loading.value).toBe(false);
    expect(vi.mocked(console.error)).toHaveBeenCalledWith(
      "Auth check failed",
      "database is locked",
    );
  });

  it("skips the project request for a record without a token", async () => {
    const service = fakeService({});
    core.on("check_auth", () => user({ token: "" }));
    await store.userRefresh();
    expect(service.calls).toHaveLength(0);
    expect(store.user.value?.token).toBe("");
  });
});

describe("only the newest refresh applies", () => {
  // Each case starts refresh A, holds its project request, does something newer, then lets A end.
  const cases: Array<{
    name: string;
    newer: (s: MainStore) => Promise<unknown>;
    user: string | null;
    current: string | null;
  }> = [
    {
      name: "a sign-out",
      newer: (s) => s.logout(),
      user: null,
      current: null,
    },
    {
      name: "a project change",
      newer: (s) => s.selectProject("p3"),
      user: "usr-1",
      current: "p3",
    },
    {
      name: "a later refresh",
      newer: (s) => s.userRefresh(),
      user: "usr-1",
      current: "p2",
    },
  ];

  it.each(cases)(
    "a refresh started before $name is dropped",
    async ({ newer, user: who, current }) => {
      let stored: ReturnType<typeof user> | null = user();
      core.on("check_auth", () => stored);
      core.on("logout", () => {
        stored = null;
        return null;
      });
      const pending: Array<(r: { status: number; body: unknown }) => void> = [];
      fakeService({ [PROJECTS]: () => new Promise((resolve) => pending.push(resolve)) });

      store.signedIn(user());
      const older = store.userRefresh();
      await settle();
      expect(pending).toHaveLength(1);

      const later = newer(store);
      await settle();
      // A newer refresh (after a sign-out or on its own) fetches too; answer it first.
      for (const answer of pending.slice(1))
        answer({ status: 200, body: { results: user().projects } });
      await later;
      const loginsBefore = core.callsOf("login").length;

      pending[0]({ status: 200, body: { results: [project("stale", "Stale")] } });
      await older;
      await settle();

      expect(core.callsOf("login")).toHaveLength(loginsBefore);
      expect(store.user.value?.uuid ?? null).toBe(who);
      expect(store.user.value?.current_project_id ?? null).toBe(current);
      expect(store.user.value?.projects.some((p) => p.id === "stale") ?? false).toBe(false);
    },
  );

  it("an older refresh answering after a newer one does not set its user", async () => {
    fakeService({ [PROJECTS]: () => ({ status: 200, body: { results: [] } }) });
    const answers = [user({ name: "Old" }), user({ name: "New", token: "" })];
    core.hold("check_auth");
    const first = store.userRefresh();
    const second = store.userRefresh();
    await settle();
    const [a, b] = core.pending("check_auth");
    b.resolve(answers[1]);
    await second;
    a.resolve(answers[0]);
    await first;
    await settle();
    expect(store.user.value?.name).toBe("New");
    expect(core.callsOf("login")).toHaveLength(0);
  });
});

describe("the stored user first, its projects behind it", () => {
  it("a project chosen while the list is on its way stays chosen", async () => {
    let release: (value: { status: number; body: unknown }) => void = () => undefined;
    fakeService({ [PROJECTS]: () => new Promise((resolve) => (release = resolve)) });
    core.on("check_auth", () => user());
    const refresh = store.userRefresh();
    await settle();
    expect(store.user.value?.current_project_id).toBe("p2");
    expect(store.loading.value).toBe(false);
    // The list arrives for the record held now.
    store.user.value = { ...store.user.value!, name: "renamed meanwhile" };
    release({ status: 200, body: { results: [project("p1", "Alpha v2"), project("p2", "Beta")] } });
    await refresh;
    expect(store.user.value?.name).toBe("renamed meanwhile");
    expect(store.user.value?.projects.map((p) => p.name)).toEqual(["Alpha v2", "Beta"]);
  });

  it.each([
    [
      { status: 0, error: "Operation timed out after 15000 milliseconds" },
      "The service did not answer within 15 seconds",
    ],
    [
      { status: 0, error: "Failed to connect to 127.0.0.1 port 9" },
      "The service cannot be reached",
    ],
    [{ status: 503, body: "" }, "The service is unavailable (503)"],
    [{ status: 401, body: "" }, "The session has expired: please sign in again (401)"],
  ])("a failed list (%j) is logged as %s and the stored projects stay", async (answer, shown) => {
    core.on("service_get", () => answer);
    core.on("check_auth", () => user());
    await store.userRefresh();
    const logged = vi.mocked(console.error).mock.calls.map((c) => c.join(" "));
    expect(logged).toContain(`Failed to refresh projects in background ${shown}`);
    expect(store.user.value?.projects.map((p) => p.id)).toEqual(["p1", "p2", "p3"]);
  });

  it("gives up after 15 s when the core does not answer", async () => {
    core.hold("service_get");
    core.on("check_auth", () => user());
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    let refresh: Promise<void>;
    try {
      refresh = store.userRefresh();
      await vi.advanceTimersByTimeAsync(10);
      expect(store.user.value?.uuid).toBe("usr-1");
      expect(core.pending("service_get")).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(15_000);
    } finally {
      vi.useRealTimers();
    }
    await refresh;
    const logged = vi.mocked(console.error).mock.calls.map((c) => c.join(" "));
    expect(logged).toContain(
      "Failed to refresh projects in background The service did not answer within 15 seconds",
    );
    expect(store.user.value?.uuid).toBe("usr-1");
  });
});
