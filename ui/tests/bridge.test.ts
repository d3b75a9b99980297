import { beforeEach, describe, expect, it, vi } from "vitest";
import { invoke, listen, resetBridge, serviceOrigin } from "../src/bridge";
import { setup } from "./helpers";

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

describe("bridge", () => {
  it("posts id, command and arguments, and settles by the reply's id", async () => {
    const { core } = setup();
    core
      .on("greet", (a) => `Hello, ${String(a.name)}`)
      .on("start_timer", () => {
        throw "Daily limit reached for this project";
      });
    const [greeting, refusal] = await Promise.allSettled([
      invoke<string>("greet", { name: "Ada" }),
      invoke("start_timer"),
    ]);
    expect(greeting).toEqual({ status: "fulfilled", value: "Hello, Ada" });
    expect(refusal).toEqual({ status: "rejected", reason: "Daily limit reached for this project" });
    expect(core.calls).toEqual([
      { cmd: "greet", args: { name: "Ada" } },
      { cmd: "start_timer", args: {} },
    ]);
    // A reply for an id nobody waits for is ignored.
    expect(() => window.__kelvora!.reply!(999, true, null)).not.toThrow();
  });

  it("delivers events to every listener until unlistened, past one that throws", async () => {
    const { core } = setup();
    const seen: unknown[] = [];
    await listen("timer-active", () => {
      throw new Error("broken listener");
    });
    const unlisten = await listen("timer-active", (p) => seen.push(p));
    core.emit("timer-active", true);
    unlisten();
    core.emit("timer-active", false);
    expect(seen).toEqual([true]);
    expect(console.error).toHaveBeenCalledWith(
      'Listener of "timer-active" failed:',
      "broken listener",
    );
  });

  it("hands events kept for a new page to their listeners in order, unless a newer one came", async () => {
    setup();
    // One arrived before the page's bridge was in place, through the shell's injected receiver.
    const k = window.__kelvora!;
    k.catchUp = (events) => {
      k.held = (k.held ?? []).concat(events);
    };
    k.catchUp([["break-ended", { breakName: "Coffee" }]]);
    resetBridge();
    window.__kelvora!.catchUp!([
      ["timer-active", true],
      ["time-update", { time: "00:00:05" }],
      ["project-changed", "prj-old"],
    ]);
    const seen: unknown[] = [];
    // The listeners a view registers together all get what they wait for, in the emitted order.
    await listen("timer-active", (p) => seen.push(["timer-active", p]));
    await listen("break-ended", (p) => seen.push(["break-ended", p]));
    await listen("project-changed", (p) => seen.push(["project-changed", p]));
    window.__kelvora!.event!("project-changed", "prj-new");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(seen).toEqual([
      ["project-changed", "prj-new"],
      ["break-ended", { breakName: "Coffee" }],
      ["timer-active", true],
    ]);
    // One without a listener yet waits for it; once delivered it is not given again.
    const times: unknown[] = [];
    await listen("time-update", (p) => times.push(p));
    await listen("time-update", (p) => times.push(p));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(times).toEqual([{ time: "00:00:05" }, { time: "00:00:05" }]);
    await listen("timer-active", (p) => seen.push(["late", p]));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(seen).toHaveLength(3);
  });

  it("rejects when no core is attached", async () => {
    delete window.webkit;
    window.__kelvora = {};
    resetBridge();
    await expect(invoke("check_auth")).rejects.toBe("The core bridge is not available");
  });

  it("takes the service origin from the injected object, else the local service", () => {
    window.__kelvora = { origin: "https://api.example.test/" };
    expect(serviceOrigin()).toBe("https://api.example.test");
    window.__kelvora = {};
    expect(serviceOrigin()).toBe("http://127.0.0.1:8787");
  });
});
