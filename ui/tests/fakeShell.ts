// A stand-in for the object the shell injects. jsdom cannot reach the real
// shell, so this keeps its documented behaviour (docs/bridge.md): calls travel
// as JSON text, a channel is referenced as "__CHANNEL__:<id>", and channel
// messages carry an index and are handed over in index order.
import type { DragDropEvent, VelmarindShell } from "../src/bridge";

export interface Call {
  command: string;
  args: Record<string, unknown>;
  /** The arguments as the transport carries them (JSON text, parsed again). */
  wire: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

export class FakeChannel {
  readonly id: number;
  private nextIndex = 0;
  private readonly early = new Map<number, unknown>();

  constructor(
    readonly onMessage: (message: unknown) => void,
    id: number,
  ) {
    this.id = id;
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }

  /** What the native side's transport hands over, in whatever order it arrives. */
  arrive(index: number, message: unknown): void {
    this.early.set(index, message);
    while (this.early.has(this.nextIndex)) {
      const next = this.early.get(this.nextIndex);
      this.early.delete(this.nextIndex);
      this.nextIndex += 1;
      this.onMessage(next);
    }
  }

  /** Sends messages as the native side would, each with its sending index. */
  send(...messages: unknown[]): void {
    const start = this.sent;
    messages.forEach((message, offset) => this.arrive(start + offset, message));
    this.sent += messages.length;
  }

  private sent = 0;
}

type Responder = (args: Record<string, unknown>) => unknown;
type DialogAnswer = null | string | string[] | Error;

export interface FakeShell {
  calls: Call[];
  channels: FakeChannel[];
  dialogRequests: { multiple?: boolean; directory?: boolean }[];
  dialogAnswers: DialogAnswer[];
  dropHandlers: ((event: DragDropEvent) => void)[];
  listenFails: boolean;
  /** Answers every later call of a command at once (a value, or a thrown error text). */
  respond(command: string, responder: Responder): void;
  /** The outstanding calls of a command that no responder answered, oldest first. */
  pending(command: string): Call[];
  last(command: string): Call;
  /** The channel the last call of a command carried as `onEvent`. */
  channelOf(command: string): FakeChannel;
  drag(event: DragDropEvent): void;
}

export function installFakeShell(): FakeShell {
  const responders = new Map<string, Responder>();
  let nextChannelId = 1;
  const fake: FakeShell = {
    calls: [],
    channels: [],
    dialogRequests: [],
    dialogAnswers: [],
    dropHandlers: [],
    listenFails: false,
    respond(command, responder) {
      responders.set(command, responder);
    },
    pending(command) {
      return fake.calls.filter((call) => call.command === command && !settled.has(call));
    },
    last(command) {
      const matching = fake.calls.filter((call) => call.command === command);
      if (matching.length === 0) throw new Error(`no call of ${command}`);
      return matching[matching.length - 1];
    },
    channelOf(command) {
      const reference = fake.last(command).wire.onEvent;
      const channel = fake.channels.find((candidate) => candidate.toJSON() === reference);
      if (!channel) throw new Error(`no channel in ${command}`);
      return channel;
    },
    drag(event) {
      for (const handler of [...fake.dropHandlers]) handler(event);
    },
  };
  const settled = new Set<Call>();

  class Channel extends FakeChannel {
    constructor(onMessage: (message: unknown) => void) {
      super(onMessage, nextChannelId++);
      fake.channels.push(this);
    }
  }

  const shell: VelmarindShell = {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const call: Call = {
          command,
          args: args as Record<string, unknown>,
          wire: JSON.parse(JSON.stringify(args)),
          resolve: (value) => {
            settled.add(call);
            resolve(value);
          },
          reject: (error) => {
            settled.add(call);
            reject(error);
          },
        };
        fake.calls.push(call);
        const responder = responders.get(command);
        if (responder) {
          try {
            call.resolve(responder(call.wire));
          } catch (error) {
            call.reject(error instanceof Error ? error.message : error);
          }
        }
      });
    },
    Channel,
    listen(_event, handler) {
      if (fake.listenFails) return Promise.reject("no se pudo escuchar");
      fake.dropHandlers.push(handler);
      return Promise.resolve(async () => {
        fake.dropHandlers = fake.dropHandlers.filter((h) => h !== handler);
      });
    },
    dialog: {
      open(options) {
        fake.dialogRequests.push(options);
        const answer = fake.dialogAnswers.shift() ?? null;
        return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
      },
    },
  };
  window.__VELMARIND__ = shell;
  return fake;
}

let counter = 0;

export function mediaItem(overrides: Partial<import("../src/types").MediaItem> = {}) {
  counter += 1;
  const name = overrides.name ?? `archivo${counter}.png`;
  return {
    id: `id-${counter}`,
    path: `/home/ana/fotos/${name}`,
    name,
    ext: name.includes(".") ? name.split(".").pop()!.toLowerCase() : "",
    kind: "image" as const,
    isVideo: false,
    sizeBytes: 1000,
    ...overrides,
  };
}

export function summary(overrides: Partial<import("../src/types").RunSummary> = {}) {
  return {
    succeeded: 0,
    skipped: 0,
    failures: [],
    notices: [],
    passthrough: 0,
    elapsedMs: 0,
    bytesSaved: 0,
    outputDir: "/home/ana/Escritorio/Archivos Convertidos",
    logPath: "/home/ana/.local/share/Velmarind/conversion.log",
    ...overrides,
  };
}

/** Lets every queued promise callback run. */
/** Until the page has painted and run what it put off to after the paint. */
export async function afterPaint(): Promise<void> {
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  await settle();
}

export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
}
