import { beforeEach, describe, expect, it, vi } from "vitest";
import * as bridge from "../src/bridge";
import { useAppStore } from "../src/store";
import type { ConvertRequest } from "../src/types";
import { type FakeShell, installFakeShell, mediaItem, settle, summary } from "./fakeShell";

let fake: FakeShell;

beforeEach(() => {
  fake = installFakeShell();
});

const request = (): ConvertRequest => ({
  jobs: [{ item: mediaItem(), targetFormat: "jpeg", preset: "balanced" }],
  outputDir: "/tmp/salida",
  conflictPolicy: "rename",
  threadProfile: "balanced",
});

describe("command wrappers", () => {
  it.each([
    ["getSystemInfo", () => bridge.getSystemInfo(), "get_system_info", {}],
    ["scanPaths", () => bridge.scanPaths(["/a b/c", "/d"]), "scan_paths", { paths: ["/a b/c", "/d"] }],
    ["cancelConversion", () => bridge.cancelConversion(), "cancel_conversion", {}],
    ["openOutputDirectory", () => bridge.openOutputDirectory(), "open_output_directory", {}],
    ["openConversionLog", () => bridge.openConversionLog(), "open_conversion_log", {}],
  ] as const)("%s calls %s with its arguments", async (_name, call, command, args) => {
    fake.respond(command, () => ({ answered: command }));
    await expect(call()).resolves.toEqual({ answered: command });
    expect(fake.last(command).wire).toEqual(args);
  });

  it("checkConflicts sends jobs before outputDir", async () => {
    fake.respond("check_conflicts", () => []);
    const jobs = request().jobs;
    await bridge.checkConflicts(jobs, "/tmp/salida");
    const wire = fake.last("check_conflicts").wire;
    expect(Object.keys(wire)).toEqual(["jobs", "outputDir"]);
    expect(wire).toEqual({ jobs, outputDir: "/tmp/salida" });
  });

  it("passes a rejection through unchanged", async () => {
    fake.respond("open_conversion_log", () => {
      throw new Error("El log técnico todavía no existe: /x/conversion.log");
    });
    await expect(bridge.openConversionLog()).rejects.toBe("El log técnico todavía no existe: /x/conversion.log");
  });
});

describe("startConversion", () => {
  it("places a new channel as onEvent after the request, its handler set before the call", async () => {
    const handler = vi.fn();
    const reply = bridge.startConversion(request(), handler);
    const call = fake.last("start_conversion");
    expect(Object.keys(call.args)).toEqual(["request", "onEvent"]);
    expect(call.args.onEvent).toBe(fake.channels[0]);
    expect(call.wire.onEvent).toBe(`__CHANNEL__:${fake.channels[0].id}`);

    fake.channels[0].send({ event: "started", data: { total: 1, threads: 1 } });
    expect(handler).toHaveBeenCalledWith({ event: "started", data: { total: 1, threads: 1 } });
    call.resolve(null);
    await expect(reply).resolves.toBeNull();
  });

  it("hands messages over in sending order when the transport reorders them", () => {
    const seen: unknown[] = [];
    void bridge.startConversion(request(), (event) => seen.push(event));
    const channel = fake.channels[0];
    const progress = (done: number) => ({ event: "progress", data: { done, total: 3, activeThreads: 1, etaSeconds: 1 } });
    channel.arrive(2, progress(2));
    channel.arrive(0, { event: "started", data: { total: 3, threads: 2 } });
    expect(seen).toHaveLength(1);
    channel.arrive(3, progress(3));
    channel.arrive(1, progress(1));
    channel.arrive(4, { event: "finished", data: summary({ succeeded: 3 }) });
    expect(seen.map((event) => (event as { event: string }).event)).toEqual([
      "started",
      "progress",
      "progress",
      "progress",
      "finished",
    ]);
    expect(seen.slice(1, 4).map((event) => (event as { data: { done: number } }).data.done)).toEqual([1, 2, 3]);
  });

  it("gives two runs two channels; a late message of the first reaches only the first handler", () => {
    const first = vi.fn();
    const second = vi.fn();
    void bridge.startConversion(request(), first);
    void bridge.startConversion(request(), second);
    expect(fake.channels).toHaveLength(2);
    expect(fake.channels[0]).not.toBe(fake.channels[1]);
    fake.channels[0].send({ event: "progress", data: { done: 1, total: 1, activeThreads: 0, etaSeconds: 0 } });
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).not.toHaveBeenCalled();
  });
});

describe("dialogs", () => {
  it.each([
    ["a list", ["/a.png", "/b.png"], ["/a.png", "/b.png"]],
    ["one bare path", "/a.png", ["/a.png"]],
    ["an empty text", "", []],
    ["a cancel", null, []],
  ])("pickFiles with %s", async (_case, answer, paths) => {
    fake.dialogAnswers.push(answer);
    await expect(bridge.pickFiles()).resolves.toEqual(paths);
    expect(fake.dialogRequests).toEqual([{ multiple: true, directory: false }]);
  });

  it.each([
    ["a folder", "/home/ana/Música", "/home/ana/Música"],
    ["an empty text", "", ""],
    ["a cancel", null, null],
    ["a list", ["/x"], null],
  ])("pickFolder with %s", async (_case, answer, folder) => {
    fake.dialogAnswers.push(answer);
    await expect(bridge.pickFolder()).resolves.toEqual(folder);
    expect(fake.dialogRequests).toEqual([{ multiple: false, directory: true }]);
  });

  it("rejects when the dialog fails to open", async () => {
    fake.dialogAnswers.push(new Error("sin diálogo"));
    await expect(bridge.pickFiles()).rejects.toThrow("sin diálogo");
  });
});

describe("listenForDrops", () => {
  it("turns hovering on and off and hands dropped paths on after hovering goes off", async () => {
    const log: string[] = [];
    const unlisten = await bridge.listenForDrops(
      (paths) => log.push(`drop ${paths.join(",")}`),
      (on) => log.push(`hover ${on}`),
    );
    fake.drag({ type: "enter", paths: ["/a"], position: { x: 1, y: 2 } });
    fake.drag({ type: "over", position: { x: 3, y: 4 } });
    fake.drag({ type: "over", position: { x: 5, y: 6 } });
    fake.drag({ type: "leave" });
    fake.drag({ type: "drop", paths: ["/a", "/b"], position: { x: 1, y: 1 } });
    expect(log).toEqual(["hover true", "hover true", "hover true", "hover false", "hover false", "drop /a,/b"]);

    await unlisten();
    fake.drag({ type: "drop", paths: ["/c"] });
    expect(log).toHaveLength(6);
  });
});

describe("errorText", () => {
  it.each([
    ["an error object", new Error("falló"), "falló"],
    ["a text", "Todavía no hay una carpeta de destino para abrir", "Todavía no hay una carpeta de destino para abrir"],
    ["the number 5", 5, "5"],
    ["an object with a message", { message: "roto" }, "roto"],
  ])("of %s", (_case, value, text) => {
    expect(bridge.errorText(value)).toBe(text);
  });
});

describe("run handler", () => {
  it("ignores started, keeps progress and finishes in one write", async () => {
    fake.respond("start_conversion", () => new Promise(() => {}));
    useAppStore.setState({ items: [mediaItem()], outputDir: "/tmp/salida", phase: "ready" });
    void useAppStore.getState().start();
    await settle();
    const channel = fake.channels[0];
    const before = useAppStore.getState();
    channel.send({ event: "started", data: { total: 1, threads: 1 } });
    channel.send({ event: "whatever", data: {} });
    expect(useAppStore.getState()).toBe(before);

    const progress = { done: 1, total: 1, activeThreads: 0, etaSeconds: null };
    channel.send({ event: "progress", data: progress });
    expect(useAppStore.getState().progress).toEqual(progress);

    const writes: string[] = [];
    const stop = useAppStore.subscribe((state) => writes.push(`${state.phase}:${state.result ? "result" : "none"}`));
    channel.send({ event: "finished", data: summary({ succeeded: 1 }) });
    stop();
    expect(writes).toEqual(["done:result"]);
  });
});
