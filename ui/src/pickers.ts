// What the "Elegir…" buttons of every view do with the native dialogs: a
// dialog that fails to open ends the press without any effect.
import { pickFiles, pickFolder } from "./bridge";
import { useAppStore } from "./store";

export async function chooseFiles(): Promise<void> {
  let paths: string[];
  try {
    paths = await pickFiles();
  } catch {
    return;
  }
  await useAppStore.getState().addPaths(paths);
}

// Resolves to the chosen folder, or null when nothing usable came back.
export async function chooseFolder(): Promise<string | null> {
  try {
    const folder = await pickFolder();
    return folder ? folder : null;
  } catch {
    return null;
  }
}
