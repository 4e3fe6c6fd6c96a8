import { describe, expect, it } from "vitest";
import { filledSegments, formatBytes, formatDuration, progressPercent } from "../src/format";
import { groupNotices } from "../src/notices";
import { explainFailure, isLossyFormat } from "../src/tables";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1280, "1.3 KB"],
    [1536, "1.5 KB"],
    [2048, "2.0 KB"],
    [10189, "10.0 KB"],
    [10240, "10 KB"],
    [10752, "11 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [5 * 1024 ** 3, "5.0 GB"],
    [3 * 1024 ** 5, "3072 TB"],
    [-500, "-500 B"],
    [-1536, "-1.5 KB"],
  ])("%d bytes → %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("formatDuration", () => {
  it.each([
    [0, "0 s"],
    [0.4, "0 s"],
    [0.5, "1 s"],
    [59.4, "59 s"],
    [59.5, "1 min 00 s"],
    [75, "1 min 15 s"],
    [3599, "59 min 59 s"],
    [3600, "60 min 00 s"],
    [7322, "122 min 02 s"],
    [-3, "0 s"],
  ])("%d s → %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe("progress figures", () => {
  it.each([
    [1, 0],
    [3, 1],
    [50, 20],
    [57, 22],
    [67, 26],
    [99, 39],
    [100, 40],
  ])("p = %d fills %d cells", (percent, cells) => {
    expect(filledSegments(percent)).toBe(cells);
  });

  it.each([
    [23, 40, 57],
    [2, 3, 67],
    [1, 2, 50],
    [1, 200, 1],
    [0, 12, 0],
    [1, 1, 100],
    [0, 0, 0],
  ])("%d of %d done → %d %%", (done, total, percent) => {
    expect(progressPercent(done, total)).toBe(percent);
  });
});

describe("isLossyFormat", () => {
  it.each([
    ["image", "jpeg", true],
    ["image", "png", false],
    ["image", "webp", false],
    ["audio", "webm", true],
    ["audio", "ogg", true],
    ["audio", "flac", false],
    ["audio", "jpeg", false],
    ["image", "bmp", false],
  ] as const)("%s %s → %s", (kind, format, lossy) => {
    expect(isLossyFormat(kind, format)).toBe(lossy);
  });
});

describe("explainFailure", () => {
  it.each([
    ["No se encontró el archivo", "No se encontró el archivo", "Fijate si lo moviste o si el disco sigue conectado, y tocá Reintentar."],
    ["Archivo dañado", "Archivo dañado", "Probá abrirlo en otro programa. Si no abre, buscá otra copia."],
    ["Archivo protegido", "Archivo protegido", "Revisá los permisos. Si tiene DRM, no se puede convertir."],
    ["Formato no compatible", "Formato no compatible", "Probá con otro formato de destino o con otra copia del archivo."],
    ["No tiene pista de audio", "No tiene pista de audio", "Es un video sin sonido: no hay audio para extraer."],
    [
      "Falta un componente de la app. Reinstalala",
      "Falta un componente de la app",
      "Instalá ffmpeg con el gestor de paquetes del sistema (sudo apt install ffmpeg) y tocá Reintentar.",
    ],
    [
      "No se pudo escribir en la carpeta de destino",
      "No se pudo escribir en la carpeta de destino",
      "Revisá que la carpeta exista y tenga espacio y permisos, y tocá Reintentar.",
    ],
    [
      "Falló la conversión: la imagen es demasiado grande",
      "Falló la conversión: la imagen es demasiado grande",
      "Probá con otro formato. Si sigue fallando, abrí el registro técnico.",
    ],
    ["archivo dañado", "archivo dañado", "Probá con otro formato. Si sigue fallando, abrí el registro técnico."],
    ["", "", "Probá con otro formato. Si sigue fallando, abrí el registro técnico."],
  ])("%s", (reason, what, fix) => {
    expect(explainFailure(reason)).toEqual({ what, fix });
  });
});

describe("groupNotices", () => {
  const notice = (name: string, message: string) => ({ itemId: `id-${name}`, name, message });

  it("groups by message, largest first, ties in order of first appearance", () => {
    const groups = groupNotices([
      notice("1.png", "A"),
      notice("2.png", "B"),
      notice("3.png", "A"),
      notice("4.png", "C"),
      notice("5.png", "C"),
    ]);
    expect(groups).toEqual([
      { message: "A", names: ["1.png", "3.png"] },
      { message: "C", names: ["4.png", "5.png"] },
      { message: "B", names: ["2.png"] },
    ]);
  });

  it("puts a file with several notes into several groups and keeps texts exact", () => {
    const groups = groupNotices([
      notice("a.jpg", "JPEG no admite transparencia: se rellenó con fondo blanco."),
      notice("a.jpg", "Se quitó la animación."),
      notice("b.jpg", "jpeg no admite transparencia: se rellenó con fondo blanco."),
    ]);
    expect(groups.map((group) => [group.message.slice(0, 4), group.names])).toEqual([
      ["JPEG", ["a.jpg"]],
      ["Se q", ["a.jpg"]],
      ["jpeg", ["b.jpg"]],
    ]);
  });

  it("gives no group for no notices", () => {
    expect(groupNotices([])).toEqual([]);
  });
});
