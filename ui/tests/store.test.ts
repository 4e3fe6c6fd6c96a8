import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  EMPTY_FOLDER_ERROR,
  OUTPUT_DIR_STORAGE_KEY,
  type Phase,
  RESTARTED_QUERY,
  scanFailedError,
  useAppStore,
} from "../src/store";
import type { MediaItem, RejectedItem } from "../src/types";
import { type FakeShell, installFakeShell, mediaItem, settle, summary } from "./fakeShell";

let fake: FakeShell;
const store = () => useAppStore.getState();

beforeEach(() => {
  fake = installFakeShell();
});

/** Runs addPaths and answers its scan with the given reply. */
async function scan(items: MediaItem[], rejected: RejectedItem[] = [], paths = ["/home/ana/fotos"]) {
  const done = store().addPaths(paths);
  fake.pending("scan_paths")[0].resolve({ items, rejected });
  await done;
}

describe("init", () => {
  beforeEach(() => {
    fake.respond("get_system_info", () => ({ cpuCores: 8, defaultThreads: 7, defaultOutputDir: "/home/ana/Escritorio/Archivos Convertidos" }));
  });

  it.each([
    ["no stored folder", null, "/home/ana/Escritorio/Archivos Convertidos"],
    ["a stored folder", "/media/usb/salida", "/media/usb/salida"],
    ["an empty stored text", "", ""],
  ])("with %s", async (_case, stored, expected) => {
    if (stored !== null) window.localStorage.setItem(OUTPUT_DIR_STORAGE_KEY, stored);
    await store().init();
    expect(store().outputDir).toBe(expected);
  });

  it("leaves the folder unset and storage unread when the system info fails", async () => {
    fake.respond("get_system_info", () => {
      throw "sin respuesta";
    });
    const read = vi.spyOn(Storage.prototype, "getItem");
    await expect(store().init()).rejects.toBe("sin respuesta");
    expect(read).not.toHaveBeenCalled();
    expect(store().outputDir).toBeNull();
    read.mockRestore();
  });
});

describe("coming back to a run", () => {
  beforeEach(() => {
    fake.respond("get_system_info", () => ({ cpuCores: 8, defaultThreads: 7, defaultOutputDir: "/home/ana/Salida" }));
  });

  it("asks on load and follows the run it gets back, to its summary", async () => {
    await store().init();
    const rejoin = fake.last("rejoin_conversion");
    expect(Object.keys(rejoin.wire)).toEqual(["onEvent"]);
    const channel = fake.channelOf("rejoin_conversion");
    rejoin.resolve(true);
    channel.send({ event: "started", data: { total: 40, threads: 4 } });
    expect(store()).toMatchObject({ phase: "running", progress: { done: 0, total: 40, activeThreads: 4 } });
    channel.send({ event: "progress", data: { done: 12, total: 40, activeThreads: 4, etaSeconds: 30 } });
    expect(store().progress).toEqual({ done: 12, total: 40, activeThreads: 4, etaSeconds: 30 });
    channel.send({ event: "finished", data: summary({ succeeded: 40 }) });
    expect(store()).toMatchObject({ phase: "done", result: summary({ succeeded: 40 }) });
  });

  it("stays where it is when there is no run", async () => {
    await store().init();
    fake.last("rejoin_conversion").resolve(false);
    await settle();
    expect(store().phase).toBe("idle");
  });

  it("keeps the folder chosen in this window across a reload, remembered or not", async () => {
    store().setOutputDir("/media/usb/salida", false);
    useAppStore.setState({ outputDir: null });
    await store().init();
    expect(store().outputDir).toBe("/media/usb/salida");
    expect(window.localStorage.getItem(OUTPUT_DIR_STORAGE_KEY)).toBeNull();
  });

  it("tells once that the page had to restart", async () => {
    window.history.replaceState(null, "", `/index.html?${RESTARTED_QUERY}`);
    await store().init();
    expect(store().restarted).toBe(true);
    expect(window.location.search).toBe("");
    useAppStore.setState({ restarted: false });
    await store().init();
    expect(store().restarted).toBe(false);
  });
});

describe("scan failures", () => {
  it.each([
    ["la tarea falló", "No se pudieron leer los archivos: la tarea falló. Probá de nuevo."],
    [
      "la ruta /a/b\uFFFD.png contiene caracteres no válidos",
      "No se pudieron leer los archivos: la ruta /a/b\uFFFD.png contiene caracteres no válidos. Cambiale el nombre al archivo y volvé a agregarlo.",
    ],
  ])("“%s” comes with advice that can work", (detail, text) => {
    expect(scanFailedError(detail)).toBe(text);
  });
});

describe("setOutputDir", () => {
  it.each([
    [false, null],
    [true, "/srv/salida"],
  ])("persist %s stores %s and clears the error", (persist, stored) => {
    useAppStore.setState({ error: "No hay permiso para escribir en /x. Elegí otra carpeta de destino." });
    store().setOutputDir("/srv/salida", persist);
    expect(store().outputDir).toBe("/srv/salida");
    expect(store().error).toBeNull();
    expect(window.localStorage.getItem(OUTPUT_DIR_STORAGE_KEY)).toBe(stored);
  });
});

describe("addPaths", () => {
  it.each([
    ["while running", { phase: "running" as Phase }, ["/a"]],
    ["while a scan is outstanding", { scanning: true }, ["/a"]],
    ["for an empty list", {}, []],
  ])("does nothing %s", async (_case, state, paths) => {
    useAppStore.setState(state);
    const before = store();
    await store().addPaths(paths);
    expect(fake.pending("scan_paths")).toHaveLength(0);
    expect(store()).toBe(before);
  });

  it("clears rejections and the error when the scan begins, and sends the paths as given", async () => {
    useAppStore.setState({ rejected: [{ name: "x.txt", reason: "r" }], error: "viejo" });
    void store().addPaths(["/home/ana/a b.png", "/home/ana/carpeta"]);
    expect(store()).toMatchObject({ scanning: true, rejected: [], error: null });
    expect(fake.last("scan_paths").wire).toEqual({ paths: ["/home/ana/a b.png", "/home/ana/carpeta"] });
  });

  it("lists fresh items after the current ones and drops known paths, yet writes a new list", async () => {
    const first = mediaItem({ name: "a.png" });
    await scan([first]);
    expect(store().phase).toBe("ready");
    const listed = store().items;

    const again = { ...first, id: "otro-id" };
    const second = mediaItem({ name: "b.png" });
    await scan([again, second]);
    expect(store().items).toEqual([first, second]);

    const beforeRepeat = store().items;
    await scan([{ ...first, id: "tercer-id" }]);
    expect(store().items).toEqual([first, second]);
    expect(store().items).not.toBe(beforeRepeat);
    expect(listed).not.toBe(beforeRepeat);
  });

  it("keeps both items when one reply holds the same path twice", async () => {
    const a = mediaItem({ name: "a.png" });
    const twin = { ...a, id: "gemelo" };
    await scan([a, twin]);
    expect(store().items.map((item) => item.id)).toEqual([a.id, "gemelo"]);
  });

  it.each([
    ["idle", "an item", [mediaItem()], [], "ready", null],
    ["idle", "nothing at all", [], [], "idle", EMPTY_FOLDER_ERROR],
    ["idle", "only rejections", [], [{ name: "x.txt", reason: "No es imagen ni audio" }], "idle", null],
    ["ready", "an item", [mediaItem()], [], "ready", null],
    ["done", "an item", [mediaItem()], [], "ready", null],
    ["done", "nothing at all", [], [], "done", EMPTY_FOLDER_ERROR],
  ] as const)("from %s, a reply with %s → %s", async (from, _case, items, rejected, to, error) => {
    const listed = from === "idle" ? [] : [mediaItem({ name: "ya.png" })];
    const result = from === "done" ? summary({ succeeded: 1 }) : null;
    useAppStore.setState({ phase: from, items: listed, result });
    await scan([...items], [...rejected]);
    expect(store().phase).toBe(to);
    expect(store().error).toBe(error);
    expect(store().rejected).toEqual(rejected);
    expect(store().scanning).toBe(false);
    expect(store().items).toEqual([...listed, ...items]);
    expect(store().result).toBe(result);
  });

  it("turns a failed scan into the error card and changes nothing else", async () => {
    const listed = [mediaItem()];
    useAppStore.setState({ phase: "ready", items: listed, rejected: [{ name: "x", reason: "y" }] });
    const done = store().addPaths(["/x"]);
    fake.pending("scan_paths")[0].reject("la tarea falló");
    await done;
    expect(store()).toMatchObject({
      phase: "ready",
      scanning: false,
      rejected: [],
      error: "No se pudieron leer los archivos: la tarea falló. Probá de nuevo.",
    });
    expect(store().items).toBe(listed);
  });
});

describe("list and choices", () => {
  it("removing the last item returns to idle and keeps the error and the rejections", () => {
    const [a, b] = [mediaItem(), mediaItem()];
    const rejected = [{ name: "x.txt", reason: "No es imagen ni audio" }];
    const overrides = { [a.id]: { format: "webp" } };
    useAppStore.setState({ phase: "ready", items: [a, b], error: "e", rejected, overrides });
    store().removeItem(a.id);
    expect(store()).toMatchObject({ phase: "ready", items: [b] });
    store().removeItem(b.id);
    expect(store()).toMatchObject({ phase: "idle", items: [], error: "e" });
    expect(store().rejected).toBe(rejected);
    expect(store().overrides).toBe(overrides);
  });

  it("setGroup writes a new settings map and keeps the other kind", () => {
    const before = store().settings;
    store().setGroup("image", { format: "jpeg" });
    expect(store().settings).toEqual({
      image: { format: "jpeg", preset: "lossless" },
      audio: { format: "flac", preset: "lossless" },
    });
    expect(store().settings).not.toBe(before);
    expect(store().settings.audio).toBe(before.audio);
    const same = store().settings;
    store().setGroup("image", { format: "jpeg" });
    expect(store().settings).not.toBe(same);
  });

  it("setOverride merges partial choices and none removes the entry", () => {
    store().setOverride("a", { format: "webp" });
    store().setOverride("a", { preset: "compact" });
    store().setOverride("b", { format: "tiff" });
    expect(store().overrides).toEqual({ a: { format: "webp", preset: "compact" }, b: { format: "tiff" } });
    const before = store().overrides;
    store().setOverride("a", null);
    expect(store().overrides).toEqual({ b: { format: "tiff" } });
    expect(before).toHaveProperty("a");
  });

  it("jobs take the override first, then the kind's choice, keys in order", () => {
    const photo = mediaItem({ name: "foto.heic" });
    const song = mediaItem({ name: "tema.wav", kind: "audio" });
    useAppStore.setState({ items: [photo, song] });
    store().setGroup("image", { format: "jpeg", preset: "balanced" });
    store().setOverride(song.id, { format: "mp3" });
    const jobs = store().jobs();
    expect(jobs).toEqual([
      { item: photo, targetFormat: "jpeg", preset: "balanced" },
      { item: song, targetFormat: "mp3", preset: "lossless" },
    ]);
    expect(Object.keys(jobs[0])).toEqual(["item", "targetFormat", "preset"]);
    expect(jobs[0].item).toBe(photo);
  });
});

describe("refreshConflicts", () => {
  const conflict = (itemId: string) => ({ itemId, existingPath: `/salida/${itemId}.png` });

  beforeEach(() => {
    useAppStore.setState({ phase: "ready", items: [mediaItem(), mediaItem()], outputDir: "/salida" });
  });

  it.each([null, ""])("sends nothing with the folder %j and keeps the conflicts", async (folder) => {
    const kept = [conflict("x")];
    useAppStore.setState({ outputDir: folder, conflicts: kept });
    await store().refreshConflicts();
    expect(fake.pending("check_conflicts")).toHaveLength(0);
    expect(store().conflicts).toBe(kept);
  });

  it("takes the reply when nothing changed meanwhile", async () => {
    const done = store().refreshConflicts();
    const call = fake.last("check_conflicts");
    expect(call.wire).toEqual({ jobs: store().jobs(), outputDir: "/salida" });
    call.resolve([conflict("a")]);
    await done;
    expect(store().conflicts).toEqual([conflict("a")]);
  });

  it.each([
    ["the folder changed", () => store().setOutputDir("/otra", false)],
    ["a group format changed", () => store().setGroup("image", { format: "webp" })],
    ["a file's format changed", () => store().setOverride(store().items[0].id, { format: "tiff" })],
    ["the list changed", () => store().removeItem(store().items[1].id)],
  ])("drops the reply when %s", async (_case, change) => {
    const kept = [conflict("viejo")];
    useAppStore.setState({ conflicts: kept });
    const done = store().refreshConflicts();
    change();
    fake.last("check_conflicts").resolve([conflict("a")]);
    await done;
    expect(store().conflicts).toBe(kept);
  });

  it("takes the reply when only a preset changed", async () => {
    const done = store().refreshConflicts();
    store().setGroup("image", { preset: "compact" });
    fake.last("check_conflicts").resolve([conflict("a")]);
    await done;
    expect(store().conflicts).toEqual([conflict("a")]);
  });

  it("drops an older reply once a newer check was sent, whatever changed", async () => {
    const older = store().refreshConflicts();
    const newer = store().refreshConflicts();
    const [first, second] = fake.pending("check_conflicts");
    first.resolve([conflict("viejo")]);
    await older;
    expect(store().conflicts).toEqual([]);
    second.resolve([conflict("nuevo")]);
    await newer;
    expect(store().conflicts).toEqual([conflict("nuevo")]);
  });

  it("keeps the conflicts when the check fails", async () => {
    const kept = [conflict("viejo")];
    useAppStore.setState({ conflicts: kept });
    const done = store().refreshConflicts();
    fake.last("check_conflicts").reject("falló");
    await expect(done).rejects.toBe("falló");
    expect(store().conflicts).toBe(kept);
  });
});

describe("start", () => {
  beforeEach(() => {
    useAppStore.setState({ phase: "ready", items: [mediaItem(), mediaItem()], outputDir: "/salida" });
  });

  it.each([
    ["no folder", { outputDir: null }],
    ["an empty folder", { outputDir: "" }],
    ["a scan outstanding", { scanning: true }],
  ])("does nothing with %s", async (_case, state) => {
    useAppStore.setState(state);
    await store().start();
    expect(fake.pending("start_conversion")).toHaveLength(0);
    expect(store().phase).toBe("ready");
  });

  it("clears the last run and sends the request with its keys in order", async () => {
    useAppStore.setState({
      result: summary(),
      progress: { done: 1, total: 1, activeThreads: 0, etaSeconds: 0 },
      rejected: [{ name: "x", reason: "y" }],
      error: "e",
      conflictPolicy: "skip",
    });
    const running = store().start();
    expect(store()).toMatchObject({ phase: "running", progress: null, result: null, rejected: [], error: null });
    const wire = fake.last("start_conversion").wire as { request: Record<string, unknown> };
    expect(Object.keys(wire.request)).toEqual(["jobs", "outputDir", "conflictPolicy", "threadProfile"]);
    expect(wire.request).toEqual({
      jobs: store().jobs(),
      outputDir: "/salida",
      conflictPolicy: "skip",
      threadProfile: "balanced",
    });
    fake.channelOf("start_conversion").send({ event: "finished", data: summary({ succeeded: 2 }) });
    expect(store().phase).toBe("done");
    fake.last("start_conversion").resolve(null);
    await running;
    expect(store()).toMatchObject({ phase: "done", result: { succeeded: 2 } });
  });

  it("returns to ready with the command's text when the run does not start", async () => {
    useAppStore.setState({ result: summary(), rejected: [{ name: "x", reason: "y" }] });
    const running = store().start();
    fake.last("start_conversion").reject("No hay permiso para escribir en /salida. Elegí otra carpeta de destino.");
    await running;
    expect(store()).toMatchObject({
      phase: "ready",
      progress: null,
      result: null,
      rejected: [],
      error: "No hay permiso para escribir en /salida. Elegí otra carpeta de destino.",
    });
  });
});

describe("retryFailed and reset", () => {
  it("retries only the failed files with their own formats, folder and policy", async () => {
    const [a, b, c] = [mediaItem(), mediaItem(), mediaItem()];
    useAppStore.setState({
      phase: "done",
      items: [a, b, c],
      outputDir: "/salida",
      conflictPolicy: "overwrite",
      overrides: { [c.id]: { format: "tiff" } },
      result: summary({
        succeeded: 1,
        failures: [
          { itemId: c.id, name: c.name, reason: "Archivo dañado" },
          { itemId: a.id, name: a.name, reason: "Archivo dañado" },
        ],
      }),
    });
    void store().retryFailed();
    await settle();
    expect(store().phase).toBe("running");
    expect(store().items).toEqual([a, c]);
    const wire = fake.last("start_conversion").wire as { request: { jobs: unknown[]; conflictPolicy: string; outputDir: string } };
    expect(wire.request.jobs).toEqual([
      { item: a, targetFormat: "png", preset: "lossless" },
      { item: c, targetFormat: "tiff", preset: "lossless" },
    ]);
    expect(wire.request).toMatchObject({ outputDir: "/salida", conflictPolicy: "overwrite" });
    expect(fake.pending("check_conflicts")).toHaveLength(0);
  });

  it("does not retry while a scan is outstanding", async () => {
    const items = [mediaItem()];
    useAppStore.setState({ phase: "done", scanning: true, items, outputDir: "/s", result: summary() });
    await store().retryFailed();
    expect(store().items).toBe(items);
    expect(fake.pending("start_conversion")).toHaveLength(0);
  });

  it("reset clears the run and the list but keeps the choices and an outstanding scan", async () => {
    store().setGroup("audio", { format: "mp3", preset: "compact" });
    const settings = store().settings;
    useAppStore.setState({
      phase: "done",
      items: [mediaItem()],
      overrides: { x: { format: "webp" } },
      conflicts: [{ itemId: "x", existingPath: "/s/x.webp" }],
      outputDir: "/s",
      conflictPolicy: "skip",
      result: summary(),
      progress: { done: 1, total: 1, activeThreads: 0, etaSeconds: 0 },
      error: "e",
    });
    void store().addPaths(["/nuevo"]);
    useAppStore.setState({ phase: "done" });
    store().reset();
    expect(store()).toMatchObject({
      phase: "idle",
      items: [],
      overrides: {},
      conflicts: [],
      progress: null,
      result: null,
      rejected: [],
      error: null,
      outputDir: "/s",
      conflictPolicy: "skip",
      threadProfile: "balanced",
      scanning: true,
    });
    expect(store().settings).toBe(settings);

    const fresh = mediaItem();
    fake.pending("scan_paths")[0].resolve({ items: [fresh], rejected: [] });
    await settle();
    expect(store()).toMatchObject({ phase: "ready", items: [fresh], scanning: false });
  });

  it("dismissRejected empties the rejections", () => {
    useAppStore.setState({ rejected: [{ name: "x", reason: "y" }] });
    store().dismissRejected();
    expect(store().rejected).toEqual([]);
  });
});
