import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/components/App";
import { DropZoneView } from "../src/components/DropZoneView";
import { ReadyView } from "../src/components/ReadyView";
import { RESTARTED_NOTE, useAppStore } from "../src/store";
import type { MediaItem, ProgressUpdate, RunSummary } from "../src/types";
import { type FakeShell, afterPaint, installFakeShell, mediaItem, settle, summary } from "./fakeShell";

let fake: FakeShell;
const store = () => useAppStore.getState();

beforeEach(() => {
  fake = installFakeShell();
  fake.respond("check_conflicts", () => []);
});

async function renderApp() {
  const view = render(<App />);
  await act(settle);
  return view;
}

const heading = () => screen.getByRole("heading", { level: 1 });

describe("drop view", () => {
  it.each([
    [false, false, "Soltá tus archivos o carpetas", "En espera"],
    [false, true, "Soltalos acá", "En espera"],
    [true, false, "Reconociendo archivos", "Buscando"],
    [true, true, "Reconociendo archivos", "Buscando"],
  ])("scanning %s, hovering %s → %s", (scanning, hovering, title, status) => {
    useAppStore.setState({ scanning });
    render(<DropZoneView hovering={hovering} />);
    expect(heading()).toHaveTextContent(title);
    expect(screen.getByRole("status")).toHaveTextContent(status);
    const zone = screen.getByRole("region", { name: "Zona para soltar archivos" });
    expect(zone).toHaveAttribute("data-hover", String(hovering));
    for (const name of [/elegir archivos/i, /elegir carpeta/i]) {
      const button = screen.getByRole("button", { name });
      if (scanning) expect(button).toBeDisabled();
      else expect(button).toBeEnabled();
    }
  });

  it("shows the tagline and the accepted formats", () => {
    render(<DropZoneView hovering={false} />);
    expect(screen.getByText("Convertí imágenes y audio por lotes, sin perder calidad. Todo pasa en tu equipo.")).toBeInTheDocument();
    expect(screen.getByText(/JPEG, PNG, HEIC, AVIF, WEBP, TIFF, GIF, BMP, SVG, PSD, JXL, EXR, RAW…$/).textContent).toBe(
      "Imágenes: JPEG, PNG, HEIC, AVIF, WEBP, TIFF, GIF, BMP, SVG, PSD, JXL, EXR, RAW…",
    );
    expect(screen.getByText(/y audio de cualquier video$/).textContent).toBe(
      "Audio: MP3, WAV, FLAC, M4A, AAC, OGG, AIFF, WMA… y audio de cualquier video",
    );
  });

  it.each([
    ["a cancelled folder dialog", /elegir carpeta/i, null, null],
    ["an empty folder text", /elegir carpeta/i, "", null],
    ["a chosen folder", /elegir carpeta/i, "/home/ana/Música", ["/home/ana/Música"]],
    ["a cancelled file dialog", /elegir archivos/i, null, null],
    ["chosen files", /elegir archivos/i, ["/a.png", "/b.mp3"], ["/a.png", "/b.mp3"]],
  ])("%s", async (_case, button, answer, paths) => {
    fake.dialogAnswers.push(answer);
    render(<DropZoneView hovering={false} />);
    await userEvent.click(screen.getByRole("button", { name: button }));
    if (paths === null) expect(fake.pending("scan_paths")).toHaveLength(0);
    else expect(fake.last("scan_paths").wire).toEqual({ paths });
  });

  it("follows drags over the window and scans what is dropped", async () => {
    await renderApp();
    const zone = screen.getByRole("region", { name: "Zona para soltar archivos" });
    act(() => fake.drag({ type: "enter", paths: ["/a"], position: { x: 0, y: 0 } }));
    expect(zone).toHaveAttribute("data-hover", "true");
    expect(heading()).toHaveTextContent("Soltalos acá");
    act(() => fake.drag({ type: "drop", paths: ["/home/ana/fotos"], position: { x: 0, y: 0 } }));
    expect(zone).toHaveAttribute("data-hover", "false");
    expect(heading()).toHaveTextContent("Reconociendo archivos");
    expect(fake.last("scan_paths").wire).toEqual({ paths: ["/home/ana/fotos"] });

    // A drop while the scan runs is ignored.
    act(() => fake.drag({ type: "drop", paths: ["/otra"] }));
    expect(fake.pending("scan_paths")).toHaveLength(1);
  });

  it("works without drops when the subscription fails, and unsubscribes when it goes away", async () => {
    fake.listenFails = true;
    const failing = await renderApp();
    expect(heading()).toHaveTextContent("Soltá tus archivos o carpetas");
    failing.unmount();

    fake.listenFails = false;
    const view = await renderApp();
    expect(fake.dropHandlers).toHaveLength(1);
    view.unmount();
    await act(settle);
    expect(fake.dropHandlers).toHaveLength(0);
  });

  it("shows the empty-folder message and the rejections in the drop view", async () => {
    render(<DropZoneView hovering={false} />);
    const scanning = act(() => store().addPaths(["/vacía"]));
    fake.pending("scan_paths")[0].resolve({ items: [], rejected: [] });
    await scanning;
    expect(screen.getByRole("alert")).toHaveTextContent("La carpeta está vacía. Probá con otra.");
  });
});

describe("alert stack", () => {
  it.each([
    [[{ name: "notas.txt", reason: "No es imagen ni audio" }], "notas.txt quedó afuera. No es imagen ni audio.", false],
    [
      [
        { name: "a.txt", reason: "No es imagen ni audio" },
        { name: "b.doc", reason: "No es imagen ni audio" },
        { name: "vacío.bin", reason: "El archivo está vacío" },
      ],
      "3 archivos quedaron afuera. Soltá imágenes, audio o video.",
      true,
    ],
  ])("rejections card %#", async (rejected, text, listed) => {
    useAppStore.setState({ rejected });
    render(<DropZoneView hovering={false} />);
    const card = screen.getByRole("alert");
    expect(card.querySelector("p")).toHaveTextContent(text);
    const more = within(card).queryByText("Ver cuáles");
    if (!listed) {
      expect(more).toBeNull();
    } else {
      expect(more).not.toBeNull();
      expect(more!.closest("details")).not.toHaveAttribute("open");
      expect(within(card).queryAllByRole("listitem")).toEqual([]);
      await userEvent.click(more!);
      const rows = await within(card).findAllByRole("listitem");
      expect(rows.map((row) => row.textContent)).toEqual(rejected.map((entry) => `${entry.name}${entry.reason}`));
    }
    if (listed) {
      // Its rows hold no control: the list itself takes focus so keys can scroll it.
      const reached: Element[] = [];
      for (let i = 0; i < 5; i++) {
        await userEvent.tab();
        reached.push(document.activeElement!);
      }
      expect(reached).toContain(within(card).getByRole("list"));
    }
    await userEvent.click(within(card).getByRole("button", { name: "Cerrar aviso" }));
    expect(store().rejected).toEqual([]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("offers another folder beside the error in the ready view, which clears the error", async () => {
    useAppStore.setState({
      phase: "ready",
      items: [mediaItem()],
      outputDir: "/sin-permiso",
      error: "No hay permiso para escribir en /sin-permiso. Elegí otra carpeta de destino.",
    });
    render(<ReadyView />);
    expect(screen.getByRole("status")).toHaveTextContent("Error");
    const card = screen.getByRole("alert");
    expect(card).toHaveTextContent("No hay permiso para escribir en /sin-permiso. Elegí otra carpeta de destino.");
    fake.dialogAnswers.push("/home/ana/Salida");
    await userEvent.click(within(card).getByRole("button", { name: "Elegir otra carpeta" }));
    expect(store()).toMatchObject({ outputDir: "/home/ana/Salida", error: null });
    expect(screen.queryByRole("alert")).toBeNull();
    expect(window.localStorage.length).toBe(0);
  });
});

describe("a run the page lost", () => {
  it("leads from the refusal card to the run going on, with its Cancel", async () => {
    useAppStore.setState({ phase: "ready", items: [mediaItem()], outputDir: "/s" });
    await renderApp();
    fake.pending("rejoin_conversion")[0].resolve(false);
    await userEvent.click(screen.getByRole("button", { name: "Convertir 1 archivo" }));
    await act(async () =>
      fake
        .last("start_conversion")
        .reject("Ya hay una conversión en curso. Esperá a que termine o cancelala antes de empezar otra."),
    );
    const card = screen.getByRole("alert");
    expect(within(card).queryByRole("button", { name: "Elegir otra carpeta" })).toBeNull();
    await userEvent.click(within(card).getByRole("button", { name: "Ver la conversión en curso" }));
    const channel = fake.channelOf("rejoin_conversion");
    fake.last("rejoin_conversion").resolve(true);
    act(() => channel.send({ event: "started", data: { total: 30, threads: 2 } }));
    act(() => channel.send({ event: "progress", data: { done: 7, total: 30, activeThreads: 2, etaSeconds: 9 } }));
    expect(heading()).toHaveTextContent("7 de 30 archivos");
    fake.respond("cancel_conversion", () => null);
    await userEvent.click(screen.getByRole("button", { name: /cancelar/i }));
    expect(fake.calls.filter((call) => call.command === "cancel_conversion")).toHaveLength(1);
    act(() => channel.send({ event: "finished", data: summary({ succeeded: 7 }) }));
    expect(heading()).toHaveTextContent("Conversión cancelada");
  });

  it("says in one line that the page had to restart", async () => {
    useAppStore.setState({ restarted: true });
    await renderApp();
    const notes = screen.getAllByRole("status").filter((line) => line.textContent === RESTARTED_NOTE);
    expect(notes).toHaveLength(1);
  });
});

describe("ready view", () => {
  function ready(items: MediaItem[], extra: Partial<ReturnType<typeof store>> = {}) {
    useAppStore.setState({ phase: "ready", items, outputDir: "/home/ana/Salida", ...extra });
    return render(<ReadyView />);
  }

  const card = (title: string) => screen.getByRole("region", { name: title });

  it("shows one file in the singular", () => {
    ready([mediaItem({ name: "foto.heic", sizeBytes: 2048 })]);
    expect(heading()).toHaveTextContent("1 archivo listo");
    expect(screen.getByRole("button", { name: "Convertir 1 archivo" })).toBeEnabled();
    expect(within(card("Imágenes")).getByText("1 archivo · 2.0 KB")).toBeInTheDocument();
    expect(screen.queryByRole("region", { name: "Audio" })).toBeNull();
    expect(screen.getByText("Guardar en /home/ana/Salida")).toBeInTheDocument();
    expect(screen.getByText("Guardar en /home/ana/Salida").closest("button")).toHaveAttribute(
      "title",
      "Cambiar carpeta de destino: /home/ana/Salida",
    );
  });

  it("shows many files by kind, in list order", () => {
    ready([
      mediaItem({ name: "a.png", sizeBytes: 1024 }),
      mediaItem({ name: "b.mp3", kind: "audio", sizeBytes: 1048576 }),
      mediaItem({ name: "c.jpg", sizeBytes: 512 }),
      mediaItem({ name: "d.mp4", kind: "audio", isVideo: true, sizeBytes: 0 }),
    ]);
    expect(heading()).toHaveTextContent("4 archivos listos");
    expect(screen.getByRole("button", { name: "Convertir 4 archivos" })).toBeEnabled();
    const cards = screen.getAllByRole("region");
    expect(cards.map((region) => region.getAttribute("aria-labelledby") && within(region).getByRole("heading").textContent)).toEqual([
      "Imágenes",
      "Audio",
    ]);
    expect(within(card("Imágenes")).getByText("2 archivos · 1.5 KB")).toBeInTheDocument();
    expect(within(card("Audio")).getByText("2 archivos · 1.0 MB")).toBeInTheDocument();
    expect(within(card("Imágenes")).getByText("Se conservan el perfil de color, los metadatos y la transparencia.")).toBeInTheDocument();
    expect(within(card("Audio")).getByText("Se conservan la tasa de muestreo, las etiquetas y la carátula.")).toBeInTheDocument();
  });

  it("chooses the group's format and preset", async () => {
    ready([mediaItem({ name: "tema.wav", kind: "audio" })]);
    const audio = card("Audio");
    const select = within(audio).getByLabelText("Convertir a");
    expect(within(select).getAllByRole("option").map((o) => o.textContent)).toEqual([
      "WEBM (Opus)",
      "FLAC",
      "WAV",
      "MP3",
      "AAC",
      "M4A",
      "OGG",
    ]);
    expect(select).toHaveValue("flac");
    await userEvent.selectOptions(select, "webm");
    expect(store().settings.audio.format).toBe("webm");
    expect(within(audio).getByText("WEBM siempre comprime con pérdida. “Máxima” usa la mejor calidad que permite.")).toBeInTheDocument();

    const presets = within(audio).getByRole("radiogroup", { name: "Calidad" });
    const radios = within(presets).getAllByRole("radio");
    expect(radios.map((radio) => radio.closest("label")!.textContent)).toEqual(["Máxima", "Balanceada", "Compacta"]);
    expect(radios.map((radio) => radio.getAttribute("name"))).toEqual(["preset-audio", "preset-audio", "preset-audio"]);
    expect(within(presets).getByLabelText("Máxima")).toBeChecked();
    await userEvent.click(within(presets).getByLabelText("Compacta"));
    expect(store().settings.audio).toEqual({ format: "webm", preset: "compact" });
    expect(within(presets).getByLabelText("Compacta")).toBeChecked();
  });

  it("sets and clears a file's own format; the group hint ignores it", async () => {
    const photo = mediaItem({ name: "foto.png" });
    const clip = mediaItem({ name: "clip.mov", kind: "audio", isVideo: true, sizeBytes: 3072 });
    ready([photo, clip]);
    const images = card("Imágenes");
    const toggle = within(images).getByRole("button", { name: "Ver y ajustar archivos" });
    expect(toggle).toHaveAttribute("aria-expanded", "false");
    expect(within(images).queryByLabelText("Formato de foto.png")).toBeNull();
    await userEvent.click(toggle);
    expect(toggle).toHaveAttribute("aria-expanded", "true");

    const own = within(images).getByLabelText("Formato de foto.png");
    expect(own).toHaveValue("png");
    expect(own).not.toHaveClass("own");
    await userEvent.selectOptions(own, "tiff");
    expect(store().overrides[photo.id]).toEqual({ format: "tiff" });
    expect(own).toHaveClass("own");

    await userEvent.selectOptions(within(images).getByLabelText("Convertir a"), "tiff");
    expect(own).toHaveValue("tiff");
    expect(own).toHaveClass("own");
    await userEvent.selectOptions(own, "tiff");
    await userEvent.selectOptions(within(images).getByLabelText("Convertir a"), "jpeg");
    expect(within(images).getByText("JPEG siempre comprime con pérdida. “Máxima” usa la mejor calidad que permite.")).toBeInTheDocument();

    await userEvent.selectOptions(own, "jpeg");
    expect(store().overrides).not.toHaveProperty(photo.id);
    expect(own).not.toHaveClass("own");

    const audio = card("Audio");
    await userEvent.click(within(audio).getByRole("button", { name: "Ver y ajustar archivos" }));
    const row = within(audio).getByText("clip.mov").closest("li")!;
    expect(row).toHaveTextContent("clip.mov(extraer audio)3.0 KB");
    expect(within(row).getByText("clip.mov")).toHaveAttribute("title", clip.path);
    await userEvent.click(within(row).getByRole("button", { name: "Quitar clip.mov" }));
    expect(store().items).toEqual([photo]);
    expect(screen.queryByRole("region", { name: "Audio" })).toBeNull();
  });

  it("disables adding, starting over and converting while a scan runs, but not the file controls", async () => {
    const photo = mediaItem({ name: "foto.png" });
    ready([photo], { scanning: true });
    expect(screen.getByRole("status")).toHaveTextContent("Buscando");
    for (const name of [/agregar/i, /empezar de nuevo/i, /convertir 1 archivo/i]) {
      expect(screen.getByRole("button", { name })).toBeDisabled();
    }
    await userEvent.click(screen.getByRole("button", { name: "Ver y ajustar archivos" }));
    expect(screen.getByLabelText("Formato de foto.png")).toBeEnabled();
    expect(screen.getByLabelText("Convertir a")).toBeEnabled();
    expect(screen.getByLabelText("Compacta")).toBeEnabled();
    await userEvent.click(screen.getByRole("button", { name: "Quitar foto.png" }));
    expect(store().items).toEqual([]);
  });

  it.each([
    ["no folder", null],
    ["an empty folder", ""],
  ])("with %s the folder line is bare and converting is off", async (_case, outputDir) => {
    ready([mediaItem()], { outputDir });
    expect(screen.getByText(/^Guardar en/).textContent).toBe("Guardar en ");
    expect(screen.getByRole("button", { name: "Convertir 1 archivo" })).toBeDisabled();
    await act(afterPaint);
    expect(fake.pending("check_conflicts")).toHaveLength(0);
    expect(fake.calls.filter((call) => call.command === "check_conflicts")).toHaveLength(0);
  });

  it("checks conflicts when shown and on every change of list, choices or folder", async () => {
    const [a, b] = [mediaItem(), mediaItem()];
    ready([a, b]);
    const checks = () => fake.calls.filter((call) => call.command === "check_conflicts").length;
    expect(checks()).toBe(0);
    await act(afterPaint);
    expect(checks()).toBe(1);
    act(() => store().setGroup("image", { preset: "compact" }));
    expect(checks()).toBe(1);
    await act(afterPaint);
    expect(checks()).toBe(2);
    act(() => store().setOverride(a.id, { format: "webp" }));
    await act(afterPaint);
    expect(checks()).toBe(3);
    act(() => store().setOutputDir("/otra", false));
    await act(afterPaint);
    expect(checks()).toBe(4);
    act(() => store().setOutputDir("/otra", false));
    await act(afterPaint);
    expect(checks()).toBe(4);
    act(() => store().setConflictPolicy("skip"));
    await act(afterPaint);
    expect(checks()).toBe(4);
    act(() => store().removeItem(b.id));
    await act(afterPaint);
    expect(checks()).toBe(5);
  });

  it("sends one check for changes within one frame, after the change is painted", async () => {
    const [a, b] = [mediaItem(), mediaItem()];
    ready([a, b]);
    await act(afterPaint);
    const checks = () => fake.calls.filter((call) => call.command === "check_conflicts");
    act(() => {
      store().setGroup("image", { format: "jpeg" });
      store().setOverride(a.id, { format: "webp" });
    });
    act(() => store().removeItem(b.id));
    expect(checks()).toHaveLength(1);
    await act(afterPaint);
    expect(checks()).toHaveLength(2);
    const jobs = (checks()[1].wire as { jobs: { targetFormat: string }[] }).jobs;
    expect(jobs.map((job) => job.targetFormat)).toEqual(["webp"]);
  });

  it.each([
    [1, "1 archivo ya existe en el destino. Elegí qué hacer."],
    [3, "3 archivos ya existen en el destino. Elegí qué hacer."],
  ])("offers the policy when %d outputs exist", async (count, text) => {
    const items = [mediaItem(), mediaItem(), mediaItem()];
    fake.respond("check_conflicts", () =>
      items.slice(0, count).map((item) => ({ itemId: item.id, existingPath: `/s/${item.name}` })),
    );
    ready(items);
    await act(afterPaint);
    expect(screen.getByText(text)).toBeInTheDocument();
    const group = screen.getByRole("radiogroup", { name: "Si el archivo ya existe" });
    const options = within(group).getAllByRole("radio");
    expect(options.map((option) => option.closest("label")!.textContent)).toEqual(["Renombrar", "Omitir", "Sobrescribir"]);
    expect(options.map((option) => (option as HTMLInputElement).checked)).toEqual([true, false, false]);
    await userEvent.click(options[2]);
    expect(store().conflictPolicy).toBe("overwrite");
    expect(within(group).getByRole("radio", { name: "Sobrescribir" })).toBeChecked();
  });

  // Both choices behave as one radio group each: one Tab stop on the chosen
  // option, the arrows move the choice and the focus together (wrapping).
  it.each([
    ["Calidad", "Balanceada", ["ArrowRight", "Compacta"], ["ArrowRight", "Máxima"], ["ArrowUp", "Compacta"]],
    ["Si el archivo ya existe", "Omitir", ["ArrowDown", "Sobrescribir"], ["ArrowLeft", "Omitir"], ["ArrowLeft", "Renombrar"]],
  ])("“%s” is one radio group for the keyboard", async (name, chosen, ...steps) => {
    const items = [mediaItem()];
    fake.respond("check_conflicts", () => [{ itemId: items[0].id, existingPath: "/s/x.png" }]);
    useAppStore.setState({ conflictPolicy: "skip" });
    ready(items);
    act(() => store().setGroup("image", { preset: "balanced" }));
    await act(afterPaint);
    const group = screen.getByRole("radiogroup", { name });
    const stops: (string | null)[] = [];
    for (let i = 0; i < 12; i += 1) {
      await userEvent.tab();
      if (group.contains(document.activeElement)) stops.push(document.activeElement!.closest("label")!.textContent);
    }
    expect(stops).toEqual([chosen]);
    within(group).getByRole("radio", { name: chosen }).focus();
    for (const [key, next] of steps) {
      await userEvent.keyboard(`{${key}}`);
      const option = within(group).getByRole("radio", { name: next });
      expect(option).toBeChecked();
      expect(option).toHaveFocus();
    }
    expect(name === "Calidad" ? store().settings.image.preset : store().conflictPolicy).toBe(
      name === "Calidad" ? "compact" : "rename",
    );
  });

  // WebKit gives no :focus-visible to an option the script focuses after a
  // click: the group marks the keyboard for its ring until the next pointer.
  it("marks its group as keyboard-driven from a key until a pointer", async () => {
    ready([mediaItem()]);
    await act(afterPaint);
    const group = screen.getByRole("radiogroup", { name: "Calidad" });
    await userEvent.click(within(group).getByRole("radio", { name: "Balanceada" }));
    expect(group).not.toHaveAttribute("data-keyboard");
    await userEvent.keyboard("{ArrowRight}");
    expect(within(group).getByRole("radio", { name: "Compacta" })).toHaveFocus();
    expect(group).toHaveAttribute("data-keyboard");
    await userEvent.click(within(group).getByRole("radio", { name: "Máxima" }));
    expect(group).not.toHaveAttribute("data-keyboard");
  });

  it("shows no policy choice without conflicts", () => {
    ready([mediaItem()]);
    expect(screen.queryByRole("radiogroup", { name: "Si el archivo ya existe" })).toBeNull();
  });

  it("starts over and converts", async () => {
    ready([mediaItem()]);
    await userEvent.click(screen.getByRole("button", { name: "Convertir 1 archivo" }));
    expect(store().phase).toBe("running");
    expect(fake.pending("start_conversion")).toHaveLength(1);
    act(() => useAppStore.setState({ phase: "ready" }));
    await userEvent.click(screen.getByRole("button", { name: /empezar de nuevo/i }));
    expect(store()).toMatchObject({ phase: "idle", items: [] });
  });
});

describe("running view", () => {
  function running(items: number, progress: ProgressUpdate | null) {
    useAppStore.setState({
      phase: "running",
      items: Array.from({ length: items }, () => mediaItem()),
      outputDir: "/s",
      progress,
    });
  }

  const cells = (container: HTMLElement) => container.querySelectorAll(".seg > i.f").length;

  it("shows the run before its first progress event", async () => {
    running(12, null);
    const { container } = await renderApp();
    expect(screen.getByRole("status")).toHaveTextContent("Procesando");
    expect(heading()).toHaveTextContent("0 de 12 archivos");
    expect(screen.getByText("0%")).toBeInTheDocument();
    expect(container.querySelectorAll(".seg > i")).toHaveLength(40);
    expect(cells(container)).toBe(0);
    expect(screen.getByText("Preparando").textContent).toBe("Preparando");
  });

  it.each([
    [1, 100, 2, 75, "1 de 100 archivos", 1, 0, "2 en paralelo · quedan 1 min 15 s"],
    [3, 100, 2, 0, "3 de 100 archivos", 3, 1, "2 en paralelo · quedan 0 s"],
    [2, 3, 1, null, "2 de 3 archivos", 67, 26, "1 en paralelo"],
    [23, 40, 4, 12, "23 de 40 archivos", 57, 22, "4 en paralelo · quedan 12 s"],
    [99, 100, 1, 1, "99 de 100 archivos", 99, 39, "1 en paralelo · quedan 1 s"],
    [1, 1, 0, 0, "1 de 1 archivo", 100, 40, "0 en paralelo · quedan 0 s"],
  ])("%d of %d done", async (done, total, activeThreads, etaSeconds, title, percent, filled, line) => {
    running(total, { done, total, activeThreads, etaSeconds });
    const { container } = await renderApp();
    expect(heading()).toHaveTextContent(title);
    expect(screen.getByText(`${percent}%`)).toBeInTheDocument();
    const bar = screen.getByRole("progressbar", { name: "Progreso" });
    expect(bar).toHaveAttribute("aria-valuenow", String(percent));
    expect(bar).toHaveAttribute("aria-valuemin", "0");
    expect(bar).toHaveAttribute("aria-valuemax", "100");
    expect(cells(container)).toBe(filled);
    expect(screen.getByText(/en paralelo/).textContent).toBe(line);
  });

  it("follows a run of one file from its start to its end", async () => {
    useAppStore.setState({ phase: "ready", items: [mediaItem()], outputDir: "/s" });
    const { container } = await renderApp();
    await userEvent.click(screen.getByRole("button", { name: "Convertir 1 archivo" }));
    expect(heading()).toHaveTextContent("0 de 1 archivo");
    const channel = fake.channelOf("start_conversion");
    act(() => channel.send({ event: "started", data: { total: 1, threads: 1 } }));
    act(() => channel.send({ event: "progress", data: { done: 1, total: 1, activeThreads: 0, etaSeconds: 0 } }));
    expect(heading()).toHaveTextContent("1 de 1 archivo");
    expect(screen.getByText("100%")).toBeInTheDocument();
    expect(cells(container)).toBe(40);
    act(() => channel.send({ event: "finished", data: summary({ succeeded: 1 }) }));
    expect(heading()).toHaveTextContent("Listo");
    expect(heading()).toHaveFocus();
    expect(heading()).toHaveAttribute("data-quiet");
    await userEvent.keyboard("{Shift}");
    expect(heading()).not.toHaveAttribute("data-quiet");
  });

  it("rings the done view's title at once after a run started from the keyboard", async () => {
    useAppStore.setState({ phase: "ready", items: [mediaItem()], outputDir: "/s" });
    await renderApp();
    screen.getByRole("button", { name: "Convertir 1 archivo" }).focus();
    await userEvent.keyboard("{Enter}");
    act(() => fake.channelOf("start_conversion").send({ event: "finished", data: summary({ succeeded: 1 }) }));
    expect(heading()).toHaveFocus();
    expect(heading()).not.toHaveAttribute("data-quiet");
  });

  it("cancels and keeps showing the run", async () => {
    fake.respond("cancel_conversion", () => null);
    running(2, null);
    await renderApp();
    await userEvent.click(screen.getByRole("button", { name: /cancelar/i }));
    expect(fake.last("cancel_conversion").wire).toEqual({});
    expect(screen.getByRole("button", { name: /cancelar/i })).toBeInTheDocument();
    expect(store().phase).toBe("running");
  });
});

describe("done view", () => {
  async function done(items: MediaItem[], result: RunSummary) {
    useAppStore.setState({ phase: "done", items, outputDir: result.outputDir, result });
    return renderApp();
  }
  const files = (n: number) => Array.from({ length: n }, (_, i) => mediaItem({ name: `f${i}.png` }));
  const failure = (item: MediaItem, reason = "Archivo dañado") => ({ itemId: item.id, name: item.name, reason });

  it.each([
    ["every file failed", 2, (f: MediaItem[]) => summary({ failures: f.map((i) => failure(i)) }), "Error", "No se pudo convertir"],
    [
      "a cancelled run with a failure",
      4,
      (f: MediaItem[]) => summary({ succeeded: 1, failures: [failure(f[1])] }),
      "Aviso",
      "Conversión cancelada",
    ],
    ["a run with a failure", 3, (f: MediaItem[]) => summary({ succeeded: 2, failures: [failure(f[0])] }), "Aviso", "Terminó con avisos"],
    ["a clean run", 2, () => summary({ succeeded: 2 }), "Terminado", "Listo"],
    ["every file skipped", 3, () => summary({ skipped: 3 }), "Terminado", "Listo"],
  ])("%s", async (_case, count, result, status, title) => {
    const items = files(count);
    await done(items, result(items));
    expect(screen.getByRole("status")).toHaveTextContent(status);
    expect(heading()).toHaveTextContent(title);
  });

  it.each([
    [summary({ succeeded: 1, elapsedMs: 75000, bytesSaved: 2048 }), ["1", "Convertido"], ["1 min 15 s", "Tiempo"], ["2.0 KB", "Espacio ahorrado"]],
    [summary({ succeeded: 0, elapsedMs: 400, bytesSaved: 0 }), ["0", "Convertidos"], ["0 s", "Tiempo"], ["0 B", "Espacio ahorrado"]],
    [summary({ succeeded: 5, elapsedMs: 59500, bytesSaved: -2048 }), ["5", "Convertidos"], ["1 min 00 s", "Tiempo"], ["2.0 KB", "Espacio extra"]],
  ])("summary figures %#", async (result, ...figures) => {
    await done(files(result.succeeded || 1), result);
    const terms = screen.getAllByRole("term").map((term) => term.textContent);
    const values = screen.getAllByRole("definition").map((value) => value.textContent);
    expect(values.map((value, i) => [value, terms[i]])).toEqual(figures);
  });

  it.each([
    [1, 1, 1, "1 archivo quedó sin convertir.", "1 archivo se omitió porque ya existía.", "1 archivo se copió sin recodificar: el contenido quedó idéntico al original."],
    [
      2,
      3,
      4,
      "2 archivos quedaron sin convertir.",
      "3 archivos se omitieron porque ya existían.",
      "4 archivos se copiaron sin recodificar: el contenido quedó idéntico al original.",
    ],
  ])("lines for %d unconverted, %d skipped, %d copied", async (unconverted, skipped, copied, ...lines) => {
    const succeeded = copied + 1;
    await done(files(unconverted + skipped + succeeded), summary({ succeeded, skipped, passthrough: copied }));
    for (const line of lines) expect(screen.getByText(line)).toBeInTheDocument();
    expect(screen.getByText(/^Destino:/)).toHaveTextContent("Destino: /home/ana/Escritorio/Archivos Convertidos");
  });

  it("shows no unconverted, skipped or copied lines when there are none", async () => {
    await done(files(2), summary({ succeeded: 2 }));
    expect(screen.queryByText(/sin convertir|se omiti|sin recodificar/)).toBeNull();
    expect(screen.queryByRole("region", { name: "Archivos con problemas" })).toBeNull();
    expect(screen.queryByRole("region", { name: "Avisos" })).toBeNull();
  });

  it("explains each failure with its fix", async () => {
    const items = files(3);
    await done(
      items,
      summary({
        succeeded: 1,
        failures: [
          failure(items[0], "Falta un componente de la app. Reinstalala"),
          failure(items[2], "Falló la conversión: el SVG es demasiado grande"),
        ],
      }),
    );
    const section = screen.getByRole("region", { name: "Archivos con problemas" });
    expect(within(section).getByRole("heading", { level: 2 })).toHaveTextContent("2 archivos con problemas");
    const rows = within(section).getAllByRole("listitem");
    expect(rows.map((row) => row.textContent)).toEqual([
      "f0.pngFalta un componente de la appInstalá ffmpeg con el gestor de paquetes del sistema (sudo apt install ffmpeg) y tocá Reintentar.",
      "f2.pngFalló la conversión: el SVG es demasiado grandeProbá con otro formato. Si sigue fallando, abrí el registro técnico.",
    ]);
    expect(within(rows[0]).getByText("f0.png")).toHaveAttribute("title", "f0.png");
  });

  it("lists the notices grouped, largest first", async () => {
    const notice = (name: string, message: string) => ({ itemId: name, name, message });
    await done(
      files(5),
      summary({
        succeeded: 5,
        notices: [notice("1.png", "A"), notice("2.png", "B"), notice("3.png", "A"), notice("4.png", "C"), notice("5.png", "C")],
      }),
    );
    const section = screen.getByRole("region", { name: "Avisos" });
    expect(within(section).getByRole("heading", { level: 2 })).toHaveTextContent("Ajustes aplicados");
    expect(section).toHaveTextContent("Estos archivos se convirtieron bien, pero el formato de destino exigió un cambio.");
    const summaries = [...section.querySelectorAll("summary")].map((line) => line.textContent);
    expect(summaries).toEqual(["A (2 archivos)", "C (2 archivos)", "B (1 archivo)"]);
    expect([...section.querySelectorAll("details")].every((part) => !part.open)).toBe(true);
    expect(section.querySelectorAll("details li")).toHaveLength(0);
    await userEvent.click(within(section).getByText("A"));
    const first = section.querySelectorAll("details")[0];
    const names = (await within(first).findAllByRole("listitem")).map((li) => li.textContent);
    expect(names).toEqual(["1.png", "3.png"]);
  });

  it("gives a renamed output and an unchanged copy headings of their own", async () => {
    const notice = (name: string, message: string) => ({ itemId: name, name, message });
    await done(
      files(3),
      summary({
        succeeded: 2,
        skipped: 1,
        notices: [
          notice("1.png", "Un original ya usaba ese nombre: se guardó con un número para no reemplazarlo."),
          notice("2.png", "Ya estaba en este formato en la carpeta de destino: no se hizo otra copia."),
          notice("3.png", "A"),
        ],
      }),
    );
    const forced = screen.getByRole("region", { name: "Avisos" });
    expect([...forced.querySelectorAll("summary")].map((line) => line.textContent)).toEqual(["A (1 archivo)"]);
    const renamed = screen.getByRole("region", { name: "Nombres cambiados" });
    expect(renamed).toHaveTextContent("Estos archivos se convirtieron bien y se guardaron con otro nombre.");
    expect(renamed).not.toHaveTextContent("exigió un cambio");
    expect(renamed).toHaveTextContent("Un original ya usaba ese nombre");
    const unchanged = screen.getByRole("region", { name: "Sin copia nueva" });
    expect(unchanged).toHaveTextContent("no se convirtieron");
    expect(unchanged).toHaveTextContent("no se hizo otra copia");
  });

  it("lets the keyboard reach and scroll the failure and notice lists, whose rows hold no control", async () => {
    const items = files(2);
    await done(
      items,
      summary({
        succeeded: 1,
        failures: [failure(items[0])],
        notices: [{ itemId: items[1].id, name: items[1].name, message: "A" }],
      }),
    );
    const failures = within(screen.getByRole("region", { name: "Archivos con problemas" })).getByRole("list");
    const notices = screen.getByRole("region", { name: "Avisos" });
    await userEvent.click(within(notices).getByText("A"));
    const names = await within(notices.querySelector("details")!).findByRole("list");
    const reached: Element[] = [];
    for (let i = 0; i < 8; i++) {
      await userEvent.tab();
      reached.push(document.activeElement!);
    }
    expect(reached).toContain(failures);
    expect(reached).toContain(names);
  });

  it("retries only the failed files and then counts only them", async () => {
    const items = files(3);
    await done(items, summary({ succeeded: 2, failures: [failure(items[1], "No se encontró el archivo")] }));
    await userEvent.click(screen.getByRole("button", { name: /reintentar/i }));
    expect(heading()).toHaveTextContent("0 de 1 archivo");
    const wire = fake.last("start_conversion").wire as { request: { jobs: { item: MediaItem }[] } };
    expect(wire.request.jobs.map((job) => job.item.id)).toEqual([items[1].id]);
    act(() => fake.channelOf("start_conversion").send({ event: "finished", data: summary({ succeeded: 1 }) }));
    expect(heading()).toHaveTextContent("Listo");
    expect(screen.getAllByRole("definition")[0]).toHaveTextContent("1");
    expect(screen.getAllByRole("term")[0]).toHaveTextContent("Convertido");
  });

  it("shows the open-error line, clears it on the next press, and keeps it through a retry", async () => {
    const items = files(2);
    await done(items, summary({ succeeded: 1, failures: [failure(items[0])] }));
    fake.respond("open_output_directory", () => {
      throw "La carpeta de destino ya no existe: /home/ana/Salida";
    });
    await userEvent.click(screen.getByRole("button", { name: /abrir carpeta de destino/i }));
    const line = screen.getByRole("alert");
    expect(line.textContent).toBe(
      "No se pudo abrir: La carpeta de destino ya no existe: /home/ana/Salida. Fijate que siga en su lugar y probá de nuevo.",
    );

    await userEvent.click(screen.getByRole("button", { name: /reintentar/i }));
    act(() => fake.channelOf("start_conversion").send({ event: "finished", data: summary({ succeeded: 1 }) }));
    expect(screen.getByRole("alert")).toHaveTextContent("La carpeta de destino ya no existe");
    expect(heading()).toHaveFocus();

    const items2 = files(1);
    act(() => useAppStore.setState({ items: items2, result: summary({ failures: [failure(items2[0])] }) }));
    await userEvent.click(screen.getByRole("button", { name: /abrir registro técnico/i }));
    expect(screen.queryByRole("alert")).toBeNull();
    fake.last("open_conversion_log").resolve(null);
    await act(settle);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["La carpeta de destino ya no existe: /home/ana/Salida", "Fijate que siga en su lugar y probá de nuevo."],
    [
      "No hay ningún programa registrado para abrir carpetas",
      "Instalá un administrador de archivos o elegí uno como predeterminado en la configuración del sistema, y probá de nuevo.",
    ],
    [
      "No hay ningún programa registrado para abrir archivos de texto",
      "Instalá un programa que lo abra o elegí uno como predeterminado en la configuración del sistema, y probá de nuevo.",
    ],
    ["No hay permiso para abrirlo", "Revisá los permisos y probá de nuevo."],
    [
      "No se pudo iniciar el programa que lo abre",
      "Revisá qué programa está elegido como predeterminado en la configuración del sistema y probá de nuevo.",
    ],
  ])("tells “%s” with the step that fits it, and brings the line into view", async (reason, fix) => {
    await done(files(1), summary({ succeeded: 1 }));
    fake.respond("open_output_directory", () => {
      throw reason;
    });
    const scrolled = vi.mocked(Element.prototype.scrollIntoView);
    await userEvent.click(screen.getByRole("button", { name: /abrir carpeta de destino/i }));
    const line = screen.getByRole("alert");
    expect(line.textContent).toBe(`No se pudo abrir: ${reason}. ${fix}`);
    expect(scrolled).toHaveBeenCalledTimes(1);
    expect(scrolled.mock.contexts[0]).toBe(line);

    await userEvent.click(screen.getByRole("button", { name: /abrir carpeta de destino/i }));
    expect(scrolled).toHaveBeenCalledTimes(2);
  });

  it("converts more files from a fresh drop view, keeping the choices", async () => {
    await done(files(1), summary({ succeeded: 1 }));
    act(() => store().setGroup("image", { format: "webp" }));
    await userEvent.click(screen.getByRole("button", { name: /convertir más archivos/i }));
    expect(heading()).toHaveTextContent("Soltá tus archivos o carpetas");
    expect(store().settings.image.format).toBe("webp");
  });

  it("brings the ready view back on a drop, the run's files listed first", async () => {
    const items = files(2);
    await done(items, summary({ succeeded: 2 }));
    act(() => fake.drag({ type: "drop", paths: ["/nuevo.png"] }));
    const fresh = mediaItem({ name: "nuevo.png" });
    fake.pending("scan_paths")[0].resolve({ items: [fresh], rejected: [] });
    await act(settle);
    expect(heading()).toHaveTextContent("3 archivos listos");
    expect(store().items).toEqual([...items, fresh]);
  });
});

// A drop of 100,000 files must not build a row for each: closed lists draw no
// row, open ones only those in sight, and scrolling brings the others.
describe("long lists", () => {
  const many = 10_000;

  async function openList(opener: string): Promise<HTMLElement> {
    await userEvent.click(screen.getByText(opener));
    return (await screen.findByText(/^r0\./)).closest("ul")!;
  }

  function scrollTo(list: HTMLElement, top: number) {
    list.scrollTop = top;
    act(() => list.dispatchEvent(new Event("scroll")));
  }

  it.each([
    [
      "the rejected files",
      "Ver cuáles",
      28,
      () => {
        useAppStore.setState({ rejected: Array.from({ length: many }, (_, i) => ({ name: `r${i}.txt`, reason: "No es imagen ni audio" })) });
        render(<DropZoneView hovering={false} />);
      },
    ],
    [
      "the files of a card",
      "Ver y ajustar archivos",
      45,
      () => {
        useAppStore.setState({ phase: "ready", items: Array.from({ length: many }, (_, i) => mediaItem({ name: `r${i}.png` })), outputDir: "/s" });
        render(<ReadyView />);
      },
    ],
    [
      "the names of a notice",
      "A",
      20,
      () => {
        const items = Array.from({ length: many }, (_, i) => mediaItem({ name: `r${i}.png` }));
        const notices = items.map((item) => ({ itemId: item.id, name: item.name, message: "A" }));
        useAppStore.setState({ phase: "done", items, result: summary({ succeeded: many, notices }) });
        render(<App />);
      },
    ],
  ])("%s", async (_case, opener, rowHeight, show) => {
    show();
    await act(settle);
    expect(screen.queryAllByText(/^r\d+\./)).toEqual([]);
    const list = await openList(opener);
    const drawn = () => [...list.querySelectorAll("li:not([aria-hidden])")].map((row) => row.textContent ?? "");
    const skipped = (row: Element | null | undefined) => (row?.hasAttribute("data-skipped") ? parseFloat((row as HTMLElement).style.height) : 0);
    expect(drawn().length).toBeGreaterThan(4);
    expect(drawn().length).toBeLessThan(30);
    expect(drawn()[0]).toMatch(/^r0\./);
    expect(skipped(list.firstElementChild)).toBe(0);
    expect(skipped(list.lastElementChild)).toBe((many - drawn().length) * rowHeight);

    scrollTo(list, 5000 * rowHeight);
    expect(drawn().some((text) => text.startsWith("r5000."))).toBe(true);
    expect(drawn().some((text) => text.startsWith("r0."))).toBe(false);
    expect(drawn().length).toBeLessThan(30);
    const first = Number(/^r(\d+)\./.exec(drawn()[0])![1]);
    expect(skipped(list.firstElementChild)).toBe(first * rowHeight);

    scrollTo(list, many * rowHeight);
    expect(drawn().at(-1)).toMatch(new RegExp(`^r${many - 1}\\.`));
  });
});
