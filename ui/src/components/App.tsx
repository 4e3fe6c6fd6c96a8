import { useEffect, useState } from "react";
import { listenForDrops } from "../bridge";
import { RESTARTED_NOTE, useAppStore } from "../store";
import { DropZoneView } from "./DropZoneView";
import { FooterMark } from "./FooterMark";
import { HeaderPlate } from "./HeaderPlate";
import { ReadyView } from "./ReadyView";
import { RunView } from "./RunView";

export function App() {
  const phase = useAppStore((state) => state.phase);
  const restarted = useAppStore((state) => state.restarted);
  const [hovering, setHovering] = useState(false);

  useEffect(() => {
    // Without a system answer the page still works; the folder line stays empty.
    useAppStore
      .getState()
      .init()
      .catch(() => {});

    let unlisten: (() => Promise<void>) | null = null;
    let gone = false;
    const onDrop = (paths: string[]) => void useAppStore.getState().addPaths(paths);
    Promise.resolve()
      .then(() => listenForDrops(onDrop, setHovering))
      .then((stop) => {
        if (gone) void stop().catch(() => {});
        else unlisten = stop;
      })
      // Without the subscription the page runs on the pickers alone.
      .catch(() => {});
    return () => {
      gone = true;
      if (unlisten) void unlisten().catch(() => {});
    };
  }, []);

  return (
    <div className="flex h-full flex-col">
      <HeaderPlate />
      {restarted && (
        <p role="status" className="shrink-0 border-b border-ink-line bg-sheet px-6 py-2 text-[14px] text-ink-2">
          {RESTARTED_NOTE}
        </p>
      )}
      <main className="min-h-0 flex-1">
        {phase === "idle" ? (
          <DropZoneView hovering={hovering} />
        ) : phase === "ready" ? (
          <ReadyView />
        ) : (
          <RunView />
        )}
      </main>
      <FooterMark />
    </div>
  );
}
